#pragma once
// Moves a meeting library to another folder while the rest of the system may
// go on working. The library's own entries are copied in passes until one
// finds nothing new; then new recordings are held, the last changes copied,
// the target made the library in use, and only then does each old file whose
// copy reads back the same leave the old folder. Every stop before the switch
// removes what the move made in the target. It prints nothing.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contract/relocate/targets.hpp"
#include "io/error.hpp"

namespace core::contract::relocate {

enum class Busy : std::uint8_t { Recording, Transcribing, Finishing, WritingUp };

// What keeps new recordings from starting, for as long as it lives.
class Hold {
 public:
  virtual ~Hold() = default;
};

struct SwitchFailure {
  io::Error error;
  std::filesystem::path path;  // the file that was not written
};

class Host {
 public:
  virtual ~Host() = default;
  virtual std::optional<Busy> busy(const std::filesystem::path& meeting) = 0;
  virtual std::unique_ptr<Hold> hold_starts() = 0;
  [[nodiscard]] virtual std::expected<void, SwitchFailure> switch_to(const std::filesystem::path& target) = 0;
  virtual bool step(std::string_view name) = 0;
  virtual void progress(std::uint64_t done, std::uint64_t total) = 0;
  // Takes away what an earlier or this move made in the target (into the
  // Trash, for the command line); the move never unlinks it itself.
  [[nodiscard]] virtual std::expected<void, io::Error> set_aside(const std::filesystem::path& made) = 0;
};

struct Moved {
  std::uint64_t meetings = 0;
  std::uint64_t bytes = 0;
  std::uint64_t left = 0;  // files and links still in the old folder
  std::vector<std::filesystem::path> left_paths;  // those files, in walk order
};
struct MeetingBusy {
  Busy reason = Busy::Recording;
  bool during = false;
  std::optional<std::filesystem::path> meeting;
};
struct Interrupted {};
struct Unsettled {};
struct Failed {
  io::Error error;
  std::filesystem::path path;
};
using Outcome = std::variant<Moved, MeetingBusy, Interrupted, Holds, Unsettled, Failed>;

Outcome run(const std::filesystem::path& library, const std::filesystem::path& target, Host& host);

// After the switch: removes from the old folder, under each of `names` (the
// top-level names the move made, as its journal lists them), each file or link
// whose copy in the new one reads back the same; what stays is listed.
std::vector<std::filesystem::path> clear(const std::filesystem::path& old_library, const std::filesystem::path& library,
                                         const std::vector<std::string>& names);
// The old folder a move into this library switched from and did not clear
// (its journal is still there); nothing when no such move is pending.
std::optional<std::filesystem::path> pending_clear(const std::filesystem::path& library);
// Clears it and removes the journal; the files that stayed.
std::vector<std::filesystem::path> finish_clear(const std::filesystem::path& library);

}  // namespace core::contract::relocate
