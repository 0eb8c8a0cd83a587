#pragma once
// One run of an agent tool on a task, and what came of it: the tool started
// in the run folder in a process group of its own with a deadline and capped
// output, confined to that folder, the guarded files put back, and the answer
// file or the JSON object of its final reply taken; every other ending is one
// failure with a stable code. Also the short test run of a tool.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "intelligence/agents/table.hpp"
#include "intelligence/harness/folder.hpp"
#include "intelligence/process.hpp"
#include "log/cause.hpp"
#include "platform/child.hpp"

namespace core::intelligence::harness {

struct Settings {
  std::chrono::seconds limit{3600};
  const agents::Row* row = nullptr;
  std::filesystem::path program;
  process::StopCheck stop = process::never;
  agents::Choice choice;
  std::optional<std::filesystem::path> path_first;
  agents::Switches switches;
};

struct Printed {
  std::string out;
  std::string err;
};

struct RunEnd {
  struct Start {
    log::Cause cause;
    std::string text;
  };
  struct Exited {
    std::optional<int> code;
    Printed printed;
  };
  struct Killed {
    int sig = 0;
    Printed printed;
  };
  struct TimedOut {
    Printed printed;
  };
  struct Interrupted {};
  std::variant<Start, Exited, Killed, TimedOut, Interrupted> value;
  // The tool ran in the confinement asked for; or why that could not be made, and it ran without.
  bool confined = false;
  std::optional<platform::child::NotConfined> not_confined = {};
};

class Failure {
 public:
  struct Refused { agents::Refusal refusal; };
  struct Start { log::Cause cause; };
  struct Exited { std::optional<int> code; };
  struct Killed { int sig = 0; };
  struct TimedOut { std::chrono::seconds limit; };
  struct Substituted { std::string models; };
  struct NotSubmitted {};
  struct Interrupted {};
  using Value = std::variant<Refused, Start, Exited, Killed, TimedOut, Substituted, NotSubmitted, Interrupted>;

  template <class T>
    requires std::is_constructible_v<Value, T>
  Failure(T v) : v_(std::move(v)) {}
  const Value& value() const { return v_; }
  // "refused", "start", "exited", ...
  std::string_view code() const;
  // "bad_config", "agent_failed", "agent_timed_out", "not_submitted" or "interrupted".
  std::string_view job_code() const;
  log::Cause cause() const;

 private:
  Value v_;
};

struct Failed {
  std::optional<std::string> said;
  Failure failure;
  log::Cause cause() const;
};

using Usage = std::pair<std::uint64_t, std::uint64_t>;

struct Asked {
  std::optional<Usage> usage;
  std::variant<std::string, Failed> result;
  // The guarded files the tool changed, put back or removed.
  std::vector<std::filesystem::path> restored;
  // The files it changed that could not be put back.
  std::vector<std::filesystem::path> not_restored = {};
  // The files of other meetings that changed while it worked, when it could have changed them.
  std::vector<std::filesystem::path> changed = {};
  // Why the tool could not be confined to its run folder, and ran without.
  std::optional<platform::child::NotConfined> not_confined = {};
};

// The tool of a meeting in a library is confined: it can write only in its run folder.
Asked ask(const Settings& settings, const RunFolder& folder, Kind kind, const Guarded& guarded, bool repair);
// `spawned` is told the tool's process id as soon as it runs, and whether it is confined.
RunEnd start(const agents::Invocation& inv, std::chrono::seconds limit,
             const std::optional<std::filesystem::path>& path_first, const process::StopCheck& stop,
             const std::function<void(pid_t, bool)>& spawned = {},
             const std::optional<platform::child::Confine>& confine = std::nullopt);
std::vector<std::string> reported_models(agents::ModelReport report, std::string_view out);
std::optional<std::string> substituted(const agents::Row& row, const std::optional<std::string>& chosen,
                                       const std::vector<std::string>& reported);
// The short test run; nothing on success.
std::optional<Failed> try_agent(const agents::Row& row, const std::filesystem::path& program,
                                const agents::Choice& choice, std::chrono::seconds limit,
                                const agents::Switches& switches, const process::StopCheck& stop);

}  // namespace core::intelligence::harness
