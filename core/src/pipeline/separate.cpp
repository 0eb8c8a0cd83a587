/*
 * Opens the recorded tracks and works out who spoke when, with one worker thread per track. The
 * result of open_tracks is passed to separate, where each worker runs diarize and sends its
 * progress and finally its rows through a Channel. The calling thread alone receives, stores the
 * rows and reports progress until every worker has ended. Only then are exceptions passed on and
 * the rows turned into one sorted list of turns, with the counts put in the Finalized record.
 */
#include "pipeline/separate.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <exception>
#include <thread>
#include <variant>

#include "audio/segments.hpp"
#include "clock.hpp"
#include "log/echo.hpp"
#include "log/value.hpp"
#include "pipeline/rehear.hpp"
#include "speech/sortformer.hpp"

namespace core::pipeline::finalize {

namespace {

// One second at 16 kHz. The stop flag and the pace are consulted once per chunk, so this bounds
// how much audio is fed after a stop request.
constexpr std::uint64_t CHUNK = 16000;

// Progress while result is false; the track's last word when it is true, with rows empty if the
// diarizer failed.
struct Message {
  std::size_t track = 0;
  std::uint64_t done = 0;
  bool result = false;
  std::optional<std::vector<float>> rows;
};

// Many senders, one receiver; closed once every sender has ended.
class Channel {
 public:
  explicit Channel(std::size_t senders) : open_(senders) {}
  void send(Message m) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(m));
    }
    ready_.notify_one();
  }
  // Must run once per sender, even after an exception, or receive would wait for good on an empty
  // queue.
  void sender_done() {
    {
      std::lock_guard lock(mutex_);
      --open_;
    }
    ready_.notify_one();
  }
  // Messages still queued are handed out before the end is reported, so a result sent just before
  // the last sender_done is not lost.
  std::optional<Message> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || open_ == 0; });
    if (queue_.empty()) return std::nullopt;
    auto m = std::move(queue_.front());
    queue_.pop_front();
    return m;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Message> queue_;
  std::size_t open_;
};

std::string_view error_word(const speech::SpeechError& e) {
  if (e.as<speech::SpeechError::Missing>()) return "model_missing";
  if (e.as<speech::SpeechError::BadPath>()) return "bad_path";
  return "model_broken";
}

void log_diarizer_error(const speech::SpeechError& e) {
  log::Fields fields{{"error", log::Value::code(error_word(e))}};
  for (auto& f : e.cause().fields()) fields.push_back(std::move(f));
  log::echo::line(clock::system(), "diarizer_error", fields);
}

bool stopped(const Config& c) { return c.stop && c.stop->load(); }

void diarize(const Opened& t, std::size_t index, std::uint32_t threads, const Config& config, Channel& channel) {
  auto fail = [&](const speech::SpeechError& e) {
    log_diarizer_error(e);
    channel.send({index, t.limit, true, std::nullopt});
  };
  if (config.pace) config.pace->go_on();
  auto made = speech::sortformer::Sortformer::create(config.models.diarizer, std::max<std::uint32_t>(threads, 1));
  if (!made) return fail(made.error());
  std::vector<float> rows;
  // One row per 160 samples, rounded up: 16100 samples give 101 rows of SLOTS floats.
  rows.reserve(static_cast<std::size_t>((t.limit + 159) / 160 * speech::sortformer::SLOTS));
  auto append = [&](const std::vector<speech::sortformer::Row>& got) {
    for (const auto& r : got) rows.insert(rows.end(), r.begin(), r.end());
  };
  std::vector<float> buffer;
  buffer.reserve(CHUNK);
  const std::uint64_t chunks = (t.limit + CHUNK - 1) / CHUNK;
  std::uint64_t done = 0;
  for (std::uint64_t k = 0; k < chunks; ++k) {
    if (config.pace) config.pace->go_on();
    if (stopped(config)) break;
    buffer.clear();
    t.audio.read_into(k * CHUNK, k * CHUNK + CHUNK, buffer);
    auto got = made->feed(buffer);
    if (!got) return fail(got.error());
    append(*got);
    done += buffer.size();
    channel.send({index, done, false, std::nullopt});
  }
  auto last = made->flush();
  if (!last) return fail(last.error());
  append(*last);
  channel.send({index, t.limit, true, std::move(rows)});
}

}  // namespace

