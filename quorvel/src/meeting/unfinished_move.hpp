#pragma once
// A library move that switched to this folder and was cut off while clearing
// the old one: what doctor and status --all say of it, and the command that
// finishes it (the move run again, into the library itself).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "strings/lang.hpp"

namespace quorvel::move_library {

struct Unfinished {
  std::filesystem::path from;  // the old folder still to clear
  std::string command;         // what finishes it
  std::uint64_t left = 0;      // files and links still there under the move's names
};
std::optional<Unfinished> unfinished(const std::filesystem::path& library);

// The sentences that say what is still in the old folder and how to finish the move.
std::string unfinished_said(strings::Lang lang, const Unfinished& move);

}  // namespace quorvel::move_library
