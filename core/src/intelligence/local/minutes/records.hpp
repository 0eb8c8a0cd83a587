#pragma once
// The records the local passes read from the model's answers, and the result
// of one transcript window as a checkpoint keeps it. Reading takes parsed JSON
// (or, for the checkpoint, text read strictly); writing gives every key, an
// absent optional as null.
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "intelligence/local/sound.hpp"
#include "json/strict.hpp"

namespace core::intelligence::local::minutes {

using ReadError = std::string;

struct Point {
  std::string topic;
  std::string kind;
  std::string what;
  std::optional<std::string> decided_ref;
  std::vector<std::string> refs;
  bool operator==(const Point&) const = default;
};

struct Action {
  std::string todo;
  std::optional<std::string> when_said;
  std::vector<std::string> refs;
  std::optional<std::string> owner;
  std::optional<std::string> owner_ref;
  bool operator==(const Action&) const = default;
};

struct Term {
  std::string spelling;
  std::string kind;
  std::string note;
  bool operator==(const Term&) const = default;
};

struct Notes {
  std::vector<Point> points;
  std::vector<Action> actions;
  std::vector<Term> terms;
  bool operator==(const Notes&) const = default;
};

struct Window {
  Notes notes;
  std::vector<std::pair<std::string, std::string>> corrected;  // [line ref, new text]
  std::vector<sound::Fix> fixed;
  bool operator==(const Window&) const = default;
};

struct Owned {
  std::string id;
  std::string status;
  std::string line;
  std::string who_words;
  std::optional<std::string> reply;
  bool operator==(const Owned&) const = default;
};

struct Step {
  std::string id;
  std::string todo;
  std::optional<std::string> due;
  bool operator==(const Step&) const = default;
};

[[nodiscard]] std::expected<Point, ReadError> read_point(const json::Json& value);
[[nodiscard]] std::expected<Action, ReadError> read_action(const json::Json& value);
[[nodiscard]] std::expected<Term, ReadError> read_term(const json::Json& value);
[[nodiscard]] std::expected<Notes, ReadError> read_notes(const json::Json& value);
[[nodiscard]] std::expected<Window, ReadError> read_window(const json::Json& value);
[[nodiscard]] std::expected<Owned, ReadError> read_owned(const json::Json& value);
[[nodiscard]] std::expected<Step, ReadError> read_step(const json::Json& value);
// The array under `key` of an answer object: `items` of the owners pass, `steps` of the next-steps pass.
[[nodiscard]] std::expected<std::vector<Owned>, ReadError> read_items(const json::Json& answer);
[[nodiscard]] std::expected<std::vector<Step>, ReadError> read_steps(const json::Json& answer);

json::Json to_json(const Point& p);
json::Json to_json(const Action& a);
json::Json to_json(const Term& t);
json::Json to_json(const Notes& n);
json::Json to_json(const Window& w);

}  // namespace core::intelligence::local::minutes
