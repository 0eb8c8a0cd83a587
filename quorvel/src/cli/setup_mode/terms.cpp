/*
 * Handles the stored agreement and the results that setup steps hand on. accept_terms turns the
 * stored value into a CommandOutcome or a Failure, merge folds a later step's outcome into an
 * earlier one, and print_outcome writes an outcome out and yields its exit code. The cli functions
 * build the links and the failure for a user who has not agreed.
 */
#include "cli/setup_mode/terms.hpp"

#include <filesystem>

#include "contract/session/config.hpp"
#include "platform.hpp"
#include "report/failure_reports.hpp"
#include "strings/sentence.hpp"
#include "trail/trail.hpp"

#ifndef QUORVEL_SITE_HOST
#define QUORVEL_SITE_HOST "quorvel.app"
#endif

namespace quorvel::setup {

namespace {

using core::contract::session::AppConfig;
using strings::table::text_by_id;

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

// A key present in both takes the value of `other`, and sentences keep the order of the merges.
// Exit code, code and cause move as one set, so they describe the same step: merging 0, then 4,
// then 1 leaves 4.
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
  if (outcome.exit_code != 0 && outcome.cause) trail::failed(outcome.code.value_or("failed"), outcome.cause);
  return outcome.exit_code;
}

bool agreed(const std::optional<std::string>& value) { return value && !blank(*value); }

std::expected<CommandOutcome, cli::Failure> accept_terms(const std::optional<std::string>& current, strings::Lang lang,
                                                         const core::clock::Clock& clock) {
  std::string value;
  if (agreed(current)) {
    // A value already stored is reported back as it is, with no write, so a second run keeps the
    // time of the first agreement.
    value = *current;
  } else {
    value = core::clock::iso(clock.now());
    std::error_code ec;
    std::filesystem::create_directories(core::platform::app_data_dir(), ec);
    // A directory that cannot be made becomes the same error type as a failed write, and the set
    // is then skipped, so one check covers both.
    auto written = ec ? std::expected<void, core::io::Error>(std::unexpected(core::io::Error::os(ec.value())))
                      : AppConfig::set("terms_accepted", cli::Json(value));
    if (!written) return std::unexpected(cli::write_failed(lang, AppConfig::path(), written.error()));
  }
  CommandOutcome outcome;
  outcome.fields["terms_accepted"] = value;
  outcome.sentences.emplace_back(text_by_id(lang, strings::sentence::terms_accepted));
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

Failure terms_not_accepted(strings::table::Sentence sentence, strings::Lang lang) {
  Failure f{.code = "terms_not_accepted",
            .sentence = strings::table::text_by_id(lang, sentence),
            .print_which = true,
            .exit = Exit::permission};
  // The links follow the sentence on a terminal; JSON carries the sentence alone.
  if (sentence == strings::sentence::terms_not_accepted) f.more = terms_links(lang);
  return f;
}

}  // namespace quorvel::cli
