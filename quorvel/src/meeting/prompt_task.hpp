#pragma once
// What `prompt`, `submit` and `summarize` read of their task and --range
// arguments: the task word matched exactly, and the stretch of a summary.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "contract/session/enums.hpp"
#include "intelligence/render.hpp"
#include "report/failure.hpp"
#include "strings/lang.hpp"

namespace quorvel::prompt {

using core::contract::session::Kind;
using core::intelligence::render::Range;

// "summary", "minutes", "translate" or "names", case and all; nothing for any other text.
std::optional<Kind> task_kind(std::string_view word);
// The word of a kind, as the queue and the run log spell it.
std::string_view task_word(Kind kind);
// "bad_task" (2) for a word that is none of them.
cli::Failure bad_task(std::string_view word, strings::Lang lang);

// No range, the range, or "bad_range" (2): --range is only for summaries, and
// must read as "start:end".
[[nodiscard]]
std::expected<std::optional<Range>, cli::Failure> range_option(Kind kind, const std::optional<std::string>& value,
                                                               strings::Lang lang);

}  // namespace quorvel::prompt
