#pragma once
// The on-device writer as an answer source: the rendered prompt read as a
// local job input, the local server started the first time a pass needs the
// model, the job's passes run one after another, the answer handed back as
// JSON text for the job runner to check and file. A minutes job keeps every
// finished window in its checkpoint and resumes after the last one; each job
// leaves its events in the meeting's run log.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "clock.hpp"
#include "contract/session/enums.hpp"
#include "intelligence/endpoint/call.hpp"
#include "intelligence/local/checkpoint.hpp"
#include "intelligence/local/client.hpp"
#include "intelligence/local/failure.hpp"
#include "intelligence/local/input.hpp"
#include "intelligence/local/server.hpp"
#include "intelligence/local/words.hpp"
#include "intelligence/task.hpp"
#include "log/run_log.hpp"

namespace core::intelligence::local::source {

using contract::session::Kind;

// A minutes job's progress: step `part` of `of` (its windows, then the assembly).
struct Progress {
  std::optional<std::uint64_t> eta;  // seconds left; none until a window of this run finished
  std::uint32_t part = 0;
  std::uint32_t of = 0;
  bool operator==(const Progress&) const = default;
};

// How the model is come by: given ready, or a server to start.
struct Launch {
  struct Ready { std::shared_ptr<client::Model> model; };
  struct Start {
    std::filesystem::path app_data;  // where the server lock is taken
    std::filesystem::path program;
    std::filesystem::path model;
    std::chrono::nanoseconds wait{};  // for the server lock
    endpoint::SharedTransport transport;
  };
  struct Used {};
  std::variant<Ready, Start, Used> value;
};

// The running server's chat client, for the passes.
class OwnedHttp : public client::Model {
 public:
  OwnedHttp(std::uint16_t port, std::string key, std::optional<log::RunLog> run_log,
            endpoint::SharedTransport transport, const clock::Clock& clock, std::string_view task);
  [[nodiscard]]
  std::expected<client::Content, Failure> reply(std::string_view name, std::string_view prompt,
                                                const json::Json& schema, std::uint32_t max_tokens) override;
  [[nodiscard]] std::expected<std::size_t, Failure> tokens(std::string_view text) override;

 private:
  client::Http http() const;
  std::string base_;
  std::string key_;
  std::optional<log::RunLog> run_log_;
  endpoint::SharedTransport transport_;
  const clock::Clock& clock_;
  std::string_view task_;
};

// The minutes job's own limit, counted from the source's creation.
inline constexpr std::chrono::seconds minutes_limit{7200};

class LocalSource : public task::Source {
 public:
  LocalSource(Launch launch, std::filesystem::path prompts, std::filesystem::path app_data,
              std::filesystem::path session, Kind kind, const clock::Clock& clock);
  ~LocalSource() override;

  [[nodiscard]]
  std::expected<std::string, task::SourceFailure> ask(std::string_view prompt,
                                                      const std::optional<task::Repair>& repair) override;
  // The same, with the local failure as it is.
  [[nodiscard]]
  std::expected<std::string, Failure> answer(std::string_view prompt, const std::optional<task::Repair>& repair);

  // The model, the server started on first use; a source whose start failed never starts again.
  [[nodiscard]] std::expected<client::Model*, Failure> model();

  // After the job's answer was filed: its checkpoint is no longer needed.
  void finished();

  void set_stop(std::function<bool()> stop) { stop_ = std::move(stop); }
  void set_progress(std::function<void(const Progress&)> progress) { progress_ = std::move(progress); }

 private:
  [[nodiscard]] std::expected<json::Json, Failure> run(std::string_view prompt, bool& stop_applies);
  [[nodiscard]]
  std::expected<json::Json, Failure> minutes_job(const words::Prompts& prompts, const input::Input& input,
                                                std::string_view prompt);
  void event(std::string_view name, const log::Fields& fields) const;
  Failure failed(Failure failure, bool stop_applies);

  std::filesystem::path prompts_;
  std::filesystem::path app_data_;
  std::filesystem::path session_;
  std::optional<server::Server> server_;
  std::optional<checkpoint::Checkpoint> checkpoint_;
  Launch launch_;
  std::chrono::steady_clock::time_point started_;
  std::optional<std::chrono::milliseconds> start_failed_after_;
  const clock::Clock& clock_;
  std::function<bool()> stop_;
  std::shared_ptr<client::Model> model_;
  std::function<void(const Progress&)> progress_;
  bool glossary_ = true;
  Kind kind_;
};

// The task failure that carries a local one.
task::SourceFailure as_source_failure(const Failure& failure);
// The run log's `error` of a failure: "local_model_busy", "local_model_failed", …
std::string_view error_code(const Failure& failure);
// Seconds left: the mean of the window times, times the steps left, to the nearest second.
std::uint64_t eta(std::chrono::nanoseconds total, std::size_t timed, std::size_t left);

}  // namespace core::intelligence::local::source
