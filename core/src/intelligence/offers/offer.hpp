#pragma once
// What an agent tool offers: its models, its effort levels and the switches
// its command line takes, with whether each was read from the tool itself;
// the limits every reading shares; and what one model listing yielded.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "intelligence/agents/table.hpp"
#include "json/strict.hpp"

namespace core::intelligence::offers {

using Switches = agents::Switches;

// One reading's stop test (cheap, callable from any thread) and the time each tool run may take.
struct OfferLimits {
  std::function<bool()> stop = [] { return false; };
  std::chrono::milliseconds limit{15'000};
};

struct Model {
  std::string id;
  std::optional<std::string> label;

  bool operator==(const Model&) const = default;
  // {"id", "label"}; the label only when there is one.
  json::Json to_value() const;
};

// Adds `model` unless its id is listed already: the first one printed stays.
void add_model(std::vector<Model>& models, Model model);
std::vector<Model> models_of(const std::vector<std::string>& ids);

struct Offer {
  std::vector<Model> models;
  std::optional<std::vector<std::string>> efforts;  // absent: the tool takes no effort
  bool models_read = false;
  bool efforts_read = false;
  Switches switches;

  bool operator==(const Offer&) const;
  // The offer as the agent table's check reads it.
  agents::Listed listed() const;
};

// What one model-listing run yielded.
struct Listed {
  std::vector<Model> models;
  std::vector<std::string> efforts;
  bool from_catalogue = false;
};

// The built-in offer of a row: its fixed names and efforts, nothing read, no switch.
Offer fallback(const agents::Row& row);

}  // namespace core::intelligence::offers
