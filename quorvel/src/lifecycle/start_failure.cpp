/*
 * Builds a single cli::Failure out of what a recorder left behind in its meeting folder.
 * start_failure gives the process a moment to end, then waits for an event in the run log, and
 * reads the code, fields and sentence from the folder. All of that is read before
 * remove_failed_start runs, since that call may take the folder away. as_reported then chooses the
 * maker by code, and known keeps unlisted codes from being passed on.
 */
#include "lifecycle/start_failure.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <variant>

#include "contract/session/enums.hpp"
#include "library/run_log_read.hpp"
#include "library/sessions.hpp"
#include "log/value.hpp"
#include "report/failure_reports.hpp"
#include "spawn/host.hpp"
#include "strings/sentence.hpp"
#include "trail/trail.hpp"

namespace quorvel::lifecycle {

namespace {

using namespace std::chrono_literals;
using strings::table::text_by_id;

bool ended(const spawn::Recorder& recorder) { return !std::holds_alternative<spawn::Running>(recorder.try_wait()); }

// The recorder's failure as start reports it. What the person mends before
// starting again is made by its code's maker, with that maker's exit; anything
// else the recorder met is a start that failed.
cli::Failure as_reported(std::string code, std::optional<std::string> which, std::string sentence) {
  // A code with no maker here, such as cannot_write, falls through to the last return and keeps
  // its own name with Exit::failed.
  if (code == "permission") return cli::permission_missing(std::move(which), std::move(sentence));
  if (code == "disk_low") return cli::disk_low(std::move(which), std::move(sentence));
  if (code == "model_missing") return cli::model_missing(std::move(which), std::move(sentence));
  if (code == "model_broken") return cli::model_broken(std::move(which), std::move(sentence));
  return {.code = std::move(code), .which = std::move(which), .sentence = std::move(sentence), .exit = cli::Exit::failed};
}

bool known(std::string_view code) {
  const auto codes = trail::known_codes();
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

cli::Failure start_failure(const core::contract::session::Session& meeting, const spawn::Recorder& recorder,
                           strings::Lang lang) {
  const auto folder = meeting.dir();
  const std::string id = meeting.id();
  const auto gone = [&] { return ended(recorder); };

  // Polls every 10 ms for at most 2 s, so that a recorder still on its way out can finish its log.
  // One that outlasts the wait is reported from whatever the log holds by then.
  for (const auto until = std::chrono::steady_clock::now() + 2s; !gone() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);

  std::optional<std::string> code = cli::last_run_log_event(folder);
  for (const auto until = std::chrono::steady_clock::now() + 500ms; !code && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(25ms);
    code = cli::last_run_log_event(folder);
  }
  if (!code) {
    (void)cli::remove_failed_start(folder, gone);
    return {
        .code = "cannot_start_recorder",
        .which = id,
        .sentence = text_by_id(lang, strings::sentence::recording_start_timed_out),
        .exit = cli::Exit::failed,
    };
  }

  std::optional<std::string> which = cli::last_failed_line(folder, "which");
  // The log holds a meeting id in its rendered form, so that form is turned back into the plain
  // id. Other values starting with "<", and the word "other", are dropped instead of shown.
  if (which && *which == core::log::Value::meeting(id).render()) which = id;
  else if (which && (which->starts_with("<") || *which == "other")) which.reset();

  cli::Fields fields;
  if (auto why = cli::last_failed_line(folder, "why")) fields.emplace_back("why", *why);
  using core::contract::session::Track;
  using core::contract::session::word;
  if (auto track = cli::last_failed_line(folder, "track");
      track && (*track == word(Track::mic) || *track == word(Track::system)))
    fields.emplace_back("track", *track);

  // This sentence is only the fallback: an error the recorder wrote into its state replaces it.
  std::string sentence(text_by_id(lang, strings::sentence::recording_device_wont_open));
  if (auto state = meeting.read_state(); state && state->error) sentence = *state->error;

  static constexpr std::string_view failed_event[] = {"failed"};
  std::optional<std::string> detail;
  if (auto os = cli::os_error_in_run_log(folder, failed_event)) detail = "os error " + std::to_string(*os);

  if (*code == "permission") {
    if (auto named = cli::responsible_app_in_run_log(folder)) {
      const std::string_view host = spawn::parse_host(*named);
      trail::field("responsible", core::log::Value::code(host));
      fields.emplace_back("responsible", std::string(host));
    }
  }

  (void)cli::remove_failed_start(folder, gone);

  // A code outside the trail's known list is reported as cannot_start_recorder, though its which,
  // detail and fields are kept.
  const std::string reported = known(*code) ? *code : std::string("cannot_start_recorder");
  // For these codes print_which is turned off. disk_low is not among them, so its which is still
  // printed.
  static constexpr std::string_view unblamed[] = {"permission",    "model_missing",   "model_broken",
                                                  "cannot_write", "manifest_broken", "library_broken"};
  cli::Failure failure = as_reported(reported, std::move(which), std::move(sentence));
  failure.detail = std::move(detail);
  failure.print_which = std::find(std::begin(unblamed), std::end(unblamed), failure.code) == std::end(unblamed);
  failure.fields = std::move(fields);
  return failure;
}

}  // namespace quorvel::lifecycle
