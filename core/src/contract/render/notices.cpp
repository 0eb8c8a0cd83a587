/*
 * Turns the values of a meeting view into an ordered list of warnings, and turns each warning into
 * a sentence or a JSON object. notices() first settles the length and the reach, picks at most one
 * notice for the state of the meeting, then appends the others in a fixed order. Each notice is
 * one alternative of a variant, which Notice::say and Notice::to_json visit separately, so a new
 * alternative needs a branch in say, and in to_json too if it has fields. mic_off_whole is shared
 * by notices() and mic_off_lines so that both word a stretch alike. count_differs builds on
 * count_check, but notices() calls neither and reads the difference from the facts it is given.
 * Nothing is kept between calls.
 */
#include "contract/render/notices.hpp"
#include "json/hundredths.hpp"

#include <cmath>
#include <string>
#include <type_traits>

namespace core::contract::render {

namespace {

using session::Json;
using session::Track;

// Handed to the phrase book as arguments, so the command text has one source whatever the wording
// around it.
constexpr std::string_view stop_command = "quorvel stop";
constexpr std::string_view start_command = "quorvel start";

// Depends on T so that the static_assert in Notice::say fires only when its last branch is
// instantiated, that is, for a variant without wording.
template <class>
inline constexpr bool always_false = false;

// Hundredths, halves away from zero; a value that is not finite is 0.
double seconds_json(double x) {
  // JSON has no form for NaN or infinity, so both the input and the rounded result are checked.
  if (!std::isfinite(x)) return 0.0;
  const double r = json::hundredths(x);
  return std::isfinite(r) ? r : 0.0;
}

bool only_from_file(const session::Meta& meta) {
  // The size test comes first because front() on an empty list is undefined. A file together with
  // a second source does not count as file only.
  return meta.sources.size() == 1 && meta.sources.front() == session::Source::file;
}

// The smaller of two lengths; one that is not a number loses to the other.
double smaller(double a, double b) {
  // NaN fails every comparison, so std::min would give an answer that depends on argument order;
  // these two tests prevent that. If both are NaN, the result is NaN.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

// The reach, kept only where the transcript stops well short of the recording.
std::optional<double> short_reach(double length, double reach) {
  // The limit is inclusive: a length of 600 with a reach of 570 gives 570, while a reach of 571
  // gives nothing. A NaN on either side fails the test and also gives nothing.
  if (length - reach >= 30.0) return reach;
  return std::nullopt;
}

// A string_view does not convert to std::string implicitly, so the branches of say that return a
// fixed phrase go through this copy.
std::string owned(std::string_view s) { return std::string(s); }

std::string say_crashed(const CardWords& w, const notice::Crashed& n) {
  // A file source is decided before the kind of audio, which then plays no part. This phrase takes
  // the optional as it is; the ones below come in pairs and dereference it only after testing it.
  if (n.from_file) return w.crashed_file(n.seconds, n.reached_s);
  switch (n.audio) {
    case KeptKind::whole: return n.reached_s ? w.crashed_whole_short(n.seconds, *n.reached_s) : w.crashed_whole(n.seconds);
    case KeptKind::short_: return n.reached_s ? w.crashed_short(n.seconds, *n.reached_s) : w.crashed(n.seconds);
    case KeptKind::none:
      return n.reached_s ? w.crashed_with_no_audio_short(n.seconds, *n.reached_s) : w.crashed_with_no_audio(n.seconds);
    case KeptKind::cleared:
      return n.reached_s ? w.crashed_cleared_short(n.seconds, *n.reached_s) : w.crashed_cleared(n.seconds);
  }
  // Reached only if the kind holds a value outside the listed ones. The switch has no default,
  // which lets a compiler warn when a new kind is not handled.
  return w.crashed(n.seconds);
}

}  // namespace

std::string Notice::say(const CardWords& w) const {
  // Each alternative is matched by its exact type at compile time. decay_t is needed because n is
  // a const reference, and is_same_v would otherwise never match.
  return std::visit(
      [&w](const auto& n) -> std::string {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, notice::RecordingNow>) {
          return w.recording_now(n.seconds, n.lines);
        } else if constexpr (std::is_same_v<T, notice::PausedNow>) {
          return w.paused_now(n.seconds, n.lines);
        } else if constexpr (std::is_same_v<T, notice::TranscribingNow>) {
          return w.transcribing_now(n.seconds, n.lines);
        } else if constexpr (std::is_same_v<T, notice::NotClosedYet>) {
          if (n.from_file) return w.transcription_interrupted(n.seconds, stop_command);
          return w.not_closed_yet(n.seconds, n.lines, n.speakers, stop_command);
        } else if constexpr (std::is_same_v<T, notice::SaveInterrupted>) {
          if (n.from_file) return w.transcription_interrupted(n.seconds, stop_command);
          return w.save_interrupted(n.seconds, n.lines, n.speakers, stop_command);
        } else if constexpr (std::is_same_v<T, notice::CrashedWithNothing>) {
          if (n.from_file) return owned(w.crashed_file_with_nothing());
          return owned(w.crashed_with_nothing(n.audio));
        } else if constexpr (std::is_same_v<T, notice::Crashed>) {
          return say_crashed(w, n);
        } else if constexpr (std::is_same_v<T, notice::CaptureLost>) {
          return w.capture_lost(n.seconds, n.reached_s, start_command);
        } else if constexpr (std::is_same_v<T, notice::DiskFull>) {
          return w.disk_full(n.seconds, n.reached_s);
        } else if constexpr (std::is_same_v<T, notice::StoppedEarly>) {
          return w.stopped_early(n.seconds);
        } else if constexpr (std::is_same_v<T, notice::NoSpeech>) {
          return w.no_speech(n.seconds, n.from_a_file);
        } else if constexpr (std::is_same_v<T, notice::NothingRecognised>) {
          return w.nothing_recognised(n.seconds, n.utterances, n.from_a_file);
        } else if constexpr (std::is_same_v<T, notice::AudioShort>) {
          return w.audio_kept(n.seconds);
        } else if constexpr (std::is_same_v<T, notice::NoAudioKept>) {
          return owned(w.no_audio_kept());
        } else if constexpr (std::is_same_v<T, notice::AudioCleared>) {
          return w.audio_cleared(n.seconds);
        } else if constexpr (std::is_same_v<T, notice::AudioClearedOnly>) {
          return owned(w.audio_cleared_only());
        } else if constexpr (std::is_same_v<T, notice::NoRecognition>) {
          return owned(w.no_recognition());
        } else if constexpr (std::is_same_v<T, notice::NoPermission>) {
          return w.no_permission(n.track, n.still_running);
        } else if constexpr (std::is_same_v<T, notice::JoinedLate>) {
          return w.joined_late(n.track, n.at_s);
        } else if constexpr (std::is_same_v<T, notice::MicOff>) {
          return w.mic_off(n.stretch, n.whole, n.still_running);
        } else if constexpr (std::is_same_v<T, notice::SilentTrack>) {
          return w.silent_track(n.track);
        } else if constexpr (std::is_same_v<T, notice::Interrupted>) {
          return w.interrupted(n.count, n.why, n.at_s);
        } else if constexpr (std::is_same_v<T, notice::SlotsFull>) {
          return owned(w.slots_full());
        } else if constexpr (std::is_same_v<T, notice::CountDiffers>) {
          // The phrase takes the found count first, while the struct declares the given count
          // first. Both are integers, so a swap would compile without an error.
          return w.count_differs(n.found, n.said);
        } else {
          static_assert(always_false<T>, "every notice is worded");
        }
      },
      value);
}

Json Notice::to_json() const {
  Json j = Json::object();
  j["code"] = std::string(session::word(code()));
  auto secs = [&j](const char* key, double v) { j[key] = seconds_json(v); };
  auto opt_secs = [&j](const char* key, const std::optional<double>& v) {
    // An absent value leaves the key out altogether; it is not written as null or 0.
    if (v) j[key] = seconds_json(*v);
  };
  auto count = [&j](const char* key, std::uint64_t v) { j[key] = v; };
  auto flag = [&j](const char* key, bool v) { j[key] = v; };
  auto track = [&j](Track t) { j["track"] = std::string(session::word(t)); };
  auto kept = [&j](KeptKind k) { j["audio"] = std::string(session::word(k)); };
  // Notices with the same fields share a branch. The last branch accepts only empty structs, so a
  // new notice with fields fails to compile until its fields are written here.
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, notice::RecordingNow> || std::is_same_v<T, notice::PausedNow> ||
                      std::is_same_v<T, notice::TranscribingNow>) {
          secs("seconds", n.seconds);
          count("lines", n.lines);
        } else if constexpr (std::is_same_v<T, notice::NotClosedYet> || std::is_same_v<T, notice::SaveInterrupted>) {
          secs("seconds", n.seconds);
          count("lines", n.lines);
          count("speakers", n.speakers);
        } else if constexpr (std::is_same_v<T, notice::CrashedWithNothing>) {
          flag("audio_kept", n.audio_kept);
          kept(n.audio);
        } else if constexpr (std::is_same_v<T, notice::Crashed>) {
          secs("seconds", n.seconds);
          opt_secs("reached_s", n.reached_s);
          kept(n.audio);
        } else if constexpr (std::is_same_v<T, notice::CaptureLost> || std::is_same_v<T, notice::DiskFull>) {
          secs("seconds", n.seconds);
          opt_secs("reached_s", n.reached_s);
        } else if constexpr (std::is_same_v<T, notice::StoppedEarly> || std::is_same_v<T, notice::AudioShort> ||
                             std::is_same_v<T, notice::AudioCleared>) {
          secs("seconds", n.seconds);
        } else if constexpr (std::is_same_v<T, notice::NoSpeech>) {
          secs("seconds", n.seconds);
          flag("from_a_file", n.from_a_file);
        } else if constexpr (std::is_same_v<T, notice::NothingRecognised>) {
          secs("seconds", n.seconds);
          count("utterances", n.utterances);
          flag("from_a_file", n.from_a_file);
        } else if constexpr (std::is_same_v<T, notice::NoPermission>) {
          track(n.track);
          flag("still_running", n.still_running);
        } else if constexpr (std::is_same_v<T, notice::JoinedLate>) {
          track(n.track);
          secs("at_s", n.at_s);
        } else if constexpr (std::is_same_v<T, notice::MicOff>) {
          // The stretch is flattened into the notice's own object. A missing to_s means that the
          // microphone was still off.
          secs("from_s", n.stretch.from_s);
          opt_secs("to_s", n.stretch.to_s);
          flag("whole", n.whole);
          flag("still_running", n.still_running);
        } else if constexpr (std::is_same_v<T, notice::SilentTrack>) {
          track(n.track);
        } else if constexpr (std::is_same_v<T, notice::Interrupted>) {
          count("count", n.count);
          secs("at_s", n.at_s);
          j["why"] = n.why;
        } else if constexpr (std::is_same_v<T, notice::CountDiffers>) {
          count("said", n.said);
          count("found", n.found);
        } else {
          // The notices that carry nothing but their code.
          static_assert(std::is_empty_v<T>, "every notice with fields is written");
        }
      },
      value);
  return j;
}

