#pragma once
// Gathering a whole package in memory and fitting it under a size limit:
// activity lines, hang records, crash summaries, the doctor's check rows,
// system facts, a summary of the settings and the run logs of up to five
// meetings. Every source is optional; only a zip that cannot be built fails.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "clock.hpp"
#include "diagnose/bundle.hpp"
#include "diagnose/saving.hpp"
#include "io/error.hpp"
#include "library/library.hpp"
#include "strings/lang.hpp"

namespace quorvel::diagnose {

inline constexpr std::int64_t window_s = 1'209'600;  // 14 days

// The doctor's report on a library (its JSON result, with a "checks" array),
// or nothing when the checks could not run. The caller hands the doctor in.
using DoctorChecks =
    std::function<std::optional<Json>(const std::filesystem::path& library, strings::Lang lang,
                                      const core::clock::Clock& clock)>;

struct CollectInputs {
  cli::LibraryOption library;
  std::filesystem::path app_data;
  strings::Lang lang = strings::Lang::en;
  const core::clock::Clock* clock = nullptr;
  std::uint64_t limit = 0;
  DoctorChecks checks;            // none: no checks file
  FreeBytes free_bytes = nullptr;  // none: the disk's own answer
};

[[nodiscard]] std::expected<Bundle, core::io::Error> collect(const CollectInputs& in);

// The machine this runs on, as the package and feedback describe it.
std::string_view os_word();
std::string_view arch_word();
// The program's version from the build.
std::optional<std::string> app_version();
// The first of the folder and its ancestors that exists, else the fallback.
std::filesystem::path nearest_existing(const std::filesystem::path& folder, const std::filesystem::path& fallback);

Json system_facts(const std::optional<std::filesystem::path>& library, const std::filesystem::path& app_data,
                  strings::Lang lang, FreeBytes free_bytes);
Json settings_summary(const std::optional<std::filesystem::path>& library, const std::filesystem::path& app_data);

}  // namespace quorvel::diagnose
