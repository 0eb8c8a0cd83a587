/*
 * Gives a speaker of a meeting a name and carries the change through speakers.json, the count of
 * people, the notes and the voiceprint store. cmd_label checks everything first, then takes the
 * store's lock, finishes any change left half done, records its own as a pending change and edits
 * speakers.json under that file's lock. after_the_edit does the rest in steps that can be
 * repeated. The pending record is dropped at the end, so a run cut short can be resumed through
 * take_up and carry_to_end.
 */
#include "label/label.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "contract/naming.hpp"
#include "contract/render/card.hpp"
#include "contract/session/package.hpp"
#include "contract/session/queries.hpp"
#include "contract/session/record_files.hpp"
#include "contract/session/standing.hpp"
#include "contract/session/state.hpp"
#include "contract/session/voice_change.hpp"
#include "contract/session/voiceprints.hpp"
#include "json/hundredths.hpp"
#include "label/enrolment.hpp"
#include "library/meeting_steps.hpp"
#include "library/person_forget.hpp"
#include "library/person_rename.hpp"
#include "library/sessions.hpp"
#include "pipeline/enroll.hpp"
#include "report/failure_reports.hpp"
#include "strings/card/words.hpp"
#include "strings/duration.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "strings/words.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace quorvel::label {

namespace fs = std::filesystem;
namespace session = core::contract::session;
namespace naming = core::contract::naming;
namespace say = strings::table::say;
namespace sentence = strings::sentence;
using cli::Json;
using session::RunState;
using session::TranscriptLine;
using strings::table::text_by_id;

