/*
 * Writes one JSON file for each scheduled start that was refused, and reads such files back as a
 * sorted list. The writer clears old entries first; the reader changes nothing and takes only the
 * fields a listing needs. Both sides must agree on the field names, since an entry without "at" or
 * "error" is passed over.
 */
#include "missed/record.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "contract/atomic.hpp"
#include "contract/render/wall_text.hpp"
#include "contract/session/record.hpp"
#include "io/file.hpp"
#include "text/utf8.hpp"

namespace quorvel::missed {

namespace fs = std::filesystem;
using core::contract::session::Json;

namespace {

constexpr std::int64_t a_day_s = 86'400;

// Entries last changed more than a day ago; what cannot be read stays.
void prune(const fs::path& folder) {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // lstat judges a symbolic link by its own age, not by that of its target.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // An entry exactly 86,400 seconds old stays; at 86,401 it goes.
    if (now - static_cast<std::int64_t>(st.st_mtime) > a_day_s) {
      // A separate error code, because a failed removal stored in ec would end the loop and leave
      // the later entries unchecked.
      std::error_code gone;
      fs::remove(it->path(), gone);
    }
  }
}

}  // namespace

fs::path folder_of(const fs::path& app_data) { return app_data / "run" / "missed"; }

std::optional<fs::path> record_missed(const fs::path& app_data, std::uint32_t id, const std::optional<std::string>& title,
                                      const fs::path& library, const cli::Failure& refusal, core::clock::Time at) {
  const fs::path folder = folder_of(app_data);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::nullopt;
  prune(folder);

  Json schedule = Json::object();
  schedule["id"] = id;
  if (title && !title->empty()) schedule["title"] = core::text::utf8::replaced(*title);
  Json o = Json::object();
  o["at"] = core::clock::iso(at);
  o["schedule"] = std::move(schedule);
  o["library"] = core::text::utf8::replaced(library.string());
  o["error"] = std::string(refusal.code);
  if (refusal.which) o["which"] = core::text::utf8::replaced(*refusal.which);
  if (auto why = refusal.text_field("why")) o["why"] = core::text::utf8::replaced(*why);
  if (auto track = refusal.text_field("track")) o["track"] = std::string(*track);
  if (auto needs = refusal.count_field("needs_bytes")) o["needs_bytes"] = *needs;

  const auto seconds = std::chrono::floor<std::chrono::seconds>(at);
  // The second, the schedule id and the process id together keep names apart: two schedules
  // refused in the same second get two files.
  const std::string name = fmt::format("{}Z-{}-{}.json", core::contract::render::compact_text(seconds), id, ::getpid());
  const fs::path path = folder / name;
  if (!core::contract::atomic::write_atomic_str(path, core::contract::session::pretty(o))) return std::nullopt;
  return path;
}

std::vector<Missed> read_missed(const fs::path& app_data) {
  std::vector<Missed> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder_of(app_data), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with('.') || !name.ends_with(".json") || name.find(".tmp-") != std::string::npos) continue;
    auto text = core::io::read_all(it->path(), 65'536);
    if (!text) continue;
    auto v = core::contract::session::parse_text(*text);
    if (!v || !v->is_object()) continue;
    Missed m;
    const Json& o = *v;
    // The contains tests must come first, as looking up a missing key in a const JSON object isn't
    // allowed. These two fields are required; the schedule's are optional.
    if (!o.contains("at") || !o["at"].is_string() || !o.contains("error") || !o["error"].is_string()) continue;
    m.at = o["at"].get<std::string>();
    m.error = o["error"].get<std::string>();
    if (o.contains("schedule") && o["schedule"].is_object()) {
      const Json& s = o["schedule"];
      // A negative or textual id fails this test and leaves the id at 0, while the record is still
      // listed.
      if (s.contains("id") && s["id"].is_number_unsigned()) m.id = s["id"].get<std::uint32_t>();
      if (s.contains("title") && s["title"].is_string()) m.title = s["title"].get<std::string>();
    }
    out.push_back(std::move(m));
  }
  // Compares the times as text, which gives newest first as long as they share one ISO form. Equal
  // times keep the order in which the folder was read.
  std::stable_sort(out.begin(), out.end(), [](const Missed& a, const Missed& b) { return a.at > b.at; });
  return out;
}

}  // namespace quorvel::missed
