#pragma once
// The derived display state of one meeting: everything the notes, the view
// log, the status lines and the exports need, worked out in one place from
// one reading of the meeting's files. Never stored: every rendering builds a
// fresh one, except the recording process's, which keeps one current as its
// records grow (KeptView).
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "contract/minutes/record.hpp"
#include "contract/render.hpp"
#include "contract/render/card_words.hpp"
#include "contract/render/times.hpp"
#include "contract/session/package.hpp"
#include "contract/render/notices.hpp"
#include "contract/view/records.hpp"

namespace core::contract::view {

// What the minutes of a language are waiting for.
struct MinutesWait {
  enum class Kind { agent, local_model, failed };
  Kind kind = Kind::agent;
  // With `failed`: the owed minutes job, with its last error.
  std::optional<session::Pending> job;

  bool operator==(const MinutesWait&) const = default;
};

// What the notes warn about.
using Facts = render::Facts;

struct MeetingView {
  std::optional<session::State> state;
  session::Meta meta;
  std::vector<session::SummaryLine> summaries;
  // Brought in line with `lines`.
  session::Speakers speakers;
  // Whether speakers.json could be read: callers that count speakers only then.
  bool speakers_readable = true;
  // Whether speakers.json lists a speaker, before the table is brought in line.
  bool speakers_listed = false;
  // The transcript as it stands now.
  std::vector<session::TranscriptLine> lines;
  std::optional<session::AudioManifest> manifest;
  std::optional<Writing> writing;
  // By language code, ascending; refs lead to the standing lines.
  std::map<std::string, minutes::Minutes> minutes;
  std::vector<std::string> minutes_langs;
  std::uint64_t people = 0;
  // Lines with words.
  std::uint64_t said = 0;
  // How far the words reach, paused time taken out.
  std::optional<double> reached_s;
  // The length state.json gives, before the meeting-length rule.
  std::optional<double> length_s;
  // The meeting's length, paused time taken out.
  std::optional<double> duration_s;
  render::Kept audio_kept;
  Facts facts;
  const render::CardWords* words = nullptr;
  render::Zone zone;
  render::Liveness recorder = render::Liveness::none;

  // What the lines come to, kept beside them by a view held in memory while
  // its lines grow (KeptView); without it each is counted from the lines.
  struct Tally {
    // session::heard_in(lines).
    std::set<std::string> heard;
    // Lines without words that last a second or more.
    std::uint64_t unrecognised = 0;
  };
  std::optional<Tally> tally;

  // Never fails: a missing state gives a view without one.
  static MeetingView of(session::Package package, const render::View& view);
  // What follows from the records once the lines, the speakers, `people` and
  // `said` stand: the reach, the lengths, the facts and the kept audio.
  // `last_said` is the latest end of a line with words.
  void derive(std::optional<double> last_said);

  RowState row_state() const;
  bool no_voice() const;
  // Seconds until finalizing ends.
  std::optional<double> eta_s() const;
  // Share of the finishing work done, 0 to 1.
  std::optional<double> finishing_share() const;
  // How far the words reach in a meeting that ended short.
  std::optional<double> reached_said() const;
  std::vector<session::GuessShown> guesses() const;
  std::uint64_t unnamed() const;
  std::optional<MinutesJobs> minutes_jobs() const;
  // Looks at the process table for a failed job's process.
  std::optional<MinutesWait> minutes_wait_for(std::string_view lang) const;

  std::vector<Shown> shown_lines() const;
  // One line of `lines` as shown; nothing for a line without words.
  std::optional<Shown> shown_line(const session::TranscriptLine& line) const;
  std::vector<ShownSummary> shown_summaries() const;
  std::vector<ShownMinutes> shown_minutes() const;
  ViewMeta view_meta() const;

  // The phrase book, or the placeholder book when the view has none.
  const render::CardWords& book() const { return render::words_or_untranslated(words); }
  // Words were recognised: lines with words, or for a view without lines a recognised count.
  bool recognised_words() const;
  // Somebody spoke: the view has lines, or the state counted utterances.
  bool somebody_spoke() const;
};

// What asking for minutes in `target` comes to, given the library's language
// and which of "zh" and "en" already have minutes.
std::optional<session::Kind> minutes_job(std::string_view target, std::string_view library_lang, bool zh_has,
                                         bool en_has);

// The notices of a view, in the order shown.
std::vector<render::Notice> notices_of(const MeetingView& view);

}  // namespace core::contract::view
