/*
 * Turns a track's chunks of samples into WAV segments and books them in the meeting's manifest. An
 * Open starts in begin as a mere name and position, gets its file at the first write, and is cut
 * by write or ended by its owner through seal, which books it or logs it as discarded. Positions
 * count samples received rather than written, so a failed file leaves the later segments where
 * they belong. catch_up and place work upstream of this: they feed silence into the chain when a
 * track has fallen behind the wall clock.
 */
#include "run/segments.hpp"

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <utility>
#include <cmath>
#include <vector>

#include "audio/recover.hpp"
#include "capture/types.hpp"
#include "contract/session/enums.hpp"
#include "disk.hpp"
#include "json/hundredths.hpp"
#include "log/cause.hpp"
#include "text/utf8.hpp"

namespace quorvel::run::segments {

namespace fs = std::filesystem;
using core::log::Value;

namespace {

// Samples per second on every track's axis, hence the 16 samples per millisecond used when a
// segment's wall time is worked out.
constexpr double rate = 16'000.0;

Value seconds_of(std::uint64_t samples) { return Value::seconds(core::json::hundredths(static_cast<double>(samples) / rate)); }

std::string file_name(const fs::path& p) { return core::text::utf8::replaced(p.filename().native()); }

void event(const Book& book, std::string_view name, const core::log::Fields& fields) {
  if (book.run_log) book.run_log->event(book.clock, name, fields);
}

void failed(const Book& book, std::string_view name, const core::io::Error& err, const Open& open) {
  // The log is checked before the fields are built, because failure_fields may read the disk's
  // free space.
  if (book.run_log) event(book, name, failure_fields(err, book.segments.dir(), file_name(open.path)));
}

bool is_there(const fs::path& p) {
  // lstat does not follow links, so a link whose target is gone still counts as there.
  struct ::stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// Records a segment whose file holds `samples` in the manifest; whether it was lost.
bool record(Open& open, std::uint64_t samples, const Book& book, std::string_view sealed_event) {
  const std::string name = file_name(open.path);
  // A segment starting at sample 72,000 lies 72,000 / 16 = 4,500 ms after the recording's start.
  const auto wall = book.start_wall + std::chrono::milliseconds(std::llround(static_cast<double>(open.start) / 16.0));
  // Whether the segment was kept is judged by the book growing, not by seal's result, which is
  // also an error when only the manifest could not be written. True means the segment is in the
  // book, false that it is not.
  const auto before = book.segments.sealed().size();
  auto sealed = book.segments.seal(open.track, open.path, wall, open.start, static_cast<double>(samples) / rate);
  // The book keeps a segment it could hash even when writing the manifest failed.
  if (book.segments.sealed().size() == before) return false;
  if (!sealed) event(book, "manifest_write_failed", failure_fields(sealed.error(), book.segments.dir(), name));
  if (sealed_event == "segment_sealed")
    event(book, sealed_event, {{"file", Value::segment(name)}, {"at_s", seconds_of(open.start)}, {"seconds", seconds_of(samples)}});
  else
    event(book, sealed_event, {{"file", Value::segment(name)}, {"seconds", seconds_of(samples)}});
  return true;
}

void discarded(Open& open, const Book& book, std::string_view why) {
  // `lost_s` counts what was received, so chunks that came after a failed write are included.
  event(book, "segment_discarded",
        {{"why", Value::code(why)}, {"file", Value::segment(file_name(open.path))}, {"lost_s", seconds_of(open.received)},
         {"at_s", seconds_of(open.start)}});
}

}  // namespace

Value track_value(Track track) { return Value::code(core::contract::session::word(track)); }

core::log::Fields failure_fields(const core::io::Error& err, const fs::path& folder, std::string_view file) {
  // The error's own kind decides first; free space is asked only when the kind says nothing. With
  // 499,999,999 bytes free such an error becomes "disk_full", with 500,000,000 it stays
  // "write_failed", as it does when the free space cannot be read.
  std::string_view word = "write_failed";
  if (err.is(core::io::Kind::permission_denied)) {
    word = "denied";
  } else if (err.is(core::io::Kind::storage_full) || err.is(core::io::Kind::quota)) {
    word = "disk_full";
  } else if (auto free = core::disk::free_bytes(folder); free && *free < low_disk_bytes) {
    word = "disk_full";
  }
  core::log::Fields fields{{"error", Value::code(word)}};
  for (auto& f : core::log::Cause::io(err).fields()) fields.push_back(std::move(f));
  fields.emplace_back("file", file == "manifest.json" ? Value::known("manifest.json") : Value::segment(file));
  return fields;
}

Open begin(Segments& segments, Track track, std::uint64_t position) {
  Open open;
  open.path = segments.open(track, "wav").first;
  open.track = track;
  open.start = position;
  return open;
}

bool write(Open& open, std::span<const float> samples, const Book& book) {
  bool lost = false;
  // Tested before the chunk is added, so chunks are never split and a segment may run over by part
  // of one. At 300 s the cut comes with the first chunk after 4,800,000 samples have been
  // received.
  if (static_cast<double>(open.received) / rate >= book.length_s) {
    lost = seal(open, book);
    // The new start includes samples that never reached the file; using `written` would pull all
    // later audio forward.
    open = begin(book.segments, open.track, open.start + open.received);
  }
  // Counted whatever becomes of the chunk, so that the cut and the next start stay right after a
  // failure.
  open.received += samples.size();
  std::optional<std::pair<std::string_view, core::io::Error>> noted;
  // Only a pending segment tries to make its file. After a failure its further chunks are counted
  // but not written, until the cut brings a fresh segment.
  if (open.state == Open::State::pending) {
    auto made = core::audio::encode::open(book.segments.dir(), file_name(open.path));
    if (made) {
      open.writer = std::make_unique<core::audio::encode::Wav>(std::move(made->second));
      open.state = Open::State::open;
      open.just_opened = true;
    } else {
      open.state = Open::State::open_failed;
      noted.emplace("segment_open_failed", made.error());
    }
  }
  // Said before its first samples: a recorder killed once they are written
  // leaves a segment that recovery can place, and one killed before leaves a
  // header alone, which recovery drops.
  if (open.just_opened) {
    open.just_opened = false;
    event(book, "segment_opened",
          {{"file", Value::segment(file_name(open.path))}, {"at_samples", Value::count(static_cast<std::int64_t>(open.start))}});
  }
  if (open.state == Open::State::open) {
    auto wrote = open.writer->write(samples);
    if (wrote) wrote = open.writer->flush();
    if (wrote) {
      open.written += samples.size();
    } else {
      // The file stays on disk, unsealed: sealing mends what it holds.
      open.writer.reset();
      // This state sends seal to the repair path, and makes later chunks skip the missing writer.
      open.state = Open::State::write_failed;
      noted.emplace("segment_write_failed", wrote.error());
    }
  }
  // At most one failure is noted for a chunk, since a file that failed to open is not written to.
  if (noted) failed(book, noted->first, noted->second, open);
  return lost;
}

bool seal(Open& open, const Book& book) {
  // The state is left as it was while the writer is released, so an Open must not be written or
  // sealed again afterwards; write replaces it with begin at once.
  switch (open.state) {
    case Open::State::pending:
      event(book, "segment_empty", {{"track", track_value(open.track)}, {"at_s", seconds_of(open.start)}});
      return false;
    case Open::State::open_failed: return false;
    case Open::State::open: {
      // A failed finish is logged but does not decide the outcome: the file is still offered to
      // the manifest.
      if (auto done = open.writer->finish(); !done) failed(book, "segment_finish_failed", done.error(), open);
      open.writer.reset();
      if (record(open, open.written, book, "segment_sealed")) return false;
      discarded(open, book, "hash_failed");
      return true;
    }
    case Open::State::write_failed: {
      // The length booked comes from the repaired file, not from `written`, because a failed write
      // may have left part of a chunk behind.
      auto repaired = core::audio::segments::repair_unsealed(open.path);
      if (repaired.kind == core::audio::segments::Repair::Kind::Repaired &&
          record(open, repaired.samples, book, "segment_recovered"))
        return false;
      discarded(open, book, "write_failed");
      if (is_there(open.path)) core::audio::recover::keep_partial_segment(open.path, file_name(open.path), book.run_log, book.clock);
      return true;
    }
  }
  return false;
}

namespace {

// Feeds `owed` samples of silence: whole blocks sharing one zeroed buffer, then the rest.
void feed_silence(core::pipeline::Chain& chain, Track track, std::uint64_t owed) {
  // With blocks of 1,600 samples, 4,000 owed become two whole blocks and one of 800.
  if (owed == 0) return;
  const auto which = track == Track::mic ? core::capture::Which::mic : core::capture::Which::system;
  const core::capture::Block zeros{std::vector<float>(core::capture::block_samples, 0.0f), which};
  std::vector<core::capture::Block> blocks(owed / core::capture::block_samples, zeros);
  if (const auto rest = owed % core::capture::block_samples; rest > 0)
    blocks.push_back(core::capture::Block{std::vector<float>(rest, 0.0f), which});
  chain.feed(std::move(blocks));
}

}  // namespace

std::uint64_t catch_up(core::pipeline::Chain& chain, Track track, std::uint64_t counted, core::clock::Time start_wall,
                       core::clock::Time now) {
  // The chain's count and `counted` together say how far the track has come. If 10.25 s have
  // passed (164,000 samples) and 160,000 are accounted for, 4,000 are missing; whole blocks make
  // that 3,200 here, and the other 800 wait for a later call.
  const core::audio::segments::Timeline timeline{start_wall, chain.fed(track) + counted};
  const std::uint64_t owed = timeline.catch_up_samples(now);
  feed_silence(chain, track, owed);
  return owed;
}

std::uint64_t place(core::pipeline::Chain& chain, Track track, std::uint64_t counted, core::clock::Time start_wall,
                    core::clock::Time now) {
  // In the same case as catch_up's, all 4,000 samples are fed, the last 800 as a short block.
  const core::audio::segments::Timeline timeline{start_wall, chain.fed(track) + counted};
  const std::uint64_t owed = timeline.owed_samples(now);
  feed_silence(chain, track, owed);
  return owed;
}

void quiet(Segments& segments, Track track, std::uint64_t from, std::uint64_t length, const core::clock::Clock& clock,
           const core::log::RunLog* run_log) {
  auto wrote = segments.quiet(track, from, length);
  // The failure ends here: the caller gets no result, and without a run log nothing is said.
  if (!wrote && run_log)
    run_log->event(clock, "manifest_write_failed", failure_fields(wrote.error(), segments.dir(), "manifest.json"));
}

void output(Segments& segments, std::uint64_t at, Output kind, const core::clock::Clock& clock,
            const core::log::RunLog* run_log) {
  auto wrote = segments.output(at, kind);
  if (!wrote && run_log)
    run_log->event(clock, "manifest_write_failed", failure_fields(wrote.error(), segments.dir(), "manifest.json"));
}

}  // namespace quorvel::run::segments
