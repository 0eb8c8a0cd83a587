/*
 * Records the user's agreement to the terms as a time in the app config and reports the result. A
 * CommandOutcome carries fields, sentences and an exit code; merge folds several steps into one
 * and print_outcome emits it. The functions in the cli namespace word the refusal for a user who
 * has not agreed.
 */
#include "setup/terms.hpp"

#include <filesystem>

#include "cli/failure_reports.hpp"
#include "contract/session/config.hpp"
#include "platform.hpp"
#include "strings/sentence.hpp"
#include "trail/trail.hpp"

#ifndef QUORVEL_SITE_HOST
// A build may define another host; it must be a string literal with neither scheme nor trailing
// slash, since terms_links adds both around it.
#define QUORVEL_SITE_HOST "quorvel.app"
#endif

namespace quorvel::setup {

namespace {

using core::contract::session::AppConfig;
using strings::table::text_by_id;

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

// Later fields overwrite earlier ones of the same key and sentences are appended, but the first
// failure stays: exit codes 0, 3 and 5 merge to 3, with the code and cause that came with it.
void CommandOutcome::merge(const CommandOutcome& other) {
  for (const auto& [key, value] : other.fields.items()) fields[key] = value;
  sentences.insert(sentences.end(), other.sentences.begin(), other.sentences.end());
  if (exit_code != 0) return;
  exit_code = other.exit_code;
  code = other.code;
  cause = other.cause;
}

int print_outcome(const CommandOutcome& outcome, const cli::OutputContext& ctx) {
  cli::emit_done(ctx, outcome.fields, outcome.sentences);
  // A failure without a cause still sets the exit code but leaves no entry in the trail.
  if (outcome.exit_code != 0 && outcome.cause) trail::failed(outcome.code.value_or("failed"), outcome.cause);
  return outcome.exit_code;
}

bool agreed(const std::optional<std::string>& value) { return value && !blank(*value); }

std::expected<CommandOutcome, int> accept_terms(const std::optional<std::string>& current,
                                                const cli::OutputContext& ctx, const core::clock::Clock& clock) {
  std::string value;
  if (agreed(current)) {
    // An earlier agreement keeps its time, so accepting again writes nothing.
    value = *current;
  } else {
    value = core::clock::iso(clock.now());
    std::error_code ec;
    std::filesystem::create_directories(core::platform::app_data_dir(), ec);
    // A folder that can't be made becomes the same error type as a failed config write, so one
    // report serves both, and the write is then not tried.
    auto written = ec ? std::expected<void, core::io::Error>(std::unexpected(core::io::Error::os(ec.value())))
                      : AppConfig::set("terms_accepted", cli::Json(value));
    if (!written) return std::unexpected(cli::report_write_failed(ctx, AppConfig::path(), written.error()));
  }
  CommandOutcome outcome;
  outcome.fields["terms_accepted"] = value;
  outcome.sentences.emplace_back(text_by_id(ctx.lang, strings::sentence::terms_accepted));
  return outcome;
}

}  // namespace quorvel::setup

namespace quorvel::cli {

std::vector<std::string> terms_links(strings::Lang lang) {
  using strings::table::text_by_id;
  std::string site = std::string("https://") + QUORVEL_SITE_HOST;
  if (lang.is_zh()) site += "/zh-cn";
  return {std::string(text_by_id(lang, strings::sentence::setup_terms_of_use)) + "  " + site + "/terms/",
          std::string(text_by_id(lang, strings::sentence::setup_privacy_notice)) + "  " + site + "/privacy/"};
}

int report_terms_not_accepted(strings::table::Sentence sentence, const OutputContext& ctx) {
  std::vector<std::string> sentences{std::string(strings::table::text_by_id(ctx.lang, sentence))};
  // Other sentences go out without links, though with the same exit code and error code.
  if (sentence == strings::sentence::terms_not_accepted) {
    for (auto& line : terms_links(ctx.lang)) sentences.push_back(std::move(line));
  }
  return emit_with_detail(ctx, cli::Exit::permission, "terms_not_accepted", std::nullopt, sentences, "", {});
}

}  // namespace quorvel::cli
