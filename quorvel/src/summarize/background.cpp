/*
 * Runs the summary and minutes commands for a background job and hands back an exit code and an
 * optional failure as plain values. An entry point builds a `BackgroundContext` that marks the job
 * as an interval summary or an owed item, adds a job `OutputContext`, calls the command and passes
 * its end through `outcome_of`.
 */
#include "summarize/background.hpp"

#include "summarize/commands.hpp"

namespace quorvel::cli {

namespace {

using core::contract::session::Kind;

std::string text_of(const std::filesystem::path& p) { return p.string(); }

// The job's exit code and its failure, emitted under the job's context (which
// prints nothing but records its cause).
JobOutcome outcome_of(const OutputContext& job, summarize::Ended ended) {
  // `exit_of` has to see the failure before the return below moves it out of `ended`.
  const int code = exit_of(job, ended);
  if (ended) return {code, std::nullopt};
  return {code, std::move(ended.error())};
}

}  // namespace

JobOutcome summary_in_background(const std::filesystem::path& folder, std::string_view lang, strings::Lang driver,
                                 const core::clock::Clock& clock, const core::contract::session::Session& meeting,
                                 const summarize::Hooks& hooks) {
  const summarize::BackgroundContext from{summarize::Background{meeting, summarize::Background::Interval{std::string(lang)}}};
  const OutputContext job = OutputContext::job(driver);
  // `lang` is the summary's own language, while `driver` words the messages. With no range given,
  // the summary covers what followed the last one.
  return outcome_of(job, summarize::cmd_summarize(std::nullopt, text_of(folder), std::string(lang), std::nullopt, job,
                                                  clock, from, hooks));
}

JobOutcome minutes_in_background(const std::filesystem::path& library, const std::filesystem::path& folder,
                                 const core::contract::session::Pending& item, strings::Lang lang,
                                 const core::clock::Clock& clock, const core::contract::session::Session& meeting,
                                 const summarize::Hooks& hooks) {
  // `minutes_of` takes the kind from the owed item but carries no range, so a summary must not
  // come this way: its stretch would be lost.
  const summarize::BackgroundContext from{summarize::Background{meeting, summarize::Background::Owed{item}}};
  const OutputContext job = OutputContext::job(lang);
  return outcome_of(job, summarize::run_minutes(text_of(folder), item.lang, library.string(), job, clock, from, hooks));
}

JobOutcome minutes_and_summary_in_background(const std::filesystem::path& library, const std::filesystem::path& folder,
                                             const core::contract::session::Pending& item, strings::Lang lang,
                                             const core::clock::Clock& clock,
                                             const core::contract::session::Session& meeting,
                                             const summarize::Hooks& hooks) {
  // Only the `summarize` path accepts a range, so summaries part from the other kinds here.
  if (item.kind != Kind::summary) return minutes_in_background(library, folder, item, lang, clock, meeting, hooks);
  const summarize::BackgroundContext from{summarize::Background{meeting, summarize::Background::Owed{item}}};
  const OutputContext job = OutputContext::job(lang);
  return outcome_of(job,
                    summarize::cmd_summarize(item.range, text_of(folder), item.lang, library.string(), job, clock, from,
                                             hooks));
}

}  // namespace quorvel::cli
