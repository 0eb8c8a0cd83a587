#pragma once
// The size of the first download as help and setup tell it: what `models get`
// fetches into an empty models folder for a library on the manifest's default
// recogniser, so that the sentences follow the manifest's pins.
#include <cstdint>
#include <optional>

#include "models/manifest.hpp"

namespace quorvel::strings {

struct FirstDownload {
  std::uint64_t download = 0;   // bytes to transfer
  std::uint64_t installed = 0;  // bytes once installed
};

// Nothing when the manifest has no default recogniser or misses a model it needs.
std::optional<FirstDownload> first_download(const core::models::manifest::Models& manifest);
// The same of the manifest built into the program.
std::optional<FirstDownload> first_download();

}  // namespace quorvel::strings
