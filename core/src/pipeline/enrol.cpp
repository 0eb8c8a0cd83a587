// Enrolment of a speaker's voice from a finished meeting: clean speech cut
// from the recording into the person's folder, and the person's voiceprint
// recomputed from all of their clips, under the store's lock.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "audio/encode.hpp"
#include "audio/load.hpp"
#include "audio/segments.hpp"
#include "audio/wav.hpp"
#include "contract/gate.hpp"
#include "contract/layout.hpp"
#include "contract/session/manifest.hpp"
#include "json/hundredths.hpp"
#include "pipeline/enroll.hpp"

namespace core::pipeline::enroll {

namespace {

namespace fs = std::filesystem;
namespace session = contract::session;

constexpr double MIN_LINE_S = 3.0;
// Audio a clip may lack against its line's length: a line of 5.0 s needs at least 4.75 s of
// samples.
constexpr double COVER_S = 0.25;
constexpr float CLOSE_AT = 0.65f;

struct Clip {
  Candidate line;
  std::vector<float> samples;
};

// What cutting yielded. `total` is the seconds in `clips`, and `reason` only matters to the caller
// when that total stays below `ENOUGH_S`.
struct Cut {
  std::vector<Clip> clips;
  double total = 0.0;
  std::uint64_t no_cut_lines = 0;
  Reason reason = Reason::too_little;
};

// The meeting's recording cut into the candidates' clips, until there is enough.
std::expected<Cut, io::Error> cut_clips(const session::Session& meeting, std::span<const Candidate> candidates,
                                        const fs::path& scratch) {
  Cut out;
  auto manifest = meeting.read_manifest();
  if (!manifest) return std::unexpected(manifest.error());
  // A meeting without a manifest is an ordinary result with a reason, not an error.
  if (!*manifest) {
    out.reason = Reason::no_audio;
    return out;
  }
  // The reason given when the audio cannot be found: cleared on record, or simply not there.
  const auto unplaced = (*manifest)->cleared_at ? Reason::audio_cleared : Reason::no_audio;
  // Cuts by line id. If they cannot be read the map stays empty, and the lines looked at below are
  // counted as having no cut.
  std::map<std::string, session::Cut> cuts;
  if (auto read = meeting.read_cuts())
    for (auto& c : *read) cuts[c.id] = std::move(c);
  const auto placed = audio::segments::place(**manifest, meeting.dir());
  if (!placed) {
    out.reason = unplaced;
    return out;
  }
  // Each segment is made readable once (a decoded copy in `scratch` when it is
  // not in our form) and only the stretch a line takes is read from it, so
  // memory stays that of the clips whatever the meeting's length.
  std::map<fs::path, std::optional<audio::Ready>> readable;
  for (const auto& c : candidates) {
    // Candidates after this point are not looked at, so `no_cut_lines` covers only those reached
    // before there was enough.
    if (out.total >= ENOUGH_S) break;
    const auto it = cuts.find(c.id);
    if (it == cuts.end() || it->second.track != c.track || it->second.start >= it->second.end) {
      ++out.no_cut_lines;
      continue;
    }
    const auto& cut = it->second;
    std::vector<float> samples;
    bool any = false, failed = false;
    for (const auto& seg : *placed) {
      // Ends are exclusive, so a segment that merely touches the cut is skipped.
      if (seg.track != c.track || seg.start >= cut.end || seg.end <= cut.start) continue;
      any = true;
      // Turns positions on the track into offsets within the segment. A cut of 100 to 500 over
      // segments 0 to 300 and 300 to 900 takes 100 to 300 from the first and 0 to 200 from the
      // second, 400 samples together.
      const std::uint64_t from = cut.start > seg.start ? cut.start - seg.start : 0;
      const std::uint64_t to = std::min(cut.end, seg.end) - seg.start;
      auto held = readable.find(seg.path);
      // A failed attempt is remembered as an empty entry, so a segment that cannot be made
      // readable is not tried again for the next line.
      if (held == readable.end()) {
        auto ready = audio::ready(seg.path, scratch);
        held = readable.emplace(seg.path, ready ? std::optional(std::move(*ready)) : std::nullopt).first;
      }
      if (!held->second) {
        failed = true;
        break;
      }
      auto part = audio::read_wav_range(held->second->path, from, to - from);
      if (!part) {
        failed = true;
        break;
      }
      samples.insert(samples.end(), part->begin(), part->end());
    }
    // One unreadable part drops the whole line, as joining the rest would leave a hole in the
    // speech. Such a line is not counted in `no_cut_lines`.
    if (!any || failed) continue;
    const double seconds = static_cast<double>(samples.size()) / 16000.0;
    // Drops a line whose segments cover too little of it. Times in the wrong order count as a
    // length of zero.
    if (seconds < std::max(c.t1 - c.t0, 0.0) - COVER_S) continue;
    out.total += seconds;
    out.clips.push_back({c, std::move(samples)});
  }
  // Without candidates, or with some clips, there was just too little speech; candidates that gave
  // no clip at all point to the audio.
  out.reason = candidates.empty() || !out.clips.empty() ? Reason::too_little : unplaced;
  return out;
}

// Finds the other person whose voiceprint scores highest against `vector`, or nothing when nobody
// reaches `CLOSE_AT`. Vectors of another length are skipped, as their dot product would mean
// nothing.
std::optional<std::string> close_to(const session::Voiceprints& store, std::string_view name,
                                    std::span<const float> vector) {
  std::optional<std::string> best;
  float best_score = 0.0f;
  for (const auto& [other, person] : store.people) {
    if (other == name || person.vector.size() != vector.size()) continue;
    float dot = 0.0f;
    for (std::size_t i = 0; i < vector.size(); ++i) dot += vector[i] * person.vector[i];
    // Written as a negation so that a score that is not a number is dropped too.
    if (!(dot >= CLOSE_AT)) continue;
    // On equal scores the person later in the store's order wins.
    if (!best || dot >= best_score) {
      best = other;
      best_score = dot;
    }
  }
  return best;
}

}  // namespace

std::string_view word(Reason r) {
  switch (r) {
    case Reason::too_little: return "too_little";
    case Reason::no_audio: return "no_audio";
    case Reason::audio_cleared: return "audio_cleared";
  }
  return "too_little";
}

std::string EnrolError::message() const {
  if (const auto* e = std::get_if<io::Error>(&kind_)) return e->message();
  if (const auto* e = std::get_if<speech::SpeechError>(&kind_)) return e->message();
  return "no clip of " + std::get<NothingReadable>(kind_).name + " could be read";
}

log::Cause EnrolError::cause() const {
  log::Cause c = [&] {
    if (const auto* e = std::get_if<io::Error>(&kind_)) return log::Cause::io(*e);
    if (const auto* e = std::get_if<speech::SpeechError>(&kind_)) return e->cause();
    return log::Cause::make("nothing_readable");
  }();
  c.within("enrol");
  // Added to whichever cause was picked, so all enrolment failures carry the same context.
  return c;
}

// Takes the store's lock and leaves the work to the overload below. The names are checked first,
// so a bad one fails before a directory is made or the lock is taken.
std::expected<Enrolment, EnrolError> enrol(const fs::path& library, const session::Session& meeting,
                                           std::string_view speaker, std::string_view name_in,
                                           std::optional<std::string_view> previous,
                                           const speech::embedder::Embedder& embedder, const StoreModel& model,
                                           std::string_view updated_at, const fs::path& scratch,
                                           const Progress& progress) {
  if (!is_folder_name(name_in) || (previous && !is_folder_name(*previous)))
    return std::unexpected(EnrolError(io::Error::make(io::Kind::invalid_input, "not a name a folder can have")));
  // Every change to the folders and the store runs under the store's lock.
  if (auto made = contract::gate::create_dir_all(contract::layout::library_data(library)); !made)
    return std::unexpected(EnrolError(made.error()));
  // Stays in scope until the inner call has returned, so the lock spans the whole enrolment.
  auto file = session::Voiceprints::lock(library);
  if (!file) return std::unexpected(EnrolError(file.error()));
  return enrol(*file, meeting, speaker, name_in, previous, embedder, model, updated_at, scratch, progress);
}

// For a caller that already holds the lock, which `held` stands for. A rename passes the old name
// as `previous`. Too little speech is a normal result carrying a reason, while errors are kept for
// names, files and voiceprints that fail.
std::expected<Enrolment, EnrolError> enrol(const session::VoiceprintsFile& held, const session::Session& meeting,
                                           std::string_view speaker, std::string_view name_in,
                                           std::optional<std::string_view> previous,
                                           const speech::embedder::Embedder& embedder, const StoreModel& model,
                                           std::string_view updated_at, const fs::path& scratch,
                                           const Progress& progress) {
  auto fail = [](io::Error e) { return std::unexpected(EnrolError(std::move(e))); };
  // Checked again because this overload can be called directly.
  if (!is_folder_name(name_in) || (previous && !is_folder_name(*previous)))
    return fail(io::Error::make(io::Kind::invalid_input, "not a name a folder can have"));
  std::string name(name_in);
  std::optional<std::string> earlier;
  if (previous) earlier = std::string(*previous);
  const fs::path& library = held.library();

  // 1. The same folder under a new spelling.
  if (earlier && one_folder(library, *earlier, name)) {
    if (auto r = respell(library, *earlier, name); !r) return fail(r.error());
    auto store = held.read();
    if (!store) return fail(store.error());
    if (*store) {
      // Taking the node out and changing its key keeps the voiceprint as it is, so a new spelling
      // needs no recomputing.
      if (auto node = (*store)->people.extract(*earlier)) {
        node.key() = name;
        (*store)->people.insert(std::move(node));
        // If the store cannot be written, the folder gets its old spelling back so that the two
        // still agree on the name.
        if (auto w = held.write(**store); !w) {
          (void)respell(library, name, *earlier);
          return fail(w.error());
        }
      }
    }
    // The rename is done, so the steps below treat this as a plain enrolment and move or forget
    // nothing.
    earlier.reset();
  }
  // 2. The spelling already on file.
  if (auto on_file = spelling_on_file(library, name)) name = *on_file;

  // 3. The meeting's clips.
  auto view = meeting.transcript_view();
  if (!view) return fail(view.error());
  const auto chosen = candidates(*view, speaker, MIN_LINE_S);
  auto cut = cut_clips(meeting, chosen, scratch);
  if (!cut) return fail(cut.error());
  const std::string id = meeting.id();
  // Takes all of the speaker's lines, not just the candidates, because clips from an earlier
  // enrolment are found by these ids.
  std::vector<std::string> line_ids;
  for (const auto& l : *view)
    if (l.speaker == speaker) line_ids.push_back(l.id);

  const auto folder = person_dir(library, name);
  // The common end of both ways to gain clips. They must already lie in `folder`, since the
  // voiceprint is rebuilt from what is there. The store is written last, once the new voiceprint
  // exists.
  auto finish = [&](std::uint32_t clips, double seconds) -> std::expected<Enrolment, EnrolError> {
    auto current = ensure_current(held, embedder, model, updated_at, scratch, progress);
    if (!current) return fail(current.error());
    auto store = std::move(*current);
    // After a rename this meeting's lines are forgotten for the earlier person. The store is then
    // read again, because writing the copy taken before would undo what `forget` changed in it.
    if (earlier && *earlier != name) {
      if (auto r = forget(held, *earlier, id, line_ids, &embedder, updated_at, scratch); !r) return fail(r.error());
      auto again = held.read();
      if (!again) return fail(again.error());
      if (*again) store = std::move(**again);
    }
    auto person = rebuild_one(folder, embedder, updated_at, scratch);
    if (!person) return std::unexpected(EnrolError(EnrolError::NothingReadable{name}));
    Enrolment e;
    // The comparison and the seconds on file must be taken before `person` is moved into the store
    // below.
    e.close_to = close_to(store, name, person->vector);
    e.on_file_s = person->enrolled_s;
    store.people[name] = std::move(*person);
    if (auto w = held.write(store); !w) return fail(w.error());
    // `seconds` counts this meeting's speech only, while `on_file_s` comes from the rebuilt
    // voiceprint.
    e.seconds = json::hundredths(seconds);
    e.clips = clips;
    e.no_cut_lines = cut->no_cut_lines;
    return e;
  };
  auto not_enough = [&]() -> Enrolment {
    Enrolment e;
    e.seconds = json::hundredths(cut->total);
    e.no_cut_lines = cut->no_cut_lines;
    e.reason = cut->reason;
    return e;
  };

  // 4. Enough speech: new clips.
  if (cut->total >= ENOUGH_S) {
    if (auto r = contract::gate::create_dir_all(folder); !r) return fail(r.error());
    auto meta = meeting.read_meta();
    if (!meta) return fail(meta.error());
    // Clips are labelled as coming from a file only when that was the meeting's sole source;
    // otherwise the line's track gives the label.
    const bool file_only = meta->sources == std::vector<session::Source>{session::Source::file};
    std::uint32_t written = 0;
    for (const auto& clip : cut->clips) {
      // Clip names come only from line ids of the meeting's own form.
      if (!is_line_id(clip.line.id)) continue;
      const std::string source = file_only ? "file" : std::string(session::word(clip.line.track));
      // Meeting, line and source make up the name, so the same line leads to the same name each
      // time, and `clip_names` can find it in a later rename.
      auto opened = audio::encode::open(folder, id + "-" + clip.line.id + "-" + source + ".wav");
      if (!opened) return fail(opened.error());
      if (auto w = opened->second.write(clip.samples); !w) return fail(w.error());
      if (auto f = opened->second.finish(); !f) return fail(f.error());
      ++written;
    }
    return finish(written, cut->total);
  }

  // 5. Not enough, but a rename: this meeting's clips move from the earlier person.
  if (earlier && *earlier != name) {
    const auto from = person_dir(library, *earlier);
    std::vector<fs::path> found;
    for (const auto& line : line_ids) {
      if (!is_line_id(line)) continue;
      for (const auto& n : clip_names(id, line)) {
        struct ::stat st{};
        // `lstat` does not follow links, so only regular files lying in the folder itself are
        // taken.
        if (::lstat((from / n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) found.push_back(from / n);
      }
    }
    if (found.empty()) return not_enough();
    // A clip that cannot be loaded adds no seconds, yet it still moves with the others if the rest
    // are enough.
    double sum = 0.0;
    for (const auto& f : found)
      if (auto pcm = audio::load(f, scratch)) sum += static_cast<double>(pcm->samples.size()) / 16000.0;
    // Decided before the first move, so with too little speech both folders stay as they were.
    if (sum < ENOUGH_S) return not_enough();
    if (auto r = contract::gate::create_dir_all(folder); !r) return fail(r.error());
    for (const auto& f : found)
      if (auto r = contract::gate::rename(f, folder / f.filename()); !r) return fail(r.error());
    // Runs after the moves, so the rebuilt voiceprint includes the moved clips.
    return finish(static_cast<std::uint32_t>(found.size()), sum);
  }
  // Too little new speech and no earlier person to take clips from: no clip or voiceprint is
  // added.
  return not_enough();
}

}  // namespace core::pipeline::enroll
