#pragma once
// `submit`: the answer to one task of a meeting, written by the user's own
// agent after `prompt`, read from a file or standard input, checked and filed
// exactly as a written job's answer is, the queue following and the notes
// regenerated. It never claims a job nor starts a back end.
#include <cstddef>
#include <optional>
#include <string>

#include "clock.hpp"
#include "library/library.hpp"
#include "report/output.hpp"

namespace quorvel::submit {

struct SubmitArgs {
  std::string session;
  std::string task;
  std::optional<std::string> file;  // absent or "-": standard input
  std::optional<std::string> lang;
  std::optional<std::string> range;
};

// The largest answer read: far beyond any minutes, small enough to hold.
inline constexpr std::size_t answer_max_bytes = std::size_t{16} << 20;

// Prints what was filed; a failure comes back for the caller to report.
[[nodiscard]]
cli::Ended cmd_submit(const cli::LibraryOption& library, const SubmitArgs& args, const cli::OutputContext& ctx,
                      const core::clock::Clock& clock);

}  // namespace quorvel::submit
