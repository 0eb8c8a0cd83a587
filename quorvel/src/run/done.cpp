/*
 * Settles what a finished meeting leaves behind: the follow-up jobs in its state, the stop reason,
 * the speaker and line counts, and the statistics file. owe_intelligence changes only the state it
 * is handed, so its caller has to store that state, while record_stop_reason and refresh_counts
 * read and write the session's records themselves. Jobs are queued only when no transcription is
 * pending, so a meeting still being transcribed needs another call afterwards.
 */
#include "run/done.hpp"

#include <algorithm>

#include "contract/atomic.hpp"
#include "contract/session/queries.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/standing.hpp"
#include "contract/view/regenerate.hpp"
#include "intelligence/queue.hpp"
#include "strings/lang.hpp"

namespace quorvel::run {

namespace session = core::contract::session;
using session::Kind;
using session::RunState;
using session::State;

namespace {

// A speaker heard without a name, also one the speakers record does not list yet.
bool has_unnamed_speakers(const session::Session& s) {
  auto lines = s.transcript_view();
  // An unreadable transcript gives no names job, whereas spoke takes the same failure as a yes, so
  // the minutes can still be owed.
  if (!lines) return false;
  // Speakers that cannot be read count as an empty record, which makes every label heard an
  // unnamed one.
  const auto speakers = s.read_speakers().value_or(session::Speakers{});
  for (const auto& label : session::heard_in(*lines)) {
    auto it = speakers.speakers.find(label);
    if (it == speakers.speakers.end() || !it->second.name || session::is_blank(*it->second.name)) return true;
  }
  return false;
}

// Whether the meeting has standing lines with words; an unreadable transcript counts as yes.
bool spoke(const session::Session& s) {
  auto lines = s.transcript_view();
  if (!lines) return true;
  return std::any_of(lines->begin(), lines->end(), [](const auto& l) { return l.has_words(); });
}

}  // namespace

void owe_intelligence(State& state, const session::Config& config, const session::Session& s) {
  if (!state.pending_transcription.empty()) return;  // the transcript comes first
  if (!spoke(s)) return;
  // Hosted mode owes nothing while its endpoint is unset or blank; the other modes are not held to
  // this.
  if (config.intelligence.mode == session::IntelligenceMode::hosted &&
      (!config.intelligence.endpoint || session::is_blank(*config.intelligence.endpoint)))
    return;
  const auto lang = strings::of_setting(config.default_lang);
  const std::string code(lang.code());
  namespace queue = core::intelligence::queue;
  if (has_unnamed_speakers(s) && queue::owe(state, Kind::names, code, std::nullopt)) {
    // Names first: the minutes are written with them.
    auto& list = state.pending_intelligence;
    auto first = std::find_if(list.begin(), list.end(),
                              [](const session::Pending& p) { return p.kind == Kind::minutes || p.kind == Kind::translate; });
    // Moves the last entry, which must be the names job just added, in front of the first minutes
    // or translate job and keeps the rest in order: minutes, translate, names becomes names,
    // minutes, translate.
    if (first != list.end()) std::rotate(first, list.end() - 1, list.end());
  }
  queue::owe(state, Kind::minutes, code, std::nullopt);
  // Queued after the minutes, in the other language than the one they are owed in.
  if (config.minutes_both_langs) queue::owe(state, Kind::translate, queue::other_language(code), std::nullopt);
}

std::expected<void, core::io::Error> record_stop_reason(const session::Session& s,
                                                        const std::optional<StopReason>& reason) {
  // Without a reason this succeeds and leaves a stop reason already on file as it is.
  if (!reason) return {};
  // The whole record is read and written back, so its other fields survive.
  auto meta = s.read_meta();
  if (!meta) return std::unexpected(meta.error());
  meta->stop_reason = reason;
  return s.write_meta(*meta);
}

void refresh_counts(const session::Session& s, const core::pipeline::finalize::Finalized& result) {
  // If the transcript cannot be read, recognised keeps its old value, while the speaker fields are
  // still brought up to date.
  auto lines = s.read_transcript();
  (void)s.update_state([&](State& st) {
    // When finalisation skipped something, its speaker count is not taken over and the earlier one
    // stays.
    if (result.skipped.empty()) st.speakers = result.speakers;
    using Hint = core::pipeline::finalize::SpeakersHint;
    switch (result.speakers_hint) {
      // The three outcomes of a check are stored as one word; whether more or fewer speakers were
      // found is not kept here.
      case Hint::checked_ok:
      case Hint::checked_more:
      case Hint::checked_fewer: st.speakers_hint = "checked"; break;
      case Hint::two_tracks: st.speakers_hint = "two_tracks"; break;
      case Hint::none: st.speakers_hint.reset(); break;
    }
    // Every revision of a line stays in the file: only the line standing now counts.
    if (lines) {
      // A line written once and revised twice is in the file three times but adds at most one, and
      // nothing if its standing version has no words.
      const auto standing = session::standing(*lines);
      st.recognised = static_cast<std::uint64_t>(
          std::count_if(standing.begin(), standing.end(), [](const auto& l) { return l.has_words(); }));
    }
  });
}

std::filesystem::path stats_path(const session::Session& s) { return s.log_dir() / "stats.json"; }

std::expected<void, core::io::Error> write_stats(const std::filesystem::path& path,
                                                 const core::pipeline::stats::Stats& stats) {
  return core::contract::atomic::write_atomic_str(path, stats.to_json().dump(2));
}

}  // namespace quorvel::run
