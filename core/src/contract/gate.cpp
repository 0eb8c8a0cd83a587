#include "contract/gate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "clock.hpp"
#include "contract/layout.hpp"
#include "contract/written.hpp"
#include "io/file.hpp"
#include "io/settings.hpp"
#include "io/stamp.hpp"
#include "json/strict.hpp"
#include "log/cause.hpp"
#include "log/echo.hpp"
#include "log/machine.hpp"
#include "log/value.hpp"
#include "log/value_lookup.hpp"

namespace core::contract::gate {

namespace fs = std::filesystem;

namespace {

// Only ever switched on.
std::atomic<bool> g_warned{false};
std::atomic<bool> g_echoed{false};
std::atomic<bool> g_echo_wanted{false};

struct NoSettings {};
struct NoVersion {};
struct Unreadable {
  log::Cause cause;
};
using Read = std::variant<NoSettings, NoVersion, Unreadable, std::uint64_t>;

// Finds whether the top-level "library_version" of well-formed JSON is written
// as a whole number, which the parser keeps only as a double when it does not
// fit in 64 bits.
class WholeVersionLiteral : public nlohmann::json_sax<json::Json> {
 public:
  bool whole = false;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t& literal) override {
    if (at_version())
      whole = !literal.empty() && literal.find_first_not_of("0123456789") == string_t::npos;
    return value();
  }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    version_key_ = depth_ == 1 && k == "library_version";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool at_version() const { return depth_ == 1 && version_key_; }
  bool value() {
    if (depth_ == 1) version_key_ = false;
    return true;
  }
  bool open() {
    if (depth_ == 1) version_key_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  bool version_key_ = false;
};

// A whole number too large for 64 bits is a version above any this build
// knows: it counts as the largest one, never as no version.
bool beyond_64_bits(std::string_view text) {
  WholeVersionLiteral finder;
  json::Json::sax_parse(text, &finder);
  return finder.whole;
}

Read version_in(const std::string& text) {
  auto doc = json::parse(text);
  if (!doc) return Unreadable{log::Cause::json(doc.error())};
  if (!doc->is_object()) return NoVersion{};
  auto it = doc->find("library_version");
  if (it == doc->end()) return NoVersion{};
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_float() && it->get<double>() >= 0x1p64 && beyond_64_bits(text))
    return std::numeric_limits<std::uint64_t>::max();
  return NoVersion{};
}

// A plain read: the gate must not wait for a cloud placeholder.
Read read_version(const fs::path& folder) {
  auto text = io::read_settings(layout::library_data(folder) / layout::config_file);
  if (!text) {
    if (text.error().is(io::Kind::not_found) || text.error().is(io::Kind::not_a_directory)) return NoSettings{};
    return Unreadable{log::Cause::io(text.error())};
  }
  return version_in(*text);
}

void warn_unreadable(const fs::path& folder, const log::Cause& cause) {
  bool log_it = !g_warned.load(std::memory_order_relaxed);
  bool echo_it = g_echo_wanted.load(std::memory_order_acquire) && !g_echoed.load(std::memory_order_relaxed);
  if (!log_it && !echo_it) return;
  log::Fields fields;
  fields.emplace_back("file", log::path_value(folder / layout::config_file, folder));
  for (auto& field : cause.fields()) fields.push_back(std::move(field));
  if (log_it && !g_warned.exchange(true)) log::machine::warn("library", "config_unreadable", fields);
  if (echo_it && !g_echoed.exchange(true)) log::echo::line(clock::system(), "config_unreadable", fields);
}

std::optional<std::uint64_t> own_version(const fs::path& library) {
  auto read = read_version(library);
  if (auto v = std::get_if<std::uint64_t>(&read)) return *v;
  return std::nullopt;
}

io::Error from_code(const std::error_code& ec) { return io::Error::os(ec.value()); }

}  // namespace

namespace {

// What stat said of one settings file an answer rests on.
struct Looked {
  fs::path file;
  io::Stamp stamp;
};

// Nothing when stat cannot tell, or when the file changed too lately for its
// times to show the next change.
std::optional<Looked> look(fs::path file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Looked{std::move(file), io::Stamp{}};
    return std::nullopt;
  }
  if (!io::settled(st)) return std::nullopt;
  return Looked{std::move(file), io::Stamp::of(st)};
}

bool still(const Looked& was) {
  auto now = look(was.file);
  return now && now->stamp == was.stamp;
}

// The answer for one path, kept while every settings file it rests on stays
// as it was: every write of a meeting asks for the same few folders.
struct Answer {
  std::vector<Looked> looked;
  std::optional<std::pair<fs::path, std::uint64_t>> too_new;
  std::vector<std::pair<fs::path, log::Cause>> unreadable;
  // The library the path is in, when its settings give a version.
  std::optional<fs::path> library;
};
constexpr std::size_t kAnswersKept = 256;
std::mutex g_answers_mutex;
std::map<fs::path, Answer>& answers() {
  static std::map<fs::path, Answer> kept;
  return kept;
}

