/*
 * Turns newly heard segments into numbered transcript lines, settles which live lines they replace
 * and who speaks in each, and writes the outcome. settle first works in memory: it sorts the fresh
 * lines, splits the live ones into replaced and kept, and gives fresh and kept lines to
 * mapping::correct. It then appends the fresh lines, then the replaced ones with their successors,
 * rewrites kept lines whose speaker changed, and saves the speaker table last. Write failures are
 * noted in the Finalized record rather than returned.
 */
#include "pipeline/settle.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <map>

#include "clock.hpp"
#include "contract/render/spans.hpp"
#include "contract/session/appender.hpp"
#include "contract/session/enums.hpp"
#include "contract/session/queries.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/standing.hpp"
#include "json/hundredths.hpp"
#include "log/cause.hpp"
#include "log/echo.hpp"
#include "log/value.hpp"
#include "pipeline/join.hpp"
#include "pipeline/mapping.hpp"
#include "speech/cluster_voices.hpp"
#include "text/utf8.hpp"

namespace core::pipeline::finalize {

namespace {

namespace session = contract::session;
using session::Cut;
using session::TranscriptLine;

constexpr std::string_view NOBODY = "?";

struct Fresh {
  TranscriptLine line;
  std::string cluster;
  Cut cut;
  bool echo_duplicate = false;
  bool unclear = false;
};

// Negative across a gap and 0 when the ends just touch, so callers test for > 0: 1 to 3 against 2
// to 5 gives 1, 1 to 2 against 4 to 5 gives -2.
double overlap(double a0, double a1, double b0, double b1) { return std::min(a1, b1) - std::max(a0, b0); }

// The text before the first dash must be the track's word; a cluster without a dash is on no
// track.
bool cluster_on(std::string_view cluster, Track t) {
  const auto dash = cluster.find('-');
  return dash != std::string_view::npos && cluster.substr(0, dash) == session::word(t);
}

void skipped_event(std::string_view why, const io::Error& e) {
  log::Fields fields{{"why", log::Value::code(why)}};
  for (auto& f : log::Cause::io(e).fields()) fields.push_back(std::move(f));
  log::echo::line(clock::system(), "skipped", fields);
}

bool is_full(const io::Error& e) { return e.is(io::Kind::storage_full) || e.is(io::Kind::quota); }

// std::strong_order ranks all doubles, NaN included, so the sorts get a consistent order. The tie
// rule runs only for equal start and track.
bool earlier(const TranscriptLine& a, const TranscriptLine& b, auto tie) {
  if (const auto o = std::strong_order(a.t0, b.t0); o != 0) return o < 0;
  if (a.track != b.track) return a.track == Track::mic;
  return tie();
}

}  // namespace

// Ids of another shape are passed over: u3, u+12 and u7a give 13, and no usable id gives 1.
std::uint64_t next_line_number(std::span<const TranscriptLine> lines) {
  std::optional<std::uint64_t> largest;
  for (const auto& l : lines) {
    std::string_view id = l.id;
    if (id.size() < 2 || id[0] != 'u') continue;
    id.remove_prefix(1);
    if (id.front() == '+') id.remove_prefix(1);
    if (id.empty()) continue;
    std::uint64_t n = 0;
    bool ok = true;
    for (char c : id) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      const auto d = static_cast<std::uint64_t>(c - '0');
      // Checked before multiplying, so a number too large for 64 bits is ignored instead of
      // wrapping to a small one.
      if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + d;
    }
    if (ok) largest = std::max(largest.value_or(0), n);
  }
  return largest ? *largest + 1 : 1;
}

