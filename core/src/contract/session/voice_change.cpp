/*
 * Keeps a change of people that spans several files in one pending record, so that it can be found
 * again and finished after an interruption. begin reads the store, writes the record with the next
 * generation and then stamps the store's file object with it. done brings the store to that
 * generation first and removes the record after. In between, read brings the record back and
 * bound_to tells whether it still fits the store, which is why the order of these writes matters.
 */
#include "contract/session/voice_change.hpp"

#include <algorithm>

#include "contract/caps.hpp"
#include "contract/gate.hpp"
#include "contract/layout.hpp"
#include "contract/session/package.hpp"

namespace core::contract::session {

namespace {

// Every name the steps join into a path, checked by the rule that made it.
bool plain(const std::string& name) { return is_plain_folder_name(name); }
bool all_plain(const std::vector<std::string>& names) { return std::all_of(names.begin(), names.end(), plain); }

// The error is placed at v, the whole record, so it does not tell which of the names was refused.
template <class R>
Parsed<R> only_plain(const Json& v, R r, bool ok) {
  if (!ok) return std::unexpected(failed_at(v, json::data_error("not a name a folder can have")));
  return r;
}

}  // namespace

Json PendingRename::to_json() const {
  return Writer()
      .always("old", old)
      .always("target", target)
      .when_true("merge", merge)
      .when_true("one_folder", one_folder)
      .always("person", person)
      .when_present("previous", previous)
      .always("copies", copies)
      .always("meetings", meetings)
      .done();
}

Parsed<PendingRename> PendingRename::from_json(const Json& v) {
  auto o = Object::of(v, "PendingRename");
  if (!o) return std::unexpected(o.error());
  PendingRename r;
  json::Error err;
  // merge and one_folder are written only when true, so a missing key has to read as false. The
  // two lists are always written, yet may be missing here and then read as empty.
  bool ok = take(o->required<std::string>("old"), r.old, err) &&
            take(o->required<std::string>("target"), r.target, err) &&
            take(o->or_empty<bool>("merge"), r.merge, err) &&
            take(o->or_empty<bool>("one_folder"), r.one_folder, err) &&
            take(o->required<Person>("person"), r.person, err) &&
            take(o->optional<Person>("previous"), r.previous, err) &&
            take(o->or_empty<std::vector<std::string>>("copies"), r.copies, err) &&
            take(o->or_empty<std::vector<std::string>>("meetings"), r.meetings, err);
  if (!ok) return std::unexpected(std::move(err));
  // One bad entry in either list refuses the whole record. Empty lists pass, as all_of over
  // nothing is true.
  const bool names = plain(r.old) && plain(r.target) && all_plain(r.copies) && all_plain(r.meetings);
  return only_plain(v, std::move(r), names);
}

Json PendingLabel::to_json() const {
  return Writer()
      .always("meeting", meeting)
      .always("label", label)
      .always("name", name)
      .when_present("previous", previous)
      .when_present("line", line)
      .always("at", at)
      .when_true("enrol", enrol)
      .done();
}

Parsed<PendingLabel> PendingLabel::from_json(const Json& v) {
  auto o = Object::of(v, "PendingLabel");
  if (!o) return std::unexpected(o.error());
  PendingLabel l;
  json::Error err;
  bool ok = take(o->required<std::string>("meeting"), l.meeting, err) &&
            take(o->required<std::string>("label"), l.label, err) &&
            take(o->required<std::string>("name"), l.name, err) &&
            take(o->optional<std::string>("previous"), l.previous, err) &&
            take(o->optional<std::string>("line"), l.line, err) &&
            take(o->required<std::string>("at"), l.at, err) && take(o->or_empty<bool>("enrol"), l.enrol, err);
  if (!ok) return std::unexpected(std::move(err));
  // A missing previous passes, but one that is present must be plain like the meeting and the
  // name. label, line and at are not put to this rule.
  const bool names = plain(l.meeting) && plain(l.name) && (!l.previous || plain(*l.previous));
  return only_plain(v, std::move(l), names);
}

Json PendingForget::to_json() const { return Writer().always("name", name).done(); }

Parsed<PendingForget> PendingForget::from_json(const Json& v) {
  auto o = Object::of(v, "PendingForget");
  if (!o) return std::unexpected(o.error());
  PendingForget f;
  json::Error err;
  if (!take(o->required<std::string>("name"), f.name, err)) return std::unexpected(std::move(err));
  return only_plain(v, std::move(f), plain(f.name));
}

// The variant holds one alternative, so one of the three keys is written beside the generation.
// That key is the only mark of the kind, and from_json picks the alternative by it.
Json PendingChange::to_json() const {
  Writer w;
  if (const auto* r = std::get_if<PendingRename>(&change)) w.always("rename", *r);
  if (const auto* l = std::get_if<PendingLabel>(&change)) w.always("label", *l);
  if (const auto* f = std::get_if<PendingForget>(&change)) w.always("forget", *f);
  return w.always("generation", generation).done();
}

Parsed<PendingChange> PendingChange::from_json(const Json& v) {
  auto o = Object::of(v, "PendingChange");
  if (!o) return std::unexpected(o.error());
  json::Error err;
  std::optional<PendingRename> rename;
  std::optional<PendingLabel> label;
  std::optional<PendingForget> forget;
  std::uint64_t generation = 0;
  // Each kind is optional by itself, so that the count below can tell none, one and several apart.
  if (!take(o->optional<PendingRename>("rename"), rename, err) || !take(o->optional<PendingLabel>("label"), label, err) ||
      !take(o->optional<PendingForget>("forget"), forget, err) ||
      !take(o->required<std::uint64_t>("generation"), generation, err))
    return std::unexpected(std::move(err));
  // Exactly one change of a kind this build knows.
  const int kinds = int(rename.has_value()) + int(label.has_value()) + int(forget.has_value());
  // Generation 0 is refused as well: a missing store counts as 0, so the first change carries 1.
  if (kinds != 1 || generation == 0) return std::unexpected(failed_at(v, missing_field("rename")));
  if (rename) return PendingChange{std::move(*rename), generation};
  if (label) return PendingChange{std::move(*label), generation};
  // One kind is present and the other two are ruled out, so forget holds a value here.
  return PendingChange{std::move(*forget), generation};
}

// For a change of generation 8, a store at 7 has none of its writes yet and a store at 8 has at
// least one; 6 or 9 belongs to another time and is refused. A missing store counts as 0, so only a
// change of generation 1 fits it. The test for zero comes first because 0 - 1 would wrap to the
// largest value.
bool PendingChange::bound_to(const std::optional<Voiceprints>& store) const {
  const std::uint64_t now = store ? store->generation : 0;
  return generation > 0 && (now == generation - 1 || now == generation);
}

std::filesystem::path PendingChange::path(const std::filesystem::path& library) {
  return layout::library_data(library) / "voiceprints.pending.json";
}

std::expected<std::optional<PendingChange>, io::Error> PendingChange::read(const std::filesystem::path& library) {
  auto got = read_record<PendingChange>(path(library), caps::voice_change);
  if (!got) {
    // Only a missing file means that nothing is pending. A record that cannot be read or parsed
    // stays an error, so the caller cannot mistake it for none.
    if (got.error().is(io::Kind::not_found)) return std::optional<PendingChange>{};
    return std::unexpected(got.error());
  }
  return std::optional<PendingChange>{std::move(*got)};
}

std::expected<void, io::Error> PendingChange::write(const std::filesystem::path& library, const PendingChange& c) {
  return write_whole(path(library), c.to_json());
}

std::expected<void, io::Error> PendingChange::clear(const std::filesystem::path& library) {
  auto gone = gate::remove_file(path(library));
  if (!gone && gone.error().is(io::Kind::not_found)) return {};
  return gone;
}

std::expected<PendingChange, io::Error> PendingChange::begin(VoiceprintsFile& file, Change c) {
  auto store = file.read();
  if (!store) return std::unexpected(store.error());
  // A store at 7 gives the change generation 8, and no store gives 1, the same count that bound_to
  // uses.
  PendingChange pending{std::move(c), (*store ? (*store)->generation : 0) + 1};
  // The record is written before the stamp: if the write fails, the file object is left unstamped.
  // No look is taken for an earlier record, so one still pending must be finished or set aside
  // before this call.
  if (auto w = write(file.library(), pending); !w) return std::unexpected(w.error());
  file.stamp(pending.generation);
  return pending;
}

std::expected<void, io::Error> PendingChange::done(VoiceprintsFile& file) {
  // A change that never wrote the store leaves it one generation behind, say at 7 for a change of
  // 8. Writing the store back with its content as read moves it to 8; left at 7, it would still
  // accept this record if a copy came back after a later clear. A store that does not exist is not
  // created.
  if (const auto stamp = file.stamped()) {
    auto store = file.read();
    if (!store) return std::unexpected(store.error());
    if (*store && (*store)->generation != *stamp)
      if (auto w = file.write(**store); !w) return w;
  }
  // The record goes only once the store step is through. If removing it fails, the stamp stays, so
  // done can be called again.
  if (auto gone = clear(file.library()); !gone) return gone;
  file.stamp(std::nullopt);
  return {};
}

std::expected<std::filesystem::path, io::Error> PendingChange::set_aside(const std::filesystem::path& library) {
  const auto from = path(library);
  // Takes the first free number: with 1 and 2 in use, the record ends in ".set-aside-3", and the
  // ones kept earlier stay as they are.
  for (int n = 1;; ++n) {
    auto to = from;
    to += ".set-aside-" + std::to_string(n);
    std::error_code ec;
    // The status is that of the entry itself, not of what a link points to, so even a dangling
    // link counts as taken and is not replaced by the rename.
    if (std::filesystem::exists(std::filesystem::symlink_status(to, ec))) continue;
    if (auto r = gate::rename(from, to); !r) return std::unexpected(r.error());
    return to;
  }
}

}  // namespace core::contract::session
