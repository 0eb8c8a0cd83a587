#pragma once
// What doctor and `audio clear` share about a library's kept recordings: this
// computer as the clearing knows it, the language a cleared meeting's notes
// are rewritten in, the sentence of what was cleared and the local stamps of
// the meetings to clear.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "library/library.hpp"
#include "pipeline/retention.hpp"
#include "strings/lang.hpp"

namespace quorvel::cli::manage {

// This computer, as the recordings of its meetings name it.
core::pipeline::retention::ThisDevice this_machine();

// The notes' language: the settings' default_lang exactly, else the fallback;
// the system's language when the settings do not read.
strings::Lang notes_lang(const std::expected<Config, core::io::Error>& config);

// "Cleared the recordings of {} and freed {}.", or "No recordings have expired yet." for none.
std::string retention_freed_said(strings::Lang lang, std::uint64_t meetings, std::uint64_t bytes);

// The local stamps of the meetings' start times in order; nothing ("undated")
// when any of them does not read.
std::optional<std::vector<std::string>> dated_range(std::span<const core::pipeline::retention::Candidate> meetings);

}  // namespace quorvel::cli::manage
