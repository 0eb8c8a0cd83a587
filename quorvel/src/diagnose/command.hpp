#pragma once
// `diagnose`: says what a diagnostics package would hold and how large each
// part is, and with --confirm saves it into the diagnostics folder of the
// app-data folder.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "diagnose/bundle.hpp"
#include "diagnose/collect.hpp"
#include "io/error.hpp"
#include "library/library.hpp"
#include "report/output.hpp"

namespace quorvel::diagnose {

inline constexpr std::uint64_t diagnose_limit = 8'388'608;

using Items = std::vector<std::pair<Kind, std::uint64_t>>;

// {"items": [{"kind", "bytes"}…], "bytes"}.
Json items_json(const Items& items, std::uint64_t zip_bytes);
// The line that names one item and its size.
std::string item_said(Kind kind, strings::Lang lang, std::string_view size);

// The package of `bytes` could not be saved in the diagnostics folder.
cli::Failure not_saved(strings::Lang lang, const std::filesystem::path& app_data, std::uint64_t bytes,
                       const core::io::Error& err);

// Prints what the package holds or where it went; a failure comes back for the caller to report.
[[nodiscard]]
cli::Ended cmd_diagnose(const cli::LibraryOption& library, bool confirm, const cli::OutputContext& ctx,
                        const core::clock::Clock& clock, const DoctorChecks& checks);

}  // namespace quorvel::diagnose
