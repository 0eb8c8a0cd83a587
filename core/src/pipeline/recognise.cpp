/*
 * Turns the diarized tracks of a recording into text lines, each with a speaker cluster, times and
 * a confidence. The stretches to hear are worked out first, less the paused and microphone-off
 * parts, and the recogniser is waited for only when some are left. Each track's pieces are then
 * read in time order, recognised on several threads and collected in the order they were read. The
 * pieces are joined into lines, cut at long pauses and narrowed to where their voice speaks. Last,
 * a microphone line is marked by how its audio was passed on and which output was in use.
 */
#include "pipeline/recognise.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <future>
#include <limits>
#include <memory>
#include <semaphore>

#include "audio/aec.hpp"
#include "clock.hpp"
#include "contract/render/text.hpp"
#include "contract/session/queries.hpp"
#include "log/echo.hpp"
#include "log/value.hpp"
#include "platform.hpp"
#include "pipeline/heard_so_far.hpp"
#include "pipeline/join.hpp"
#include "pipeline/mapping.hpp"
#include "pipeline/rehear.hpp"
#include "speech/hotwords.hpp"
#include "speech/recognizer.hpp"
#include "speech/trial.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::pipeline::finalize {

namespace {

constexpr std::uint64_t BEFORE_FIRST_CHAR = 3200;  // 0.2 s
constexpr std::uint64_t AFTER_LAST_CHAR = 11200;   // 0.7 s
constexpr std::uint64_t OPEN = std::numeric_limits<std::uint64_t>::max();

std::uint64_t to_samples(double seconds) {
  const double s = std::round(std::max(seconds, 0.0) * 16000.0);
  // The test is written negated so that NaN also ends up as OPEN; casting NaN, or a value of 2^64
  // or more, to an integer would be undefined.
  if (!(s < 18446744073709551616.0)) return OPEN;
  return static_cast<std::uint64_t>(s);
}

// What one piece gave. The times are the piece's own unless the echo-cancelled path narrows them
// around the characters; `chars` holds sample positions on the track's axis.
struct Said {
  std::string text;
  std::string lang;
  std::optional<std::vector<std::uint64_t>> chars;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  double conf = 0.0;
};

using Output = contract::session::Output;

// The manifest's output changes, a later one of the same start winning.
std::vector<std::pair<std::uint64_t, Output>> outputs_of(const contract::session::AudioManifest& m) {
  std::vector<std::pair<std::uint64_t, Output>> out;
  for (const auto& o : m.outputs) {
    // Dropping every entry at or after the new start keeps the list strictly ascending: starts of
    // 0, 5000 and then 3000 leave 0 and 3000.
    std::erase_if(out, [&](const auto& e) { return e.first >= o.t0_samples; });
    out.emplace_back(o.t0_samples, o.output);
  }
  return out;
}

// Whether at least half of [start, end) was passed on as recorded, or lies
// beyond what the reader has read.
bool mostly_as_recorded(const rehear::Cleaned& reader, std::uint64_t start, std::uint64_t end) {
  // A flag of true in `modes` means passed on as recorded, and each entry holds until the next one
  // starts, the last until `read`. An empty range counts as recorded.
  if (!reader.cancelling() || end <= start) return true;
  const auto modes = reader.modes();
  const std::uint64_t read = reader.produced();
  std::uint64_t raw = 0;
  for (std::size_t i = 0; i < modes.size(); ++i) {
    if (!modes[i].second) continue;
    const std::uint64_t from = modes[i].first;
    const std::uint64_t to = i + 1 < modes.size() ? modes[i + 1].first : read;
    const std::uint64_t a = std::max(from, start), b = std::min(to, end);
    if (b > a) raw += b - a;
  }
  if (end > read) raw += end - std::max(read, start);
  // Compared without dividing, so odd lengths lose nothing and a tie counts as recorded: 500 raw
  // samples out of 1000 are enough.
  return 2 * raw >= end - start;
}

// A piece may hold speech on both sides of a long pause; a line of it does
// not run on over the pause. It is cut where the times of two neighbouring
// characters lie either side of the middle of a quiet stretch, the part before
// ending where the speech stops.
std::vector<join::Line> cut_at_quiet(std::vector<join::Line> lines, std::span<const rehear::Piece> quiet) {
  if (quiet.empty()) return lines;
  std::vector<join::Line> out;
  for (auto& line : lines) {
    if (!line.samples || line.samples->empty()) {
      out.push_back(std::move(line));
      continue;
    }
    const std::u32string chars = text::utf8::code_points(line.text);
    const auto& at = *line.samples;
    // Characters and times are paired by index, so a line whose counts differ cannot be cut and
    // passes through whole.
    if (chars.size() != at.size()) {
      out.push_back(std::move(line));
      continue;
    }
    std::size_t from = 0;
    std::uint64_t t0 = line.t0;
    // Emits the characters from `from` up to `end` as a line of their own, with the white space at
    // both edges and its times removed together so that the pairing holds. A part of nothing but
    // white space gives no line.
    auto part = [&](std::size_t end, std::uint64_t t1) {
      std::size_t a = from, b = end;
      while (a < b && text::is_white_space(chars[a])) ++a;
      while (b > a && text::is_white_space(chars[b - 1])) --b;
      if (a == b) return;
      join::Line piece = line;
      piece.text.clear();
      for (std::size_t c = a; c < b; ++c) text::utf8::append(piece.text, chars[c]);
      piece.samples = std::vector<std::uint64_t>(at.begin() + static_cast<std::ptrdiff_t>(a),
                                                 at.begin() + static_cast<std::ptrdiff_t>(b));
      // The part begins at its first character, but never before the quiet stretch it follows has
      // ended, nor after its own end.
      piece.t0 = std::max(t0, std::min(at[a], t1));
      piece.t1 = t1;
      out.push_back(std::move(piece));
    };
    for (std::size_t c = 1; c < chars.size(); ++c) {
      for (const auto& q : quiet) {
        const std::uint64_t middle = q.first + (q.end - q.first) / 2;
        // With quiet from 32000 to 64000 the middle is 48000: characters at 30000 and 65000 are
        // parted, the first part ending at 32000 and the next starting at 65000. The last two
        // tests demand line time on both sides of the stretch, so no part gets an end before its
        // start.
        if (at[c - 1] < middle && at[c] >= middle && q.first > t0 && q.end < line.t1) {
          part(c, q.first);
          from = c;
          t0 = q.end;
          break;
        }
      }
    }
    part(chars.size(), line.t1);
  }
  return out;
}

}  // namespace

