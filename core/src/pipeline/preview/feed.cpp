/*
 * Turns audio blocks into caption text on a thread of its own. The caller's blocks and cuts go
 * through one bounded queue in order; the thread checks and loads the model, then decodes each
 * block in its track's lane and reports changed text to the hub. Lanes belong to that thread
 * alone, so only the queue and the hub are shared between threads. A failure puts the hub back to
 * off and closes the queue, after which further messages are discarded.
 */
#include "pipeline/preview/feed.hpp"

#include <sys/prctl.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "contract/session/record.hpp"
#include "json/hundredths.hpp"
#include "models/verify.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::pipeline::preview::feed {

namespace {

// Samples per second, used to turn sample positions into seconds: 48000 becomes 3.0.
constexpr double RATE = 16000.0;
// Words recognised this soon after a cut still belong to the utterance before it.
constexpr double AFTER_CUT_S = 0.2;

// Holds its own copy of the audio; `start` is the position of the first sample within the track,
// which is how gaps are noticed.
struct BlockMessage {
  std::vector<float> samples;
  std::uint64_t start = 0;
  Track track = Track::mic;
};
struct CutMessage {
  std::uint64_t key = 0;
  Track track = Track::mic;
};
using Message = std::variant<BlockMessage, CutMessage>;

// Counts characters, not bytes: each decoding step moves `at` past one code point.
std::size_t non_white(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (!text::is_white_space(text::utf8::next_or_replacement(text, at))) ++n;
  }
  return n;
}

std::string_view trimmed(std::string_view text) {
  std::size_t from = 0;
  while (from < text.size()) {
    // Decodes on a copy of the position, so the first character that is not white space is kept.
    std::size_t at = from;
    if (!text::is_white_space(text::utf8::next_or_replacement(text, at))) break;
    from = at;
  }
  text.remove_prefix(from);
  while (!text.empty()) {
    auto last = text::utf8::last(text);
    if (!last || !text::is_white_space(last->cp)) break;
    text.remove_suffix(last->length);
  }
  return text;
}

}  // namespace

// The queue from the pipeline's thread to the preview thread. Captions only
// preview lines that are written anyway, so a preview thread that falls
// behind by more than `MOST` samples of audio loses the blocks that come
// next (its lane starts a new stream at the next block it gets) rather than
// growing without limit or holding up the recording. Cuts always pass.
class Feed::Queue {
 public:
  // 960000 samples, 60 seconds at 16000 per second, counted over all tracks together.
  static constexpr std::uint64_t MOST = 60 * 16000;

  void send(Message message) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (const auto* block = std::get_if<BlockMessage>(&message)) {
      // A block is taken whole or not at all: with 950000 samples queued, one of 16000 would make
      // 966000 and is dropped and counted.
      if (queued_ + block->samples.size() > MOST) {
        dropped_ += block->samples.size();
        return;
      }
      queued_ += block->samples.size();
    }
    messages_.push_back(std::move(message));
    ready_.notify_one();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_one();
  }
  // The next message into `out`; false once closed and drained.
  bool next(Message& out) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !messages_.empty() || closed_; });
    if (messages_.empty()) return false;
    out = std::move(messages_.front());
    messages_.pop_front();
    // Frees the block's share of the limit as soon as it is taken; the min keeps the unsigned
    // count from wrapping below zero.
    if (const auto* block = std::get_if<BlockMessage>(&out)) queued_ -= std::min<std::uint64_t>(queued_, block->samples.size());
    return true;
  }
  // Samples of audio dropped because the queue was full.
  std::uint64_t dropped() {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Message> messages_;
  std::uint64_t queued_ = 0;
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
};

// Finds the text from the first token at or after `x`. Tokens before it are counted in non-white
// characters, and that many are skipped in the full text, so differences in spacing do not matter.
// With "he" at 0.1, "llo" at 0.3, "you" at 1.2, text "hello you" and x = 1.0, five characters are
// skipped and "you" at 1.2 is returned.
std::optional<SentenceStart> sentence_from(const speech::online::Partial& partial, double x) {
  std::size_t first = 0;
  while (first < partial.tokens.size() && partial.tokens[first].t < x) ++first;
  if (first == partial.tokens.size()) return std::nullopt;
  std::size_t skip = 0;
  for (std::size_t i = 0; i < first; ++i) skip += non_white(partial.tokens[i].text);
  std::string_view text = partial.text;
  std::size_t at = 0;
  while (skip > 0 && at < text.size()) {
    if (!text::is_white_space(text::utf8::next_or_replacement(text, at))) --skip;
  }
  const auto rest = trimmed(text.substr(at));
  if (rest.empty()) return std::nullopt;
  return SentenceStart{partial.tokens[first].t, std::string(rest)};
}

