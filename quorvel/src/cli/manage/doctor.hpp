#pragma once
// `doctor`: every check of a setup in one run, each a row that says what is
// fine and what needs attention and how to fix it, with the exit code of the
// worst finding. The checks themselves print nothing: `doctor_checks` gives
// the rows, the sentence lines and the exit code, and `diagnose` runs them
// list-only (nothing started, no audio cleared) for its bundle.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "library/library.hpp"
#include "log/cause.hpp"
#include "report/output.hpp"
#include "strings/lang.hpp"

namespace quorvel::cli::manage {

struct DoctorRun {
  // {"checks": [rows], "models": {...}, "audio": {...}}; rows still carry `_diagnose`.
  Json report;
  std::vector<std::string> lines;
  int exit_code = 0;
};

// A library path that is not a folder (2) and an unreadable app config (1)
// end the run before any row.
[[nodiscard]]
std::expected<DoctorRun, Failure> doctor_checks(const LibraryOption& library, const OutputContext& ctx,
                                            std::string_view manifest_text, const core::clock::Clock& clock,
                                            bool list_only);

// The report printed, its exit code the worst finding's; a run ended before any row comes back unprinted.
[[nodiscard]]
Ended cmd_doctor(const LibraryOption& library, const OutputContext& ctx, std::string_view manifest_text,
                 const core::clock::Clock& clock);

// The sentence of one row: "Label: OK. detail", "Label: detail" for a remark
// (ok with a why), else "Label: Needs attention. fix".
std::string check_row_text(strings::Lang lang, const Json& row);

// "doctor", the row's word, and its reason code when it has one.
core::log::Cause check_cause(const Json& row);

}  // namespace quorvel::cli::manage
