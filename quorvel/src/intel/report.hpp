#pragma once
// The reports of a minutes job that failed after it started, and the small
// reports the back ends share: each a failure value, and its report, which
// emits it once and gives the exit code.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "contract/session/session.hpp"
#include "intelligence/agents/table.hpp"
#include "intelligence/render.hpp"
#include "intelligence/submit/submit.hpp"
#include "intelligence/task.hpp"
#include "io/error.hpp"
#include "report/output.hpp"
#include "strings/cmd.hpp"

namespace quorvel::intel {

// Who worked on the failed job.
struct Who {
  // `key_env`: the variable the key comes from, which setting up again keeps.
  struct Endpoint {
    std::string host;
    std::string endpoint;
    std::string model;
    std::optional<std::string> key_env = std::nullopt;
  };
  // `model`: the model the library asks the agent for, when one is set.
  struct Agent { std::string id; std::string name; std::optional<std::string> model = std::nullopt; };
  struct Local {};
  std::variant<Endpoint, Agent, Local> value;
};

// How an agent's failed run ended, where its report words it: the option the
// tool refused, the limit it was stopped at, the models it ran on instead.
struct AgentEnd {
  std::optional<core::intelligence::agents::Refusal> refusal;
  std::optional<std::chrono::seconds> limit;
  std::optional<std::string> ran_on;
};

struct Failing {
  const core::contract::session::Session& meeting;
  strings::Cmd cmd;
  Who who;
  AgentEnd agent_end = {};
};

// The failure of a job that failed after it started, worded in `lang`.
cli::Failure failure_of(const core::intelligence::task::Failed& failed, const Failing& job, strings::Lang lang);

// The failure of a prompt that could not be made, and of an answer that could not be filed.
cli::Failure render_failure(const core::intelligence::render::RenderError& error, const Failing& job,
                            strings::Lang lang);
cli::Failure submit_failure(const core::intelligence::submit::SubmitError& error, const Failing& job,
                            strings::Lang lang);
// "prompts_missing" (1): the prompt templates shipped with the program are not where they belong.
cli::Failure prompts_missing(strings::Lang lang, const core::intelligence::template_::TemplateError& error);
// The same naming `which` (the file at fault, when known), with `detail` as its detail.
cli::Failure prompts_missing(strings::Lang lang, std::optional<std::string> which, std::string detail);
// "package_corrupt" (7): the meeting's `file` does not read.
cli::Failure unreadable_file(const core::contract::session::Session& meeting, std::string_view file,
                             const core::io::Error& error, strings::Lang lang);
// "no_minutes" (3): nothing to translate until the minutes are written.
cli::Failure no_minutes(const core::contract::session::Session& meeting, const strings::Cmd& cmd, strings::Lang lang);

}  // namespace quorvel::intel
