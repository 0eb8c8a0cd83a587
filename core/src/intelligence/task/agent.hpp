#pragma once
// The answer source of a library whose minutes are written by a coding-agent
// tool: each ask runs the tool once in the task's run folder (made by the
// first ask, kept for the repair), confined to it, with the meeting's files
// guarded, and writes one "agent_run" event to the meeting's run log.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "clock.hpp"
#include "contract/session/session.hpp"
#include "intelligence/harness/run.hpp"
#include "intelligence/task.hpp"

namespace core::intelligence::task {

class AgentSource final : public Source {
 public:
  AgentSource(harness::Settings run, std::string version, contract::session::Session meeting,
              contract::session::Kind kind, std::string lang, const clock::Clock& clock);

  // Every ask must end within `budget` from now.
  AgentSource& within(std::chrono::seconds budget);

  [[nodiscard]]
  std::expected<std::string, SourceFailure> ask(std::string_view prompt, const std::optional<Repair>& repair) override;

  const std::optional<harness::Usage>& usage() const { return usage_; }
  const std::optional<std::filesystem::path>& run_folder() const { return folder_; }
  // The files a tool changed though it must not, put back or removed, over every ask.
  const std::vector<std::filesystem::path>& restored() const { return restored_; }
  // The files a tool changed that could not be put back, over every ask.
  const std::vector<std::filesystem::path>& not_restored() const { return not_restored_; }
  // The files of other meetings that changed while a tool worked, over every ask.
  const std::vector<std::filesystem::path>& changed() const { return changed_; }
  // How the last ask's run ended when it failed, for the report to word.
  const std::optional<harness::Failure>& last_failure() const { return last_failure_; }

 private:
  harness::Settings run_;
  std::string version_;
  contract::session::Session meeting_;
  contract::session::Kind kind_;
  std::string lang_;
  const clock::Clock& clock_;
  std::optional<harness::Usage> usage_;
  std::optional<std::filesystem::path> folder_;
  std::vector<std::filesystem::path> restored_;
  std::vector<std::filesystem::path> changed_;
  std::vector<std::filesystem::path> not_restored_;
  std::optional<harness::Failure> last_failure_;
  std::optional<std::pair<std::chrono::seconds, std::chrono::steady_clock::time_point>> budget_;
};

}  // namespace core::intelligence::task
