/*
 * Keeps the caption sentences of each track and sends every change to the subscribers as JSON
 * lines. A new subscriber's queue is filled with the greeting and the held sentences under the
 * hub's lock, then a detached thread writes it out while broadcasts add to it. A sentence stays
 * open until its cut marks it with a key, and leaves once the transcript line of that key is
 * known; the two may come in either order. Letting go of a queue lets its writer finish what is
 * waiting and then close the stream.
 */
#include "pipeline/preview.hpp"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "contract/session/record.hpp"

namespace core::pipeline::preview {

namespace {

using Ordered = nlohmann::ordered_json;

// Invalid UTF-8 is replaced instead of making dump throw, and newlines inside strings are escaped,
// so a document stays on one line.
std::string compact(const Ordered& doc) { return doc.dump(-1, ' ', false, Ordered::error_handler_t::replace); }

const std::string GREETING = R"({"ok":true})";
const std::string REFUSAL = R"({"ok":false,"error":"no_preview"})";

// Owns the descriptor and closes it once, which is why copying is disabled.
class FdStream final : public Stream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  ~FdStream() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  bool write(std::string_view text) override {
    while (!text.empty()) {
      // MSG_NOSIGNAL turns a closed peer into an error, but send works only on sockets. The first
      // ENOTSOCK switches this stream to plain write for good and tries the same bytes again.
      ssize_t n = socket_ ? ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) : ::write(fd_, text.data(), text.size());
      if (n < 0 && socket_ && errno == ENOTSOCK) {
        socket_ = false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Zero counts as failure too, otherwise the loop could spin without progress.
      if (n <= 0) return false;
      // A call may take only part of the text: if 60 of 100 bytes go out, the loop continues with
      // the remaining 40.
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  bool socket_ = true;
};

}  // namespace

std::unique_ptr<Stream> fd_stream(int fd) { return std::make_unique<FdStream>(fd); }

std::string text_line(Track track, std::string_view text, double t0) {
  Ordered doc;
  doc["track"] = std::string(contract::session::word(track));
  doc["text"] = std::string(text);
  doc["t0"] = t0;
  return compact(doc);
}

std::string final_line(Track track, std::string_view line_id) {
  Ordered doc;
  doc["track"] = std::string(contract::session::word(track));
  doc["final_id"] = std::string(line_id);
  return compact(doc);
}

// A bounded queue of lines between the hub (sending end) and one writer
// thread (reading end); either end may go first.
class Hub::Queue {
 public:
  // Without waiting: false when full or when the reader is gone.
  bool offer(std::string line) {
    std::lock_guard lock(mutex_);
    if (reader_gone_ || lines_.size() >= QUEUE_LINES) return false;
    lines_.push_back(std::move(line));
    ready_.notify_one();
    return true;
  }
  // Lines already queued stay and are still handed out; next() reports the end only after them.
  void drop_sender() {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
    ready_.notify_one();
  }
  // Makes later offers fail, which is how the next broadcast learns to remove this queue.
  void drop_reader() {
    std::lock_guard lock(mutex_);
    reader_gone_ = true;
    lines_.clear();
  }
  // The next line; nothing once the sender is gone and every line was taken.
  std::optional<std::string> next() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !lines_.empty() || sender_gone_; });
    // The wait ended with nothing queued, so the sender must be gone.
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  bool sender_gone_ = false;
  bool reader_gone_ = false;
};

namespace {

// The body of a subscriber's writer thread: each line whole, then a flush,
// until the hub lets the queue go or the connection fails.
template <class Queue>
void spawn_writer(std::shared_ptr<Queue> queue, std::unique_ptr<Stream> stream) {
  ::prctl(PR_SET_NAME, "preview-subscriber");  // cut to 15 characters by the kernel
  // A peer gone away is a failed write here, never the process's end.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // Changes only this thread's mask. It matters for descriptors that are not sockets, where plain
  // write has no flag to suppress the signal.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  while (auto line = queue->next()) {
    if (!stream->write(*line) || !stream->flush()) break;
  }
  queue->drop_reader();
  stream.reset();
}

}  // namespace

// Must be called with the hub's mutex held, since it reads the sentences of all tracks.
std::vector<std::string> Hub::replay() const {
  // Room for the greeting and this many sentences. Sentences beyond it (a
  // long meeting with many restarts of a track's recognition) are left out
  // oldest first, so a late subscriber always gets the current sentences.
  const std::size_t room = QUEUE_LINES - 1;
  std::vector<std::tuple<double, Track, std::size_t>> held;
  for (const auto& [track, captions] : tracks_) {
    for (std::size_t i = 0; i < captions.sentences.size(); ++i) held.emplace_back(captions.sentences[i].t0, track, i);
  }
  std::vector<std::tuple<double, Track, std::size_t>> left_out;
  if (held.size() > room) {
    // Tuples compare by start time first, so the oldest sentences of all tracks together come to
    // the front. With 300 held and room for 255, the first 45 are left out.
    std::stable_sort(held.begin(), held.end());
    left_out.assign(held.begin(), held.end() - static_cast<std::ptrdiff_t>(room));
    // Sorted again by track and index, because the binary search below needs the range in the
    // order of its own comparison.
    std::sort(left_out.begin(), left_out.end(),
              [](const auto& a, const auto& b) { return std::tie(std::get<1>(a), std::get<2>(a)) < std::tie(std::get<1>(b), std::get<2>(b)); });
  }
  std::vector<std::string> lines{GREETING + "\n"};
  for (const auto& [track, captions] : tracks_) {
    for (std::size_t i = 0; i < captions.sentences.size(); ++i) {
      // The 0.0 only fills the time slot; the comparison looks at track and index alone.
      const bool out = std::binary_search(left_out.begin(), left_out.end(), std::make_tuple(0.0, track, i),
                                          [](const auto& a, const auto& b) {
                                            return std::tie(std::get<1>(a), std::get<2>(a)) <
                                                   std::tie(std::get<1>(b), std::get<2>(b));
                                          });
      if (out) continue;
      const auto& sentence = captions.sentences[i];
      lines.push_back(text_line(track, sentence.text, sentence.t0) + "\n");
    }
  }
  return lines;
}

