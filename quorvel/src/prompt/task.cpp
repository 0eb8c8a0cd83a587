/*
 * Turns the task and range words of the command line into typed values and back, and makes a
 * refused word a usage error.
 */
#include "prompt/task.hpp"

#include "contract/session/record.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"

namespace quorvel::prompt {

namespace sentence = strings::sentence;
using strings::table::text_by_id;

// The match is exact: "Summary" or an empty word gives no kind.
std::optional<Kind> task_kind(std::string_view word) {
  if (word == "summary") return Kind::summary;
  if (word == "minutes") return Kind::minutes;
  if (word == "translate") return Kind::translate;
  if (word == "names") return Kind::names;
  return std::nullopt;
}

std::string_view task_word(Kind kind) { return core::contract::session::word(kind); }

int refuse_task(std::string_view word, const cli::OutputContext& ctx) {
  return cli::fail_plain(ctx, cli::Exit::usage, "bad_task", word, text_by_id(ctx.lang, sentence::task_bad_value));
}

// Three outcomes in two layers: no option is a success holding no range, a good option a success
// holding one, and a refusal is the exit code.
std::expected<std::optional<Range>, int> range_option(Kind kind, const std::optional<std::string>& value,
                                                      const cli::OutputContext& ctx) {
  // Must come before the kind is tested, or tasks other than summary would be refused without a
  // --range.
  if (!value) return std::nullopt;
  if (kind != Kind::summary)
    return std::unexpected(cli::fail_with_blame(ctx, cli::Exit::usage, "bad_range", "--range",
                                                text_by_id(ctx.lang, sentence::range_only_for_summary)));
  auto range = Range::parse(*value);
  if (!range)
    return std::unexpected(
        cli::fail_plain(ctx, cli::Exit::usage, "bad_range", *value, text_by_id(ctx.lang, sentence::range_bad_form)));
  return range;
}

}  // namespace quorvel::prompt
