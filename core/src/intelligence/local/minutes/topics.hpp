#pragma once
// The meeting's notes and actions gathered under a handful of topics: the
// model asked for the titles, then for the topic of every note and action.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "intelligence/local/client.hpp"
#include "intelligence/local/failure.hpp"
#include "intelligence/local/minutes/items.hpp"
#include "intelligence/local/minutes/window.hpp"
#include "intelligence/local/words.hpp"

namespace core::intelligence::local::minutes {

struct Topic {
  std::string title;
  std::vector<Timed<Point>> points;
  std::vector<Timed<Action>> actions;
};

// How many topics a meeting of this many minutes may have: 4 to 14.
std::uint32_t topic_budget(double minutes);

// Topics in title order; those left without notes or actions dropped.
[[nodiscard]]
std::expected<std::vector<Topic>, Failure> topics(client::Model& model, const words::Prompts& prompts,
                                                  const std::vector<Timed<Point>>& points,
                                                  const std::vector<Timed<Action>>& actions, double minutes,
                                                  Diagnostics& diagnostics);

}  // namespace core::intelligence::local::minutes
