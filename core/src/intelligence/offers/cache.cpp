/*
 * Stores what was read from an agent's tool as a JSON file and gives it back only while it still
 * belongs to the same tool and program build. `keep` writes the text made by `kept_text`; `kept`
 * reads it through `parse_kept` and compares path, version and stamp; `cached` also asks that the
 * reading was complete. An entry that is malformed or out of date is treated as if there were
 * none.
 */
#include "intelligence/offers/cache.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "contract/atomic.hpp"
#include "contract/gate.hpp"
#include "io/file.hpp"
#include "platform.hpp"

namespace core::intelligence::offers {

namespace {

namespace fs = std::filesystem;
using Json = json::Json;

fs::path file_of(const fs::path& dir, const agents::Row& row) { return dir / (std::string(row.id) + ".json"); }

// `ok` is only ever set to false here, so one variable can gather the result of several calls and
// be checked once at the end. A missing key is no error, but a null or any other type is.
std::optional<bool> flag(const Json& object, std::string_view key, bool& ok) {
  const auto at = object.find(key);
  if (at == object.end()) return std::nullopt;
  if (!at->is_boolean()) {
    ok = false;
    return std::nullopt;
  }
  return at->get<bool>();
}

// One wrongly typed part rejects the whole offer, so a damaged file never gives a shortened list.
// Missing flags read as false, and missing or null efforts stay absent, which differs from an
// empty list.
std::optional<Offer> parse_offer(const Json& v) {
  if (!v.is_object() || !v.contains("models") || !v["models"].is_array()) return std::nullopt;
  Offer o;
  for (const Json& m : v["models"]) {
    if (!m.is_object() || !m.contains("id") || !m["id"].is_string()) return std::nullopt;
    Model model{m["id"].get<std::string>(), std::nullopt};
    if (m.contains("label")) {
      if (!m["label"].is_string()) return std::nullopt;
      model.label = m["label"].get<std::string>();
    }
    add_model(o.models, std::move(model));
  }
  if (const auto e = v.find("efforts"); e != v.end() && !e->is_null()) {
    if (!e->is_array()) return std::nullopt;
    std::vector<std::string> levels;
    for (const Json& level : *e) {
      if (!level.is_string()) return std::nullopt;
      levels.push_back(level.get<std::string>());
    }
    o.efforts = std::move(levels);
  }
  bool ok = true;
  o.models_read = flag(v, "models_read", ok).value_or(false);
  o.efforts_read = flag(v, "efforts_read", ok).value_or(false);
  if (const auto s = v.find("switches"); s != v.end()) {
    if (!s->is_object()) return std::nullopt;
    o.switches.no_session = flag(*s, "no_session", ok).value_or(false);
    o.switches.no_skills = flag(*s, "no_skills", ok).value_or(false);
    o.switches.allow_web = flag(*s, "allow_web", ok).value_or(false);
  }
  if (!ok) return std::nullopt;
  return o;
}

}  // namespace

fs::path cache_dir() { return platform::app_data_dir() / "agents"; }

// Size and modification time tell apart two builds that carry the same version number. If the
// running file has been replaced or removed, Linux marks the link's target as deleted, `stat`
// fails and the bare version is returned.
std::string program_stamp() {
  constexpr std::string_view version = "1.0.0";
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  struct stat st{};
  if (ec || ::stat(exe.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::string(version);
  char nanos[16];
  // Padded to nine digits so that the fraction reads correctly: 5 s and 42 ns of a 1200-byte file
  // give "1.0.0+1200-5.000000042".
  std::snprintf(nanos, sizeof nanos, "%09ld", static_cast<long>(st.st_mtim.tv_nsec));
  return std::string(version) + "+" + std::to_string(st.st_size) + "-" + std::to_string(st.st_mtim.tv_sec) + "." +
         nanos;
}

std::string kept_text(const Kept& k) {
  Json offer = Json::object();
  Json models = Json::array();
  for (const Model& m : k.offer.models) models.push_back(m.to_value());
  offer["models"] = std::move(models);
  // Null stands for no efforts and [] for an empty list; `parse_offer` keeps the two apart.
  offer["efforts"] = k.offer.efforts ? Json(*k.offer.efforts) : Json(nullptr);
  offer["models_read"] = k.offer.models_read;
  offer["efforts_read"] = k.offer.efforts_read;
  Json switches = Json::object();
  switches["no_session"] = k.offer.switches.no_session;
  switches["no_skills"] = k.offer.switches.no_skills;
  switches["allow_web"] = k.offer.switches.allow_web;
  offer["switches"] = std::move(switches);
  Json v = Json::object();
  v["path"] = k.path.string();
  v["version"] = k.version;
  v["quorvel"] = k.quorvel;
  v["read_at"] = k.read_at.value_or(0);
  // Written only when true; `parse_kept` takes its absence as false.
  if (k.unread) v["unread"] = true;
  v["offer"] = std::move(offer);
  // A tool's path or version that is not UTF-8 is written with replacements; it then never matches, and is read again.
  return v.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::optional<Kept> parse_kept(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& v = *parsed;
  for (std::string_view key : {"path", "version", "quorvel"})
    if (!v.contains(key) || !v[std::string(key)].is_string()) return std::nullopt;
  if (!v.contains("offer")) return std::nullopt;
  auto offer = parse_offer(v["offer"]);
  if (!offer) return std::nullopt;
  Kept k;
  k.path = v["path"].get<std::string>();
  k.version = v["version"].get<std::string>();
  k.quorvel = v["quorvel"].get<std::string>();
  if (const auto at = v.find("read_at"); at != v.end() && !at->is_null()) {
    // Fractions and negative numbers are refused, since -1 read as unsigned would become a huge
    // time.
    if (!at->is_number_unsigned() && !(at->is_number_integer() && at->get<std::int64_t>() >= 0)) return std::nullopt;
    k.read_at = at->get<std::uint64_t>();
  }
  bool ok = true;
  k.unread = flag(v, "unread", ok).value_or(false);
  if (!ok) return std::nullopt;
  k.offer = std::move(*offer);
  return k;
}

std::optional<Kept> kept(const fs::path& dir, const agents::Row& row, const agents::Seen& seen) {
  // An entry is a few kilobytes; a file far larger is not one of ours.
  auto text = io::read_all(file_of(dir, row), 1 << 20);
  if (!text) return std::nullopt;
  auto k = parse_kept(*text);
  // Updating or moving the tool, or rebuilding this program, makes the entry invalid without
  // deleting it; the next `keep` overwrites it.
  if (!k || k->path != seen.path || k->version != seen.version || k->quorvel != program_stamp()) return std::nullopt;
  return k;
}

// An incomplete reading is withheld here, though `kept` still returns it.
std::optional<Offer> cached(const fs::path& dir, const agents::Row& row, const agents::Seen& seen) {
  auto k = kept(dir, row, seen);
  if (!k || k->unread) return std::nullopt;
  return std::move(k->offer);
}

void keep(const fs::path& dir, const agents::Row& row, const agents::Seen& seen, const Offer& offer, bool complete,
          const clock::Clock& clock) {
  // Only a complete entry that is still valid blocks the write. One from another tool version or
  // program build fails the checks in `kept` and is replaced even by an incomplete reading.
  if (!complete)
    if (auto old = kept(dir, row, seen); old && !old->unread) return;
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  // A clock set before 1970 is stored as 0, because the field is unsigned and `parse_kept` refuses
  // negative times.
  const Kept k{seen.path, seen.version, program_stamp(), static_cast<std::uint64_t>(since < 0 ? 0 : since), !complete,
               offer};
  // Failing to make the folder or write the file is not reported; there is then just no new entry.
  if (!contract::gate::create_dir_all(dir)) return;
  (void)contract::atomic::write_atomic(file_of(dir, row), kept_text(k));
}

}  // namespace core::intelligence::offers