std::string lower(std::string_view text) { return text::unicode::lower(text); }

namespace {

using speech::SpeechError;
using speech::online::OnlineRecognizer;

struct Lane {
  // Start time of the current sentence, set with its first text and empty between sentences.
  std::optional<double> t0;
  std::string text;
  std::chrono::nanoseconds decode{0};
  speech::online::Stream stream;
  // The sample expected next; a block starting elsewhere forces a new stream.
  std::uint64_t position = 0;
  // Recording time in seconds at which the current stream began; token times are relative to it.
  double origin = 0.0;
  // Samples given to the recogniser over all streams of the lane, kept for the closing log event.
  std::uint64_t fed = 0;
  // Recording time before which tokens are ignored, because they belong to an utterance already
  // cut.
  double since = 0.0;
};

struct Context {
  CaptionModel model;
  SharedHub hub;
  std::optional<log::RunLog> run_log;
  // Not owned, so the clock must outlive the preview thread.
  const clock::Clock* clock;

  void event(std::string_view name, log::Fields fields) const {
    if (run_log) run_log->event(*clock, name, fields);
  }
  // Sets the hub to off first, so subscribers are let go even before the failure is logged.
  void failed(std::string_view why, const log::Cause& cause) const {
    hub->fail();
    log::Fields fields{{"on", log::Value::count(0)}, {"why", log::Value::code(why)}};
    for (auto& f : cause.fields()) fields.push_back(std::move(f));
    event("preview", std::move(fields));
  }
};

// One message; an error ends the loop.
std::optional<SpeechError> handle(const OnlineRecognizer& rec, std::map<Track, Lane>& lanes, Hub& hub,
                                  Message& message) {
  if (auto* cut = std::get_if<CutMessage>(&message)) {
    auto it = lanes.find(cut->track);
    // A track that has had no block yet has no caption to cut, so the hub is not told either.
    if (it == lanes.end()) return std::nullopt;
    auto& lane = it->second;
    hub.cut(cut->track, cut->key);
    rec.reset(lane.stream);
    // With 80000 samples consumed, tokens before 5.0 + 0.2 = 5.2 s are ignored. `origin` stays as
    // it is, because the reset stream's times are still measured from it.
    lane.since = static_cast<double>(lane.position) / RATE + AFTER_CUT_S;
    lane.text.clear();
    lane.t0.reset();
    return std::nullopt;
  }
  auto& block = std::get<BlockMessage>(message);
  auto it = lanes.find(block.track);
  if (it == lanes.end() || it->second.position != block.start) {
    // A track's first block, or a gap or an overlap: a new stream from here.
    auto stream = rec.stream();
    if (!stream) return stream.error();
    const double origin = static_cast<double>(block.start) / RATE;
    if (it == lanes.end()) {
      it = lanes.emplace(block.track, Lane{std::nullopt, {}, {}, std::move(*stream), block.start, origin, 0, origin})
               .first;
    } else {
      auto& lane = it->second;
      lane.stream = std::move(*stream);
      lane.t0.reset();
      lane.text.clear();
      lane.position = block.start;
      // Equal values make the threshold 0 for the new stream, so none of its tokens is held back
      // by an earlier cut.
      lane.origin = lane.since = origin;
    }
  }
  auto& lane = it->second;
  if (!block.samples.empty()) rec.accept(lane.stream, block.samples);
  lane.position = block.start + block.samples.size();
  lane.fed += block.samples.size();
  const auto began = std::chrono::steady_clock::now();
  rec.decode(lane.stream);
  lane.decode += std::chrono::steady_clock::now() - began;
  auto partial = rec.partial(lane.stream);
  if (!partial) {
    return SpeechError(SpeechError::Failed{log::Cause::make("no_result"), "no result", speech::CAPTION_PREVIEW});
  }
  // Converts the threshold to the stream's own time: origin 10.0 and since 15.2 give 5.2.
  if (auto sentence = sentence_from(*partial, lane.since - lane.origin)) {
    auto text = lower(sentence->text);
    // Unchanged text is not reported again, which spares the hub a call for every silent block.
    if (text != lane.text) {
      // Fixed once per sentence even if the first token later moves, because the hub recognises a
      // revision by an identical t0.
      if (!lane.t0) lane.t0 = json::hundredths(lane.origin + sentence->t);
      hub.text(block.track, text, *lane.t0);
      lane.text = std::move(text);
    }
  }
  return std::nullopt;
}

void work(Context ctx, std::shared_ptr<Feed::Queue> queue) {
  ::prctl(PR_SET_NAME, "preview");
  const auto began = std::chrono::steady_clock::now();
  const models::manifest::ModelEntry entries[] = {ctx.model.entry};
  // Verification comes before loading, so a model that fails the check is not opened by the
  // recogniser.
  if (auto checked = models::verify::verified(ctx.model.models_dir, entries); !checked) {
    ctx.failed("broken", checked.error().cause);
    return;
  }
  auto rec = OnlineRecognizer::create(ctx.model.files, 1);
  if (!rec) {
    ctx.failed("load_failed", rec.error().cause());
    return;
  }
  // Only now does the hub accept text; blocks sent during loading have been waiting in the queue.
  ctx.hub->loaded();
  const auto load_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  ctx.event("preview", {{"on", log::Value::count(1)}, {"load_ms", log::Value::ms(static_cast<std::uint64_t>(load_ms.count()))}});

  // Declared after the recogniser, so the streams are destroyed first on every way out.
  std::map<Track, Lane> lanes;
  std::optional<SpeechError> error;
  bool unexpected = false;
  Message message{CutMessage{}};
  while (queue->next(message)) {
    try {
      error = handle(*rec, lanes, *ctx.hub, message);
    } catch (...) {
      // An exception must not leave the thread function, which would end the process; it becomes
      // an ordinary failure below.
      unexpected = true;
    }
    if (error || unexpected) break;
  }
  if (error) {
    ctx.failed("stream_failed", error->cause());
  } else if (unexpected) {
    ctx.failed("stream_failed", log::Cause::make("preview"));
  } else {
    for (auto& [track, lane] : lanes) {
      ctx.event("preview_decoded",
                {{"track", log::Value::code(contract::session::word(track))},
                 {"audio_s", log::Value::seconds(json::hundredths(static_cast<double>(lane.fed) / RATE))},
                 {"decode_s", log::Value::seconds(json::hundredths(std::chrono::duration<double>(lane.decode).count()))}});
    }
  }
  // Reported after a failure as well as after a normal end.
  if (const std::uint64_t dropped = queue->dropped(); dropped > 0)
    ctx.event("preview_dropped", {{"audio_s", log::Value::seconds(json::hundredths(static_cast<double>(dropped) / RATE))}});
  // Streams go before their recogniser; later blocks are dropped at the send.
  queue->close();
  lanes.clear();
}

}  // namespace

