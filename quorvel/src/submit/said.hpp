#pragma once
// What filing an answer is worded as, for `submit` and the minutes jobs
// alike: the names guessed, what else the answer changed or lost, the
// refusal of an answer that failed its check, and the JSON lists of what was
// left out.
#include <span>
#include <string>
#include <vector>

#include "intelligence/submit/submit.hpp"
#include "report/output.hpp"

namespace quorvel::submit {

std::string names_guessed_said(std::uint64_t guessed, const cli::OutputContext& ctx);
// The sentences on the corrections, the glossary terms, and what was left out.
std::vector<std::string> written_said(const core::intelligence::submit::Submitted& written,
                                      const cli::OutputContext& ctx);

// The fixed sentence of one kind of problem.
std::string_view problem_said(core::intelligence::submit::RejectionKind kind, strings::Lang lang);
// "bad_result" (2) at the first problem's place, every problem worded.
cli::Failure rejected(const core::intelligence::submit::Rejection& rejection, strings::Lang lang);

cli::Json warnings_json(std::span<const core::intelligence::submit::Warning> warnings);
cli::Json dropped_json(std::span<const core::intelligence::submit::Dropped> dropped);

}  // namespace quorvel::submit
