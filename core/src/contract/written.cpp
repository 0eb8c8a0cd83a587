#include "contract/written.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "contract/layout.hpp"
#include "io/fd.hpp"
#include "io/file.hpp"
#include "io/stamp.hpp"
#include "platform/env.hpp"

namespace core::contract::written {

namespace fs = std::filesystem;

namespace {

// A journal past this is no run's: it is read no further.
constexpr std::size_t journal_max_bytes = std::size_t{64} << 20;

// The stores of one library's data folder as last listed, kept while the
// folder's stamp says nothing was added or removed since: every write asks.
struct Listed {
  io::Stamp stamp;
  std::vector<fs::path> stores;
};
std::mutex g_listed_mutex;
std::map<fs::path, Listed>& listed() {
  static std::map<fs::path, Listed> kept;
  return kept;
}
constexpr std::size_t listed_kept = 64;

std::vector<fs::path> stores_in(const fs::path& data) {
  struct stat st{};
  const bool seen = ::stat(data.c_str(), &st) == 0;
  if (seen && io::settled(st)) {
    std::lock_guard lock(g_listed_mutex);
    if (auto it = listed().find(data); it != listed().end() && it->second.stamp == io::Stamp::of(st))
      return it->second.stores;
  }
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(data, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().filename().string().starts_with(store_prefix)) out.push_back(it->path());
  // Only a settled stamp shows the next change: a fresher one is listed again.
  if (seen && io::settled(st)) {
    std::lock_guard lock(g_listed_mutex);
    if (listed().size() >= listed_kept) listed().clear();
    listed().insert_or_assign(data, Listed{io::Stamp::of(st), out});
  }
  return out;
}

bool in_a_store(const fs::path& data, const fs::path& p) {
  const fs::path rel = p.lexically_relative(data);
  return !rel.empty() && rel.begin()->string().starts_with(store_prefix);
}

}  // namespace

fs::path same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

void note(const fs::path& library, const fs::path& p) {
  if (platform::env_text("QUORVEL_HARNESS_TASK")) return;
  const fs::path data = layout::library_data(library);
  if (in_a_store(data, p) || p.filename().string().ends_with(".lock")) return;
  std::string line;
  for (const fs::path& store : stores_in(data)) {
    // Only a journal that is there: a store without one is being made or ended.
    io::Fd fd(::open((store / journal).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) continue;
    if (line.empty()) line = nlohmann::json(p.lexically_normal().string()).dump(-1, ' ', false,
                                                                              nlohmann::json::error_handler_t::replace) + "\n";
    // One write of one line: appends of several processes never interleave.
    (void)!::write(fd.get(), line.data(), line.size());
  }
}

std::optional<std::set<fs::path>> read(const fs::path& store) {
  std::set<fs::path> out;
  auto text = io::read_all(store / journal, journal_max_bytes);
  if (!text) return std::nullopt;
  std::set<std::string> lines;
  std::size_t at = 0;
  while (at < text->size()) {
    std::size_t nl = text->find('\n', at);
    if (nl == std::string::npos) break;  // a line still being written
    auto j = nlohmann::json::parse(text->begin() + static_cast<std::ptrdiff_t>(at),
                                   text->begin() + static_cast<std::ptrdiff_t>(nl), nullptr, false);
    if (j.is_string()) lines.insert(j.get<std::string>());
    at = nl + 1;
  }
  for (const auto& l : lines) out.insert(same(l));
  return out;
}


}  // namespace core::contract::written