std::vector<Stretch> stretches_of(std::span<const contract::session::MicOff> items) {
  std::vector<Stretch> out;
  for (const auto& m : items) out.emplace_back(to_samples(m.from_s), m.to_s ? to_samples(*m.to_s) : OPEN);
  return out;
}

// A piece can leave two parts, one or none: [0, 100) less [40, 60) gives [0, 40) and [60, 100),
// and a cut that covers the piece leaves nothing. The order of the pieces is kept.
std::vector<Stretch> outside(std::span<const Stretch> pieces, Stretch cut) {
  std::vector<Stretch> out;
  for (const auto& [s, e] : pieces) {
    const Stretch before{s, std::min(cut.first, e)};
    const Stretch after{std::max(s, cut.second), e};
    if (before.first < before.second) out.push_back(before);
    if (after.first < after.second) out.push_back(after);
  }
  return out;
}

std::shared_ptr<Loading> start_recogniser(const contract::session::Session& session,
                                          const models::roles::ModelSet& models, Pace* pace) {
  // The library path and the models are captured by value because this may run after the caller's
  // arguments are gone; `pace` is only a pointer and must live until the recogniser has been made.
  const auto make = [library = session.dir().parent_path(), models, pace]() -> Recogniser {
    std::vector<std::string> terms;
    if (!library.empty()) terms = speech::hotwords::glossary(library);
    if (pace) pace->go_on();
    // One engine thread per piece and as many pieces at once as the machine has
    // processors: the engine's own pool would spin between its many small runs.
    auto engine = speech::Recognizer::create(models, 1, terms);
    return {std::move(terms), std::move(engine)};
  };
  const bool beside = pace == nullptr && speech::trials_in_helper();
  // A deferred load runs on the thread that calls get(). With an async one, letting go of the last
  // Loading waits for the load to end, as the future's destructor blocks.
  return std::make_shared<Loading>(Loading{std::async(beside ? std::launch::async : std::launch::deferred, make)});
}

