/*
 * Turns the queues of finished meetings into one check object on the written work still owed.
 * looked_check walks the meetings and sorts what it finds into meetings that owe something, jobs
 * left and jobs running, then picks the report: work waiting for the agent, work left, or work
 * under way. For work left, in_report_order must run before say_left, which builds its advice and
 * diagnosis from the first job. Nothing is written to the meetings here.
 */
#include "owed/left.hpp"

#include <algorithm>
#include <system_error>

#include "contract/minutes/record.hpp"
#include "intel/backend.hpp"
#include "intelligence/endpoint/key.hpp"
#include "intelligence/keychain.hpp"
#include "library/sessions.hpp"
#include "meeting/prompt_task.hpp"
#include "strings/cmd.hpp"
#include "strings/not_written.hpp"
#include "strings/table.hpp"
#include "text/white_space.hpp"
#include "trail/trail.hpp"

namespace quorvel::owed {

namespace {

namespace fs = std::filesystem;
namespace say = strings::table::say;
using cli::Json;
using core::contract::session::IntelligenceMode;
using core::contract::session::RunState;

bool stuck(const Left& left) { return left.job.tries >= tries_before_stuck; }

}  // namespace

// The sort is stable, so each group keeps its order: with errors on the second and fourth of four
// jobs, the result is second, fourth, first, third. say_left relies on this to speak about a
// failed job whenever there is one.
void in_report_order(std::vector<Left>& left) {
  std::stable_sort(left.begin(), left.end(), [](const Left& a, const Left& b) {
    return a.job.last_error.has_value() && !b.job.last_error.has_value();
  });
}

std::string left_line(const Left& left, const std::optional<core::log::Cause>& key_failure) {
  const Pending& job = left.job;
  std::string line = std::string(prompt::task_word(job.kind)) + " " + left.meeting + " " + job.lang +
                     " tries=" + std::to_string(job.tries);
  if (job.range) line += " range=" + *job.range;
  if (job.last_error) {
    line += " last_error=" + *job.last_error;
    // Only a bad_config gets the key's cause, and only when the key does not resolve now. The
    // cause is from this look at the key, not from the try that failed.
    if (*job.last_error == "bad_config" && key_failure)
      line += " which=intelligence.key_ref cause=" + key_failure->chain();
  }
  return line;
}

// No reference, a blank one and one that resolves all give nothing; a value means that resolving
// was tried and failed.
std::optional<core::log::Cause> key_ref_failure(const Config& config) {
  const auto ref = config.intelligence.key_ref;
  if (!ref || core::text::trim_white_space(*ref).empty()) return std::nullopt;
  const core::intelligence::keychain::System store;
  auto key = core::intelligence::endpoint::resolve_key(core::text::trim_white_space(*ref), store,
                                                       core::intelligence::endpoint::process_env);
  if (key) return std::nullopt;
  return key.error().cause();
}

Json say_left(std::span<const Left> left, std::string_view lead, const Config& config,
              const std::optional<fs::path>& library, strings::Lang lang) {
  const auto count = static_cast<std::uint64_t>(left.size());
  const auto stuck_count = static_cast<std::uint64_t>(std::count_if(left.begin(), left.end(), stuck));
  std::string said(lead);
  if (stuck_count > 0) {
    std::string stuck_said;
    // The narrowest case must come first, as a single stuck job also fits the two tests after it.
    // One stuck of one takes the first sentence, one of four the second, three of three the third,
    // and two of five the last.
    if (stuck_count == 1 && count == 1)
      stuck_said = say::queue_stuck_it(lang, tries_before_stuck);
    else if (stuck_count == 1)
      stuck_said = say::queue_stuck_one(lang, 1, tries_before_stuck);
    else if (stuck_count == count)
      stuck_said = say::queue_stuck_all(lang, count, tries_before_stuck);
    else
      stuck_said = say::queue_stuck(lang, stuck_count, tries_before_stuck);
    said = say::two_sentences(lang, said, stuck_said);
  }
  // An empty list has no front, so callers must make sure that something is left. The retry
  // command and the advice are for this job alone, while the detail text has a line for each job.
  const Left& first = left.front();
  // The commands name the library only when the caller passed one to name.
  const strings::Cmd prefix = library ? strings::Cmd::of(*library) : strings::Cmd();
  const std::string main_code(strings::of_setting(config.default_lang).code());
  const std::string retry = strings::retry_command(prefix, first.meeting, first.job, main_code);
  const std::string advice = first.job.last_error
                                 ? strings::fix_advice(lang, first.job, false, config, prefix, retry)
                                 : say::queue_try_by_hand(lang, retry);
  said = say::two_sentences(lang, said, advice);

  // Looked up once for the whole list, because the key belongs to the library's settings and not
  // to a job.
  const auto key_failure = key_ref_failure(config);
  std::string detail;
  for (const auto& l : left) {
    if (!detail.empty()) detail += '\n';
    detail += left_line(l, key_failure);
  }
  // A job that has not failed yet has no error of its own and is reported as "not_written".
  Json diagnose{{"code", !first.job.last_error ? std::string("not_written")
                                               : std::string(trail::logged_code(*first.job.last_error))}};
  if (first.job.last_error == "bad_config" && key_failure) diagnose["cause"] = key_failure->chain();
  return Json{{"name", "intelligence"}, {"ok", false}, {"detail", detail}, {"fix", said}, {"_diagnose", diagnose}};
}

Json waiting_for_agent(std::span<const fs::path> meetings, strings::Lang lang) {
  std::uint64_t jobs = 0;
  for (const auto& folder : meetings) {
    auto session = Session::new_from_path(folder);
    // The meetings are opened and read again here; one that does not open or read adds nothing to
    // the count.
    if (!session) continue;
    if (auto state = session->read_state()) jobs += state->pending_intelligence.size();
  }
  const std::string said = jobs == 1 ? say::queue_waits_for_agent_one(lang, jobs) : say::queue_waits_for_agent(lang, jobs);
  return Json{{"name", "intelligence"}, {"ok", true}, {"detail", said}};
}

std::optional<Json> looked_check(const fs::path& library, const Config& config,
                                 const std::optional<fs::path>& library_to_name, strings::Lang lang,
                                 const Seams& seams) {
  const std::string main_code(strings::of_setting(config.default_lang).code());
  // The model check reports a local model whose files cannot be listed.
  if (config.intelligence.mode == IntelligenceMode::local && !intel::local_model_files()) return std::nullopt;
  std::vector<fs::path> owing;
  std::vector<Left> left;
  std::uint64_t running = 0;
  for (const auto& folder : cli::sessions(library)) {
    auto session = Session::new_from_path(folder);
    if (!session) continue;
    auto state = session->read_state();
    // Meetings in any other state, or whose state does not read, are not reported on.
    if (!state || state->state != RunState::done) continue;
    std::error_code ec;
    // Only minutes in the library's main language count here; minutes in the other language do not
    // make its summaries superfluous.
    const bool minutes_here = fs::is_regular_file(core::contract::minutes::path(folder, main_code), ec);
    bool owes = false;
    for (const Pending& job : seams.sorted_queue(seams, *session, main_code)) {
      // Summaries the minutes cover are owed no more.
      if (!job.is_running() && job.kind == Kind::summary && minutes_here) continue;
      owes = true;
      // A running job keeps its meeting among the owing ones but is not counted as left, so no
      // retry is advised for it.
      if (job.is_running()) {
        ++running;
        continue;
      }
      if (job.kind == Kind::names) continue;
      left.push_back(Left{job, session->id()});
    }
    if (owes) owing.push_back(folder);
  }
  if (owing.empty()) return std::nullopt;
  // Asked before the jobs left are looked at: in skill mode the work is the agent's, so even jobs
  // with errors or many tries give an "ok" of true.
  if (config.intelligence.mode == IntelligenceMode::skill) return waiting_for_agent(owing, lang);
  // One job left is enough to make the check fail, even while others are running.
  if (!left.empty()) {
    in_report_order(left);
    return say_left(left, say::queue_not_written(lang, left.size()), config, library_to_name, lang);
  }
  return Json{{"name", "intelligence"}, {"ok", true}, {"detail", say::queue_being_written(lang, running)}};
}

}  // namespace quorvel::owed
