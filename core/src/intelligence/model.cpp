/*
 * Puts a prompt, with or without a repair round, to the endpoint as one chat call and turns the
 * reply into text or a source failure. Token counts of successful calls add up in the object
 * across asks. When there is a run log, a call leaves one event in it whether it succeeded or
 * failed, written before the result is handed back.
 */
#include "intelligence/model.hpp"

#include <chrono>
#include <limits>

namespace core::intelligence::model {

namespace {

// Unknown is kept apart from zero: the total stays empty until a first count arrives, and a
// missing count leaves it as it was. The sum stops at UINT64_MAX instead of wrapping round to a
// small number.
void add(std::optional<std::uint64_t>& total, const std::optional<std::uint64_t>& n) {
  if (!n) return;
  const std::uint64_t before = total.value_or(0);
  total = before > UINT64_MAX - *n ? UINT64_MAX : before + *n;
}

}  // namespace

std::expected<std::string, task::SourceFailure> Http::ask(std::string_view prompt,
                                                         const std::optional<task::Repair>& repair) {
  std::vector<endpoint::Message> messages{{endpoint::Role::user, std::string(prompt)}};
  // A repair replays the exchange in order, prompt, refused answer, new request, so that the model
  // sees what it is to mend.
  if (repair) {
    messages.push_back({endpoint::Role::assistant, repair->answer});
    messages.push_back({endpoint::Role::user, task::repair_request(repair->refusal)});
  }
  const auto began = std::chrono::steady_clock::now();
  auto reply = endpoint::call(*transport_, endpoint_, key_, model_, messages, endpoint::answer_limit);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  if (reply) {
    add(input_tokens_, reply->input_tokens);
    add(output_tokens_, reply->output_tokens);
    add(reasoning_tokens_, reply->reasoning_tokens);
  }
  if (run_log_) {
    log::Fields fields{{"task", log::Value::code(contract::session::word(kind_))}};
    if (reply) {
      if (reply->input_tokens) fields.emplace_back("input_tokens", log::Value::capped(*reply->input_tokens));
      if (reply->output_tokens) fields.emplace_back("output_tokens", log::Value::capped(*reply->output_tokens));
      if (reply->reasoning_tokens) fields.emplace_back("reasoning_tokens", log::Value::capped(*reply->reasoning_tokens));
      if (reply->output_tokens) fields.emplace_back("output_includes_reasoning", log::Value::code("yes"));
    }
    fields.emplace_back("ms", log::Value::ms(static_cast<std::uint64_t>(ms.count())));
    if (!reply) {
      fields.emplace_back("error", log::Value::code(reply.error().code()));
      for (auto& f : reply.error().cause().fields()) fields.push_back(std::move(f));
    }
    run_log_->event(clock_, "intelligence_call", fields);
  }
  if (reply) return std::move(reply->text);
  const endpoint::CallError& e = reply.error();
  return std::unexpected(task::SourceFailure(task::SourceFailure::Endpoint{e.code(), e.text(), e.cause()}));
}

}  // namespace core::intelligence::model
