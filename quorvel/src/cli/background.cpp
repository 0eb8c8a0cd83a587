/*
 * Runs the summary and minutes commands on behalf of background jobs and hands back their exit
 * code together with the failure they reported. Each entry point packs the meeting and the reason
 * for the run into a BackgroundContext and calls the ordinary command inside capturing(). The
 * capture slot is shared state, so it is saved and put back around the command.
 */
#include "cli/background.hpp"

#include "summarize/commands.hpp"

namespace quorvel::cli {

namespace {

using core::contract::session::Kind;

// Capture on around the command; what the slot held before is put back, and an
// enclosing capture that holds nothing yet receives the failure as well.
template <class Body>
JobOutcome capturing(Body body) {
  // Swaps in an empty slot with capture on, so that a failure found there afterwards belongs to
  // this command and not to an earlier one.
  const CaptureState saved = capture_failures(CaptureState{true, std::nullopt});
  const int code = body();
  CaptureState after = capture_failures(saved);
  // The outer slot takes the failure only if it was capturing and still empty: in nested captures
  // the first failure held stays, and with capture off outside nothing is added.
  if (after.held && saved.on && !saved.held) (void)capture_failures(CaptureState{true, after.held});
  return {code, std::move(after.held)};
}

std::string text_of(const std::filesystem::path& p) { return p.string(); }

}  // namespace

JobOutcome summary_in_background(const std::filesystem::path& folder, std::string_view lang, strings::Lang driver,
                                 const core::clock::Clock& clock, const core::contract::session::Session& meeting,
                                 const summarize::Hooks& hooks) {
  // The interval case carries just the language; the owed cases below carry the whole pending
  // item.
  const summarize::BackgroundContext from{summarize::Background{meeting, summarize::Background::Interval{std::string(lang)}}};
  return capturing([&] {
    // No range and no library are given, so the meeting is named by its folder path alone.
    return summarize::cmd_summarize(std::nullopt, text_of(folder), std::string(lang), std::nullopt,
                                    OutputContext::job(driver), clock, from, hooks);
  });
}

JobOutcome minutes_in_background(const std::filesystem::path& library, const std::filesystem::path& folder,
                                 const core::contract::session::Pending& item, strings::Lang lang,
                                 const core::clock::Clock& clock, const core::contract::session::Session& meeting,
                                 const summarize::Hooks& hooks) {
  const summarize::BackgroundContext from{summarize::Background{meeting, summarize::Background::Owed{item}}};
  return capturing([&] {
    return summarize::run_minutes(text_of(folder), item.lang, library.string(), OutputContext::job(lang), clock, from,
                                  hooks);
  });
}

JobOutcome minutes_and_summary_in_background(const std::filesystem::path& library, const std::filesystem::path& folder,
                                             const core::contract::session::Pending& item, strings::Lang lang,
                                             const core::clock::Clock& clock,
                                             const core::contract::session::Session& meeting,
                                             const summarize::Hooks& hooks) {
  // Despite its name it runs one command per call: an item of another kind than summary goes to
  // the minutes path, and a summary item brings its own range and language.
  if (item.kind != Kind::summary) return minutes_in_background(library, folder, item, lang, clock, meeting, hooks);
  const summarize::BackgroundContext from{summarize::Background{meeting, summarize::Background::Owed{item}}};
  return capturing([&] {
    return summarize::cmd_summarize(item.range, text_of(folder), item.lang, library.string(),
                                    OutputContext::job(lang), clock, from, hooks);
  });
}

}  // namespace quorvel::cli
