#pragma once
// Writing an export: every destination staged whole beside it under a name of
// this process, flushed, and only then moved into place, so that a refused or
// failed export leaves nothing half-written behind.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "io/error.hpp"

namespace quorvel::exporting {

// What one destination receives: one file's bytes, or a folder of named files in order.
struct Made {
  using Files = std::vector<std::pair<std::string, std::string>>;
  std::variant<std::string, Files> content;

  std::uint64_t bytes() const;
};

// Where a destination goes.
struct ExactPath {
  std::filesystem::path path;
  bool replace = false;  // a file that is there is replaced; otherwise nothing may be there
};
// The first free name of `stem` in `folder`, taken by the move itself.
struct FreeName {
  std::filesystem::path folder;
  std::string stem;
  std::optional<std::string> ext;
};
using Destination = std::variant<ExactPath, FreeName>;

struct WriteFailure {
  std::filesystem::path path;  // the destination that failed
  core::io::Error error;
};

struct Written {
  std::filesystem::path main;               // where the first destination went
  std::vector<std::filesystem::path> files;  // every file written, in order
};

// A second file beside the main one (the summaries): it always takes a free
// name in the main file's folder, its stem made from the main file's final path.
struct Beside {
  Made made;
  std::function<std::string(const std::filesystem::path& main)> stem_of;
};

[[nodiscard]]
std::expected<Written, WriteFailure> write_made(const Destination& main, const Made& made,
                                                 const std::optional<Beside>& beside);

}  // namespace quorvel::exporting
