#pragma once
// One prepared summary, minutes, translation or naming job of a meeting, run
// from its claim in the meeting's queue to the sentences printed at the end:
// the source of the chosen back end built and asked through the minutes task,
// the claim ended as the outcome says, the notes regenerated.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "clock.hpp"
#include "contract/session/config.hpp"
#include "contract/session/queue.hpp"
#include "contract/session/session.hpp"
#include "intel/agent_backend.hpp"
#include "intel/backend.hpp"
#include "intelligence/endpoint/call.hpp"
#include "intelligence/render.hpp"
#include "intelligence/task.hpp"
#include "models/roles.hpp"
#include "report/output.hpp"
#include "strings/cmd.hpp"

namespace quorvel::summarize {

using core::clock::Clock;
using core::contract::session::Config;
using core::contract::session::Kind;
using core::contract::session::Pending;
using core::contract::session::Session;
using core::intelligence::render::Range;

// The back end chosen for a job.
struct Backend {
  struct Local {
    core::models::roles::LocalFiles files;
  };
  std::variant<intel::Endpoint, intel::AgentBackend, Local> value;
};

// Where a background run came from; none for a command a person typed.
struct Background {
  // The recorder's interval summary, in its language.
  struct Interval {
    std::string lang;
  };
  // One owed item of the meeting's queue.
  struct Owed {
    Pending job;
  };
  Session meeting;
  std::variant<Interval, Owed> from;

  bool is_owed() const { return std::holds_alternative<Owed>(from); }
};
using BackgroundContext = std::optional<Background>;

struct Job {
  std::optional<Range> range;   // asked for with --range
  std::optional<Range> window;  // the stretch a summary covers
  std::filesystem::path library;
  Config config;
  Session meeting;
  strings::Cmd cmd;
  std::string lang;
  std::filesystem::path prompts;  // the prompt templates folder (the local prompts folder for the local back end)
  Backend backend;
  Kind kind = Kind::summary;
};

// What tests put in place of what the installation and the outside world give.
struct Hooks {
  // The prompt templates folder, in place of the installed one.
  std::function<std::expected<std::filesystem::path, std::string>()> prompts_dir;
  // The HTTP transport of the endpoint back end; intel::Http when not given.
  core::intelligence::endpoint::SharedTransport transport;
  // Where endpoint keys are read.
  intel::KeySources keys;
  // The answer source of a job, in place of the back end's own.
  std::function<std::unique_ptr<core::intelligence::task::Source>(const Job&)> source;
  // The on-device writer's source for a job, given how long to wait for the
  // local model; the model's own server when not given.
  std::function<std::unique_ptr<core::intelligence::task::Source>(const Job&, std::chrono::seconds wait)>
      local_source;
};

// What a job or one of the commands gave: the exit code of an answer (0), or
// the failure, which the caller reports.
using cli::Ended;

[[nodiscard]]
Ended run_job(const Job& job, const cli::OutputContext& ctx, const Clock& clock, const BackgroundContext& background,
              const Hooks& hooks = {});

// Records a background job that could not run (a not-run code only); a typed command records nothing.
void note_not_run(const BackgroundContext& background, std::optional<std::string_view> code,
                  const std::optional<std::string>& who, const Clock& clock);

// "Claude Code started on it at 14:05."; none when the mark lacks who or since.
std::optional<std::string> running_since_said(strings::Lang lang, const core::contract::session::Running& mark);

// The folder of the running executable.
std::optional<std::filesystem::path> program_folder();

// The name of a job's back end that is written with its claim.
std::string owner_text(const Backend& backend, strings::Lang library_lang);

}  // namespace quorvel::summarize
