#pragma once
// Any audio file as 16 kHz mono samples, decoding only when it is not in our form.
#include <expected>
#include <filesystem>

#include "audio/error.hpp"

namespace core::audio {

// A .wav in our form is read as it is; anything else is decoded into
// `scratch`, where the decoded file stays, and read from there.
std::expected<Pcm, AudioError> load(const std::filesystem::path& path, const std::filesystem::path& scratch);

// Whether the extension is "wav" in any case.
bool has_wav_extension(const std::filesystem::path& path);

}  // namespace core::audio
