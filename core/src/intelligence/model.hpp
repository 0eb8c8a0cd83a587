/*
 * Binds one endpoint, model and key to the answer-source interface and carries the token totals of
 * the asks made through it. The totals start empty and grow as replies report their counts, so one
 * object measures one run of asks.
 */
#pragma once
// The endpoint answer source: each ask is one chat call to the user's own
// OpenAI-compatible or Anthropic endpoint, logged in the meeting's run log.
#include <cstdint>
#include <optional>
#include <string>

#include "clock.hpp"
#include "contract/session/enums.hpp"
#include "intelligence/endpoint/call.hpp"
#include "intelligence/task.hpp"
#include "log/run_log.hpp"

namespace core::intelligence::model {

class Http : public task::Source {
 public:
  Http(endpoint::SharedTransport transport, std::string endpoint, std::string model, std::optional<std::string> key,
       std::optional<log::RunLog> run_log, contract::session::Kind kind, const clock::Clock& clock)
      : transport_(std::move(transport)),
        endpoint_(std::move(endpoint)),
        model_(std::move(model)),
        key_(std::move(key)),
        run_log_(std::move(run_log)),
        kind_(kind),
        clock_(clock) {}

  [[nodiscard]]
  std::expected<std::string, task::SourceFailure> ask(std::string_view prompt,
                                                      const std::optional<task::Repair>& repair) override;

  // Empty means that no successful reply has reported this count, which is not the same as a
  // reported zero.
  std::optional<std::uint64_t> input_tokens() const { return input_tokens_; }
  std::optional<std::uint64_t> output_tokens() const { return output_tokens_; }
  std::optional<std::uint64_t> reasoning_tokens() const { return reasoning_tokens_; }

 private:
  endpoint::SharedTransport transport_;
  std::string endpoint_;
  std::string model_;
  std::optional<std::string> key_;
  // Without a run log the asks work the same and nothing is recorded.
  std::optional<log::RunLog> run_log_;
  contract::session::Kind kind_;
  // Held by reference, so the clock must outlive this object.
  const clock::Clock& clock_;
  std::optional<std::uint64_t> input_tokens_, output_tokens_, reasoning_tokens_;
};

}  // namespace core::intelligence::model
