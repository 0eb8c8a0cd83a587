/*
 * Converts the audio records to and from JSON and gives Session its reads and writes of them. Each
 * from_json checks that it has an object, fills a local record field by field, and hands back
 * either the whole record or the first error. The manifest is written whole through
 * AudioManifest::write_json, while cuts are added to their file one record at a time. A key, or
 * whether it may be missing, has to be changed in to_json and from_json together, or files already
 * written stop reading.
 */
#include "contract/session/manifest.hpp"

#include "contract/caps.hpp"
#include "contract/gate.hpp"
#include "contract/session/session.hpp"
#include "contract/session/transcript.hpp"

namespace core::contract::session {

// Without t0_samples the key is left out rather than written as a zero, so a reader can tell an
// unknown position from the meeting's very start.
Json Segment::to_json() const {
  return Writer()
      .always("file", file)
      .always("track", track)
      .always("t0_wall", t0_wall)
      .when_present("t0_samples", t0_samples)
      .always("duration_s", duration_s)
      .always("sha256", sha256)
      .done();
}

Parsed<Segment> Segment::from_json(const Json& v) {
  auto o = Object::of(v, "Segment");
  if (!o) return std::unexpected(o.error());
  Segment s;
  json::Error err;
  // The && chain stops at the first field that fails, so err describes that field and the later
  // ones are not looked at. The order here decides which of several bad fields gets reported.
  bool ok = take(o->required<std::string>("file"), s.file, err) && take(o->required<Track>("track"), s.track, err) &&
            take(o->required<std::string>("t0_wall"), s.t0_wall, err) &&
            take(o->optional<std::uint64_t>("t0_samples"), s.t0_samples, err) &&
            take(o->required<double>("duration_s"), s.duration_s, err) &&
            take(o->required<std::string>("sha256"), s.sha256, err);
  if (!ok) return std::unexpected(std::move(err));
  return s;
}

Json QuietStretch::to_json() const {
  return Writer().always("track", track).always("t0_samples", t0_samples).always("duration_s", duration_s).done();
}

Parsed<QuietStretch> QuietStretch::from_json(const Json& v) {
  auto o = Object::of(v, "QuietStretch");
  if (!o) return std::unexpected(o.error());
  QuietStretch q;
  json::Error err;
  // Unlike in a Segment, t0_samples is required here: a stretch without its position is an error,
  // not a stretch at sample 0.
  bool ok = take(o->required<Track>("track"), q.track, err) &&
            take(o->required<std::uint64_t>("t0_samples"), q.t0_samples, err) &&
            take(o->required<double>("duration_s"), q.duration_s, err);
  if (!ok) return std::unexpected(std::move(err));
  return q;
}

Json OutputStretch::to_json() const {
  return Writer().always("t0_samples", t0_samples).always("output", output).done();
}

Parsed<OutputStretch> OutputStretch::from_json(const Json& v) {
  auto o = Object::of(v, "OutputStretch");
  if (!o) return std::unexpected(o.error());
  OutputStretch s;
  json::Error err;
  bool ok = take(o->required<std::uint64_t>("t0_samples"), s.t0_samples, err) &&
            take(o->required<Output>("output"), s.output, err);
  if (!ok) return std::unexpected(std::move(err));
  return s;
}

// The quiet and outputs keys are left out when their lists are empty, and from_json takes a
// missing key as an empty list, so the round trip gives the same manifest. The segments key is
// written even for an empty list, because reading requires it.
Json AudioManifest::to_json() const {
  return Writer()
      .always("root", root)
      .when_present("dir", dir)
      .when_present("device", device)
      .when_present("device_id", device_id)
      .when_present("cleared_at", cleared_at)
      .always("segments", segments)
      .when_not_empty("quiet", quiet)
      .when_not_empty("outputs", outputs)
      .done();
}

Parsed<AudioManifest> AudioManifest::from_json(const Json& v) {
  auto o = Object::of(v, "AudioManifest");
  if (!o) return std::unexpected(o.error());
  AudioManifest m;
  json::Error err;
  // One bad entry in segments, quiet or outputs fails the whole manifest; no partly filled one is
  // returned.
  bool ok = take(o->required<ManifestRoot>("root"), m.root, err) &&
            take(o->optional<std::string>("dir"), m.dir, err) &&
            take(o->optional<std::string>("device"), m.device, err) &&
            take(o->optional<std::string>("device_id"), m.device_id, err) &&
            take(o->optional<std::string>("cleared_at"), m.cleared_at, err) &&
            take(o->required<std::vector<Segment>>("segments"), m.segments, err) &&
            take(o->or_empty<std::vector<QuietStretch>>("quiet"), m.quiet, err) &&
            take(o->or_empty<std::vector<OutputStretch>>("outputs"), m.outputs, err);
  if (!ok) return std::unexpected(std::move(err));
  return m;
}

std::expected<void, io::Error> AudioManifest::write_json(const std::filesystem::path& path,
                                                         const AudioManifest& manifest) {
  // The atomic text writer ends the file with its one newline.
  return write_whole(path, manifest.to_json());
}

// The chars key is written whenever the list is present, so a missing list and an empty one stay
// different.
Json Cut::to_json() const {
  return Writer()
      .always("id", id)
      .always("track", track)
      .always("start", start)
      .always("end", end)
      .when_present("chars", chars)
      .done();
}

Parsed<Cut> Cut::from_json(const Json& v) {
  auto o = Object::of(v, "Cut");
  if (!o) return std::unexpected(o.error());
  Cut c;
  json::Error err;
  bool ok = take(o->required<std::string>("id"), c.id, err) && take(o->required<Track>("track"), c.track, err) &&
            take(o->required<std::uint64_t>("start"), c.start, err) &&
            take(o->required<std::uint64_t>("end"), c.end, err) &&
            take(o->optional<std::vector<std::uint64_t>>("chars"), c.chars, err);
  if (!ok) return std::unexpected(std::move(err));
  return c;
}

// ---- Session ----

std::expected<std::optional<AudioManifest>, io::Error> Session::read_manifest() const {
  auto m = read_record<AudioManifest>(manifest_path(), caps::manifest);
  if (!m) {
    // A meeting without a manifest is a normal answer, given as an empty optional inside a
    // success. Every other error is passed on, so callers can tell "no manifest" from "manifest
    // not readable".
    if (m.error().is(io::Kind::not_found)) return std::optional<AudioManifest>{};
    return std::unexpected(m.error());
  }
  return std::optional<AudioManifest>{std::move(*m)};
}

std::expected<void, io::Error> Session::write_manifest(const AudioManifest& manifest) const {
  return AudioManifest::write_json(manifest_path(), manifest);
}

std::expected<void, io::Error> Session::append_cut(const Cut& cut) const {
  // The audio folder is made first so that a cut can be appended even where that folder does not
  // exist yet. If making it fails, nothing is appended.
  if (auto made = gate::create_dir_all(audio_dir()); !made) return made;
  return append_record(cuts_path(), cut.to_json());
}

std::expected<std::vector<Cut>, io::Error> Session::read_cuts() const {
  return read_line_records<Cut>(cuts_path(), caps::cuts);
}

}  // namespace core::contract::session