std::vector<Notice> notices(const session::Meta& meta, std::uint64_t people, std::optional<double> duration_s,
                            KeptKind audio, std::uint64_t lines, std::uint64_t said, std::optional<double> reached_s,
                            const Facts& facts, std::optional<double> kept_s, Liveness recorder) {
  // The reach is capped by the duration when both are known: reached 95 with a duration of 90
  // gives 90. With neither known it stays 0.
  double reach = 0.0;
  if (reached_s && duration_s) {
    reach = smaller(*reached_s, *duration_s);
  } else if (reached_s) {
    reach = *reached_s;
  }
  // Without a duration the reach stands in for the length, so the two are equal and short_reach
  // reports no gap. With a duration of 600 and no reach, the gap is the full 600 and the reported
  // reach is 0.
  const double length = duration_s ? *duration_s : reach;
  const bool from_file = only_from_file(meta);
  const bool crash = meta.stop_reason == session::StopReason::crash;

  std::vector<Notice> out;

  // 1. The state of the meeting: at most one notice.
  if (meta.status == "recording") {
    // The state of the recorder is tested before the source and the pauses, so a recorder that is
    // gone is not shown as recording or paused. These two notices give the length; the running
    // ones below give the reach.
    if (recorder == Liveness::left_behind) {
      out.emplace_back(notice::SaveInterrupted{length, said, people, from_file});
    } else if (recorder == Liveness::gone) {
      out.emplace_back(notice::NotClosedYet{length, said, people, from_file});
    } else if (from_file) {
      out.emplace_back(notice::TranscribingNow{reach, said});
    } else if (facts.recording_now && session::open_now(facts.paused)) {
      out.emplace_back(notice::PausedNow{reach, said});
    } else {
      out.emplace_back(notice::RecordingNow{reach, said});
    }
  } else if (crash && lines == 0) {
    // The test is on lines, not on said: a crash that left lines without words still takes the
    // next branch. The audio flag is false only for KeptKind::none.
    out.emplace_back(notice::CrashedWithNothing{audio != KeptKind::none, audio, from_file});
  } else if (crash) {
    out.emplace_back(notice::Crashed{length, short_reach(length, reach), audio, from_file});
  } else if (meta.stop_reason == session::StopReason::disk) {
    out.emplace_back(notice::DiskFull{length, short_reach(length, reach)});
  } else if (meta.stop_reason == session::StopReason::capture_lost) {
    out.emplace_back(notice::CaptureLost{length, short_reach(length, reach)});
  } else if (facts.stopped_early) {
    // Comes after the crash, disk and capture branches, so a recorded cause wins over this more
    // general notice.
    out.emplace_back(notice::StoppedEarly{reach});
  } else if (said == 0 && meta.ended_at && !facts.transcription_pending) {
    // A pending transcription is excluded because having no words is then expected, and step 3
    // reports it. With 12 lines and none with words, the notice says 12 utterances; with no lines
    // at all it is NoSpeech.
    if (lines > 0) {
      out.emplace_back(notice::NothingRecognised{length, lines, from_file});
    } else {
      out.emplace_back(notice::NoSpeech{length, from_file});
    }
  }

  // 2. Interruptions, told as one notice about the first.
  if (!facts.interruptions.empty()) {
    const auto& first = facts.interruptions.front();
    // The count covers the whole list, while the time and reason come from its front element, so
    // the list must arrive with the earliest interruption first.
    out.emplace_back(notice::Interrupted{facts.interruptions.size(), first.at_s, first.why});
  }

  // 3. Recorded without a speech model: the transcript is still owed.
  if (facts.transcription_pending) out.emplace_back(notice::NoRecognition{});

  // 4. The kept audio; a crash notice already says when none is kept.
  switch (audio) {
    case KeptKind::whole: break;
    // An unknown kept length is told as 0 seconds.
    case KeptKind::short_: out.emplace_back(notice::AudioShort{kept_s.value_or(0.0)}); break;
    case KeptKind::none:
      if (!crash) out.emplace_back(notice::NoAudioKept{});
      break;
    case KeptKind::cleared:
      if (crash) {
        // Unlike missing audio, cleared audio gets a notice of its own after a crash too, in the
        // form that carries no length.
        out.emplace_back(notice::AudioClearedOnly{});
      } else {
        out.emplace_back(notice::AudioCleared{length});
      }
      break;
  }

  // 5 to 8. The tracks.
  for (Track t : facts.no_permission) out.emplace_back(notice::NoPermission{t, facts.recording_now});
  for (const auto& late : facts.joined_late) out.emplace_back(notice::JoinedLate{late.track, late.at_s});
  // Worked out once over the full list, because each notice carries the same answer: a second
  // stretch makes it false for both.
  const bool whole = mic_off_whole(facts.mic_off);
  for (const auto& stretch : facts.mic_off) out.emplace_back(notice::MicOff{stretch, whole, facts.recording_now});
  for (Track t : silent_tracks_said(facts.silent_tracks, facts.recording_now)) out.emplace_back(notice::SilentTrack{t});

  // 9 and 10. The speakers.
  if (facts.slots_full) out.emplace_back(notice::SlotsFull{});
  if (facts.count_differs) {
    // The fields of the notice are the given count, then the found one, the reverse of
    // render::CountDiffers, from which they are copied.
    out.emplace_back(notice::CountDiffers{facts.count_differs->expected, facts.count_differs->found});
  }
  return out;
}

