#pragma once
// The offers cache: one small JSON file per agent in the app-data folder,
// valid while the same tool, in the same version, is read by the same build
// of this program. Files are replaced whole and atomically, so that readers
// in other processes see the old entry or the new one; a problem reading or
// writing one only means the tool is asked again.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "clock.hpp"
#include "intelligence/agents/find.hpp"
#include "intelligence/offers/offer.hpp"

namespace core::intelligence::offers {

struct Kept {
  std::filesystem::path path;
  std::string version;
  std::string quorvel;
  std::optional<std::uint64_t> read_at;
  bool unread = false;
  Offer offer;
};

// The "agents" folder of the app-data folder; creates nothing.
std::filesystem::path cache_dir();
// "1.0.0+<size>-<seconds>.<nanoseconds>" of the running executable, or "1.0.0" alone.
std::string program_stamp();

// The file's text, and the entry read back from one (nothing when it does not read).
std::string kept_text(const Kept& kept);
std::optional<Kept> parse_kept(std::string_view text);

std::optional<Kept> kept(const std::filesystem::path& dir, const agents::Row& row, const agents::Seen& seen);
std::optional<Offer> cached(const std::filesystem::path& dir, const agents::Row& row, const agents::Seen& seen);
// Never replaces a complete entry of the same tool with an incomplete reading.
void keep(const std::filesystem::path& dir, const agents::Row& row, const agents::Seen& seen, const Offer& offer,
          bool complete, const clock::Clock& clock = clock::system());

}  // namespace core::intelligence::offers
