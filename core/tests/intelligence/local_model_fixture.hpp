#pragma once
// A model of the local passes' own, answering from a script: each label has
// its queue of answers (JSON text, text that is no JSON, or a failure), and
// every question asked is kept for the tests to read back.
#include <deque>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "intelligence/local/client.hpp"
#include "json/strict.hpp"

namespace local_test {

using core::intelligence::local::Failure;
namespace client = core::intelligence::local::client;

struct Asked {
  std::string label;
  std::string prompt;
  core::json::Json schema;
  std::uint32_t max_tokens = 0;
};

class ScriptedModel : public client::Model {
 public:
  struct Raw { std::string text; };
  using Answer = std::variant<core::json::Json, Raw, Failure>;

  ScriptedModel& on(const std::string& label, Answer answer) {
    script_[label].push_back(std::move(answer));
    return *this;
  }
  std::expected<client::Content, Failure> reply(std::string_view name, std::string_view prompt,
                                                const core::json::Json& schema, std::uint32_t max_tokens) override {
    asked.push_back({std::string(name), std::string(prompt), schema, max_tokens});
    auto& queue = script_[std::string(name)];
    if (queue.empty()) return std::unexpected(Failure::call(core::log::Cause::make("script"), "no answer for " + std::string(name)));
    Answer a = std::move(queue.front());
    queue.pop_front();
    if (auto* f = std::get_if<Failure>(&a)) return std::unexpected(std::move(*f));
    if (auto* r = std::get_if<Raw>(&a)) return client::Content{client::Content::Text{r->text}};
    return client::Content{client::Content::Json{std::get<core::json::Json>(std::move(a))}};
  }
  // One token for each blank-separated word, as the stand-in server counts.
  std::expected<std::size_t, Failure> tokens(std::string_view text) override {
    ++token_calls;
    std::size_t n = 0;
    bool in_word = false;
    for (char c : text) {
      const bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
      if (!blank && !in_word) ++n;
      in_word = !blank;
    }
    return n;
  }
  std::size_t count(const std::string& label) const {
    std::size_t n = 0;
    for (const auto& a : asked) n += a.label == label;
    return n;
  }

  std::vector<Asked> asked;
  std::size_t token_calls = 0;

 private:
  std::map<std::string, std::deque<Answer>> script_;
};

}  // namespace local_test