bool Hub::subscribe(std::unique_ptr<Stream> stream) {
  auto queue = std::make_shared<Queue>();
  bool accepted = false;
  {
    // Replay and registration share one lock, so no caption change can slip between the held
    // sentences and the live lines.
    std::lock_guard lock(mutex_);
    if (state_ == State::starting || state_ == State::running) {
      accepted = true;
      for (auto& line : replay()) {
        if (!queue->offer(std::move(line))) {
          accepted = false;
          break;
        }
      }
      if (accepted) subscribers_.push_back(queue);
    }
  }
  // The refusal is written on the caller's thread after the lock is released, so a slow client
  // does not hold up the hub.
  if (!accepted) {
    if (stream) {
      stream->write(REFUSAL + "\n");
      stream->flush();
    }
    return false;
  }
  try {
    // The thread shares ownership of the queue and owns the stream, so it needs nothing from the
    // hub and may outlive it.
    std::thread(spawn_writer<Queue>, queue, std::move(stream)).detach();
  } catch (const std::system_error&) {
    // Without a reader the next broadcast removes the queue.
    queue->drop_reader();
  }
  return true;
}

// Needs the hub's mutex held. A queue that refuses the line leaves the list at once, and its
// writer, if still running, sends what was queued before closing.
void Hub::broadcast(const std::string& line) {
  const std::string whole = line + "\n";
  std::erase_if(subscribers_, [&whole](const std::shared_ptr<Queue>& queue) {
    if (queue->offer(whole)) return false;
    queue->drop_sender();
    return true;
  });
}

void Hub::text(Track track, std::string_view text, double t0) {
  std::lock_guard lock(mutex_);
  if (state_ != State::running) return;
  auto& sentences = tracks_[track].sentences;
  // The same start time on an uncut sentence means a revision: "hel" then "hello" at 1.5 replaces
  // the text, while a text at 4.2 adds a sentence. The exact comparison relies on the caller
  // repeating the identical t0.
  if (!sentences.empty() && !sentences.back().cut && sentences.back().t0 == t0) {
    if (sentences.back().text == text) return;
    sentences.back().text = std::string(text);
  } else {
    sentences.push_back({std::nullopt, std::string(text), t0});
  }
  broadcast(text_line(track, text, t0));
}

void Hub::cut(Track track, std::uint64_t key) {
  std::lock_guard lock(mutex_);
  if (state_ != State::running) return;
  auto& captions = tracks_[track];
  std::optional<std::string> id;
  auto& pending = captions.pending;
  // The transcript line may have been reported before this cut; its id is then waiting under the
  // same key.
  if (auto it = std::find_if(pending.begin(), pending.end(), [key](const auto& p) { return p.first == key; });
      it != pending.end()) {
    id = std::move(it->second);
    pending.erase(it);
  }
  // Drops waiting lines with smaller keys as well, so they do not pile up: with 100 and 200
  // waiting, a cut at 200 takes the second and discards the first.
  std::erase_if(pending, [key](const auto& p) { return p.first <= key; });
  auto& sentences = captions.sentences;
  // Without an open sentence there is no caption to turn final.
  if (sentences.empty() || sentences.back().cut) return;
  sentences.back().cut = key;
  // With the id known the caption is final at once; otherwise the marked sentence stays held until
  // line() brings its key.
  if (id) {
    sentences.pop_back();
    broadcast(final_line(track, *id));
  }
}

void Hub::line(Track track, std::uint64_t key, std::string_view line_id) {
  std::lock_guard lock(mutex_);
  // Unlike text and cut, this is accepted while starting too, so a line written before the model
  // has loaded is kept as pending.
  if (state_ != State::starting && state_ != State::running) return;
  auto& captions = tracks_[track];
  auto& sentences = captions.sentences;
  if (auto it = std::find_if(sentences.begin(), sentences.end(), [key](const Sentence& s) { return s.cut == key; });
      it != sentences.end()) {
    sentences.erase(it);
    broadcast(final_line(track, line_id));
    return;
  }
  captions.pending.emplace_back(key, std::string(line_id));
}

bool Hub::begin() {
  std::lock_guard lock(mutex_);
  if (state_ != State::off) return false;
  state_ = State::starting;
  return true;
}

bool Hub::loaded() {
  std::lock_guard lock(mutex_);
  if (state_ != State::starting) return false;
  state_ = State::running;
  return true;
}

// Callers hold the mutex, except the destructor. Clearing the tracks keeps old sentences out of a
// later start.
void Hub::let_go() {
  for (auto& queue : subscribers_) queue->drop_sender();
  subscribers_.clear();
  tracks_.clear();
}

Hub::~Hub() { let_go(); }

void Hub::fail() {
  std::lock_guard lock(mutex_);
  // A closed hub stays closed, so begin() cannot revive it after a late failure.
  if (state_ != State::closed) state_ = State::off;
  let_go();
}

void Hub::close() {
  std::lock_guard lock(mutex_);
  state_ = State::closed;
  let_go();
}

State Hub::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::size_t Hub::subscriber_count() const {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

}  // namespace core::pipeline::preview
