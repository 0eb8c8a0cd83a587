#pragma once
// The export command: one finished meeting as Markdown notes, a Word document,
// a PDF or WebVTT subtitles, written outside the library under a name that
// never replaces an earlier export.
#include <filesystem>
#include <optional>
#include <string>

#include "library/library.hpp"
#include "report/output.hpp"

namespace quorvel::exporting {

// Prints where the export went; a failure comes back for the caller to report.
[[nodiscard]]
cli::Ended cmd_export(const cli::LibraryOption& library, const std::string& meeting, const std::string& to,
                      const std::optional<std::string>& lang, const std::optional<std::filesystem::path>& out,
                      const cli::OutputContext& ctx);

}  // namespace quorvel::exporting
