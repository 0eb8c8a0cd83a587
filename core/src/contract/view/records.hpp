#pragma once
// The records a meeting view reaches its readers as: the one-word row state,
// the rows of the transcript, the summaries and minutes as shown, and the
// meta values. Each has exactly one JSON form, used both for the text of a
// view.jsonl line and for comparing two views.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/minutes/record.hpp"
#include "contract/render/notices.hpp"
#include "contract/render/times.hpp"
#include "contract/session/enums.hpp"
#include "contract/session/record.hpp"
#include "contract/session/speakers.hpp"

namespace core::contract::view {

using session::Json;

// A meeting's state in one word, for lists and the view log.
enum class RowState {
  idle,
  recording,
  transcribing,
  finalizing,
  not_saved,
  crashed,
  capture_lost,
  disk_full,
  failed,
  stopped_early,
  no_voice,
  nothing_recognised,
  no_transcript,
  done,
};

}  // namespace core::contract::view

namespace core::contract::session {
template <>
struct Words<view::RowState> {
  static constexpr std::string_view name = "RowState";
  static constexpr std::array<std::string_view, 14> words{
      "idle",      "recording",     "transcribing", "finalizing", "not_saved",          "crashed",       "capture_lost",
      "disk_full", "failed",        "stopped_early", "no_voice",  "nothing_recognised", "no_transcript", "done"};
};
}  // namespace core::contract::session

namespace core::contract::view {

// One transcript line that has words, as shown.
struct Shown {
  std::string id;
  double t0 = 0.0;
  double t1 = 0.0;
  session::Track track = session::Track::mic;
  std::string speaker;
  // The stored name when it is not blank, as stored; written as null otherwise.
  std::optional<std::string> name;
  std::string text;
  bool uncertain = false;

  bool operator==(const Shown&) const = default;
  // Its keys, once for its tree and its view log line alike.
  template <class W>
  W& fields(W& w) const {
    return w.always("id", id)
        .always("t0", t0)
        .always("t1", t1)
        .always("track", track)
        .always("speaker", speaker)
        .or_null("name", name)
        .always("text", text)
        .always("uncertain", uncertain);
  }
  Json to_json() const;
};

struct ShownBackground {
  std::string term;
  std::string text;
  std::optional<std::string> source;
  std::optional<std::string> site;

  bool operator==(const ShownBackground&) const = default;
  template <class W>
  W& fields(W& w) const {
    return w.always("term", term).always("text", text).when_present("source", source).when_present("site", site);
  }
  Json to_json() const;
};

struct ShownSummary {
  std::string id;
  double t0 = 0.0;
  double t1 = 0.0;
  std::string lang;
  std::string text;
  std::vector<ShownBackground> background;  // left out of the JSON when empty

  bool operator==(const ShownSummary&) const = default;
  template <class W>
  W& fields(W& w) const {
    return w.always("id", id)
        .always("t0", t0)
        .always("t1", t1)
        .always("lang", lang)
        .always("text", text)
        .when_not_empty("background", background);
  }
  Json to_json() const;
};

// The minutes of one language with the people put in.
struct ShownMinutes {
  std::string lang;
  std::string summary;
  std::vector<minutes::Recap> recap;
  std::vector<minutes::NextStep> next_steps;

  bool operator==(const ShownMinutes&) const = default;
  Json to_json() const;
};

// What asking for minutes in one language comes to now.
enum class MinutesJob { minutes, translate, none };

}  // namespace core::contract::view

namespace core::contract::session {
template <>
struct Words<view::MinutesJob> {
  static constexpr std::string_view name = "MinutesJob";
  static constexpr std::array<std::string_view, 3> words{"minutes", "translate", "none"};
};
}  // namespace core::contract::session

namespace core::contract::view {

struct MinutesJobs {
  MinutesJob zh = MinutesJob::none;
  MinutesJob en = MinutesJob::none;

  bool operator==(const MinutesJobs&) const = default;
  Json to_json() const;
};

// The meta values of a meeting.
struct ViewMeta {
  RowState state = RowState::idle;
  std::optional<double> duration_s;
  std::optional<double> reached_s;
  std::uint64_t speakers = 0;
  std::uint64_t unnamed = 0;
  // Its seconds are set only for the kind short_.
  render::Kept audio_kept;
  bool no_voice = false;
  bool stopped_early = false;
  // In the order they are shown.
  std::vector<render::Notice> notices;
  std::string display_name;
  std::optional<double> eta_s;
  std::uint64_t lines = 0;
  std::uint64_t unrecognised = 0;
  std::optional<double> next_summary_at;
  std::optional<bool> minutes_after_save;
  std::optional<MinutesJobs> minutes_jobs;
  bool retranscribe = false;
  std::vector<session::GuessShown> guesses;

  bool operator==(const ViewMeta&) const = default;
  Json to_json() const;
};

// The text of one view operation: its object as one compact line without the
// newline, or empty when the object cannot be written.
std::string line_text(const Json& op);

}  // namespace core::contract::view
