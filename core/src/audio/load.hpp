#pragma once
// Any audio file as 16 kHz mono samples, decoding only when it is not in our form.
#include <cstdint>
#include <expected>
#include <filesystem>

#include "audio/error.hpp"

namespace core::audio {

// A .wav in our form is read as it is; anything else is decoded into
// `scratch`, where the decoded file stays, and read from there.
[[nodiscard]]
std::expected<Pcm, AudioError> load(const std::filesystem::path& path, const std::filesystem::path& scratch);

// A file in our form to read in pieces: the file itself or its decoded copy.
struct Ready {
  std::filesystem::path path;
  std::uint64_t samples = 0;
};

// load without holding the samples: the same choice and the same failures, the
// samples read through once to count and check them. A decoded copy stays in
// `scratch` for as long as it is read.
[[nodiscard]]
std::expected<Ready, AudioError> ready(const std::filesystem::path& path, const std::filesystem::path& scratch);

// Whether the extension is "wav" in any case.
bool has_wav_extension(const std::filesystem::path& path);

}  // namespace core::audio
