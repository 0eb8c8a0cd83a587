/*
 * Works out why a meeting still owes transcript text and words it in at most two sentences.
 * transcript_owed_kind picks the case from the recording state first; for a finished or failed
 * meeting it goes on to the audio files, the models, the tries spent and finally signs of work in
 * progress. transcript_notice turns the case into a pair of optional sentences, and
 * transcript_notice_of flattens the pair into a list. The 0, 1 and 2 of models_state_for are cast
 * straight to OwedKind, so they must keep matching its first three values.
 */
#include "meeting/owed_notice.hpp"

#include <charconv>

#include "audio/segments.hpp"
#include "contract/caps.hpp"
#include "contract/lock.hpp"
#include "contract/session/config.hpp"
#include "contract/session/manifest.hpp"
#include "io/file.hpp"
#include "library/run_log_read.hpp"
#include "library/sessions.hpp"
#include "meeting/retranscribe_lock.hpp"
#include "models/manifest.hpp"
#include "models/roles.hpp"
#include "models/verify.hpp"
#include "platform.hpp"
#include "setup/missing.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "strings/words.hpp"

namespace quorvel::lifecycle {

namespace fs = std::filesystem;
namespace say = strings::table::say;
using core::contract::session::RunState;
using core::contract::session::TranscriptionGap;
using strings::table::text_by_id;

namespace {

// The fallback when the library or its config cannot be consulted: the reason stored in the item,
// where anything but model_broken counts as missing.
std::uint8_t own_reason(const PendingTranscription& item) {
  return item.why == TranscriptionGap::model_broken ? 1 : 0;
}

// A retranscription marked started in run.log, not marked ended since, whose process runs.
bool retranscription_running(const fs::path& meeting_folder) {
  auto text = core::io::read_all(cli::run_log_of(meeting_folder), core::contract::caps::run_log);
  if (!text) return false;
  // Holds the pid of the latest start with no end after it. A line "T retranscribe_started pid=412
  // n=1" sets it to 412, and a later "T retranscribe" line clears it.
  std::optional<std::int32_t> mark;
  std::size_t start = 0;
  const std::string& all = *text;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    const std::string_view line(all.data() + start, end - start);
    start = end + 1;
    const auto first_space = line.find(' ');
    if (first_space == std::string_view::npos) continue;
    std::string_view rest = line.substr(first_space + 1);
    const std::string_view event = rest.substr(0, rest.find(' '));
    // The whole word is compared, since the end event's name is also the beginning of the start
    // event's name.
    if (event == "retranscribe") {
      mark.reset();
    } else if (event == "retranscribe_started") {
      const auto at = rest.find(" pid=");
      if (at == std::string_view::npos) continue;
      std::string_view value = rest.substr(at + 5);
      value = value.substr(0, value.find(' '));
      std::uint32_t pid = 0;
      const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), pid);
      // The value must be digits to its end: "412x" is ignored and leaves the earlier mark in
      // place.
      if (ec == std::errc() && p == value.data() + value.size()) mark = static_cast<std::int32_t>(pid);
    }
  }
  // An open mark alone is not enough, because a process that died before logging its end leaves
  // one behind.
  return mark && core::platform::pid_alive(*mark);
}

enum class Audio { fine, cleared, not_here };

Audio audio_files(const Session& meeting) {
  auto manifest = meeting.read_manifest();
  if (!manifest || !*manifest) return Audio::not_here;
  // Asked before looking for files, so a cleared recording is reported as cleared whatever is left
  // in the folder.
  if ((*manifest)->cleared_at) return Audio::cleared;
  return core::audio::segments::every_file_here(**manifest, meeting.dir()) ? Audio::fine : Audio::not_here;
}

}  // namespace

// Judges the models as they are now, so an item queued for missing models turns to 2 once they are
// installed. The item's own reason counts only when there is no library folder or readable config.
std::uint8_t models_state_for(const fs::path& meeting_folder, const PendingTranscription& first) {
  const fs::path library = meeting_folder.parent_path();
  if (library.empty()) return own_reason(first);
  auto config = core::contract::session::Config::read(library);
  if (!config) return own_reason(first);
  const auto* models = core::models::manifest::builtin();
  if (!models) return 0;
  const fs::path dir = core::platform::models_dir();
  auto set = core::models::roles::ModelSet::resolve(*models, dir, config->recognizer);
  if (!set) return set.error().broken() ? 1 : 0;
  auto entries = core::models::roles::required(*models, config->recognizer);
  if (!entries) return 0;
  std::vector<core::models::manifest::ModelEntry> copies;
  for (const auto* entry : *entries) copies.push_back(*entry);
  // Files that resolve but fail verification count as damaged, not missing; 2 is reached only past
  // this check.
  if (!core::models::verify::verified(dir, copies)) return 1;
  return 2;
}

