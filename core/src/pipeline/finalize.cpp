/*
 * Runs the closing pass over a recorded meeting: it reads the stored records, opens the tracks,
 * separates their speakers, recognises the speech again, settles the result against the stored
 * transcript and then names speakers by voice. Each stage feeds the next, and all of them report
 * into one `Finalized`. A stage that cannot go on records a reason in `skipped` and leaves through
 * `returned_early`, which derives from it why identification did not run. A stop request is looked
 * for between the stages.
 */
#include "pipeline/finalize.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <new>

#include "clock.hpp"
#include "contract/session/manifest.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/transcript.hpp"
#include "log/cause.hpp"
#include "log/echo.hpp"
#include "log/value.hpp"
#include "pipeline/recognise.hpp"
#include "pipeline/separate.hpp"
#include "pipeline/settle.hpp"

namespace core::pipeline::finalize {

namespace {

constexpr std::uint32_t MOST_SEATS = 8;
constexpr float NAMING_THRESHOLD = 0.65f;
constexpr std::uint64_t UNLIMITED = std::numeric_limits<std::uint64_t>::max();

// Logs the reason first and then the fields of the error's cause, all in one line.
void skipped_event(std::string_view why, const io::Error& e) {
  log::Fields fields{{"why", log::Value::code(why)}};
  for (auto& f : log::Cause::io(e).fields()) fields.push_back(std::move(f));
  log::echo::line(clock::system(), "skipped", fields);
}

// A configuration without a stop flag can never be stopped.
bool stopped(const Config& c) { return c.stop && c.stop->load(); }

// The end of the transcript in samples: its last line's end or its last cut's.
std::uint64_t transcript_end(std::span<const contract::session::TranscriptLine> lines,
                             std::span<const contract::session::Cut> cuts) {
  double t1 = 0.0;
  for (const auto& l : lines)
    if (l.t1 > t1) t1 = l.t1;  // a negative value or one that is not a number counts as 0
  // Rounded up so that the last partial sample is still covered: an end of 2.5 s gives 40000
  // samples.
  const double samples = std::ceil(t1 * 16000.0);
  // The constant is 2 to the power 64. Converting a value that large to 64 bits is undefined in
  // C++, so it becomes UNLIMITED instead; an infinite end takes the same way.
  std::uint64_t end = samples >= 18446744073709551616.0 ? UNLIMITED : static_cast<std::uint64_t>(samples);
  for (const auto& c : cuts) end = std::max(end, c.end);
  return end;
}

// What finalisation tells identification when it returned before it.
Finalized& returned_early(Finalized& out) {
  // A stop outranks any reason recorded before it. Otherwise the first reason stands, as the
  // earliest cause, and no audio is the answer when none was recorded.
  if (out.skipped_any(skip::stopped))
    out.identify_skipped = skip::stopped;
  else if (!out.skipped.empty())
    out.identify_skipped = out.skipped.front();
  else
    out.identify_skipped = skip::no_audio;
  return out;
}

}  // namespace

Finalized finalize(const contract::session::Session& session, const Config& config, Progress* progress) {
  Finalized out;
  // True from nine expected speakers on; eight, or no number given, leaves it false.
  out.participants = config.expected_speakers && *config.expected_speakers > MOST_SEATS;

  // 1-3. The records the run starts from.
  auto manifest = session.read_manifest();
  if (!manifest) {
    out.skipped.push_back(skip::manifest_unreadable);
    skipped_event(skip::manifest_unreadable, manifest.error());
    return returned_early(out);
  }
  // The read succeeded but there is no manifest. That is no error, so nothing is logged, unlike
  // the case above.
  if (!*manifest) {
    out.skipped.push_back(skip::no_audio);
    return returned_early(out);
  }
  auto stored = session.read_transcript();
  if (!stored) {
    out.skipped.push_back(skip::transcript_unreadable);
    skipped_event(skip::transcript_unreadable, stored.error());
    return returned_early(out);
  }
  std::vector<contract::session::Cut> cuts;
  // Cuts that cannot be read count as none and do not end the run; the transcript alone then sets
  // the end.
  if (auto read = session.read_cuts()) {
    std::map<std::string, std::size_t> at;
    for (auto& c : *read) {
      // A later cut with the same id replaces the earlier one in its place: ids a, b, a give two
      // cuts, the second a followed by b.
      if (auto it = at.find(c.id); it != at.end()) {
        cuts[it->second] = std::move(c);
      } else {
        // The id is copied into the map before the cut is moved from; the other order would store
        // an emptied id.
        at.emplace(c.id, cuts.size());
        cuts.push_back(std::move(c));
      }
    }
  }

  // 4-5. How far to hear again.
  const std::uint64_t end = config.rehear_all ? UNLIMITED : transcript_end(*stored, cuts);
  // Zero means there is neither a line with a positive end nor a cut, so there is nothing to hear
  // again. With `rehear_all` this case cannot arise.
  if (end == 0) {
    out.skipped.push_back(skip::no_transcript);
    return returned_early(out);
  }
  if (stopped(config)) {
    out.skipped.push_back(skip::stopped);
    return returned_early(out);
  }

  // 6-7. Tracks and their speakers.
  const auto tracks = open_tracks(**manifest, session, config, end, out);
  if (tracks.empty()) {
    // `open_tracks` may already have said why no track opened; the general reason is added only if
    // it did not.
    if (out.skipped.empty()) out.skipped.push_back(skip::no_audio);
    return returned_early(out);
  }
  // A recogniser supplied by the caller is used as it is; otherwise one is started for this run.
  const auto recogniser = config.recogniser ? config.recogniser : start_recogniser(session, config.models, config.pace);
  const auto separated = separate(tracks, config, progress, out);
  if (stopped(config)) {
    out.skipped.push_back(skip::stopped);
    return returned_early(out);
  }
  // A track without rows is a failed separation. It is recorded once, however many tracks failed,
  // and the run goes on to recognition. The stop check comes first, so rows missing because of a
  // stop are not reported as a failure.
  if (std::any_of(separated.rows.begin(), separated.rows.end(), [](const auto& r) { return !r.has_value(); }))
    out.skipped.push_back(skip::diarizer_failed);

  // 8. Recognised again.
  auto heard = recognise(session, **manifest, tracks, separated, config, progress, out, *recogniser);
  // An empty result is treated as a stop, the same as a set flag.
  if (!heard || stopped(config)) {
    out.skipped.push_back(skip::stopped);
    return returned_early(out);
  }

  // 9. Settled.
  const auto settled = settle(session, *stored, tracks, separated, std::move(*heard), config, out);
  if (settled.stopped) {
    out.skipped.push_back(skip::stopped);
    return returned_early(out);
  }

  // 10. Named by voice.
  std::vector<identify::OpenedTrack> opened;
  // Holds pointers into `tracks`, which must therefore stay alive and unchanged until `identify`
  // has returned.
  for (const auto& t : tracks) opened.emplace_back(t.track, &t.audio);
  identify::Context context{&config.models, {}, config.embed_threads, NAMING_THRESHOLD};
  // The callback keeps its own copy of the pace, and is left empty when there is none.
  if (config.pace) context.go_on = [pace = config.pace] { pace->go_on(); };
  // The transcript is settled by now: an engine that throws here costs the
  // naming, not the pass. Running out of memory is the caller's to tell.
  identify::Result identified;
  try {
    identified = identify::identify(session, opened, context);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    // Replaces the whole result, so no name from a failed run is taken over.
    identified = {{}, skip::embedder_failed};
  }
  out.identified = std::move(identified.applied);
  out.identify_skipped = identified.skipped;

  // 11. Names may now join numbers.
  if (!out.identified.empty())
    if (auto speakers = session.read_speakers())
      count_people(speakers->speakers, settled.in_use, config, tracks.size(), out);
  return out;
}

}  // namespace core::pipeline::finalize
