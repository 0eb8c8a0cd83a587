/*
 * Plays WAV files back as if they were being captured now. `open` parses the entries, loads the
 * wanted files as legs and starts the clock; `poll` then has `hand_out` move each leg's cursor up
 * to the clock and asks `ended` whether more can come. The legs and `started_` are the shared
 * state: `join`, `leave`, `rebuild` and `stop` work by adding or removing legs or by moving
 * cursors. No lock guards that state, so calls on one object must not overlap.
 */
#include "capture/replay/replay.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <thread>

#include "audio/wav.hpp"
#include "capture/deadline.hpp"

namespace core::capture::replay {

namespace {

constexpr double per_second = rate;

class SteadyTicker final : public Ticker {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  void sleep_until(Instant when) override { std::this_thread::sleep_until(when); }
};

// Doubles in the IEEE total order, as comparable integers.
std::int64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  // Flipping all bits but the sign makes larger negative magnitudes sort lower; -0.0 becomes -1
  // and 0.0 becomes 0. NaN gets a place too, where plain `<` would break the ordering that sorting
  // requires.
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

// The number that follows "(os error " up to the next ")", when it is one.
std::optional<std::int32_t> os_status_in(std::string_view text) {
  constexpr std::string_view mark = "(os error ";
  const auto at = text.find(mark);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(at + mark.size());
  const auto close = rest.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view digits = rest.substr(0, close);
  std::int32_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole stretch must be a number that fits: "(os error 2)" gives 2, while "(os error 2x)"
  // and "(os error )" give nothing.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::chrono::nanoseconds at_seconds(double s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

}  // namespace

std::shared_ptr<Ticker> steady_ticker() { return std::make_shared<SteadyTicker>(); }

std::expected<std::vector<float>, CaptureError> read_wav_by(const std::filesystem::path& path,
                                                           std::chrono::nanoseconds limit) {
  const std::string shown = path.string();
  // The path is captured by value, so the reading does not hang on the caller's reference.
  auto got = with_deadline(limit, [path] { return audio::read_wav(path); });
  if (!got) {
    if (got.error() == Unanswered::expired)
      return std::unexpected(CaptureError::refused(
          step::replay, fmt::format("{}: still had not opened after {:.0f} s", shown,
                                    std::chrono::duration<double>(limit).count())));
    return std::unexpected(
        CaptureError::refused(step::replay, shown + ": the thread reading it stopped without an answer"));
  }
  if (!*got) {
    const std::string text = got->error().message();
    return std::unexpected(CaptureError::refused(step::replay, shown + ": " + text, os_status_in(text)));
  }
  return std::move((*got)->samples);
}

Replay::Leg Replay::leg_of(const Entry& entry, Which track, std::vector<float> samples) {
  Leg leg;
  leg.at = entry.at;
  leg.capture_lost_at = entry.capture_lost_at;
  leg.nothing_from = entry.nothing_from;
  leg.nothing = entry.nothing;
  leg.samples = std::move(samples);
  leg.track = track;
  return leg;
}

std::expected<std::unique_ptr<Replay>, CaptureError> Replay::open(std::string value, const Request& request,
                                                                   std::shared_ptr<Ticker> ticker) {
  std::unique_ptr<Replay> r(new Replay(std::move(ticker)));
  r->open_within_ = request.open_within;
  std::optional<std::chrono::nanoseconds> backlog;
  for (Which track : {Which::mic, Which::system}) {
    const std::string_view text = entry_for(value, track);
    if (text.empty()) continue;
    // Timing and output items count even when the entry's track was not asked for, since the
    // `wanted` test comes only after them; permission and the file itself matter for wanted tracks
    // alone.
    const Entry entry = Entry::parse(text);
    // The first entry that sets one of these wins.
    if (!r->segment_) r->segment_ = entry.segment;
    if (!r->summary_) r->summary_ = entry.summary;
    if (!backlog) backlog = entry.backlog;
    if (!r->stall_after_poll_) r->stall_after_poll_ = entry.stall_after_poll;
    r->from_first_poll_ = r->from_first_poll_ || entry.from_first_poll;
    r->outputs_.insert(r->outputs_.end(), entry.outputs.begin(), entry.outputs.end());
    if (entry.slow_open) r->ticker_->sleep_for(*entry.slow_open);
    const bool wanted = track == Which::mic ? request.mic : request.system;
    if (!wanted) continue;
    const auto word = entry.permission_word();
    if (word == "denied") return std::unexpected(CaptureError::denied(track));
    if (word == "no_answer") {
      // An unanswered prompt uses up the whole opening allowance before it fails.
      r->ticker_->sleep_for(request.open_within);
      return std::unexpected(CaptureError::no_answer(track));
    }
    auto samples = read_wav_by(entry.path, request.open_within);
    if (!samples) {
      CaptureError err = samples.error();
      return std::unexpected(err.on_track(track));
    }
    r->legs_.push_back(leg_of(entry, track, std::move(*samples)));
  }
  if (r->legs_.empty())
    return std::unexpected(
        CaptureError::refused(step::replay, fmt::format("{} names no track this run asked for", variable)));
  for (const Leg& leg : r->legs_) r->total_ = std::max<std::uint64_t>(r->total_, leg.samples.size());
  // Shorter tracks are padded with silence so that all end together: with 32000 and 48000 samples,
  // the first gains 16000 zeros and both last 3 s.
  for (Leg& leg : r->legs_) leg.samples.resize(r->total_, 0.0f);
  // The clock starts only after every file is loaded, so slow opening does not eat into the audio.
  r->started_ = r->ticker_->now();
  if (backlog) r->backlog_until_ = r->started_ + *backlog;
  // Stable, so of two outputs set for the same moment the one listed later stays later, and
  // `output` picks it.
  std::stable_sort(r->outputs_.begin(), r->outputs_.end(),
                   [](const auto& a, const auto& b) { return total_order_key(a.first) < total_order_key(b.first); });
  // Moved last because the loop above still reads views into it; `join` parses the kept text
  // again.
  r->value_ = std::move(value);
  return r;
}

double Replay::clock() const { return std::chrono::duration<double>(ticker_->now() - started_).count(); }

std::uint64_t Replay::block_position() const {
  // Held at zero because converting a negative double to an unsigned integer is undefined.
  const double f = std::max(0.0, clock());
  const auto samples = static_cast<std::uint64_t>(std::floor(f * per_second));
  // At 2.37 s the clock stands at sample 37920, which is cut down to 36800, the start of the block
  // at 2.3 s.
  return samples - samples % block_samples;
}

std::vector<Which> Replay::tracks() const {
  std::vector<Which> out;
  for (const Leg& leg : legs_) out.push_back(leg.track);
  return out;
}

// Each round first fires the events the cursor has reached, then cuts blocks until the clock, the
// end of the samples or the next event stops it. Events therefore fall on block starts: with `at`
// at 0.15 s, the blocks at 0 and 0.1 s go out first and the change is reported at 0.2 s.
bool Replay::hand_out(Leg& leg, double f, Instant now, Polled& out) {
  bool made = false;
  const auto len = static_cast<std::uint64_t>(leg.samples.size());
  for (;;) {
    if (leg.lost_fired) return made;
    const double position = static_cast<double>(leg.cursor) / per_second;
    if (leg.at && !leg.at_fired && position >= *leg.at) {
      leg.at_fired = true;
      out.interruptions.push_back(Interruption::input_device_changed);
    }
    // Looks the same as a device change to the caller; `lost_` is what makes the later `rebuild`
    // fail. The leg gives nothing from here on.
    if (leg.capture_lost_at && position >= *leg.capture_lost_at) {
      leg.lost_fired = true;
      lost_ = true;
      out.interruptions.push_back(Interruption::input_device_changed);
      return made;
    }
    std::optional<double> limit;
    // Only an event that has not fired may hold the cursor, otherwise the outer loop would never
    // get past it.
    if (leg.at && !leg.at_fired) limit = *leg.at;
    if (leg.capture_lost_at) limit = limit ? std::min(*limit, *leg.capture_lost_at) : *leg.capture_lost_at;
    bool at_event = false;
    while (leg.cursor < len) {
      const double q = static_cast<double>(leg.cursor) / per_second;
      // A block goes out once its start is due, not its end: at 0.25 s the blocks starting at 0,
      // 0.1 and 0.2 s are all handed out.
      if (q > f) break;
      if (limit && q >= *limit) {
        at_event = true;
        break;
      }
      const std::uint64_t end = std::min<std::uint64_t>(leg.cursor + block_samples, len);
      const bool silenced = (leg.nothing_from && q >= *leg.nothing_from) ||
                            std::any_of(leg.nothing.begin(), leg.nothing.end(),
                                        [&](const auto& s) { return s.first <= q && q < s.second; });
      if (!silenced) {
        out.blocks.push_back(Block{std::vector<float>(leg.samples.begin() + static_cast<std::ptrdiff_t>(leg.cursor),
                                                      leg.samples.begin() + static_cast<std::ptrdiff_t>(end)),
                                   leg.track});
        // The arrival is the time of the block's last sample, but not later than now, since a
        // block may end ahead of the clock: the one from 0.2 to 0.3 s, cut at 0.25 s, is marked
        // 0.25 s.
        out.hear(leg.track, std::min(now, started_ + at_seconds(static_cast<double>(end) / per_second)));
        made = true;
      }
      // Silenced blocks are passed over as well, so their audio is dropped rather than delayed.
      leg.cursor = end;
    }
    if (!at_event) return made;
  }
}

bool Replay::ended(double f) const {
  if (stopped_) return true;
  const bool all_done = std::all_of(legs_.begin(), legs_.end(),
                                    [](const Leg& l) { return l.lost_fired || l.cursor >= l.samples.size(); });
  if (!all_done) return false;
  // `all_of` is also true with no legs. When every track has left, the replay runs on until the
  // clock reaches the longest length seen, so a track can still join.
  if (!legs_.empty()) return true;
  return f * per_second >= static_cast<double>(total_);
}

Polled Replay::poll(std::chrono::nanoseconds timeout) {
  if (backlog_until_) {
    const Instant until = *backlog_until_;
    // Cleared before waiting, so only the first poll is held back.
    backlog_until_.reset();
    if (ticker_->now() < until) ticker_->sleep_until(until);
  }
  if (from_first_poll_) {
    from_first_poll_ = false;
    // Restarting the clock here keeps time spent between `open` and the first poll, the backlog
    // wait included, from making audio due at once.
    started_ = ticker_->now();
  }
  const Instant deadline = ticker_->now() + timeout;
  Polled out;
  // Runs at least one pass, even with a zero timeout, and returns early on a block, an
  // interruption or the end.
  for (;;) {
    const Instant now = ticker_->now();
    out.at = now;
    const double f = std::chrono::duration<double>(now - started_).count();
    bool made = false;
    // `hand_out` stands before `||` so that every leg gets its turn; the other way round, a block
    // from the first would skip the second.
    for (Leg& leg : legs_) made = hand_out(leg, f, now, out) || made;
    const bool done = ended(f);
    if (done) {
      out.ended = true;
      // A poll that comes late still reports the end no later than the moment the audio ran out.
      out.at = std::min(out.at, started_ + at_seconds(static_cast<double>(total_) / per_second));
    }
    if (made || done || !out.interruptions.empty()) break;
    if (ticker_->now() >= deadline) break;
    ticker_->sleep_for(std::chrono::milliseconds(25));
  }
  if (stall_after_poll_) ticker_->sleep_for(*stall_after_poll_);
  return out;
}

std::expected<void, CaptureError> Replay::join(Which track) {
  // Joining a track that is already there succeeds and leaves its cursor alone.
  for (const Leg& leg : legs_)
    if (leg.track == track) return {};
  const Entry entry = Entry::parse(entry_for(value_, track));
  if (entry.path.empty())
    return std::unexpected(CaptureError::refused(
        step::replay, fmt::format("{} names no {} track to join", variable, word(track)), {}, track));
  const auto permission = entry.permission_word();
  if (permission == "denied") return std::unexpected(CaptureError::denied(track));
  if (permission == "no_answer") return std::unexpected(CaptureError::no_answer(track));
  auto samples = read_wav_by(entry.path, open_within_);
  if (!samples) {
    CaptureError err = samples.error();
    return std::unexpected(err.on_track(track));
  }
  Leg leg = leg_of(entry, track, std::move(*samples));
  total_ = std::max<std::uint64_t>(total_, leg.samples.size());
  leg.samples.resize(total_, 0.0f);
  // The new track starts at the current block, so what its file holds before that is not handed
  // out.
  leg.cursor = std::min(total_, block_position());
  legs_.push_back(std::move(leg));
  // Restores mic before system, the order `tracks` reports.
  std::stable_sort(legs_.begin(), legs_.end(), [](const Leg& a, const Leg& b) { return a.track < b.track; });
  return {};
}

std::expected<void, CaptureError> Replay::rebuild() {
  if (lost_) return std::unexpected(CaptureError::refused(step::replay, "the replayed device is gone for good"));
  const std::uint64_t position = block_position();
  // Cursors only move forward: audio that fell due during the break is skipped, and blocks already
  // handed out are not repeated.
  for (Leg& leg : legs_)
    leg.cursor = std::min<std::uint64_t>(std::max(leg.cursor, position), leg.samples.size());
  return {};
}

std::expected<void, CaptureError> Replay::leave(Which track) {
  std::erase_if(legs_, [&](const Leg& l) { return l.track == track; });
  return {};
}

void Replay::stop() {
  stopped_ = true;
  // With the cursors at the end, a later poll finds no block to cut and reports the end.
  for (Leg& leg : legs_) leg.cursor = leg.samples.size();
}

std::optional<contract::session::Output> Replay::output() {
  const double f = clock();
  std::optional<contract::session::Output> answer;
  // The list is sorted by time, so the last match is the newest: with outputs at 0 and 5 s, a
  // clock at 6 s gives the second. Before the first there is no answer.
  for (const auto& [when, kind] : outputs_)
    if (when <= f) answer = kind;
  return answer;
}

}  // namespace core::capture::replay
