#pragma once
// The sentence that a meeting's queued summary or minutes were not written:
// the job by name, that it could not be written, and what to do about its
// last error.
#include <string>
#include <string_view>

#include "contract/session/config.hpp"
#include "contract/session/queue.hpp"
#include "strings/cmd.hpp"
#include "strings/lang.hpp"

namespace quorvel::strings {

using core::contract::session::Config;
using core::contract::session::Pending;

// The job as people name it. `library_code` is the library's language code;
// `summary_since_start` tells a summary without a range that the meeting had
// none before.
std::string job_name(Lang lang, const Pending& job, std::string_view library_code, bool summary_since_start);

// The command that redoes the job by hand, behind the library's command prefix.
std::string retry_command(const Cmd& prefix, std::string_view meeting, const Pending& job,
                          std::string_view library_code);

// The name of what writes the library's summaries and minutes, for sentences;
// may be empty.
std::string backend_name(const Pending& job, const Config& config);

// The host part of an endpoint address, lower-cased; empty when it has none.
std::string endpoint_host(std::string_view endpoint);

// The advice for a failed job's last error (none: only the retry by hand).
// `words_shown`: the agent's own words are shown with it.
std::string fix_advice(Lang lang, const Pending& job, bool words_shown, const Config& config, const Cmd& prefix,
                       std::string_view retry);

// `meeting`: the meeting's folder name.
std::string not_written_sentence(Lang lang, std::string_view meeting, const Pending& job, bool summary_since_start,
                                 bool has_failure_line, const Config& config, const Cmd& prefix);

}  // namespace quorvel::strings
