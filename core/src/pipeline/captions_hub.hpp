#pragma once
// The caption hub as the live pipeline's caption sink. With a caption model
// the audio and the cuts go to the caption feed, which decodes the audio on
// its own thread and hands text and cuts to the hub in their order; without
// one the audio goes nowhere and cuts go straight to the hub. Written lines
// always go straight to the hub.
#include <memory>
#include <optional>

#include "pipeline/captions.hpp"
#include "pipeline/preview.hpp"
#include "pipeline/preview/feed.hpp"

namespace core::pipeline::captions {

class HubSink final : public Sink {
 public:
  explicit HubSink(std::shared_ptr<preview::Hub> hub) : hub_(std::move(hub)) {}

  void start_preview(preview::feed::CaptionModel model, std::optional<log::RunLog> run_log) override {
    if (!feed_) feed_ = preview::feed::Feed::start(std::move(model), hub_, std::move(run_log));
  }
  void stop_preview() override {
    if (!feed_) return;
    feed_->finish();
    feed_.reset();
    hub_->fail();
  }
  void block(Track track, std::uint64_t start, std::span<const float> samples) override {
    if (feed_) feed_->block(track, start, samples);
  }
  void cut(Track track, std::uint64_t key) override {
    if (feed_) {
      feed_->cut(track, key);
    } else {
      hub_->cut(track, key);
    }
  }
  void line(Track track, std::uint64_t key, std::string_view id) override { hub_->line(track, key, id); }
  // The feed decodes what it was given before the hub closes.
  void close() override {
    if (feed_) feed_->finish();
    hub_->close();
  }
  const std::shared_ptr<preview::Hub>& hub() const { return hub_; }

 private:
  std::shared_ptr<preview::Hub> hub_;
  std::optional<preview::feed::Feed> feed_;
};

}  // namespace core::pipeline::captions
