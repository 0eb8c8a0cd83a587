#pragma once
// The most each of a library's records may hold. Every cap is far above any
// real file (a 12-hour meeting's transcript is a few megabytes, its speakers
// file a few more), so that only a file grown past all sense (a sparse file,
// a runaway writer) passes it: such a file is refused at its size, before any
// of it is read, and counts as its meeting's damage.
#include <cstddef>

namespace core::contract::caps {

inline constexpr std::size_t mib = std::size_t{1} << 20;

// A meeting's whole-file records.
inline constexpr std::size_t meta = 4 * mib;
inline constexpr std::size_t state = 16 * mib;
inline constexpr std::size_t speakers = 128 * mib;
inline constexpr std::size_t manifest = 32 * mib;
inline constexpr std::size_t minutes = 32 * mib;
inline constexpr std::size_t context = 16 * mib;
// A meeting's JSON Lines files, each of every revision ever written.
inline constexpr std::size_t transcript = 256 * mib;
inline constexpr std::size_t summaries = 64 * mib;
inline constexpr std::size_t cuts = 32 * mib;
inline constexpr std::size_t view_log = 256 * mib;
// One line of any of them.
inline constexpr std::size_t line = 16 * mib;
// A meeting's run log, its statistics, and its notes (meeting.md and the rest).
inline constexpr std::size_t run_log = 64 * mib;
inline constexpr std::size_t stats = 4 * mib;
inline constexpr std::size_t notes = 256 * mib;

// The library's own records: the voices it remembers, its glossary.
inline constexpr std::size_t voiceprints = 128 * mib;
// A change to the voices still to be carried to its end (names and meetings).
inline constexpr std::size_t voice_change = 16 * mib;
inline constexpr std::size_t glossary = 16 * mib;

}  // namespace core::contract::caps