std::optional<std::vector<Heard>> recognise(const contract::session::Session& session,
                                            const contract::session::AudioManifest& manifest,
                                            std::span<const Opened> tracks, const Separated& separated,
                                            const Config& config, Progress* progress, Finalized& out,
                                            Loading& loading) {
  std::vector<Stretch> mic_off, paused;
  // Without a readable state nothing is cut out, and the pieces are heard whole.
  if (auto state = session.read_state()) {
    mic_off = stretches_of(state->mic_off);
    paused = stretches_of(state->paused);
  }
  std::vector<std::vector<Stretch>> pieces(tracks.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (!separated.rows[i]) continue;
    std::vector<Stretch> p;
    for (const auto& piece : rehear::pieces(*separated.rows[i], tracks[i].limit)) p.emplace_back(piece.first, piece.end);
    for (const auto& cut : paused) p = outside(p, cut);
    if (tracks[i].track == Track::mic)
      for (const auto& cut : mic_off) p = outside(p, cut);
    for (const auto& [s, e] : p) total += e - s;
    pieces[i] = std::move(p);
  }
  if (progress) progress->step(Detail::recognising, total > 0 ? std::optional<double>(0.0) : std::nullopt);
  // Returning before get() means a deferred recogniser is never made for a recording with nothing
  // to hear.
  if (total == 0) return std::vector<Heard>{};

  // get() empties the future, so a Loading serves one call that reaches this point.
  auto [terms, recogniser] = loading.made.get();
  if (!recogniser) {
    // A recogniser that could not be made is not fatal: the reason goes into `skipped` and the
    // log, and the caller gets an empty list, not the nullopt that means stopped.
    out.skipped.push_back(skip::recognizer_failed);
    log::Fields fields{{"why", log::Value::code(skip::recognizer_failed)}};
    for (auto& f : recogniser.error().cause().fields()) fields.push_back(std::move(f));
    log::echo::line(clock::system(), "skipped", fields);
    return std::vector<Heard>{};
  }
  // A paced run (in the background, while the computer is wanted elsewhere)
  // takes only the pieces at once that its pace allows.
  std::uint32_t workers = std::max<std::uint32_t>(platform::usable_processors(), 1);
  if (config.pace) workers = std::clamp<std::uint32_t>(config.pace->threads(workers), 1, workers);
  out.recogniser_threads = workers;
  out.hotwords_offered = terms.size();
  out.hotwords = recogniser->hotwords();
  out.hotwords_dropped = recogniser->dropped();

  const Opened* system = nullptr;
  for (const auto& t : tracks)
    if (t.track == Track::system) system = &t;
  const auto outputs = outputs_of(manifest);

  std::vector<Heard> heard;
  HeardSoFar so_far(total, progress);
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (!separated.rows[i]) continue;
    const auto& track = tracks[i];
    std::unique_ptr<rehear::Cleaned> cleaned;
    if (track.track == Track::mic && config.cancels_echo && system != nullptr)
      cleaned = std::make_unique<rehear::Cleaned>(track.audio, system->audio, outputs, audio::aec::Canceller::make());

    std::vector<Said> said;
    // Pieces are read in order (the echo canceller runs along the track),
    // recognised side by side, and taken back in order. A slot frees as its
    // piece is heard, so a long piece holds one processor, not the others;
    // the piece counts as heard then, not when it is taken back.
    struct Recognising {
      std::uint64_t start = 0, end = 0;
      std::future<speech::Recognition> result;
    };
    // Must stay declared before `in_flight`: on an early return the queue is destroyed first, and
    // its futures wait for the tasks, which still use the semaphore.
    std::counting_semaphore<> slots(workers);
    std::deque<Recognising> in_flight;
    // All tasks share this one engine, so its recognize() is called from several threads at once.
    const speech::Recognizer* engine = &*recogniser;
    auto take_oldest = [&] {
      Recognising oldest = std::move(in_flight.front());
      in_flight.pop_front();
      const std::uint64_t start = oldest.start, end = oldest.end;
      const speech::Recognition r = so_far.take(oldest.result);
      std::string text = contract::render::tidy(r.text);
      if (contract::session::is_blank(text)) return;
      auto chars = speech::char_samples(text, r.tokens, start);
      Said s{std::move(text), r.lang, std::move(chars), start, end, r.conf};
      // Only the echo-cancelled track is narrowed. A piece [40000, 400000) with characters from
      // 60000 to 300000 becomes [56800, 311200). The test before subtracting keeps the unsigned
      // value from wrapping, and if the edges would cross, the piece keeps its own times.
      if (cleaned && s.chars && !s.chars->empty()) {
        const std::uint64_t first = s.chars->front(), last = s.chars->back();
        const std::uint64_t a = std::max(start, first >= BEFORE_FIRST_CHAR ? first - BEFORE_FIRST_CHAR : 0);
        const std::uint64_t b = std::min(end, last + AFTER_LAST_CHAR);
        if (a < b) {
          s.start = a;
          s.end = b;
        }
      }
      said.push_back(std::move(s));
    };
    for (const auto& [start, end] : pieces[i]) {
      if (config.pace) config.pace->go_on();
      // Looked at after the pace, so a stop raised during that wait is seen before more audio is
      // read. Tasks already running still finish before the function returns.
      if (config.stop && config.stop->load()) return std::nullopt;
      ++out.tried;
      std::vector<float> samples;
      if (cleaned) {
        // The span points into the reader's window, which the next call changes, so the samples
        // are copied for the task.
        const auto got = cleaned->cancel_echo(start, end);
        samples.assign(got.begin(), got.end());
      } else {
        track.audio.read_into(start, end, samples);
      }
      // Collects finished results without waiting, from the front only; a finished piece behind an
      // unfinished one stays queued, which keeps the order.
      while (!in_flight.empty() &&
             in_flight.front().result.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        take_oldest();
      so_far.tell();
      // The slot is taken before the thread is started, so no more than `workers` pieces are being
      // recognised at a time.
      so_far.acquire(slots);
      in_flight.push_back({start, end, std::async(std::launch::async, [engine, &slots, &so_far, length = end - start,
                                                                        samples = std::move(samples)]() mutable {
                             auto heard = engine->recognize(samples);
                             // A result may sit in the queue behind a longer piece; the swap gives
                             // up the audio's memory now, where clear() would keep the capacity.
                             std::vector<float>().swap(samples);
                             so_far.heard(length);
                             slots.release();
                             return heard;
                           })});
    }
    while (!in_flight.empty()) take_oldest();

    // One entry for each of `said`, in the same order, because `line.piece` is used below as an
    // index into `said`.
    std::vector<join::Piece> joined_in;
    joined_in.reserve(said.size());
    for (const auto& s : said) joined_in.push_back({s.text, s.start, s.end, s.chars});
    const auto quiet = rehear::quiet(*separated.rows[i]);
    for (auto& line : cut_at_quiet(join::lines(joined_in, *separated.rows[i]), quiet)) {
      const auto& from = said[line.piece];
      Heard h;
      h.cluster = mapping::cluster_id(track.track, line.slot);
      h.text = std::move(line.text);
      h.lang = from.lang;
      h.chars = std::move(line.samples);
      // The line's times are where its voice speaks, not the widened edges
      // of its piece.
      const auto spoken = rehear::speech_in(*separated.rows[i], line.slot, {line.t0, line.t1});
      h.start = spoken.first;
      h.end = spoken.end;
      h.conf = from.conf;
      h.track = track.track;
      if (track.track == Track::mic) {
        const bool as_recorded = cleaned ? mostly_as_recorded(*cleaned, h.start, h.end) : true;
        h.echo_cancelled = !as_recorded;
        if (as_recorded) {
          const std::uint64_t mid = h.start + (h.end > h.start ? (h.end - h.start) / 2 : 0);
          std::optional<Output> at;
          // The last entry in the manifest's own order that starts at or before the line's middle
          // wins. With none, the output is unknown and the line is treated like one played over
          // speakers.
          for (const auto& o : manifest.outputs)
            if (o.t0_samples <= mid) at = o.output;
          h.echo_candidate = !at || *at == Output::speakers;
        }
      }
      heard.push_back(std::move(h));
    }
  }
  // Lines stand track after track, not merged by time across tracks.
  return heard;
}

}  // namespace core::pipeline::finalize
