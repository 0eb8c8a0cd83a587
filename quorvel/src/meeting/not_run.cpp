/*
 * Records that a job never got going. A fixed list of codes tells such failures from runs that
 * failed, and run_one carries one of them through the meeting's queue entry, then the refreshed
 * view, then the run log. The queue is changed before the view is refreshed, so that the view can
 * show the new entry.
 */
#include "meeting/not_run.hpp"

#include <array>

#include "contract/session/config.hpp"
#include "contract/session/record.hpp"
#include "intelligence/queue.hpp"
#include "library/sessions.hpp"
#include "log/run_log.hpp"
#include "trail/trail.hpp"

namespace quorvel::owed {

namespace {

using core::contract::session::Kind;
using core::log::Value;

// Reduces the language to one of three fixed words, so arbitrary text passed as a language never
// reaches the log; "fr" is logged as "other".
std::string_view lang_word(std::string_view lang) {
  if (lang == "zh") return "zh";
  if (lang == "en") return "en";
  return "other";
}

}  // namespace

// The match is exact and case-sensitive, so a code missing from the list is taken as a run that
// failed.
bool not_run_code(std::string_view code) {
  static constexpr std::array<std::string_view, 10> codes{
      "locked",         "bad_config",     "no_consent",      "cannot_write",    "agent_missing",
      "library_broken", "key_unreadable", "prompts_missing", "package_corrupt", "local_model_busy"};
  for (auto c : codes)
    if (c == code) return true;
  return false;
}

void run_one(const core::contract::session::Session& meeting, Kind kind, std::string_view lang,
             const std::optional<std::string>& range, bool add_if_missing, std::string_view code,
             const std::optional<std::string>& who, const core::clock::Clock& clock) {
  // The config serves only the refresh below. When it cannot be read, the queue entry and the log
  // line are still written.
  auto config = core::contract::session::Config::read(meeting.dir().parent_path());
  // These say only that the job could not start now; they cost no try.
  const bool counts = code != "locked" && code != "agent_missing" && code != "local_model_busy";
  auto changed = core::intelligence::queue::not_run(meeting, {.kind = kind,
                                                               .lang = lang,
                                                               .range = range,
                                                               .append_if_missing = add_if_missing,
                                                               .code = code,
                                                               .who = who,
                                                               .count_the_try = counts});
  // Refreshing needs a queue call that worked, an entry that really changed and a readable config.
  // Its result is dropped because the job is already recorded by then.
  if (changed && *changed && config) (void)cli::refresh_view(meeting, config->default_lang, clock);
  // Logged even when the queue could not be changed or had nothing to change, so the event alone
  // does not prove that an entry was marked.
  if (auto log = core::log::RunLog::open(meeting.dir())) {
    log->event(clock, "intelligence_not_run",
               {{"task", Value::code(core::contract::session::word(kind))},
                {"lang", Value::code(lang_word(lang))},
                {"error", Value::code(trail::logged_code(code))}});
  }
}

}  // namespace quorvel::owed
