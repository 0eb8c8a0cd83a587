/*
 * Defines the enumerations and gives each one a Words specialisation holding its name and its
 * stored spellings. In each table the words stand in the order of the enumerators, and position is
 * the only tie between the two, so both lists must be changed together. Detail has its table
 * written by hand because it accepts one spelling more than it writes.
 */
#pragma once
// The enumerations records share, stored as these lowercase words.
#include <array>
#include <optional>
#include <string_view>

#include "contract/session/record.hpp"

namespace core::contract::session {

enum class Track { mic, system };
enum class Source { mic, system, file };
enum class RunState { idle, recording, finalizing, done, failed };
// `interrupted`: the capture broke (a device changed, the computer slept) and is
// being opened again; `stopping`: the recorder took a stop and is ending the capture.
enum class Detail { preparing, capturing, paused, interrupted, behind, sealing, separating, recognising, enrolling, writing, stopping };
enum class StopReason { user, agent, scheduled, disk, crash, capture_lost };
enum class RecordedAt { filename, mtime, now };
enum class Kind { summary, minutes, translate, names };
enum class TranscriptionGap { model_missing, model_broken };
// Weakest first: the strongest line of an id stands.
enum class Src { live, teams, final, corrected };
enum class GeneratedBy { hosted, byok, harness, skill, local };
// Has the same words as GeneratedBy but is a type of its own, so the two cannot be mixed up.
// Config::core_writes switches over it, so a new mode needs a case there too.
enum class IntelligenceMode { hosted, byok, harness, skill, local };
// The words are "1m", "3m" and "6m"; an enumerator cannot begin with a digit, hence the longer
// names.
enum class Retention { one_month, three_months, six_months, forever };
enum class NameSource { person, voice };
// `inline` is a C++ keyword, so the enumerator carries an underscore while its stored word does
// not.
enum class ManifestRoot { local, inline_, source };
enum class Output { headphones, speakers };

// The array's size is taken from the words themselves, so adding one needs no count to be changed.
#define QUORVEL_WORDS(E, N, ...)                                          \
  template <>                                                             \
  struct Words<E> {                                                       \
    static constexpr std::string_view name = N;                           \
    static constexpr std::array<std::string_view, std::initializer_list<std::string_view>{__VA_ARGS__}.size()> words{__VA_ARGS__}; \
  };

QUORVEL_WORDS(Track, "Track", "mic", "system")
QUORVEL_WORDS(Source, "Source", "mic", "system", "file")
QUORVEL_WORDS(RunState, "RunState", "idle", "recording", "finalizing", "done", "failed")
QUORVEL_WORDS(StopReason, "StopReason", "user", "agent", "scheduled", "disk", "crash", "capture_lost")
QUORVEL_WORDS(RecordedAt, "RecordedAt", "filename", "mtime", "now")
QUORVEL_WORDS(Kind, "Kind", "summary", "minutes", "translate", "names")
QUORVEL_WORDS(TranscriptionGap, "TranscriptionGap", "model_missing", "model_broken")
QUORVEL_WORDS(Src, "Src", "live", "teams", "final", "corrected")
QUORVEL_WORDS(GeneratedBy, "GeneratedBy", "hosted", "byok", "harness", "skill", "local")
QUORVEL_WORDS(IntelligenceMode, "IntelligenceMode", "hosted", "byok", "harness", "skill", "local")
QUORVEL_WORDS(Retention, "Retention", "1m", "3m", "6m", "forever")
QUORVEL_WORDS(NameSource, "NameSource", "person", "voice")
QUORVEL_WORDS(ManifestRoot, "ManifestRoot", "local", "inline", "source")
QUORVEL_WORDS(Output, "Output", "headphones", "speakers")
#undef QUORVEL_WORDS

// "catching_up" is read as "recognising" and never written.
template <>
struct Words<Detail> {
  static constexpr std::string_view name = "Detail";
  // Eleven words for eleven enumerators, in the same order: "recognising" is the eighth in both.
  static constexpr std::array<std::string_view, 11> words{"preparing", "capturing", "paused",      "interrupted",
                                                          "behind",    "sealing",   "separating",  "recognising",
                                                          "enrolling", "writing",   "stopping"};
  // The eleven words above plus "catching_up". A new detail has to be entered in both arrays.
  static constexpr std::array<std::string_view, 12> accepted{
      "preparing", "capturing", "paused", "interrupted", "behind", "sealing", "separating", "catching_up",
      "recognising", "enrolling", "writing", "stopping"};
  // Handles only the extra spelling. An ordinary word such as "paused" gives nothing here, because
  // it is already in `words`.
  static std::optional<Detail> read_also(std::string_view w) {
    if (w == "catching_up") return Detail::recognising;
    return std::nullopt;
  }
};

}  // namespace core::contract::session
