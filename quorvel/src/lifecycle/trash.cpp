#include "lifecycle/trash.hpp"

#include "contract/gate.hpp"
#include "trash/trash.hpp"

namespace quorvel::lifecycle {

namespace fs = std::filesystem;
using trash::move_to_trash;

std::expected<void, MoveFailed> move_away(const fs::path& meeting, const std::optional<fs::path>& audio) {
  if (auto allowed = core::contract::gate::check(meeting); !allowed) return std::unexpected(MoveFailed{meeting, allowed.error()});
  if (auto moved = move_to_trash(meeting); !moved) return std::unexpected(MoveFailed{meeting, moved.error()});
  if (audio) {
    std::error_code ec;
    if (fs::exists(*audio, ec))
      if (auto moved = move_to_trash(*audio); !moved) return std::unexpected(MoveFailed{*audio, moved.error()});
  }
  return {};
}

}  // namespace quorvel::lifecycle