Feed Feed::start(CaptionModel model, SharedHub hub, std::optional<log::RunLog> run_log, const clock::Clock& clock) {
  hub->begin();
  Feed feed;
  feed.queue_ = std::make_shared<Queue>();
  try {
    // The thread gets its own share of the queue, so it can go on draining after the Feed is gone.
    feed.thread_ = std::thread(work, Context{std::move(model), std::move(hub), std::move(run_log), &clock}, feed.queue_);
  } catch (const std::system_error&) {
    feed.queue_->close();  // nothing would ever read it
  }
  return feed;
}

Feed::Feed(Feed&&) noexcept = default;

// Lets the present thread go without waiting for it: it works off its closed queue alone while
// this object takes over the other one.
Feed& Feed::operator=(Feed&& other) noexcept {
  if (this != &other) {
    if (queue_) queue_->close();
    if (thread_.joinable()) thread_.detach();
    queue_ = std::move(other.queue_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

// Does not wait for queued audio; call finish() first when the captions must be complete.
Feed::~Feed() {
  if (queue_) queue_->close();
  if (thread_.joinable()) thread_.detach();
}

void Feed::block(Track track, std::uint64_t start, std::span<const float> samples) {
  // Copies the samples, so the caller's buffer need only last for this call.
  if (queue_) queue_->send(BlockMessage{{samples.begin(), samples.end()}, start, track});
}

void Feed::cut(Track track, std::uint64_t key) {
  if (queue_) queue_->send(CutMessage{key, track});
}

// Waits until everything queued has been handled. Afterwards block and cut do nothing, and a
// second call is harmless.
void Feed::finish() {
  if (queue_) queue_->close();
  queue_.reset();
  if (thread_.joinable()) thread_.join();
}

}  // namespace core::pipeline::preview::feed
