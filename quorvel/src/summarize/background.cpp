#include "summarize/background.hpp"

#include "summarize/commands.hpp"

namespace quorvel::cli {

namespace {

using core::contract::session::Kind;

std::string text_of(const std::filesystem::path& p) { return p.string(); }

}  // namespace

JobOutcome summary_in_background(const std::filesystem::path& folder, std::string_view lang, strings::Lang driver,
                                 const core::clock::Clock& clock, const core::contract::session::Session& meeting,
                                 const summarize::Hooks& hooks) {
  const summarize::BackgroundContext from{summarize::Background{meeting, summarize::Background::Interval{std::string(lang)}}};
  return keeping_first(OutputContext::job(driver), [&](const OutputContext& job) {
    return summarize::cmd_summarize(std::nullopt, text_of(folder), std::string(lang), std::nullopt, job, clock, from,
                                    hooks);
  });
}

JobOutcome minutes_in_background(const std::filesystem::path& library, const std::filesystem::path& folder,
                                 const core::contract::session::Pending& item, strings::Lang lang,
                                 const core::clock::Clock& clock, const core::contract::session::Session& meeting,
                                 const summarize::Hooks& hooks) {
  const summarize::BackgroundContext from{summarize::Background{meeting, summarize::Background::Owed{item}}};
  return keeping_first(OutputContext::job(lang), [&](const OutputContext& job) {
    return summarize::run_minutes(text_of(folder), item.lang, library.string(), job, clock, from, hooks);
  });
}

JobOutcome minutes_and_summary_in_background(const std::filesystem::path& library, const std::filesystem::path& folder,
                                             const core::contract::session::Pending& item, strings::Lang lang,
                                             const core::clock::Clock& clock,
                                             const core::contract::session::Session& meeting,
                                             const summarize::Hooks& hooks) {
  if (item.kind != Kind::summary) return minutes_in_background(library, folder, item, lang, clock, meeting, hooks);
  const summarize::BackgroundContext from{summarize::Background{meeting, summarize::Background::Owed{item}}};
  return keeping_first(OutputContext::job(lang), [&](const OutputContext& job) {
    return summarize::cmd_summarize(item.range, text_of(folder), item.lang, library.string(), job, clock, from, hooks);
  });
}

}  // namespace quorvel::cli