Result told(const Answer& a, const fs::path& at) {
  // Unreadable settings never block a write.
  for (const auto& [folder, cause] : a.unreadable) warn_unreadable(folder, cause);
  if (a.too_new) return std::unexpected(io::Error::too_new(io::TooNew{a.too_new->first, a.too_new->second}));
  // A change going ahead is the program's own, whatever an agent run guards meanwhile.
  if (a.library) written::note(*a.library, at);
  return {};
}

// Walks up from `at` to the first folder whose settings give a version.
// `keep` is cleared when the answer rests on something stat cannot vouch for.
Answer walk(fs::path at, bool& keep) {
  Answer a;
  for (;;) {
    auto looked = look(layout::library_data(at) / layout::config_file);
    if (looked)
      a.looked.push_back(std::move(*looked));
    else
      keep = false;
    Read read = read_version(at);
    if (auto v = std::get_if<std::uint64_t>(&read)) {
      if (*v > this_version) a.too_new.emplace(at, *v);
      a.library = at;
      return a;
    }
    if (auto u = std::get_if<Unreadable>(&read)) {
      a.unreadable.emplace_back(at, u->cause);
      keep = false;
    }
    fs::path parent = at.parent_path();
    if (parent == at || parent.empty()) return a;
    at = std::move(parent);
  }
}

}  // namespace

Result check(const fs::path& p) {
  std::error_code ec;
  fs::path at = fs::absolute(p, ec);
  if (ec || at.empty()) at = p;
  {
    std::unique_lock lock(g_answers_mutex);
    auto it = answers().find(at);
    if (it != answers().end()) {
      Answer kept = it->second;
      lock.unlock();
      if (std::ranges::all_of(kept.looked, still)) return told(kept, at);
    }
  }
  bool keep = true;
  Answer a = walk(at, keep);
  Result result = told(a, at);
  std::lock_guard lock(g_answers_mutex);
  if (!keep) {
    answers().erase(at);
  } else {
    if (answers().size() >= kAnswersKept) answers().clear();
    answers().insert_or_assign(std::move(at), std::move(a));
  }
  return result;
}

std::pair<bool, std::optional<std::uint64_t>> too_new(const fs::path& library) {
  auto v = own_version(library);
  return {v && *v > this_version, v};
}

std::optional<std::uint64_t> version(const fs::path& library) { return own_version(library); }

void say_unreadable_settings() { g_echo_wanted.store(true, std::memory_order_release); }

namespace {

// The folder that holds the last data folder on the path must still be there.
Result owner_still_there(const fs::path& p) {
  fs::path at;
  std::optional<fs::path> holder;
  for (const fs::path& part : p) {
    if (part == layout::data_folder) holder = at;
    at /= part;
  }
  if (!holder || holder->empty()) return {};
  struct stat st {};
  if (::stat(holder->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(io::Error::os(ENOENT, "gone: " + holder->string()));
}

}  // namespace

Result create_dir_all(const fs::path& p) {
  if (auto gate = check(p); !gate) return gate;
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  if (auto there = owner_still_there(p); !there) return there;
  std::error_code ec;
  fs::create_directories(p, ec);  // 0777 before the umask
  if (ec) return std::unexpected(from_code(ec));
  return {};
}

std::expected<io::Fd, io::Error> open_append(const fs::path& p) {
  if (auto gate = check(p); !gate) return std::unexpected(gate.error());
  return io::open_regular(p, O_WRONLY | O_APPEND | O_CREAT);
}

Result remove_file(const fs::path& p) {
  if (auto gate = check(p); !gate) return gate;
  if (::unlink(p.c_str()) != 0) return std::unexpected(io::Error::last_os());
  return {};
}

Result remove_dir(const fs::path& p) {
  if (auto gate = check(p); !gate) return gate;
  if (::rmdir(p.c_str()) != 0) return std::unexpected(io::Error::last_os());
  return {};
}

Result remove_dir_all(const fs::path& p) {
  if (auto gate = check(p); !gate) return gate;
  // A missing folder or a plain file is an error, as for rmdir; a symbolic link goes itself.
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(io::Error::last_os());
  if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return std::unexpected(io::Error::os(ENOTDIR));
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return std::unexpected(from_code(ec));
  return {};
}

Result copy(const fs::path& from, const fs::path& to) {
  if (auto gate = check(to); !gate) return gate;
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(from_code(ec));
  return {};
}

Result rename(const fs::path& from, const fs::path& to) {
  if (auto gate = check(from); !gate) return gate;
  if (auto gate = check(to); !gate) return gate;
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(io::Error::last_os());
  return {};
}

}  // namespace core::contract::gate
