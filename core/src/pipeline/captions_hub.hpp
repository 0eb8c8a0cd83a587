#pragma once
// The caption hub as the live pipeline's caption sink: cuts and written
// lines go to the hub. The audio is for the caption feed that decodes it;
// without one it goes nowhere.
#include <memory>

#include "pipeline/captions.hpp"
#include "pipeline/preview.hpp"

namespace core::pipeline::captions {

class HubSink final : public Sink {
 public:
  explicit HubSink(std::shared_ptr<preview::Hub> hub) : hub_(std::move(hub)) {}
  void block(Track, std::uint64_t, std::span<const float>) override {}
  void cut(Track track, std::uint64_t key) override { hub_->cut(track, key); }
  void line(Track track, std::uint64_t key, std::string_view id) override { hub_->line(track, key, id); }
  void close() override { hub_->close(); }
  const std::shared_ptr<preview::Hub>& hub() const { return hub_; }

 private:
  std::shared_ptr<preview::Hub> hub_;
};

}  // namespace core::pipeline::captions
