#include "contract/render/times.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <compare>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <vector>

#include <date/date.h>
#include <fmt/compile.h>
#include <fmt/format.h>

#include "clock.hpp"
#include "contract/session/queries.hpp"
#include "json/hundredths.hpp"
#include "platform/lasting.hpp"

namespace core::contract::render {

using session::Source;
using session::StopReason;
using session::Track;

// ---- records ----------------------------------------------------------------

session::Json Kept::to_json() const {
  return session::Writer().always("kind", kind).when_present("seconds", seconds).done();
}

session::Parsed<Kept> Kept::from_json(const session::Json& v) {
  auto o = session::Object::of(v, "Kept");
  if (!o) return std::unexpected(o.error());
  auto kind = o->required<KeptKind>("kind");
  if (!kind) return std::unexpected(kind.error());
  auto seconds = o->optional<double>("seconds");
  if (!seconds) return std::unexpected(seconds.error());
  return Kept{*kind, *seconds};
}

// ---- numbers and clocks -----------------------------------------------------

std::string clock(double seconds) {
  double whole = 0;
  if (std::isfinite(seconds)) whole = std::round(std::max(seconds, 0.0));
  // Far beyond any meeting; keeps the conversion defined.
  constexpr double cap = 9.0e18;
  const auto s = static_cast<std::uint64_t>(std::min(whole, cap));
  // Compiled formats: the notes clock every line of a long meeting.
  if (s < 3600) return fmt::format(FMT_COMPILE("{}:{:02}"), s / 60, s % 60);
  return fmt::format(FMT_COMPILE("{}:{:02}:{:02}"), s / 3600, s / 60 % 60, s % 60);
}

// ---- local times ------------------------------------------------------------

std::optional<std::chrono::sys_seconds> instant_of(std::string_view text) {
  // Nanosecond times reach only from 1677 to 2262: further years are shown as written.
  if (text.size() < 4) return std::nullopt;
  const int year = std::atoi(std::string(text.substr(0, 4)).c_str());
  if (year < 1679 || year > 2261) return std::nullopt;
  auto t = clock::parse_rfc3339(text);
  if (!t) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(*t);
}

namespace {

std::string offset_text(std::chrono::seconds offset) {
  const char sign = offset.count() < 0 ? '-' : '+';
  const std::int64_t a = std::abs(static_cast<std::int64_t>(offset.count()));
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, a / 60 % 60);
}

}  // namespace

std::string local_stamp(std::string_view rfc3339, const Zone& zone) {
  auto t = instant_of(rfc3339);
  if (!t) return std::string(rfc3339);
  return date::format("%Y-%m-%d %H:%M", zone.wall(*t));
}

std::string local_iso(std::string_view rfc3339, const Zone& zone) {
  auto t = instant_of(rfc3339);
  if (!t) return std::string(rfc3339);
  const std::chrono::seconds offset = zone.offset_at(*t);
  return date::format("%Y-%m-%dT%H:%M:%S", *t + offset) + offset_text(offset);
}

// ---- stretches --------------------------------------------------------------

namespace {

// Appends each stretch as a span inside [0, length]; an open stretch runs to
// the end. Spans of no length (and those with a bound that is not a number) are left out.
void add_spans(std::vector<Span>& out, std::span<const MicOff> stretches, double length) {
  for (const auto& s : stretches) {
    const double start = std::max(s.from_s, 0.0);
    const double end = s.to_s ? std::min(*s.to_s, length) : length;
    if (end > start) out.emplace_back(start, end);
  }
}

// The length of the union of spans that all have end > start.
double union_length(std::vector<Span>& spans) {
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return std::strong_order(a.first, b.first) < 0;
  });
  double total = 0;
  double furthest = 0;
  bool first = true;
  for (const auto& [start, end] : spans) {
    const double from = first ? start : std::max(start, furthest);
    if (end > from) {
      total += end - from;
      furthest = end;
    }
    first = false;
  }
  return total;
}

}  // namespace

double unpaused_s(std::span<const MicOff> paused, double length) {
  if (paused.empty()) return length;
  // Overlapping stretches are one pause: each paused moment is taken out once.
  std::vector<Span> spans;
  add_spans(spans, paused, length);
  const double out = union_length(spans);
  return json::hundredths(std::max(length - out, 0.0));
}

double not_recorded_s(bool system, std::span<const MicOff> mic_off, std::span<const MicOff> paused, double length) {
  std::vector<Span> spans;
  add_spans(spans, paused, length);
  if (!system) add_spans(spans, mic_off, length);
  return union_length(spans);
}

// ---- lengths ----------------------------------------------------------------

namespace {

double track_seconds(const session::AudioManifest& m, Track track) {
  double sum = 0;
  for (const auto& s : m.segments)
    if (s.track == track) sum += s.duration_s;
  return sum;
}

// A track's segments and quiet stretches with the stretches it did not
// record, as one union on the meeting's axis within [0, length]; none when a
// segment has no position (meetings of older builds).
std::optional<double> accounted_spans(const session::AudioManifest& m, Track track, std::span<const MicOff> mic_off,
                                      std::span<const MicOff> paused, double length) {
  constexpr double rate = 16000.0;
  std::vector<Span> spans;
  auto add = [&](double t0, double seconds) {
    const double start = std::max(t0, 0.0);
    const double end = std::min(t0 + seconds, length);
    if (end > start) spans.emplace_back(start, end);
  };
  for (const auto& s : m.segments) {
    if (s.track != track) continue;
    if (!s.t0_samples) return std::nullopt;
    add(static_cast<double>(*s.t0_samples) / rate, s.duration_s);
  }
  for (const auto& q : m.quiet)
    if (q.track == track) add(static_cast<double>(q.t0_samples) / rate, q.duration_s);
  add_spans(spans, paused, length);
  if (track == Track::mic) add_spans(spans, mic_off, length);
  return union_length(spans);
}

}  // namespace