// The count is compared only when one track was opened: expecting 3 and finding 4 gives
// checked_more. With two tracks or no expectation the number is not judged.
void count_people(const std::map<std::string, session::SpeakerInfo>& speakers, const std::set<std::string>& in_use,
                  const Config& config, std::size_t opened, Finalized& out) {
  out.speakers = session::people_in(speakers, in_use);
  if (!config.expected_speakers)
    out.speakers_hint = SpeakersHint::none;
  else if (opened == 1)
    out.speakers_hint = out.speakers == *config.expected_speakers ? SpeakersHint::checked_ok
                        : out.speakers > *config.expected_speakers ? SpeakersHint::checked_more
                                                                    : SpeakersHint::checked_fewer;
  else if (opened == 2)
    out.speakers_hint = SpeakersHint::two_tracks;
  else
    out.speakers_hint = SpeakersHint::none;
}

Settled settle(const session::Session& meeting, std::span<const TranscriptLine> stored, std::span<const Opened> tracks,
               const Separated& separated, std::vector<Heard> heard, const Config& config, Finalized& out) {
  Settled result;
  // best, kept and replaced point into this container, so it must stay unchanged until the writing
  // is done.
  const auto standing = session::standing(stored);

  // The far end's speech.
  std::vector<contract::render::Span> far;
  for (const auto& t : separated.turns)
    if (cluster_on(t.cluster, Track::system)) far.emplace_back(t.t0, t.t1);

  std::vector<Fresh> fresh;
  fresh.reserve(heard.size());
  for (auto& h : heard) {
    Fresh f;
    auto& l = f.line;
    l.t0 = json::hundredths(static_cast<double>(h.start) / 16000.0);
    l.t1 = json::hundredths(static_cast<double>(h.end) / 16000.0);
    l.track = h.track;
    l.text = h.text;
    l.lang = h.lang;
    l.conf = h.conf;
    l.src = session::Src::final;
    l.rev = 1;
    f.cluster = h.cluster;
    f.cut = {std::string(), h.track, h.start, h.end, std::move(h.chars)};
    const double s0 = static_cast<double>(h.start) / 16000.0, s1 = static_cast<double>(h.end) / 16000.0;
    // A candidate lying mostly inside the far end's speech is taken for its echo: no speaker, and
    // the confidence halved, say from 0.8 to 0.4. The unrounded times are used here.
    if (h.echo_candidate && contract::render::mostly_within(far, s0, s1)) {
      l.speaker = NOBODY;
      l.conf = h.conf / 2.0;
      f.echo_duplicate = true;
    } else if (h.echo_cancelled && h.conf < 0.1 && join::ranges(text::utf8::code_points(h.text)).size() < 4) {
      l.speaker = NOBODY;
      f.unclear = true;
    } else {
      // The first guess is the speaker of the live line on the same track with the longest
      // overlap; on equal overlaps the one met first wins. The correction may still change it.
      const TranscriptLine* best = nullptr;
      double most = 0.0;
      for (const auto& s : standing) {
        if (s.track != l.track) continue;
        const double o = overlap(s.t0, s.t1, l.t0, l.t1);
        if (o > 0 && (!best || o > most)) {
          best = &s;
          most = o;
        }
      }
      l.speaker = best ? best->speaker : std::string(NOBODY);
    }
    fresh.push_back(std::move(f));
  }
  // Two lines may share a rounded start, so the sample offset settles their order. Sorting comes
  // before numbering, which makes the new ids rise with time.
  std::stable_sort(fresh.begin(), fresh.end(), [](const Fresh& a, const Fresh& b) {
    return earlier(a.line, b.line, [&] { return a.cut.start < b.cut.start; });
  });
  // Counted over all stored lines rather than just the standing ones, so a number already in the
  // file is not given again.
  std::uint64_t next = next_line_number(stored);
  for (auto& f : fresh) {
    f.line.id = session::line_id(session::LineOf::transcript, next++);
    f.cut.id = f.line.id;
  }

  // Replaced and kept live lines.
  struct Replaced {
    const TranscriptLine* line;
    std::vector<std::string> by;
  };
  std::vector<Replaced> replaced;
  std::vector<const TranscriptLine*> kept;
  // Any positive overlap on the same track replaces a live line, and several fresh lines may share
  // it. A live line at 10 to 12 s is replaced by a fresh one at 11.9 to 14 s but kept beside one
  // at 9 to 10 s.
  for (const auto& s : standing) {
    std::vector<std::string> by;
    for (const auto& f : fresh)
      if (f.line.track == s.track && overlap(f.line.t0, f.line.t1, s.t0, s.t1) > 0) by.push_back(f.line.id);
    if (by.empty())
      kept.push_back(&s);
    else
      replaced.push_back({&s, std::move(by)});
  }
  for (const auto* k : kept)
    if (k->has_words()) ++out.kept;

  // The lines for the correction, with their owning clusters.
  std::vector<std::pair<TranscriptLine, std::optional<std::string>>> for_correction;
  // Echo duplicates and unclear lines go in without an owner, so the correction does not see them
  // as belonging to their cluster.
  for (const auto& f : fresh)
    for_correction.emplace_back(f.line, f.echo_duplicate || f.unclear ? std::nullopt
                                                                       : std::optional<std::string>(f.cluster));
  for (const auto* k : kept) {
    std::optional<std::string> owner;
    if (k->has_words()) {
      // Turns of one cluster add up: 1.0 s and 0.5 s of one outweigh a single 1.2 s of another.
      std::map<std::string, double> sums;
      for (const auto& t : separated.turns) {
        if (!cluster_on(t.cluster, k->track)) continue;
        const double o = overlap(t.t0, t.t1, k->t0, k->t1);
        if (o > 0) sums[t.cluster] += o;
      }
      double best = 0.0;
      bool shared = false;
      for (const auto& [c, s] : sums) {
        if (!owner || s > best) {
          owner = c;
          best = s;
          shared = false;
        } else if (s == best) {
          shared = true;
        }
      }
      // An exact tie for the largest sum leaves the line without an owner; a larger sum found
      // later clears the tie.
      if (shared) owner.reset();
    }
    for_correction.emplace_back(*k, std::move(owner));
  }
  std::stable_sort(for_correction.begin(), for_correction.end(), [](const auto& a, const auto& b) {
    return earlier(a.first, b.first, [&] { return a.first.id < b.first.id; });
  });
  std::vector<TranscriptLine> lines;
  std::vector<std::optional<std::string>> owners;
  for (auto& [l, o] : for_correction) {
    lines.push_back(std::move(l));
    owners.push_back(std::move(o));
  }

  // The correction.
  auto speakers0 = meeting.read_speakers().value_or(session::Speakers{});
  const bool count_applies = config.expected_speakers && tracks.size() == 1;
  speech::VoiceSettings settings{&config.models, std::max<std::uint32_t>(config.embed_threads, 1), {}};
  if (config.pace) settings.go_on = [pace = config.pace] { pace->go_on(); };
  std::vector<speech::OpenedTrack> opened;
  for (const auto& t : tracks) opened.emplace_back(t.track, &t.audio);
  // Borrows the tracks' audio by pointer, and the callback below borrows this object, so both must
  // live until correct returns.
  speech::ClusterVoices embedded(settings, separated.turns, opened);
  mapping::ClusterVoices voices(count_applies ? config.expected_speakers : std::nullopt,
                                [&](std::string_view c) { return embedded.voice(c); });
  auto corrected = mapping::correct(standing, lines, owners, separated.turns, speakers0, voices);
  const bool embedder_failed = embedded.embedder_failed();
  embedded.release();
  // The last point where a stop request counts; nothing has been written by this function yet.
  if (config.stop && config.stop->load()) {
    result.stopped = true;
    return result;
  }
  if (embedder_failed) out.skipped.push_back(skip::embedder_failed);
  out.held_for_count = corrected.held_for_count;
  out.too_short = corrected.too_short;
  for (const auto& l : lines) {
    const auto it = corrected.changed.find(l.id);
    const std::string& speaker = it != corrected.changed.end() ? it->second : l.speaker;
    if (l.has_words() && speaker != NOBODY) result.in_use.insert(speaker);
  }

  // Writing.
  auto lock = meeting.lock_speakers();
  // Fresh lines take their corrected speaker before being written; kept lines are already in the
  // file and need the rewrite below.
  for (auto& f : fresh)
    if (auto it = corrected.changed.find(f.line.id); it != corrected.changed.end()) f.line.speaker = it->second;
  bool appended = true;
  // The lines go through one handle each for the whole settling.
  session::Appender transcript(meeting.transcript_path());
  session::Appender cuts(meeting.cuts_path(), meeting.audio_dir());
  auto append_line = [&](const session::TranscriptLine& line) {
    std::string text;
    line.append_line(text);
    return transcript.append_line(text);
  };
  for (const auto& f : fresh) {
    if (auto done = append_line(f.line); !done) {
      if (is_full(done.error())) out.storage_full = true;
      out.skipped.push_back(skip::transcript_unwritable);
      skipped_event(skip::transcript_unwritable, done.error());
      appended = false;
      break;
    }
    (void)cuts.append_line(session::compact(f.cut.to_json()));
    ++out.recognised;
  }
  // Live lines are marked replaced only when all fresh lines are in the file; otherwise they could
  // name successors that are not there.
  if (appended) {
    for (const auto& r : replaced) {
      auto copy = *r.line;
      copy.replaced_by = r.by;
      if (append_line(copy)) ++out.replaced;
    }
  }

  std::map<std::string, std::string> moves;
  for (const auto* k : kept)
    if (auto it = corrected.changed.find(k->id); it != corrected.changed.end()) moves[k->id] = it->second;
  out.moved = moves.size();
  for (const auto& f : fresh)
    if (corrected.changed.contains(f.line.id)) ++out.moved;
  if (!moves.empty()) {
    // Read back from the file so that the lines just appended are part of what is rewritten.
    auto rows = meeting.read_transcript();
    std::expected<void, io::Error> rewritten;
    if (rows) {
      for (auto& row : *rows)
        if (auto it = moves.find(row.id); it != moves.end()) {
          row.speaker = it->second;
          ++row.rev;
        }
      rewritten = meeting.rewrite_transcript(*rows);
    } else {
      // Never replace the file by one without its rows.
      rewritten = std::unexpected(rows.error());
    }
    if (!rewritten) {
      if (is_full(rewritten.error())) out.storage_full = true;
      out.skipped.push_back(skip::transcript_unwritable);
      skipped_event(skip::transcript_unwritable, rewritten.error());
      // Returns before speakers.json is touched, since its new table would reflect moves the
      // transcript does not have.
      count_people(corrected.speakers, result.in_use, config, tracks.size(), out);
      return result;
    }
  }

  if (!lock) {
    out.skipped.push_back(skip::speakers_unwritable);
    skipped_event(skip::speakers_unwritable, lock.error());
    count_people(corrected.speakers, result.in_use, config, tracks.size(), out);
    return result;
  }
  // Read anew under the lock: speakers0 was taken before the lock and the correction, and may be
  // out of date by now.
  auto speakers = lock->read().value_or(session::Speakers{});
  auto [names_dropped, table] = corrected.named_from(stored, standing, speakers);
  out.names_dropped = std::move(names_dropped);
  speakers.speakers = std::move(table);
  std::set<std::string> carried;
  for (const auto& [label, info] : speakers.speakers)
    if (info.name) carried.insert(*info.name);
  std::erase_if(speakers.named_by, [&](const auto& e) { return !carried.contains(e.first); });
  for (auto& [name, records] : speakers.named_by)
    for (auto& r : records) r.enrolled.reset();
  // After a failed diarizer the stored turns and mapping stay, as the new ones would lack that
  // track.
  if (!out.skipped_any(skip::diarizer_failed)) {
    speakers.diarization = separated.turns;
    speakers.mapping = corrected.mapping;
    speakers.slots_full = !out.slots_full.empty();
  }
  count_people(speakers.speakers, result.in_use, config, tracks.size(), out);
  if (auto written = lock->write(speakers); !written) {
    out.skipped.push_back(skip::speakers_unwritable);
    skipped_event(skip::speakers_unwritable, written.error());
  }
  return result;
}

}  // namespace core::pipeline::finalize
