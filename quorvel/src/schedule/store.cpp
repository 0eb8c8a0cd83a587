/*
 * Keeps the recording schedules as JSON records in one file of the app-data folder and converts
 * them to and from the working Schedule. read_store and write_store handle the whole file and take
 * no lock themselves, so a caller that changes the store holds lock_store from its read to its
 * write. entry_of and Entry::schedule are the two directions of the conversion.
 */
#include "schedule/store.hpp"

#include <fmt/format.h>

#include "text/decimal.hpp"

namespace quorvel::schedule {

namespace fs = std::filesystem;
using core::contract::session::Object;
using core::contract::session::take;
using core::contract::session::Writer;

namespace {

// An unsigned 32-bit decimal: an optional "+", then ASCII digits only.
std::optional<std::uint32_t> read_part(std::string_view t) { return core::text::decimal_u32(t); }

}  // namespace

// Splits `at` at the colon and looks the day words up in day_words, keeping their stored order.
// The hour and minute are not held to a range here: "24:00" comes back as hour 24, for which
// next_after gives nothing.
std::optional<Schedule> Entry::schedule() const {
  const auto colon = at.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto hour = read_part(std::string_view(at).substr(0, colon));
  const auto minute = read_part(std::string_view(at).substr(colon + 1));
  if (!hour || !minute) return std::nullopt;
  Schedule s;
  for (const auto& word : weekdays)
    for (std::uint32_t i = 0; i < 7; ++i)
      if (word == day_words[i]) s.days.push_back(i);
  s.seconds = seconds;
  s.hour = *hour;
  s.minute = *minute;
  return s;
}

Json Entry::to_json() const {
  return Writer()
      .always("id", id)
      .always("at", at)
      .always("weekdays", weekdays)
      .always("seconds", seconds)
      .when_present("title", title)
      .always("library", library)
      .always("created_at", created_at)
      .done();
}

Parsed<Entry> Entry::from_json(const Json& v) {
  auto o = Object::of(v, "Entry");
  if (!o) return std::unexpected(o.error());
  Entry e;
  core::json::Error err;
  // The chain stops at the first field that does not read, so `err` is about that field and the
  // partly filled entry is dropped.
  const bool ok = take(o->required<std::uint32_t>("id"), e.id, err) && take(o->required<std::string>("at"), e.at, err) &&
                  take(o->required<std::vector<std::string>>("weekdays"), e.weekdays, err) &&
                  take(o->required<std::int64_t>("seconds"), e.seconds, err) &&
                  take(o->optional<std::string>("title"), e.title, err) &&
                  take(o->required<std::string>("library"), e.library, err) &&
                  take(o->required<std::string>("created_at"), e.created_at, err);
  if (!ok) return std::unexpected(std::move(err));
  return e;
}

Json Stored::to_json() const {
  return Writer().always("next_id", next_id).always("schedules", schedules).done();
}

Parsed<Stored> Stored::from_json(const Json& v) {
  auto o = Object::of(v, "Stored");
  if (!o) return std::unexpected(o.error());
  Stored s;
  core::json::Error err;
  const bool ok = take(o->required<std::uint32_t>("next_id"), s.next_id, err) &&
                  take(o->required<std::vector<Entry>>("schedules"), s.schedules, err);
  if (!ok) return std::unexpected(std::move(err));
  return s;
}

fs::path store_path(const fs::path& app_data) { return app_data / "schedules.json"; }

std::expected<Stored, core::io::Error> read_store(const fs::path& app_data) {
  const fs::path p = store_path(app_data);
  std::error_code ec;
  // The link itself is looked at, not its target: a schedules.json link that leads nowhere counts
  // as present and goes on to the reader, instead of passing for an empty store that the next
  // write would replace.
  if (!fs::exists(fs::symlink_status(p, ec))) return Stored{};
  return core::contract::session::read_record_local<Stored>(p);
}

std::expected<void, core::io::Error> write_store(const fs::path& app_data, const Stored& stored) {
  std::error_code ec;
  // A folder that already exists is no error here, so this costs nothing after the first write.
  fs::create_directories(app_data, ec);
  if (ec) return std::unexpected(core::io::Error::os(ec.value(), app_data.string()));
  return core::contract::atomic::write_atomic_str(store_path(app_data),
                                                  core::contract::session::pretty(stored.to_json()));
}

// The lock is a file of its own because schedules.json is replaced on each write, and a lock on
// the replaced file would not hold back someone who opens the new one. The folder is made here as
// well, since a command takes the lock before its first write_store.
std::expected<core::contract::atomic::FileLock, core::io::Error> lock_store(const fs::path& app_data) {
  std::error_code ec;
  fs::create_directories(app_data, ec);
  if (ec) return std::unexpected(core::io::Error::os(ec.value(), app_data.string()));
  return core::contract::atomic::FileLock::take(app_data / "schedules.json.lock");
}

Entry entry_of(std::uint32_t id, const Schedule& schedule, std::optional<std::string> title, std::string library,
               std::string created_at) {
  Entry e;
  e.id = id;
  // Padded to two digits each, so 9 and 5 give "09:05".
  e.at = fmt::format("{:02}:{:02}", schedule.hour, schedule.minute);
  // An index above 6 is taken as "sun", which keeps the lookup inside the seven words.
  for (auto d : schedule.days) e.weekdays.emplace_back(day_words[std::min<std::uint32_t>(d, 6)]);
  e.seconds = schedule.seconds;
  e.title = std::move(title);
  e.library = std::move(library);
  e.created_at = std::move(created_at);
  return e;
}

// Does not advance next_id: whoever adds the entry also has to store a higher next_id, or the next
// schedule gets the same id.
std::uint32_t new_id(const Stored& stored) { return stored.next_id == 0 ? 1 : stored.next_id; }

// Reads without the lock. The file is replaced atomically, so a reader meets either the old or the
// new list, not half of one.
std::optional<fs::path> library_of(const fs::path& app_data, std::uint32_t id) {
  auto stored = read_store(app_data);
  if (!stored) return std::nullopt;
  for (const auto& e : stored->schedules)
    if (e.id == id) return fs::path(e.library);
  return std::nullopt;
}

}  // namespace quorvel::schedule
