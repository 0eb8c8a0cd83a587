#pragma once
// What the library's finished meetings still owe, as `doctor` reports it: the
// jobs left in report order, one detail line each, the sentences on what is
// left and stuck with the advice for the first one, and the "intelligence"
// check object built from them.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "contract/session/config.hpp"
#include "log/cause.hpp"
#include "owed/seams.hpp"
#include "report/output.hpp"
#include "strings/lang.hpp"

namespace quorvel::owed {

// A job stops being tried by itself after this many counted failures.
inline constexpr std::uint32_t tries_before_stuck = 3;

// Jobs with a last error first; otherwise in the order given.
void in_report_order(std::vector<Left>& left);

// "minutes <meeting> en tries=2 range=… last_error=…", and the key's cause for a bad_config.
std::string left_line(const Left& left, const std::optional<core::log::Cause>& key_failure);

// Why the library's key reference does not resolve, when it is a store or environment key that cannot be read.
std::optional<core::log::Cause> key_ref_failure(const Config& config);

// The check object with "ok" false; `left` already in report order, not empty.
cli::Json say_left(std::span<const Left> left, std::string_view lead, const Config& config,
                   const std::optional<std::filesystem::path>& library, strings::Lang lang);
// The check object with "ok" true: the jobs the user's agent is to write.
cli::Json waiting_for_agent(std::span<const std::filesystem::path> meetings, strings::Lang lang);
// `doctor`'s "intelligence" check; none when nothing is owed or the model check speaks for it.
std::optional<cli::Json> looked_check(const std::filesystem::path& library, const Config& config,
                                      const std::optional<std::filesystem::path>& library_to_name, strings::Lang lang,
                                      const Seams& seams = default_seams());

}  // namespace quorvel::owed
