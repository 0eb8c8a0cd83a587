/*
 * Compares the voice behind a meeting's speaker labels with the library's voiceprints and updates
 * the names in the speakers file. identify gathers the labels that no person named, voice_of makes
 * a voice from each one's clips, and decide turns the voices into decisions. The slow embedding
 * runs before the speakers lock is taken, so a decision is applied only where the label's naming
 * is still what it was at the start. A refusal comes back as a fixed code with nothing applied.
 */
#include "pipeline/identify.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "contract/session/queries.hpp"
#include "pipeline/enroll.hpp"
#include "speech/embedder.hpp"

namespace core::pipeline::identify {

namespace {

namespace session = contract::session;

constexpr float GROUP_AT = 0.65f;
// The lead the best match needs over the runner-up: 0.75 against 0.70 is too close, however high
// both are.
constexpr float MARGIN = 0.08f;
constexpr double LEAST_S = 10.0;
constexpr double MOST_S = 60.0;
constexpr double MIN_LINE_S = 2.0;

bool same_state(const Named& a, const Named& b) { return a == b; }

}  // namespace

Named named(const session::Speakers& speakers, std::string_view label) {
  // A person's naming is tested first, because Person is what keeps a label out of every later
  // step. A blank name counts as Unnamed.
  if (speakers.given_by_a_person(label)) return Person{};
  const auto it = speakers.speakers.find(std::string(label));
  if (it == speakers.speakers.end() || !it->second.name || session::is_blank(*it->second.name)) return Unnamed{};
  return Name{*it->second.name};
}

const std::string& label_of(const Decision& d) {
  // The spelled-out return type keeps this a reference into the decision; a deduced one would copy
  // the label and return a dangling reference.
  return std::visit([](const auto& x) -> const std::string& { return x.label; }, d);
}

std::optional<std::pair<std::vector<float>, double>> voice_of(std::span<const session::TranscriptLine> lines,
                                                              std::string_view label,
                                                              const std::map<std::string, session::Cut, std::less<>>& cuts,
                                                              std::span<const OpenedTrack> tracks, const Embed& embed,
                                                              std::size_t dim) {
  if (cuts.empty()) return std::nullopt;
  double total = 0.0;
  std::vector<std::vector<float>> kept;
  for (const auto& c : enroll::candidates(lines, label, MIN_LINE_S)) {
    const auto it = cuts.find(c.id);
    // Lines without a cut, with a cut on another track or with one reaching past the audio are
    // passed over, not treated as errors.
    if (it == cuts.end()) continue;
    const auto& cut = it->second;
    if (cut.track != c.track || cut.end <= cut.start) continue;
    const audio::track::Samples* audio = nullptr;
    for (const auto& [t, s] : tracks)
      if (t == cut.track) audio = s;
    if (!audio || cut.end > audio->len()) continue;
    const double seconds = static_cast<double>(cut.end - cut.start) / 16000.0;
    // A clip that would pass the limit is skipped, but the loop goes on: at 50 s a 15 s clip is
    // left out, and a later 8 s clip still fits.
    if (total + seconds > MOST_S) continue;
    auto v = embed(audio->read_range(cut.start, cut.end));
    // A clip that fails to embed adds no seconds, so the minimum below is measured on usable
    // speech alone.
    if (!v) continue;
    kept.push_back(std::move(*v));
    total += seconds;
  }
  if (total < LEAST_S) return std::nullopt;
  auto voice = enroll::mean_voice(kept, dim);
  if (!voice) return std::nullopt;
  return std::pair{std::move(*voice), total};
}

std::vector<Decision> decide(std::span<const Number> numbers, float threshold, const attribution::People& people) {
  const auto groups = attribution::group_by_voice(people, GROUP_AT);
  std::vector<Decision> out;
  for (const auto& n : numbers) {
    // Without a voice there is no decision, so a number with too little speech keeps the name it
    // has.
    if (std::holds_alternative<Person>(n.named) || !n.voice) continue;
    const auto best = attribution::closest(people, groups, *n.voice);
    if (best && best->best >= threshold && best->best - best->runner_up >= MARGIN) {
      std::optional<float> runner_up;
      // An infinite runner-up means there is no real score to report, so the field stays empty.
      if (std::isfinite(best->runner_up)) runner_up = best->runner_up;
      out.push_back(Recognised{n.label, best->name, best->best, runner_up});
    } else if (const auto* name = std::get_if<Name>(&n.named)) {
      // A match that is weak or too close takes an existing name away; an unnamed number simply
      // gets no decision.
      out.push_back(Withdrawn{n.label, name->text});
    }
  }
  return out;
}

Result identify(const session::Session& meeting, std::span<const OpenedTrack> tracks, const Context& context) {
  static const models::roles::ModelSet no_models;
  const auto& models = context.models ? *context.models : no_models;
  const auto store_model = enroll::store_model_of(models);
  const auto library = meeting.dir().parent_path();
  if (library.empty()) return {{}, "no_library"};
  auto read = session::Voiceprints::read(library);
  if (!read) return {{}, "store_unreadable"};
  const auto& store = *read;
  auto same_model = [&](const session::Voiceprints& s) {
    return s.impl == session::Voiceprints::this_impl && s.model == store_model.model &&
           s.model_sha256 == store_model.model_sha256;
  };
  // Checked before the embedder is loaded, so voiceprints of another model cost no loading time.
  if (store && !same_model(*store)) return {{}, "other_model"};

  auto speakers = meeting.read_speakers();
  auto lines = meeting.transcript_view();
  if (!speakers || !lines) return {{}, "transcript_unreadable"};

  std::set<std::string> labels;
  // The set gives each label once and in a fixed order; "?" and lines without words name nobody.
  for (const auto& l : *lines)
    if (l.has_words() && l.speaker != "?") labels.insert(l.speaker);
  std::vector<Number> numbers;
  for (const auto& label : labels) {
    Number n{label, std::nullopt, named(*speakers, label)};
    if (!std::holds_alternative<Person>(n.named)) numbers.push_back(std::move(n));
  }
  const bool any_name = std::any_of(numbers.begin(), numbers.end(),
                                    [](const Number& n) { return std::holds_alternative<Name>(n.named); });
  // With nobody enrolled there is still work if a number has a name, since that name may have to
  // be withdrawn.
  if (numbers.empty() || (!any_name && (!store || store->people.empty()))) return {};

  if (context.go_on) context.go_on();
  auto embedder = speech::embedder::Embedder::create(models.speaker, std::max<std::uint32_t>(context.threads, 1));
  if (!embedder) return {{}, "embedder_failed"};
  const std::size_t dim = embedder->dim();
  attribution::People people;
  if (store) {
    // The vector length is known only once the embedder is loaded, so it is compared here and not
    // with the model above.
    if (!same_model(*store) || store->dim != dim) return {{}, "other_model"};
    for (const auto& [name, vector] : store->usable(store_model, static_cast<std::uint32_t>(dim)))
      people.push_back({std::string(name), std::vector<float>(vector.begin(), vector.end())});
  }

  std::map<std::string, session::Cut, std::less<>> cuts;
  // If the cuts cannot be read the map stays empty, voice_of finds nothing and existing names
  // stand.
  if (auto read_cuts = meeting.read_cuts())
    for (auto& c : *read_cuts) cuts[c.id] = std::move(c);
  const Embed embed = [&](std::span<const float> samples) {
    if (context.go_on) context.go_on();
    return embedder->embed(samples);
  };
  for (auto& n : numbers)
    if (auto v = voice_of(*lines, n.label, cuts, tracks, embed, dim)) n.voice = std::move(v->first);
  // Assigning an error destroys the embedder and frees its memory before the lock is awaited. The
  // embed function refers to it and must not be called after this.
  embedder = std::unexpected(speech::SpeechError(speech::SpeechError::CannotLoad{speech::EMBEDDER}));

  const auto decisions = decide(numbers, context.threshold, people);
  if (decisions.empty()) return {};

  // Applied under speakers.json.lock, to numbers whose naming nobody changed meanwhile.
  auto lock = meeting.lock_speakers();
  if (!lock) return {{}, "speakers_unwritable"};
  auto now = lock->read();
  if (!now) return {{}, "speakers_unwritable"};
  const auto before = now->to_json();
  Result result;
  for (const auto& d : decisions) {
    const auto& label = label_of(d);
    const auto start = std::find_if(numbers.begin(), numbers.end(), [&](const Number& n) { return n.label == label; });
    // Compares the naming read under the lock with the one the decision was based on; a name given
    // or changed in between wins.
    if (start == numbers.end() || !same_state(named(*now, label), start->named)) continue;
    const auto entry = now->speakers.find(label);
    if (entry == now->speakers.end()) continue;
    if (const auto* r = std::get_if<Recognised>(&d)) {
      // Name, source and enrolled are set together here and cleared together below, so no entry
      // keeps the source of a name it has lost.
      entry->second.name = r->name;
      entry->second.source = session::NameSource::voice;
      entry->second.enrolled = true;
    } else {
      entry->second.name.reset();
      entry->second.source.reset();
      entry->second.enrolled.reset();
    }
    result.applied.push_back(d);
  }
  // An unchanged file is not rewritten, though a number recognised under the same name again is
  // still listed as applied.
  if (now->to_json() != before)
    if (!lock->write(*now)) return {{}, "speakers_unwritable"};
  return result;
}

}  // namespace core::pipeline::identify
