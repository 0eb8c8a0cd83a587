#pragma once
// Decoding any common audio file (MP4/M4A/MOV with AAC or ALAC, MP3, AIFF,
// WAV) to a 16 kHz mono 16-bit WAV file, with the encoder's priming removed
// once. Only the demuxers of those formats are allowed, reading the one file
// through our own reader: no protocols, playlists, concatenation or network.
#include <expected>
#include <filesystem>
#include <optional>

#include "audio/decode_error.hpp"

namespace core::audio::decode {

// The decoded file's name: the input's stem (or "audio") and ".16k.wav".
std::filesystem::path decoded_name(const std::filesystem::path& input);

// Writes the decoded WAV into `folder`; its path.
[[nodiscard]]
std::expected<std::filesystem::path, DecodeError> to_wav_16k_mono(const std::filesystem::path& input,
                                                                 const std::filesystem::path& folder);

// Whether the decoder takes the file: its container is one we read and its
// audio track has a decoder. Nothing is decoded beyond what probing reads.
[[nodiscard]]
std::expected<void, DecodeError> decodable(const std::filesystem::path& input);

// The default audio track's duration as its container states it, without decoding.
std::optional<double> header_duration_s(const std::filesystem::path& path);

}  // namespace core::audio::decode