namespace {

// The typed speaker as a label when it is a number as the notes show it or S
// and a number; blanks and the quotes and escapes of a shell do not count.
std::optional<std::string> typed_label(std::string_view typed) {
  std::string bare;
  for (char32_t c : core::text::utf8::code_points(typed))
    if (!core::text::is_white_space(c) && c != '\'' && c != '"' && c != '`' && c != '\\')
      core::text::utf8::append(bare, c);
  if (auto shown = strings::speaker_number_shown(bare)) return shown;
  // At least two characters are needed, so the digits below are not empty when their first one is
  // looked at.
  if (bare.size() < 2 || (bare[0] != 'S' && bare[0] != 's')) return std::nullopt;
  const std::string_view digits = std::string_view(bare).substr(1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole rest must be a number that fits 64 bits; "S3x" and an overflowing number are turned
  // down, and the caller then uses the text as typed.
  if (ec != std::errc{} || end != digits.data() + digits.size() || digits.front() == '+') return std::nullopt;
  // Rebuilding from the number drops leading zeros and settles the case: "s007" becomes "S7".
  return "S" + std::to_string(n);
}

}  // namespace

// Lists each label once, leaving out "?", the mark of a line with no known speaker. Sorting comes
// before std::unique, which removes only neighbouring duplicates.
std::vector<std::string> speakers_in(std::span<const TranscriptLine> standing) {
  std::vector<std::string> out;
  for (const auto& l : standing)
    if (l.speaker != "?") out.push_back(l.speaker);
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return session::by_speaker_number(a, b) == std::strong_ordering::less;
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Remembers which speaker each line had, so that a later reading of the transcript can be compared
// with it. If an id occurs twice, the last line wins.
Numbering Numbering::of(std::span<const TranscriptLine> standing) {
  Numbering n;
  for (const auto& l : standing) n.by_line_[l.id] = l.speaker;
  return n;
}

// Checks one direction: each line known here must still exist with the same speaker, while lines
// added later do not matter. With l1 as S1 and l2 as S2, a later reading that adds l3 agrees, but
// one that moves l2 to S1 does not. An empty numbering agrees with any other.
bool Numbering::agrees_with(const Numbering& later) const {
  for (const auto& [id, label] : by_line_) {
    auto it = later.by_line_.find(id);
    if (it == later.by_line_.end() || it->second != label) return false;
  }
  return true;
}

// Keeps named_by in step with a new name: entries under the old name are adjusted first, then the
// new one is added when a line was given. It reads the speaker's old name and flag, so it must run
// before the caller overwrites them.
void name_in_speakers(session::Speakers& speakers, std::span<const TranscriptLine> standing, const std::string& label,
                      const std::string& name, const std::optional<std::string>& line, const std::string& at) {
  auto entry = speakers.speakers.find(label);
  if (entry != speakers.speakers.end() && entry->second.name && *entry->second.name != name) {
    const std::string old = *entry->second.name;
    const std::optional<bool> carried =
        entry->second.enrolled ? std::optional<bool>(false) : std::optional<bool>(std::nullopt);
    if (auto list = speakers.named_by.find(old); list != speakers.named_by.end()) {
      // Naming by a line keeps the old name's entries and resets their flag. Naming the whole
      // speaker removes those entries whose line now belongs to this label, since the old name no
      // longer holds for them.
      if (line) {
        for (auto& e : list->second) e.enrolled = carried;
      } else {
        std::erase_if(list->second, [&](const session::NamedBy& e) {
          return session::number_of_line(standing, e.line) == label;
        });
      }
      // A name with no entries left is removed, so that no empty list stays behind in the file.
      if (list->second.empty()) speakers.named_by.erase(list);
    }
  }
  if (line) {
    auto& list = speakers.named_by[name];
    // Naming the same line again replaces its entry under this name instead of adding a second
    // one.
    std::erase_if(list, [&](const session::NamedBy& e) { return e.line == *line; });
    list.push_back(session::NamedBy{*line, at, std::nullopt});
  }
}

// Reads, checks and writes speakers.json under one hold of its lock. name_for is asked under the
// lock, so it sees the name the speaker has at that moment. A failure is returned in Edited, and a
// changed numbering is returned apart from failures, with nothing written.
Edited update_speakers(const session::Session& meeting, const Numbering& first, const std::string& label,
                       const NameFor& name_for, const std::optional<std::string>& line, const std::string& at,
                       bool enrol, const BeforeWrite& before_write) {
  Edited out;
  auto file = meeting.lock_speakers();
  if (!file) {
    out.failure = file.error();
    return out;
  }
  auto speakers = file->read();
  if (!speakers) {
    out.failure = speakers.error();
    return out;
  }
  // Kept to decide at the end whether anything changed.
  const session::Speakers before = *speakers;
  auto lines = meeting.read_transcript();
  const auto standing = lines ? session::transcript_view(std::move(*lines)) : std::vector<TranscriptLine>{};
  // The label was chosen from an earlier reading. If lines have since moved to other speakers, the
  // same label may mean another person, so the edit stops before before_write is called. An
  // unreadable transcript gives no lines, which disagrees with a first numbering that had some.
  if (!first.agrees_with(Numbering::of(standing))) {
    out.numbering_agrees = false;
    return out;
  }
  if (auto it = speakers->speakers.find(label); it != speakers->speakers.end()) out.previous = it->second.name;
  out.name = name_for(out.previous);
  // Stored names are composed before the comparison, so two spellings of the same characters in
  // different Unicode forms still count as one name.
  for (const auto& [l, info] : speakers->speakers)
    if (l != label && info.name && naming::composed(*info.name) == out.name) out.also_called.push_back(l);
  name_in_speakers(*speakers, standing, label, out.name, line, at);
  // The index creates the entry when the speaker had none in the file yet.
  auto& entry = speakers->speakers[label];
  entry.name = out.name;
  entry.source = session::NameSource::person;
  // A name given by a person settles the matter, so the guess is dropped.
  entry.guess.reset();
  // Marks the voice as owed before any enrolment runs. If the run stops here, the debt is on file;
  // record_enrolment later replaces it with the real outcome.
  if (enrol) entry.enrolled = false;
  // Runs once the edit is complete in memory but before the write, so the pending change can be on
  // disk first. An error from it stops the write.
  if (before_write)
    if (auto failed = before_write(out)) {
      out.failure = std::move(*failed);
      return out;
    }
  // Compares the JSON forms, so naming a speaker as they are already named leaves the file
  // untouched. before_write has run by then in either case.
  if (speakers->to_json() != before.to_json())
    if (auto w = file->write(*speakers); !w) out.failure = w.error();
  return out;
}

Edited update_speakers(const session::Session& meeting, const Numbering& first, const std::string& label,
                       const std::string& name, const std::optional<std::string>& line, const std::string& at,
                       bool enrol) {
  // For callers with a settled name: the speaker's current name has no say in it, and no hook runs
  // before the write.
  return update_speakers(
      meeting, first, label, [&](const std::optional<std::string>&) { return name; }, line, at, enrol);
}

namespace {

const core::contract::render::CardWords& words_of(strings::Lang lang) { return strings::card::in_language(lang); }

std::string shown(std::string_view label, strings::Lang lang) {
  return core::contract::render::unnamed_in(label, words_of(lang));
}

// An absent state counts as not going on.
bool still_going(const std::optional<session::State>& state) {
  return state && (state->state == RunState::idle || state->state == RunState::recording ||
                   state->state == RunState::finalizing);
}

// Hides why a state did not read. Callers draw their own conclusion: still_going treats it as
// over, while no_such_speaker treats it as still waiting.
std::optional<session::State> state_of(const session::Session& s) {
  auto st = s.read_state();
  if (!st) return std::nullopt;
  return std::move(*st);
}

// Each refusal gets its own sentence; any not matched by the first three is worded as too long.
// The "why" field carries the code for programs that read the answer.
cli::Failure bad_name(strings::Lang lang, const std::string& name, naming::Refusal why) {
  const strings::table::Sentence said = why == naming::Refusal::reserved    ? sentence::name_forbidden_characters
                                        : why == naming::Refusal::invisible ? sentence::name_invisible_characters
                                        : why == naming::Refusal::edges     ? sentence::name_bad_ends
                                                                            : sentence::name_too_long;
  return {
      .code = "bad_name",
      .which = name,
      .sentence = text_by_id(lang, said),
      .fields = {{"why", Json(std::string(naming::code(why)))}},
      .exit = cli::Exit::usage,
  };
}

// Picks the most helpful refusal. If the typed text is the name of a speaker in this meeting, the
// sentence points to that speaker's number; otherwise it lists the speakers with their names. With
// no speakers at all, it says whether some may still come.
cli::Failure no_such_speaker(strings::Lang lang, const session::Session& meeting, const std::string& typed,
                             const std::vector<std::string>& labels, const std::optional<session::Speakers>& speakers) {
  std::string said;
  if (!labels.empty()) {
    // Trimmed and composed the same way as names are, so a stray blank or another Unicode form
    // does not hide the match.
    const std::string wanted = naming::composed(core::text::trim_white_space(typed));
    for (const auto& l : labels) {
      const auto name = speakers ? speakers->name_of(l) : std::nullopt;
      if (name && naming::composed(*name) == wanted) {
        said = say::name_of_a_speaker(lang, typed, shown(l, lang));
        break;
      }
    }
    if (said.empty()) {
      std::string list;
      const std::string separator = lang == strings::Lang::zh ? "、" : ", ";
      for (const auto& l : labels) {
        if (!list.empty()) list += separator;
        const auto name = speakers ? speakers->name_of(l) : std::nullopt;
        list += name ? say::note_with_note(lang, shown(l, lang), *name) : shown(l, lang);
      }
      said = say::no_such_speaker(lang, typed, list);
    }
  } else {
    auto state = state_of(meeting);
    // Transcription still pending can bring speakers even after the recording is over, and an
    // unreadable state rules nothing out.
    const bool waiting = !state || still_going(state) || !state->pending_transcription.empty();
    said = std::string(text_by_id(lang, waiting ? sentence::no_speaker_recognized_yet : sentence::no_speakers_told_apart));
  }
  return {.code = "no_such_speaker", .which = typed, .sentence = said, .exit = cli::Exit::usage};
}

// The first replacement of `from` in `text` by `to`.
std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string quoted_name(std::string_view name) {
  // In double quotes a shell can still expand !, $ and the backtick, so names with one of them go
  // through as_typed instead.
  if (name.find_first_of("!$`") != std::string_view::npos) return strings::as_typed(name);
  return "\"" + std::string(name) + "\"";
}

// One sentence per outcome. The seconds are used for not_enough alone, set against the amount
// needed.
std::string enrolment_sentence(const cli::OutputContext& ctx, const strings::Cmd& prefix, EnrolmentOutcome outcome,
                               const std::string& name, double seconds) {
  const std::string needed = strings::duration(ctx.lang, core::pipeline::enroll::ENOUGH_S);
  switch (outcome) {
    case EnrolmentOutcome::done: {
      // This must match the command inside the translated sentence letter for letter. If it does
      // not, replace_once changes nothing and the sentence keeps the plain command rather than the
      // one with the caller's prefix.
      const std::string plain = "quorvel people forget \"" + name + "\"";
      return replace_once(say::voice_is_on_file(ctx.lang, name), plain,
                          prefix.say("people forget " + quoted_name(name)));
    }
    case EnrolmentOutcome::waiting:
      return say::voice_when_saved(ctx.lang, name, needed);
    case EnrolmentOutcome::not_enough:
      return say::voice_too_little(ctx.lang, name, strings::duration(ctx.lang, seconds), needed);
    case EnrolmentOutcome::no_audio:
      return say::voice_no_audio(ctx.lang, name);
    case EnrolmentOutcome::cleared:
      return say::voice_no_audio_cleared(ctx.lang, name);
    case EnrolmentOutcome::skipped:
      return std::string(text_by_id(ctx.lang, sentence::voice_not_remembered_name_changed));
    case EnrolmentOutcome::no_model:
      return say::voice_needs_the_models(ctx.lang, prefix.say("models get"));
  }
  return {};
}

// The first of the meeting's records that a label reads and does not read
// whole, with its file name: every one is read before anything changes.
std::optional<std::pair<std::string_view, core::io::Error>> damaged_record(const session::Session& meeting) {
  auto unread = session::first_unreadable(meeting, /*package_only=*/false);
  if (!unread) return std::nullopt;
  return std::pair{unread->name, std::move(unread->error)};
}

// state.json's count of people, for a meeting that is over.
std::optional<core::io::Error> update_state(const session::Session& meeting) {
  auto speakers = meeting.read_speakers();
  if (!speakers) return speakers.error();
  auto lines = meeting.read_transcript();
  if (!lines) return lines.error();
  const auto standing = session::transcript_view(std::move(*lines));
  // The rebuild is for the count only; this copy of the speakers is not written back.
  speakers->rebuild_from(standing);
  const auto people = speakers->people(standing);
  auto done = meeting.update_state([&](session::State& s) {
    // The state is tested again inside the update, so the count is set by the state found there
    // and not by the one the caller read earlier.
    if (s.state == RunState::done || s.state == RunState::failed) s.speakers = people;
  });
  if (!done) return done.error();
  return std::nullopt;
}

// The result of the voice step. `seconds` is the speech behind the outcome, and `close_to` names
// another person on file whose voice is near this one, when the enrolment reports one.
struct Voice {
  EnrolmentOutcome outcome = EnrolmentOutcome::skipped;
  double seconds = 0.0;
  std::optional<std::string> close_to;
};

// What follows the edit of speakers.json: the count of people of a meeting
// that is over, the view and notes (or the recorder told), the voice enrolled
// or left owed, and its outcome on the speaker. Each can be done again. A
// failure comes back for the caller to report.
[[nodiscard]]
std::expected<Voice, cli::Failure> after_the_edit(const fs::path& library, const session::Config& config,
                                         const session::Session& meeting, const session::VoiceprintsFile& store,
                                         const session::PendingLabel& change, bool going,
                                         const cli::OutputContext& ctx, const core::clock::Clock& clock) {
  if (auto state = state_of(meeting); state && (state->state == RunState::done || state->state == RunState::failed))
    if (auto failed = update_state(meeting)) return std::unexpected(cli::write_failed(ctx.lang, meeting.dir(), *failed));
  // The notes are refreshed before the voice is worked on, so the new name shows even if enrolment
  // then fails.
  if (auto r = cli::refresh_view(meeting, config.default_lang, clock); !r)
    return std::unexpected(cli::write_failed(ctx.lang, meeting.dir(), r.error()));
  Voice voice;
  if (!change.enrol) {
    voice.outcome = EnrolmentOutcome::skipped;
  } else if (going) {
    // While the meeting goes on, nothing is enrolled here. The voice is left owed if the models
    // are ready, and reported as needing them if not; both outcomes leave the flag false.
    voice.outcome = required_models_verified(config) ? EnrolmentOutcome::waiting : EnrolmentOutcome::no_model;
  } else {
    std::optional<std::string_view> previous;
    if (change.previous) previous = *change.previous;
    auto now = enrol_now(store, meeting, change.label, change.name, previous, config, clock, ctx);
    if (!now) return std::unexpected(std::move(now.error()));
    // The report is absent when no model was loaded, and then the seconds stay 0.
    voice.outcome = now->outcome;
    if (now->report) {
      voice.seconds = now->report->seconds;
      voice.close_to = now->report->close_to;
    }
  }
  // This meeting may add nothing while the person is already on file from elsewhere. With 4
  // seconds here and 40 on file, the outcome turns from not_enough to done with 40 seconds, and
  // the speaker's flag becomes true.
  if (voice.outcome == EnrolmentOutcome::not_enough || voice.outcome == EnrolmentOutcome::no_audio ||
      voice.outcome == EnrolmentOutcome::cleared) {
    if (auto on_file = voice_on_file(library, change.name)) {
      voice.outcome = EnrolmentOutcome::done;
      voice.seconds = *on_file;
    }
  }
  // This comes last because it saves the final outcome, including the change to done above. For
  // skipped it removes the flag.
  if (auto failed = record_enrolment(meeting, change.label, change.name, voice.outcome, ctx.lang))
    return std::unexpected(std::move(*failed));
  return voice;
}

// A label cut short, done again from its record.
[[nodiscard]]
std::expected<void, cli::Failure> finish_label(const fs::path& library, const session::VoiceprintsFile& store,
                                               const session::PendingLabel& change, const cli::OutputContext& ctx,
                                               const core::clock::Clock& clock) {
  auto meeting = session::Session::new_from_path(library / fs::path(change.meeting));
  // A record whose meeting has no plain folder name or does not open has nothing left to finish.
  // It counts as done, so carry_to_end can drop the record instead of failing on it at each run.
  if (!core::contract::session::is_plain_folder_name(change.meeting) || !meeting) return {};
  auto config = session::Config::read(library);
  if (!config) return std::unexpected(cli::write_failed(ctx.lang, session::Config::path(library), config.error()));
  auto lines = meeting->transcript_view();
  const Numbering now = lines ? Numbering::of(*lines) : Numbering{};
  // No hook is passed, since the change is already recorded. The time, line and enrolment choice
  // come from the record, so the repeat gives the same entries as the first attempt would have.
  auto edited = update_speakers(*meeting, now, change.label, change.name, change.line, change.at, change.enrol);
  if (edited.failure) return std::unexpected(cli::write_failed(ctx.lang, meeting->speakers_path(), *edited.failure));
  auto voice = after_the_edit(library, *config, *meeting, store, change, still_going(state_of(*meeting)), ctx, clock);
  if (!voice) return std::unexpected(std::move(voice.error()));
  return {};
}

}  // namespace

cli::Ended cmd_label(const cli::LibraryOption& library_option, const LabelArgs& args, const cli::OutputContext& ctx,
                     const core::clock::Clock& clock) {
  // 1. The library and the meeting.
  auto found = cli::library_and_meeting(library_option, args.session, ctx.lang);
  if (!found) return std::unexpected(std::move(found.error()));
  const auto& library = found->library;
  const auto& meeting = found->meeting;

  // 2. The name, composed, by the naming rules of folder names.
  const std::string typed = naming::composed(args.name);
  // The name is judged after composing, in the form it will be stored in.
  if (auto why = naming::refuse_the_name(typed)) return std::unexpected(bad_name(ctx.lang, typed, *why));

  // 3. Every record the label reads, then the standing lines and their numbering.
  if (auto damaged = damaged_record(meeting))
    return std::unexpected(cli::package_corrupt(ctx.lang, meeting.id(), damaged->second, damaged->first));
  // The notes follow the change: one that cannot be written refuses it first.
  if (auto writable = cli::notes_writable(meeting, ctx.lang); !writable)
    return std::unexpected(std::move(writable.error()));
  auto lines = meeting.read_transcript();
  if (!lines) return std::unexpected(cli::package_corrupt(ctx.lang, meeting.id(), lines.error(), "transcript.jsonl"));
  const auto standing = session::transcript_view(std::move(*lines));
  // Taken before any lock is held. update_speakers compares it with a fresh reading under the
  // speakers lock.
  const Numbering first = Numbering::of(standing);
  const auto labels = speakers_in(standing);
  std::optional<session::Speakers> speakers;
  if (auto read = meeting.read_speakers()) speakers = std::move(*read);

  // 4. The label.
  std::optional<std::string> line;
  std::optional<std::string> label;
  // A line decides the speaker by itself, and the typed speaker is not consulted. If the line has
  // no known speaker ("?"), the typed speaker is used and `line` stays empty, so the naming then
  // applies to the whole speaker.
  if (args.line) {
    auto of_line = std::find_if(standing.begin(), standing.end(),
                                [&](const TranscriptLine& l) { return l.id == *args.line; });
    if (of_line == standing.end()) {
      return std::unexpected(cli::Failure{.code = "no_such_line",
                                          .which = *args.line,
                                          .sentence = say::no_such_line(ctx.lang, *args.line),
                                          .exit = cli::Exit::usage});
    }
    if (of_line->speaker != "?") {
      label = of_line->speaker;
      line = *args.line;
    }
  }
  if (!label) {
    // Text that is not a speaker number is kept as typed, so that a label of another form can
    // still match.
    const std::string key = typed_label(args.speaker).value_or(args.speaker);
    auto same = [&](const std::string& l) {
      return l.size() == key.size() && std::equal(l.begin(), l.end(), key.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
             });
    };
    auto it = std::find_if(labels.begin(), labels.end(), same);
    // Takes the transcript's own spelling of the label, since later lookups compare exactly. An
    // unmatched key is kept and refused just below.
    label = it != labels.end() ? *it : key;
  }
  if (std::find(labels.begin(), labels.end(), *label) == labels.end())
    return std::unexpected(no_such_speaker(ctx.lang, meeting, args.speaker, labels, speakers));

  // 5. Whether the meeting still goes on.
  const bool going = still_going(state_of(meeting));

  // 6. The store's lock, held until the voice is enrolled and recorded: a
  // rename or merge of people and another label wait meanwhile, so the name
  // the speaker had and the person its clips go to stay the ones read below.
  auto store = session::Voiceprints::lock(library);
  if (!store) return std::unexpected(cli::write_failed(ctx.lang, session::Voiceprints::path(library), store.error()));

  // 7. A run of this same label cut short is carried on as this run, with
  // the name it replaced; any other change left half done is finished first.
  const std::string id = meeting.dir().filename().string();
  std::optional<session::PendingLabel> change;
  // Called after the store's lock is taken, because it reads the store through that lock to see
  // whether the record still belongs to it.
  auto pending = take_up(library, *store, ctx);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (*pending)
    if (const auto* same = std::get_if<session::PendingLabel>(&(*pending)->change);
        same && same->meeting == id && same->label == *label && same->line == line &&
        naming::composed(same->name) == typed && same->enrol == !args.no_enroll)
      change = *same;
  // The older change is completed before the new one is recorded, so that its remaining steps are
  // not lost when this run's record is begun.
  if (*pending && !change)
    if (auto carried = carry_to_end(library, *store, **pending, ctx, clock); !carried)
      return std::unexpected(std::move(carried.error()));

  // 8. 9. The locked edit: the spelling of a person on file whose folder the
  // name reaches, against the speaker's name read under speakers.json.lock;
  // the name it had; the other numbers of the name. The change is recorded
  // before speakers.json is written.
  const std::string at = change ? change->at : core::clock::iso(clock.now());
  auto name_for = [&](const std::optional<std::string>& current) {
    // The resumed name is final: looking up the spelling again could give another answer than the
    // first run recorded.
    if (change) return change->name;
    // The spelling on file wins unless the speaker already has it. If "Ana" is on file and reached
    // by "ana", an unnamed speaker becomes "Ana", but a speaker already called "Ana" becomes
    // "ana", so a spelling can be changed on purpose.
    if (auto on_file = core::pipeline::enroll::spelling_on_file(library, typed); on_file && current != *on_file)
      return *on_file;
    return typed;
  };
  auto record = [&](const Edited& e) -> std::optional<core::io::Error> {
    // A resumed change is already on disk, with the name it replaced. By now speakers.json may
    // hold the new name, so building the record again could lose the previous one.
    if (change) return std::nullopt;
    change = session::PendingLabel{id, *label, e.name, std::nullopt, line, at, !args.no_enroll};
    // A name no folder can have holds no voice to move.
    if (e.previous && *e.previous != e.name && core::pipeline::enroll::is_folder_name(*e.previous))
      change->previous = *e.previous;
    // The record must be on disk before speakers.json changes. Otherwise a run cut short between
    // the two would leave a new name with no trace of the voice still to be moved.
    if (auto began = session::PendingChange::begin(*store, *change); !began) return began.error();
    return std::nullopt;
  };
  auto edited = update_speakers(meeting, first, *label, name_for, line, at, !args.no_enroll, record);
  // Not a failure of the edit: the user is asked to look at the new numbers and try again.
  if (!edited.numbering_agrees) {
    return std::unexpected(cli::Failure{.code = "speakers_renumbered",
                                        .which = *label,
                                        .sentence = text_by_id(ctx.lang, sentence::speaker_numbers_just_updated),
                                        .exit = cli::Exit::not_now});
  }
  if (edited.failure) {
    (void)session::PendingChange::clear(library);
    // With the record cleared and the stamp removed, a later run does not carry out a label that
    // this one reported as failed.
    store->stamp(std::nullopt);
    return std::unexpected(cli::write_failed(ctx.lang, meeting.speakers_path(), *edited.failure));
  }
  const std::string& name = edited.name;
  const std::vector<std::string>& also_called = edited.also_called;

  // 10. 11. 12. The count of people, the notes and the voice; then the change is done.
  auto voice = after_the_edit(library, found->config, meeting, *store, *change, going, ctx, clock);
  // The pending record is left in place on this path, so the steps after the edit are taken up
  // again by the next run.
  if (!voice) return std::unexpected(std::move(voice.error()));
  (void)session::PendingChange::done(*store);
  const EnrolmentOutcome outcome = voice->outcome;
  const double seconds = voice->seconds;
  const std::optional<std::string>& close_to = voice->close_to;

  // 13. The answer.
  const bool silent = std::none_of(standing.begin(), standing.end(),
                                   [&](const TranscriptLine& l) { return l.speaker == *label && l.has_words(); });
  std::vector<std::string> said;
  said.push_back(silent ? say::speaker_is_now_called_but_silent(ctx.lang, shown(*label, ctx.lang), name)
                        : say::speaker_is_now_called(ctx.lang, shown(*label, ctx.lang), name));
  if (!also_called.empty()) {
    // also_called holds the other labels only, so this one is added before the list is shown.
    std::vector<std::string> joined = also_called;
    joined.push_back(*label);
    std::sort(joined.begin(), joined.end());
    for (auto& l : joined) l = shown(l, ctx.lang);
    said.push_back(say::one_name_on_two_numbers(ctx.lang, name, strings::listed(ctx.lang, joined)));
  }
  said.push_back(enrolment_sentence(ctx, found->prefix, outcome, name, seconds));
  if (close_to) {
    // The same exact-match replacement as in enrolment_sentence: the plain command must equal the
    // one in the sentence for the prefixed and quoted one to take its place.
    const std::string plain = "quorvel people rename " + *close_to + " " + name;
    said.push_back(replace_once(say::voice_close_to(ctx.lang, *close_to, name), plain,
                                found->prefix.say("people rename " + strings::as_typed(*close_to) + " " +
                                                  strings::as_typed(name))));
  }
  Json out = Json::object();
  out["speaker"] = *label;
  out["name"] = name;
  out["enrolment"] = std::string(word(outcome));
  // A waiting voice has no seconds to report yet. The other outcomes carry the number, which is 0
  // when nothing was measured.
  if (outcome != EnrolmentOutcome::waiting) out["enrolled_s"] = core::json::hundredths(seconds);
  if (close_to) out["close_to"] = *close_to;
  if (!also_called.empty()) out["also_called"] = also_called;
  if (ctx.quiet) {
    // Nothing printed; the outcome is still noted.
    cli::OutputContext hushed = ctx;
    // Set on a copy, so the caller's context stays as it was.
    hushed.background = true;
    hushed.log_outcome = true;
    return cli::emit_done(hushed, out, said);
  }
  return cli::emit_done(ctx, out, said);
}

// Reads the pending change for a caller that holds the store's lock. An empty result means there
// is nothing to carry on, either because no record exists or because it did not belong to this
// store. An unreadable record is a failure and is left where it is.
std::expected<std::optional<session::PendingChange>, cli::Failure> take_up(const fs::path& library,
                                                                           session::VoiceprintsFile& file,
                                                                           const cli::OutputContext& ctx,
                                                                           std::optional<fs::path>* set_aside) {
  const fs::path record = session::PendingChange::path(library);
  auto pending = session::PendingChange::read(library);
  if (!pending) return std::unexpected(cli::voice_change_unreadable(ctx.lang, record, pending.error()));
  if (!*pending) return std::optional<session::PendingChange>{};
  auto store = file.read();
  if (!store)
    return std::unexpected(cli::write_failed(ctx.lang, session::Voiceprints::path(library), store.error()));
  // A record not bound to the store as it is now must not be replayed on it. It is moved aside
  // rather than deleted, and the new place is given to callers that ask for it.
  if (!(*pending)->bound_to(*store)) {
    auto aside = session::PendingChange::set_aside(library);
    if (!aside) return std::unexpected(cli::write_failed(ctx.lang, record, aside.error()));
    if (set_aside) *set_aside = std::move(*aside);
    return std::optional<session::PendingChange>{};
  }
  // The lock takes on the record's generation, so that what follows works under the change being
  // resumed.
  file.stamp((*pending)->generation);
  return std::move(*pending);
}

// Finishes a change according to its kind: a rename or forgetting of a person through the people
// steps, a label through finish_label. Each kind must be repeatable, as an earlier run may have
// done part of it.
std::expected<void, cli::Failure> carry_to_end(const fs::path& library, session::VoiceprintsFile& file,
                                               const session::PendingChange& change, const cli::OutputContext& ctx,
                                               const core::clock::Clock& clock) {
  if (const auto* rename = std::get_if<session::PendingRename>(&change.change)) {
    const auto carried = people::carry_on(file, *rename, people::views_lang(library, ctx), clock);
    if (carried.failure)
      return std::unexpected(cli::write_failed(ctx.lang, carried.failure->where, carried.failure->error));
  } else if (const auto* forget = std::get_if<session::PendingForget>(&change.change)) {
    if (auto failed = people::forget_steps(file, *forget))
      return std::unexpected(cli::write_failed(ctx.lang, failed->where, failed->error));
  } else if (auto finished = finish_label(library, file, std::get<session::PendingLabel>(change.change), ctx, clock);
             !finished) {
    return finished;
  }
  // Reached only when the steps succeeded. A failure returns earlier and keeps the record, so the
  // next run can try again.
  if (auto done = session::PendingChange::done(file); !done)
    return std::unexpected(cli::write_failed(ctx.lang, session::PendingChange::path(library), done.error()));
  return {};
}

}  // namespace quorvel::label
