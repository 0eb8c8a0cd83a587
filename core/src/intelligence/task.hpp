#pragma once
// One run of a claimed minutes job: the prompt rendered, one answer source
// asked, the answer handed to the writer, and on a refusal one repair round
// with the refused answer and its problems. Prompts reach a source only as
// the text handed to `ask`, never on a command line or through a shell.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "clock.hpp"
#include "contract/minutes/record.hpp"
#include "contract/session/session.hpp"
#include "intelligence/render.hpp"
#include "intelligence/submit/submit.hpp"
#include "log/cause.hpp"

namespace core::intelligence::task {

// The refused answer and why it was refused, for the second ask.
struct Repair {
  std::string answer;
  submit::Rejection refusal;
};

// A failed ask. Codes are fixed texts of the program.
class SourceFailure {
 public:
  // An HTTP endpoint: "unreachable", "bad_key", "bad_model", "failed".
  struct Endpoint {
    std::string_view code;
    std::string message;
    std::optional<log::Cause> underneath = std::nullopt;  // the call's own cause, when known
  };
  // An agent tool: "bad_config", "agent_failed", "agent_timed_out", "not_submitted", "interrupted".
  struct Agent {
    std::string_view code;
    std::optional<std::string> said;
    std::optional<log::Cause> cause{};  // the run's own account, when the run gave one
  };
  // The model on this computer: "local_model_busy", "local_model_failed", "local_model_timed_out", "interrupted".
  struct Local {
    std::string_view code;
    std::optional<std::string> said;
    std::optional<log::Cause> cause{};  // the local job's own account
  };
  using Value = std::variant<Endpoint, Agent, Local>;

  SourceFailure(Value v) : v_(std::move(v)) {}
  const Value& value() const { return v_; }
  std::string_view code() const;
  // What the source said, for people; an endpoint's "HTTP <status>: " prefix dropped.
  std::optional<std::string> said() const;
  log::Cause cause() const;

 private:
  Value v_;
};

class Source {
 public:
  virtual ~Source() = default;
  // The answer to the prompt; with a repair, the prompt answered again in its light.
  [[nodiscard]]
  virtual std::expected<std::string, SourceFailure> ask(std::string_view prompt, const std::optional<Repair>& repair) = 0;
  // Called once the job's answer was filed: what the source kept for a retry may go.
  virtual void finished() {}
};

struct Task {
  std::optional<render::Range> range;
  std::string lang;
  std::string main_lang;
  contract::session::Kind kind = contract::session::Kind::summary;
  contract::session::Session meeting;
  std::filesystem::path library;
  std::filesystem::path prompts;
  contract::minutes::Generator generator;
  std::string source_label;
  const clock::Clock* clock = nullptr;  // the system clock when not given
  std::chrono::milliseconds lock_wait{2'000};
  // The queue entry this process holds a claim on, checked again before writing.
  std::optional<submit::ClaimedJob> claimed;
};

struct Done {
  std::optional<submit::Submitted> submitted;  // nothing when there was nothing to ask
  std::uint32_t answers = 0;                   // answers the source gave: 0, 1 or 2
};

class Failed {
 public:
  struct Source { SourceFailure failure; };
  struct Render { render::RenderError error; };
  struct Submit { submit::SubmitError error; };
  using Value = std::variant<Source, Render, Submit>;

  Failed(Value v) : v_(std::move(v)) {}
  const Value& value() const { return v_; }
  std::string_view code() const;
  std::optional<std::string> detail() const;

 private:
  Value v_;
};

[[nodiscard]] std::expected<Done, Failed> run(const Task& task, Source& source);

// The message that asks a source to fix a refused answer.
std::string repair_request(const submit::Rejection& refusal);

// Where an answer is kept that could not be written because the meeting was
// locked, so the next run files it without asking (and paying) again; nothing
// for a language other than "zh" and "en".
std::optional<std::filesystem::path> kept_answer_path(const contract::session::Session& meeting,
                                                      contract::session::Kind kind, std::string_view lang,
                                                      const std::optional<render::Range>& range);

}  // namespace core::intelligence::task