std::vector<Opened> open_tracks(const contract::session::AudioManifest& manifest,
                                const contract::session::Session& session, const Config& config, std::uint64_t end,
                                Finalized& out) {
  std::vector<Opened> opened;
  for (const Track track : {Track::mic, Track::system}) {
    const auto placed = audio::segments::place(manifest, session.dir());
    if (!placed) {
      out.skipped.push_back(skip::no_sample_anchor);
      continue;
    }
    std::vector<audio::segments::Placed> mine;
    for (const auto& p : *placed)
      if (p.track == track) mine.push_back(p);
    if (mine.empty()) continue;
    auto audio = audio::track::TrackAudio::open(mine, config.scratch);
    if (!audio) {
      out.skipped.push_back(skip::audio_unreadable);
      continue;
    }
    // Passing the largest value as end leaves the track's own length as the limit.
    const std::uint64_t limit = std::min(end, audio->len());
    opened.push_back({track, std::move(*audio), limit});
  }
  return opened;
}

void sort_turns(std::vector<contract::session::DiarizationSegment>& turns) {
  std::stable_sort(turns.begin(), turns.end(), [](const auto& a, const auto& b) {
    if (a.t0 < b.t0) return true;
    if (b.t0 < a.t0) return false;
    return a.cluster < b.cluster;
  });
}

Separated separate(std::span<const Opened> tracks, const Config& config, Progress* progress, Finalized& out) {
  Separated result;
  result.rows.resize(tracks.size());
  const auto n = static_cast<std::uint32_t>(tracks.size());
  const std::uint32_t wanted = std::max<std::uint32_t>(std::max<std::uint32_t>(config.diarize_threads, 1) * n, 1);
  std::uint32_t budget = wanted;
  if (config.pace) {
    const std::uint32_t allowed = config.pace->threads(wanted);
    budget = allowed == 0 ? 1 : std::min(allowed, wanted);
  }
  // Integer division, but never below one thread: two tracks at 2 threads want 4; if the pace
  // allows 3, each gets 3 / 2 = 1.
  const std::uint32_t per_track = std::max<std::uint32_t>(n == 0 ? budget : budget / n, 1);
  out.diarizer_threads = per_track;

  if (progress) progress->step(Detail::separating, std::nullopt);
  std::uint64_t total = 0;
  for (const auto& t : tracks) total += t.limit;
  std::vector<std::uint64_t> done(tracks.size(), 0);
  // What a track's thread threw (memory that ran out) is thrown here, once all have ended.
  std::vector<std::exception_ptr> thrown(tracks.size());
  {
    // Declared before the threads so that it outlives them: leaving this block joins the workers
    // first and destroys the channel after.
    Channel channel(tracks.size());
    std::vector<std::jthread> threads;
    threads.reserve(tracks.size());
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      threads.emplace_back([&, i] {
        try {
          diarize(tracks[i], i, per_track, config, channel);
        } catch (...) {
          // An exception leaving a jthread's function would end the program, so it is kept in this
          // worker's own slot.
          thrown[i] = std::current_exception();
        }
        channel.sender_done();
      });
    }
    while (auto m = channel.receive()) {
      done[m->track] = m->done;
      if (m->result && m->rows) result.rows[m->track] = std::move(m->rows);
      if (progress && total > 0) {
        std::uint64_t sum = 0;
        for (auto d : done) sum += d;
        // With limits of 16000 and 48000 and 16000 done on each, this is 32000 / 64000 = 0.5. The
        // cap is there because the last chunk is requested whole even when the limit falls inside
        // it.
        progress->step(Detail::separating, std::min(1.0, static_cast<double>(sum) / static_cast<double>(total)));
      }
    }
  }

  for (const auto& t : thrown)
    if (t) std::rethrow_exception(t);
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (!result.rows[i]) continue;
    auto turns = rehear::turns(*result.rows[i], tracks[i].track);
    std::set<std::string> clusters;
    for (const auto& t : turns) clusters.insert(t.cluster);
    // With all slots taken, a further voice would have had no slot of its own, so the track is
    // noted.
    if (clusters.size() == speech::sortformer::SLOTS) out.slots_full.push_back(tracks[i].track);
    result.turns.insert(result.turns.end(), turns.begin(), turns.end());
  }
  sort_turns(result.turns);
  std::set<std::string> seats;
  for (const auto& t : result.turns) seats.insert(t.cluster);
  out.seats = seats.size();
  out.turns = result.turns.size();
  return result;
}

}  // namespace core::pipeline::finalize