std::optional<CountCheck> count_check(const session::Meta& meta, const std::optional<session::State>& state,
                                      std::uint64_t found) {
  // The state is tested before its hint is read; the short circuit keeps an empty optional from
  // being dereferenced.
  if (!state || !state->speakers_hint) return std::nullopt;
  const std::string& hint = *state->speakers_hint;
  // Answered before the expected count is looked at, so this outcome needs none.
  if (hint == "two_tracks") return CountCheck::two_tracks;
  // Older packages wrote the outcome itself; it is worked out again from the counts.
  if (hint != "checked" && hint != "checked_more" && hint != "checked_fewer") return std::nullopt;
  if (!meta.expected_speakers || *meta.expected_speakers == 0) return std::nullopt;
  // The stored outcome does not decide the result: a hint of "checked_fewer" with 3 expected and 4
  // found gives checked_more.
  const std::uint64_t expected = *meta.expected_speakers;
  if (found < expected) return CountCheck::checked_fewer;
  if (found > expected) return CountCheck::checked_more;
  return CountCheck::checked_ok;
}

std::optional<FoundAndSaid> count_differs(const session::Meta& meta, const std::optional<session::State>& state,
                                          std::uint64_t found) {
  const auto check = count_check(meta, state, found);
  // An empty optional differs from both values, so a check that did not take place also ends here.
  // Past this line the expected count is present and not 0, and the fallback below is not used.
  if (check != CountCheck::checked_more && check != CountCheck::checked_fewer) return std::nullopt;
  return FoundAndSaid{found, meta.expected_speakers.value_or(0)};
}

bool mic_off_whole(std::span<const MicOff> stretches) {
  // One stretch from 0 with no end gives true; from 0 to 40, or from 5 with no end, gives false.
  // The size test guards front() against an empty list.
  return stretches.size() == 1 && stretches.front().from_s <= 0.0 && !stretches.front().to_s;
}

std::vector<std::string> mic_off_lines(std::span<const MicOff> stretches, bool still_running, const CardWords& words) {
  const bool whole = mic_off_whole(stretches);
  std::vector<std::string> out;
  out.reserve(stretches.size());
  // Passes the same arguments as the MicOff branch of Notice::say, so the sentences match as long
  // as still_running equals facts.recording_now.
  for (const auto& stretch : stretches) out.push_back(words.mic_off(stretch, whole, still_running));
  return out;
}

std::vector<Track> silent_tracks_said(std::span<const Track> tracks, bool still_running) {
  std::vector<Track> out;
  for (Track t : tracks)
    if (t == Track::mic || still_running) out.push_back(t);
  return out;
}

}  // namespace core::contract::render
