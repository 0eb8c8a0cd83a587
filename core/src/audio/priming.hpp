#pragma once
// Encoder priming: the leading frames an encoder adds before the audio, as an
// iTunes SMPB tag or an MP4 edit list states them.
#include <cstdint>
#include <optional>
#include <string_view>

#include "audio/opened.hpp"

namespace core::audio::priming {

// The second field of an iTunSMPB tag, read as hexadecimal.
std::optional<std::uint64_t> from_itunsmpb(std::string_view tag);

// The first sound track's edit-list media time, in frames at `rate`; read over
// a duplicate of the reader's file, so its position does not move.
std::optional<std::uint64_t> from_edit_list_of(const At& reader, std::uint32_t rate);

}  // namespace core::audio::priming