double quiet_seconds(const session::AudioManifest& m, Track track) {
  double sum = 0;
  for (const auto& q : m.quiet)
    if (q.track == track) sum += q.duration_s;
  return sum;
}

std::optional<double> meeting_length_s(const session::Meta& meta, std::optional<double> known,
                                       const std::optional<session::AudioManifest>& manifest) {
  if (known) return known;
  if (manifest && !manifest->segments.empty()) {
    const double longer = std::max(track_seconds(*manifest, Track::mic), track_seconds(*manifest, Track::system));
    if (longer > 0) return longer;
  }
  if (!meta.ended_at) return std::nullopt;
  auto start = clock::parse_rfc3339(meta.started_at);
  auto end = clock::parse_rfc3339(*meta.ended_at);
  if (!start || !end || !instant_of(meta.started_at) || !instant_of(*meta.ended_at)) return std::nullopt;
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(*end - *start).count();
  if (ms < 0) return std::nullopt;
  return static_cast<double>(ms) / 1000.0;
}

std::optional<double> crashed_length_s(std::optional<double> a, std::optional<double> b, std::optional<double> c) {
  std::optional<double> best;
  for (const auto& v : {a, b, c}) {
    if (!v) continue;
    if (!best || std::isnan(*best) || *v > *best) best = v;
  }
  return best;
}

std::optional<double> reached_s(std::span<const session::TranscriptLine> lines) {
  std::optional<double> best;
  for (const auto& line : lines) {
    if (!line.has_words()) continue;
    if (!best || line.t1 > *best) best = line.t1;
  }
  return best;
}

Kept audio_kept(const session::Meta& meta, const std::optional<session::AudioManifest>& manifest,
                std::optional<double> length, std::span<const MicOff> mic_off, std::span<const MicOff> paused) {
  if (meta.status == "recording") return {KeptKind::whole, std::nullopt};
  if (!manifest) {
    if (meta.sources.size() == 1 && meta.sources[0] == Source::file) return {KeptKind::whole, std::nullopt};
    if (meta.stop_reason == StopReason::disk || meta.stop_reason == StopReason::crash ||
        meta.stop_reason == StopReason::capture_lost)
      return {KeptKind::none, std::nullopt};
    return {KeptKind::whole, std::nullopt};
  }
  if (manifest->cleared_at) return {KeptKind::cleared, std::nullopt};
  if (!length) return {KeptKind::whole, std::nullopt};

  const double len = *length;
  const double m = track_seconds(*manifest, Track::mic);
  const double s = track_seconds(*manifest, Track::system);
  if (std::max(m, s) > 0) {
    // Where every segment is placed, the track's audio, silence and stretches
    // left out are laid on the meeting's axis, so that no moment counts twice;
    // the figure told is then on the clock of the length told, paused time out.
    const auto mic_spans = m > 0 ? accounted_spans(*manifest, Track::mic, mic_off, paused, len) : std::nullopt;
    const auto system_spans = s > 0 ? accounted_spans(*manifest, Track::system, mic_off, paused, len) : std::nullopt;
    if ((m <= 0 || mic_spans) && (s <= 0 || system_spans)) {
      const double covered = std::max(mic_spans.value_or(0.0), system_spans.value_or(0.0));
      const double told = json::hundredths(std::max(covered - not_recorded_s(true, {}, paused, len), 0.0));
      if (covered + 0.5 < len) return {KeptKind::short_, told};
      return {KeptKind::whole, told};
    }
    const double mic =
        m > 0 ? std::max(m + quiet_seconds(*manifest, Track::mic) + not_recorded_s(false, mic_off, paused, len), 0.0)
              : 0.0;
    const double both =
        s > 0 ? std::max(mic, s + quiet_seconds(*manifest, Track::system) + not_recorded_s(true, mic_off, paused, len))
              : mic;
    const double covered = std::max(both, std::max(m, s));
    if (covered + 0.5 < len) return {KeptKind::short_, covered};
    return {KeptKind::whole, covered};
  }

  // Nothing recorded in segments: kept only when every track was quiet,
  // paused or switched off for the whole meeting.
  if (manifest->root == session::ManifestRoot::source) return {KeptKind::whole, std::nullopt};
  bool any = false;
  for (const auto source : meta.sources) {
    if (source == Source::file) continue;
    any = true;
    const Track track = source == Source::mic ? Track::mic : Track::system;
    const double covered =
        quiet_seconds(*manifest, track) + not_recorded_s(track == Track::system, mic_off, paused, len);
    if (!(covered > 0 && covered + 0.5 >= len)) return {KeptKind::none, std::nullopt};
  }
  if (!any) return {KeptKind::none, std::nullopt};
  return {KeptKind::whole, std::nullopt};
}

}  // namespace core::contract::render
