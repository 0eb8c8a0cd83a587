#pragma once
// `feedback`: a problem report (a description, a way to reach the person and,
// unless declined, a diagnostics package) sent to the maker in one POST, and
// kept in the diagnostics folder when it could not be sent.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "diagnose/collect.hpp"
#include "io/error.hpp"
#include "library/library.hpp"
#include "log/cause.hpp"
#include "report/output.hpp"

namespace quorvel::feedback {

inline constexpr std::uint64_t diagnostics_limit = 8'323'072;

struct Request {
  std::string message;                 // "-": read from standard input
  std::optional<std::string> contact;
  bool no_diagnostics = false;
  bool confirm = false;
};

// The address the report goes to and the time limit of the call.
struct Receiver {
  std::string url;
  std::chrono::seconds limit{30};
  bool overridden = false;
};
std::string default_url();
// QUORVEL_FEEDBACK_URL's address and "#timeout_s=" limit when set, else the default.
Receiver receiver_from(const char* override_value);
// An address the report may travel to: https, or http to this computer only.
bool safe_address(std::string_view url);
// The host an address names, as the user is shown it.
std::string host_of(std::string_view url);

// The wait a Retry-After value asks for, in seconds; 3,600 when it does not read.
std::uint64_t retry_after_s(const std::optional<std::string>& header);
// An accepted report's reference: 8 characters of the unambiguous alphabet.
bool is_reference(std::string_view id);

// The report did not go: kept in the diagnostics folder when it could be.
cli::Failure not_sent(strings::Lang lang, const std::filesystem::path& app_data, const Receiver& receiver,
                      std::string_view report, const core::clock::Clock& clock, const core::log::Cause& cause);
// The report could not be put together in the diagnostics folder.
cli::Failure not_written(strings::Lang lang, const std::filesystem::path& app_data, const core::io::Error& err);

// Prints what would go or the report's reference; a failure comes back for the caller to report.
[[nodiscard]]
cli::Ended cmd_feedback(const cli::LibraryOption& library, const Request& request, const cli::OutputContext& ctx,
                        const core::clock::Clock& clock, const diagnose::DoctorChecks& checks);

}  // namespace quorvel::feedback
