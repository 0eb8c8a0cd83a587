#pragma once
// `uninstall [--confirm]`: removes what this program added to the computer —
// the skill copies `_place` made, the recording schedules, the saved API keys,
// the app-data folder (into the Trash) and the command link — and never the
// meeting library. Without --confirm it only says what it would remove. The
// preferences domain of the companion app has no counterpart here, so there
// is never a preferences item.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "contract/relocate/relocate.hpp"
#include "log/cause.hpp"
#include "report/output.hpp"

namespace quorvel::uninstall {

struct StepFailure {
  core::log::Cause cause;
  std::string text;
};

// What reaches outside the file system; `System` is the real machine.
class Machine {
 public:
  virtual ~Machine() = default;
  [[nodiscard]] virtual std::expected<void, StepFailure> delete_keys() = 0;
  [[nodiscard]] virtual std::expected<void, StepFailure> schedules_off(const std::filesystem::path& app_data) = 0;
  virtual std::optional<core::contract::relocate::Busy> busy(const std::filesystem::path& library) = 0;
  virtual std::uint64_t schedules(const std::filesystem::path& app_data) = 0;
  virtual bool keys() = 0;
  // A recorder of this computer at work, whatever library it records into.
  virtual std::optional<core::contract::relocate::Busy> recording() = 0;
};

class System final : public Machine {
 public:
  [[nodiscard]] std::expected<void, StepFailure> delete_keys() override;
  [[nodiscard]] std::expected<void, StepFailure> schedules_off(const std::filesystem::path& app_data) override;
  std::optional<core::contract::relocate::Busy> busy(const std::filesystem::path& library) override;
  std::uint64_t schedules(const std::filesystem::path& app_data) override;
  bool keys() override;
  std::optional<core::contract::relocate::Busy> recording() override;
};

// Each prints its answer, and one whose steps partly failed ends "failed"
// after it; a refusal comes back for the caller to report.
[[nodiscard]]
cli::Ended cmd_uninstall(bool confirm, const cli::OutputContext& ctx);
[[nodiscard]]
cli::Ended run(bool confirm, const cli::OutputContext& ctx, Machine& machine);

}  // namespace quorvel::uninstall
