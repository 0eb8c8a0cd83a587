#pragma once
// The output kind on the sound server: what a sink is, from its properties
// and its active port, and which sinks sound is playing through now.
#include <memory>
#include <optional>
#include <vector>

#include "capture/output.hpp"
#include "capture/pulse/server.hpp"

namespace core::capture::pulse {

// A bluetooth bus or a headphone port or form factor is headphones; a null or
// virtual sink (no hardware behind it) counts as speakers.
output::OutputKind kind_of(const SinkFacts& sink);

// The kinds of the sinks that other programs' streams are playing into now;
// this program's own streams and paused (corked) ones are left out.
class Playing final : public output::OutputReader {
 public:
  explicit Playing(std::shared_ptr<Server> server) : server_(std::move(server)) {}
  std::vector<output::OutputKind> playing() override;

 private:
  std::shared_ptr<Server> server_;
};

}  // namespace core::capture::pulse