bool transcripts_lock_held(const core::clock::Clock& clock) {
  namespace lock = core::contract::lock;
  // A lock that cannot be read and one that does not exist both count as not held.
  auto peeked = lock::peek(again::transcripts_lock_path());
  if (!peeked || !*peeked) return false;
  return !lock::is_free(**peeked, clock);
}

std::optional<OwedKind> transcript_owed_kind(const Session& meeting, const State& state,
                                             const core::clock::Clock& clock) {
  // The first item stands for all of them when a reason is needed; the tries further down are
  // checked on every item.
  if (state.pending_transcription.empty()) return std::nullopt;
  const auto& first = state.pending_transcription.front();
  switch (state.state) {
    case RunState::idle:
    case RunState::recording:
      // Here 2 becomes ready_still_recording. The other states handle 2 themselves, so that case
      // comes only from a meeting that is idle or recording.
      return static_cast<OwedKind>(models_state_for(meeting.dir(), first));
    case RunState::finalizing: {
      // left_behind needs both a recorder that is not alive and a lock_state that gives a value.
      // Otherwise the text is still expected, unless the models are missing or damaged, which is
      // then the answer.
      if (cli::recorder_alive(meeting, state) || !cli::lock_state(meeting, clock)) {
        const auto models = models_state_for(meeting.dir(), first);
        return models == 2 ? OwedKind::being_filled_in : static_cast<OwedKind>(models);
      }
      return OwedKind::left_behind;
    }
    case RunState::done:
    case RunState::failed:
      break;
  }
  // Audio comes before models: without the recording, repairing the models would not bring the
  // transcript.
  switch (audio_files(meeting)) {
    case Audio::cleared:
      return OwedKind::cleared;
    case Audio::not_here:
      return OwedKind::not_here;
    case Audio::fine:
      break;
  }
  const auto models = models_state_for(meeting.dir(), first);
  if (models != 2) return static_cast<OwedKind>(models);
  // One item with three tries settles the answer before any running work is looked for; items at
  // 0, 2 and 3 tries give not_filled_in.
  for (const auto& item : state.pending_transcription)
    if (item.tries >= 3) return OwedKind::not_filled_in;
  // This meeting's own log is asked first, then the shared transcripts lock, whose holder may be
  // working on another meeting.
  if (retranscription_running(meeting.dir())) return OwedKind::being_filled_in;
  if (transcripts_lock_held(clock)) return OwedKind::being_filled_in;
  return OwedKind::not_filled_in;
}

// The first sentence says why there is no transcript and is set only for missing or damaged
// models; the second says what happens next or what to run. An unreadable state gives neither.
OwedNotice transcript_notice(strings::Lang lang, const strings::Cmd& prefix, const Session& meeting,
                             const std::optional<State>& state, const core::clock::Clock& clock) {
  if (!state) return {};
  const auto kind = transcript_owed_kind(meeting, *state, clock);
  if (!kind) return {};
  auto fixed = [&](strings::table::Sentence n) { return std::optional<std::string>(std::string(text_by_id(lang, n))); };
  switch (*kind) {
    case OwedKind::model_missing: {
      const auto config = core::contract::session::Config::read(meeting.dir().parent_path());
      // An unreadable config still yields a notice, worded without a chosen recognizer.
      auto [why, fix] = setup::recording_without_models(lang, config ? config->recognizer : std::nullopt);
      return {std::move(why), std::move(fix)};
    }
    case OwedKind::model_broken:
      return {fixed(strings::sentence::recording_without_transcript_damaged),
              fixed(strings::sentence::doctor_damaged_transcript_afterwards)};
    case OwedKind::ready_still_recording:
      return {std::nullopt, fixed(strings::sentence::speech_model_ready_fill_in_after)};
    case OwedKind::being_filled_in: return {std::nullopt, fixed(strings::sentence::transcript_being_filled_in)};
    case OwedKind::left_behind:
      return {};
    case OwedKind::not_filled_in:
      return {std::nullopt,
              say::transcript_not_filled_in(lang, prefix.say("retranscribe " + strings::as_typed(meeting.id())))};
    case OwedKind::cleared: return {std::nullopt, fixed(strings::sentence::retranscribe_recording_expired)};
    case OwedKind::not_here: return {std::nullopt, fixed(strings::sentence::retranscribe_recording_not_here)};
  }
  return {};
}

// Keeps the reason ahead of the next step and skips whichever is absent, so the list may be empty.
std::vector<std::string> transcript_notice_of(strings::Lang lang, const strings::Cmd& prefix, const Session& meeting,
                                              const std::optional<State>& state, const core::clock::Clock& clock) {
  auto notice = transcript_notice(lang, prefix, meeting, state, clock);
  std::vector<std::string> out;
  if (notice.first) out.push_back(std::move(*notice.first));
  if (notice.second) out.push_back(std::move(*notice.second));
  return out;
}

}  // namespace quorvel::lifecycle
