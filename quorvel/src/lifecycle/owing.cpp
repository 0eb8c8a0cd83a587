/*
 * Decides which intelligence jobs an ended meeting has queued in its state, and answers two
 * related questions: whether this program writes the minutes under a given configuration, and
 * which word the run log uses for a stop reason. Queuing changes only the State passed in, so
 * saving it is up to the caller.
 */
#include "lifecycle/owing.hpp"

#include <algorithm>
#include <filesystem>

#include "contract/session/speakers.hpp"
#include "contract/session/queries.hpp"
#include "contract/session/transcript.hpp"
#include "intel/local_model.hpp"
#include "intelligence/queue.hpp"
#include "strings/lang.hpp"

namespace quorvel::lifecycle {

namespace session = core::contract::session;
using session::Kind;
using session::State;

namespace {

// Only labels heard in the transcript matter, and one without a usable name is enough. An
// unreadable speakers file counts as naming nobody, while an unreadable transcript gives no labels
// and so false.
bool has_unnamed_speakers(const session::Session& s) {
  auto lines = s.transcript_view();
  if (!lines) return false;
  const auto speakers = s.read_speakers().value_or(session::Speakers{});
  for (const auto& label : session::heard_in(*lines)) {
    auto it = speakers.speakers.find(label);
    if (it == speakers.speakers.end() || !it->second.name || session::is_blank(*it->second.name)) return true;
  }
  return false;
}

// An unreadable transcript counts as spoken.
bool spoke(const session::Session& s) {
  auto lines = s.transcript_view();
  if (!lines) return true;
  return std::any_of(lines->begin(), lines->end(), [](const auto& l) { return l.has_words(); });
}

bool present(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

}  // namespace

void owe_intelligence(State& state, const session::Config& config, const session::Session& s) {
  if (!state.pending_transcription.empty()) return;  // the transcript comes first
  if (!spoke(s)) return;
  // Hosted mode without an endpoint has nowhere to send a job, so none is queued.
  if (config.intelligence.mode == session::IntelligenceMode::hosted &&
      (!config.intelligence.endpoint || session::is_blank(*config.intelligence.endpoint)))
    return;
  const auto lang = strings::Lang::exactly(config.default_lang).value_or(strings::fallback());
  const std::string code(lang.code());
  namespace queue = core::intelligence::queue;
  if (has_unnamed_speakers(s) && queue::owe(state, Kind::names, code, std::nullopt)) {
    auto& list = state.pending_intelligence;
    // The last entry is taken to be the names job just queued and is moved ahead of the first
    // minutes or translate job, the others keeping their order: minutes, translate, names becomes
    // names, minutes, translate.
    auto first = std::find_if(list.begin(), list.end(), [](const session::Pending& p) {
      return p.kind == Kind::minutes || p.kind == Kind::translate;
    });
    if (first != list.end()) std::rotate(first, list.end() - 1, list.end());
  }
  queue::owe(state, Kind::minutes, code, std::nullopt);
  if (config.minutes_both_langs) queue::owe(state, Kind::translate, queue::other_language(code), std::nullopt);
}

bool writes_minutes_itself(const session::Config& config) {
  switch (config.intelligence.mode) {
    case session::IntelligenceMode::byok:
    case session::IntelligenceMode::harness: return true;
    case session::IntelligenceMode::local: {
      auto files = intel::local_model_files();
      // Both files must exist; a failed lookup counts as absent.
      return files && present(files->model) && present(files->server);
    }
    default: return false;
  }
}

std::string_view stopped_by(const std::optional<session::StopReason>& reason) {
  using session::StopReason;
  // No reason recorded means that the input simply ran out.
  if (!reason) return "end-of-input";
  switch (*reason) {
    case StopReason::user: return "stop";
    case StopReason::agent: return "agent";
    case StopReason::scheduled: return "until";
    case StopReason::disk: return "disk";
    case StopReason::crash: return "crash";
    case StopReason::capture_lost: return "capture_lost";
  }
  return "stop";
}

}  // namespace quorvel::lifecycle
