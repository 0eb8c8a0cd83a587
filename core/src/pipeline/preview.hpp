#pragma once
// The caption hub of a recording: the one place that holds the current
// caption text of each track and fans it out to every subscriber. The caption
// thread reports partial text and the cuts of utterances, the live worker
// reports each transcript line it wrote (so the caption it replaces becomes
// final), and the control socket hands over each client asking for captions.
//
// A subscriber gets one compact JSON object per line:
//   {"ok":true} once accepted, {"ok":false,"error":"no_preview"} when refused,
//   {"track":"mic","text":"…","t0":1.5} for caption text,
//   {"track":"mic","final_id":"u000012"} when a caption became that line.
//
// Every operation takes the hub's mutex; sending never waits on a subscriber:
// each has a bounded queue and a writer thread of its own, and one whose
// queue is full or whose connection failed is dropped at the next broadcast.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/session/enums.hpp"

namespace core::pipeline::preview {

using Track = contract::session::Track;

// Lines a subscriber may have waiting before it is dropped as too slow.
inline constexpr std::size_t QUEUE_LINES = 256;

// A subscriber's writable byte stream, owned (and closed) by the hub's writer
// for that subscriber.
class Stream {
 public:
  virtual ~Stream() = default;
  // Writes the whole text; false when the connection failed.
  virtual bool write(std::string_view text) = 0;
  virtual bool flush() { return true; }
};

// A stream over an open file descriptor (a control-socket connection), which
// it takes over and closes. Writing to a closed peer fails instead of raising
// SIGPIPE.
std::unique_ptr<Stream> fd_stream(int fd);

enum class State { off, starting, running, closed };

// One caption line of each kind, compact JSON without the newline. t0 is
// written in its shortest form with a decimal point (3 as 3.0).
std::string text_line(Track track, std::string_view text, double t0);
std::string final_line(Track track, std::string_view line_id);

class Hub {
 public:
  Hub() = default;
  // Lets every subscriber go, as close does.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Takes a client asking for captions. Accepted (true) while the captions
  // are starting or running: it gets the greeting, then the text of every
  // sentence held (mic first, oldest first), then live lines. Otherwise it
  // gets the refusal and its stream is closed.
  bool subscribe(std::unique_ptr<Stream> stream);

  // The text of a track's open sentence, with the time of its first word.
  void text(Track track, std::string_view text, double t0);
  // The utterance whose first sample is `key` has been cut.
  void cut(Track track, std::uint64_t key);
  // The transcript line `line_id` was written for the utterance `key`.
  void line(Track track, std::uint64_t key, std::string_view line_id);

  // The caption thread's moves: off to starting when it starts, starting to
  // running once its model has loaded; each only from that state. True when
  // the state moved.
  bool begin();
  bool loaded();
  // The captions stopped working: back to off (unless closed); subscribers
  // are let go once their queued lines are written.
  void fail();
  // The recording's pipeline has ended; final.
  void close();

  State state() const;
  std::size_t subscriber_count() const;

 private:
  class Queue;
  struct Sentence {
    std::optional<std::uint64_t> cut;  // set once the utterance was cut
    std::string text;
    double t0 = 0.0;
  };
  struct TrackCaptions {
    std::deque<Sentence> sentences;  // oldest first
    std::vector<std::pair<std::uint64_t, std::string>> pending;  // lines that came before their cut
  };

  void broadcast(const std::string& line);
  void let_go();
  std::vector<std::string> replay() const;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Queue>> subscribers_;
  std::map<Track, TrackCaptions> tracks_;
  State state_ = State::off;
};

using SharedHub = std::shared_ptr<Hub>;

}  // namespace core::pipeline::preview
