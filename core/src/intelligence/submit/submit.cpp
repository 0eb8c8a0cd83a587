/*
 * Takes an answer to a queued job, checks it and stores the result in the meeting folder. submit
 * waits for the meeting's lock and runs under_lock, which tests the claim, settles the kind,
 * gathers the check's input from the session and runs the check; a refused answer ends there,
 * before any write. An accepted one goes to a Writer, which stores the typed result, clears the
 * job and fills the Submitted that is returned. The lock is released before the outcome is logged.
 */
#include "intelligence/submit/submit.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "contract/layout.hpp"
#include "contract/lock_wait.hpp"
#include "contract/minutes/record.hpp"
#include "contract/render/times.hpp"
#include "contract/schema.hpp"
#include "contract/session/queries.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/state.hpp"
#include "contract/session/transcript.hpp"
#include "intelligence/context.hpp"
#include "intelligence/glossary.hpp"
#include "intelligence/queue.hpp"
#include "intelligence/submit/check.hpp"
#include "intelligence/submit/guesses.hpp"
#include "json/hundredths.hpp"
#include "log/run_log.hpp"
#include "text/utf8.hpp"

namespace core::intelligence::submit {

namespace {

namespace fs = std::filesystem;
using contract::session::Session;
using contract::session::State;
using contract::session::SummaryLine;
using log::Value;

// Keeps the logged word to a fixed set; any language but these two is told as "other".
std::string_view lang_word(std::string_view lang) { return lang == "zh" || lang == "en" ? lang : "other"; }

// The names of the library's meeting folders beside this one.
std::set<std::string> folder_names(const fs::path& meeting) {
  std::set<std::string> out;
  const fs::path parent = meeting.parent_path();
  // A bare folder name has no parent path, and a root is its own parent; neither has neighbours to
  // list.
  if (parent.empty() || parent == meeting) return out;
  std::error_code ec;
  // The error-code forms are used, so a parent that cannot be read ends the walk without an
  // exception and the names found so far stand.
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (text::utf8::valid(name) && contract::layout::is_session(it->path())) out.insert(name);
  }
  return out;
}

// Whether this process's mark still stands on the claimed entry.
bool claim_stands(const Session& session, const ClaimedJob& job) {
  // A state that cannot be read counts as a lost claim, so nothing is written on a guess.
  auto state = session.read_state();
  if (!state) return false;
  const auto pid = static_cast<std::uint32_t>(::getpid());
  // The kind, language and range must match and the running mark must carry this process's id; the
  // same job taken up by another process does not count.
  return std::any_of(state->pending_intelligence.begin(), state->pending_intelligence.end(), [&](const auto& p) {
    return queue::same_job(p, job.kind, job.lang, job.range) && p.running && p.running->pid == pid;
  });
}

// The run log's pointer steps of a dropped item's pointer.
std::vector<log::PointerStep> steps_of(std::string_view pointer, DroppedPart part) {
  // Turns free text into steps that can be logged: a number becomes an index, the part's own code
  // or a known schema property is named, and anything else becomes an unknown step. In
  // "/glossary/3/xyz" the "3" is index 3, and "xyz" is unknown unless a schema has it.
  std::vector<log::PointerStep> steps;
  const auto& known = contract::schema::known_property_names();
  std::size_t at = pointer.find('/');
  while (at != std::string_view::npos) {
    const std::size_t next = pointer.find('/', at + 1);
    const std::string_view piece = pointer.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    // The whole piece must be a number that fits: "3a" stops early and an overflowing number sets
    // the error, so neither is an index.
    if (!piece.empty() && ec == std::errc() && end == piece.data() + piece.size()) {
      steps.push_back(log::PointerStep::at(n));
    } else if (piece == code_of(part)) {
      steps.push_back(log::PointerStep::named(code_of(part)));
    } else if (auto it = std::find(known.begin(), known.end(), piece); it != known.end()) {
      steps.push_back(log::PointerStep::named(*it));
    } else {
      steps.push_back(log::PointerStep::unknown());
    }
    at = next;
  }
  return steps;
}

// Stores one checked answer, with one public method per kind. Each clears the job only after its
// main record is written, so a failed write leaves the job queued for a retry. Trouble with the
// context or the glossary becomes a warning and does not undo the result. Except for the time
// stamp its members are references, so what they name must outlive it.
class Writer {
 public:
  Writer(const Session& session, const Submission& sub, std::string at, Submitted& out,
         const std::vector<contract::session::TranscriptLine>& view, const clock::Clock& clock)
      : session_(session), sub_(sub), at_(std::move(at)), out_(out), view_(view), clock_(clock) {}

  // The submission's own range wins; without one it is worked out from the spoken lines and the
  // earlier summaries.
  std::expected<void, SubmitError> summary(const checked::Summary& c, const std::vector<TranscriptLine>& spoken) {
    auto summaries = session_.read_summaries();
    if (!summaries) return fail(SubmitError::PackageCorrupt{"summaries.jsonl", summaries.error()});
    auto range = sub_.range ? sub_.range : render::summary_range(session_, sub_.lang, spoken, *summaries);
    // With no range at all the summary gets an empty one at the end of the last summary: 312.5 to
    // 312.5, or 0 to 0 for the first.
    const double last = summaries->empty() ? 0.0 : summaries->back().t1;
    const render::Range r = range ? *range : render::Range{last, last};
    // A retry after a failed queue clear finds its own line already there:
    // never a second one. Another answer for the same stretch is appended.
    const bool there = range && std::any_of(summaries->begin(), summaries->end(), [&](const SummaryLine& s) {
      // Times are compared in hundredths, so a tiny difference between a stored and a computed
      // time does not hide the match. Without a range this is never reached and the line is
      // appended.
      return s.lang == sub_.lang && json::hundredths(s.t0) == json::hundredths(r.from) &&
             json::hundredths(s.t1) == json::hundredths(r.to) && s.text == c.text;
    });
    if (!there) {
      SummaryLine line;
      // Ids count on from the lines already there: after four summaries the new line is number 5.
      line.id = contract::session::line_id(contract::session::LineOf::summary, summaries->size() + 1);
      line.t0 = r.from;
      line.t1 = r.to;
      line.lang = sub_.lang;
      line.text = c.text;
      line.background = c.background;
      line.generated_by = sub_.mode;
      line.at = at_;
      if (auto appended = session_.append_summary(line); !appended) return fail(SubmitError::CannotWrite{appended.error()});
    }
    // Must come before context_back, which may add an item of its own to this list.
    out_.dropped = c.dropped;
    context_back(c.context);
    auto cleared = queue::clear(session_, Kind::summary, sub_.lang, render::Range::token(r));
    if (!cleared) return fail(SubmitError::CannotWrite{cleared.error()});
    out_.cleared = *cleared;
    // The stamp is set on a retry too, when the line was already there and nothing was appended.
    auto stamped = session_.update_state([&](State& s) { s.last_summary_at = at_; });
    if (!stamped) return fail(SubmitError::CannotWrite{stamped.error()});
    out_.written = 1;
    return {};
  }

  // The order counts: revised lines are appended first, the view is read again, and the minutes
  // are written from that view, so that they can tell they rest on corrected lines.
  std::expected<void, SubmitError> minutes(const checked::Minutes& c) {
    std::set<std::string> echo_ids;
    for (const auto& e : c.echoes) echo_ids.insert(e.id);
    std::vector<TranscriptLine> revised;
    std::set<std::string> corrected_ids;
    // Works on a copy of the line and keeps its id, so the revision is appended as a further line
    // and the old one is not touched.
    auto revise = [&](TranscriptLine line, std::string text) {
      line.text = std::move(text);
      line.src = contract::session::Src::corrected;
      // Set either way: a corrected line that is not confirmed as an echo has its mark taken off.
      line.echo = echo_ids.contains(line.id);
      line.replaced_by.reset();
      revised.push_back(std::move(line));
    };
    for (const auto& corr : c.corrections) {
      corrected_ids.insert(corr.line.id);
      revise(corr.line, corr.text);
    }
    // A line both corrected and confirmed is appended once, with its new text and the echo mark; a
    // line that is only confirmed keeps its text.
    for (const auto& e : c.echoes)
      if (!corrected_ids.contains(e.id)) revise(e, e.text);
    for (const auto& line : revised)
      if (auto appended = session_.append_transcript(line); !appended)
        return fail(SubmitError::CannotWrite{appended.error()});
    std::vector<TranscriptLine> now = view_;
    // Without revisions the view from before still holds and is not read again.
    if (!revised.empty()) {
      auto again = session_.transcript_view();
      if (!again) return fail(SubmitError::PackageCorrupt{"transcript.jsonl", again.error()});
      now = std::move(*again);
    }
    // From here the minutes stand; what follows adds to them and clears the job.
    if (auto w = minutes_file(c.minutes, now); !w) return w;
    out_.dropped = c.dropped;
    context_back(c.context);
    glossary_additions(c.glossary);
    auto cleared = queue::clear(session_, Kind::minutes, sub_.lang, std::nullopt);
    if (!cleared) return fail(SubmitError::CannotWrite{cleared.error()});
    out_.cleared = *cleared;
    out_.written = 1;
    // Counts corrections only; lines revised just for their echo mark are not in it.
    out_.corrected = c.corrections.size();
    out_.left_out = c.echoes_left_out;
    out_.corrections_dropped = c.corrections_dropped;
    return {};
  }

  // Shares minutes_file with the minutes, so a translation is stored in the same form. The
  // transcript is unchanged, so the first view serves.
  std::expected<void, SubmitError> translation(const checked::Translate& c) {
    if (auto w = minutes_file(c.body, view_); !w) return w;
    auto cleared = queue::clear(session_, Kind::translate, sub_.lang, std::nullopt);
    if (!cleared) return fail(SubmitError::CannotWrite{cleared.error()});
    out_.cleared = *cleared;
    out_.written = 1;
    return {};
  }

  // The job is cleared under the main language, not the submission's own. The number written is
  // the number of guesses set, which may be 0.
  std::expected<void, SubmitError> names(const checked::Names& c) {
    auto written = write_guesses(session_, c.guesses);
    if (!written) return fail(SubmitError::CannotWrite{written.error()});
    out_.written = *written;
    auto cleared = queue::clear(session_, Kind::names, sub_.main_lang, std::nullopt);
    if (!cleared) return fail(SubmitError::CannotWrite{cleared.error()});
    out_.cleared = *cleared;
    out_.left_out = c.left_out;
    return {};
  }

 private:
  static std::unexpected<SubmitError> fail(SubmitError::Value v) { return std::unexpected(SubmitError(std::move(v))); }

  // Fills in what the answer does not carry: language, time, origin and basis. These are the
  // fields check_body only filled for the sake of the schema.
  std::expected<void, SubmitError> minutes_file(const MinutesBody& body, const std::vector<TranscriptLine>& view) {
    contract::minutes::Minutes m;
    m.lang = sub_.lang;
    m.at = at_;
    m.generated_by = {sub_.mode, sub_.agent, sub_.model};
    // One corrected line anywhere in the view is enough for the minutes to be based on
    // "corrected".
    const bool corrected = std::any_of(view.begin(), view.end(), [](const TranscriptLine& l) {
      return l.src == contract::session::Src::corrected;
    });
    m.based_on = corrected ? contract::minutes::BasedOn::corrected : contract::minutes::BasedOn::final;
    m.summary = body.summary;
    m.recap = body.recap;
    m.next_steps = body.next_steps;
    if (auto w = contract::minutes::write(session_.dir(), m); !w) return fail(SubmitError::CannotWrite{w.error()});
    return {};
  }

  // Merges the answer's context into the stored one. It returns nothing, as by now the main record
  // is written and a failure here must not fail the submission.
  void context_back(const std::optional<Json>& answer) {
    if (!answer) return;
    // A context file that cannot be read is left as it is: merging into an empty one instead would
    // overwrite it.
    auto current = context::read(session_.dir());
    if (!current) {
      out_.warnings.push_back({"context.json", "package_corrupt", current.error().message()});
      return;
    }
    const Json base = *current ? **current : Json::object();
    Json given = *answer;
    // Notes that would take the notes past their cap are left out, and said so.
    if (auto notes = context::joined_notes(base, given); notes && notes->size() > context::notes_cap) {
      // Only the notes are taken out, and the other members are still merged. The drop is recorded
      // so that it appears in the result and the log.
      given.erase("notes");
      out_.dropped.push_back({"/context/notes", DroppedPart::context, DroppedWhy::notes_bound});
    }
    auto merged = context::merge(base, given);
    // Only a changed context is written. An invalid merge leaves the file alone and is noted in
    // the log if that opens; other outcomes need nothing.
    if (auto* changed = std::get_if<context::Changed>(&merged)) {
      if (auto w = context::write(session_.dir(), changed->context); !w)
        out_.warnings.push_back({"context.json", "cannot_write", w.error().message()});
    } else if (std::holds_alternative<context::Invalid>(merged)) {
      if (auto log = log::RunLog::open(session_.dir()))
        log->event(clock_, "context_not_merged", {{"why", Value::code("bad_context")}});
    }
  }

  // Adds the terms to the glossary in the folder above the meeting, each with a note of where it
  // came from. Failures become warnings, as with the context.
  void glossary_additions(const std::vector<glossary::Term>& terms) {
    if (terms.empty()) return;
    const fs::path library = session_.dir().parent_path();
    if (library.empty() || library == session_.dir()) return;
    std::vector<glossary::Term> given;
    for (const auto& t : terms) {
      glossary::Term term = t;
      const std::string label(contract::session::trim_white_space(sub_.source_label));
      // After an existing note the label is added as given, so it must bring its own space: "team
      // tool" and " (weekly)" give "team tool (weekly)". On its own it is trimmed to "(weekly)".
      std::string note = term.note ? *term.note + sub_.source_label : label;
      // Runs on the joined text, so line breaks and bars from the note and from the label are both
      // caught.
      note = cell_text(note);
      if (note.empty()) term.note.reset();
      else term.note = std::move(note);
      given.push_back(std::move(term));
    }
    auto added = glossary::add(library, given, sub_.main_lang);
    if (!added) {
      out_.warnings.push_back({"glossary.md", added.error().is(io::Kind::invalid_data) ? "package_corrupt" : "cannot_write",
                               added.error().message()});
      return;
    }
    // Counts the terms reported as added, which may be fewer than were given.
    out_.terms = static_cast<std::uint64_t>(
        std::count_if(added->begin(), added->end(), [](const glossary::Added& a) { return a.added; }));
  }

  const Session& session_;
  const Submission& sub_;
  // Taken once, so that a summary line and the state's stamp carry the same time.
  std::string at_;
  // Filled step by step; a caller reads it only when the method has succeeded.
  Submitted& out_;
  // The transcript as it was read before any write.
  const std::vector<TranscriptLine>& view_;
  const clock::Clock& clock_;
};

// Needs the meeting's lock held. `kind` goes in as asked and comes out as settled, so that submit
// can log the right task even when this fails.
std::expected<Submitted, SubmitError> under_lock(const Session& session, const Submission& sub,
                                                 const clock::Clock& clock, Kind& kind) {
  auto fail = [](SubmitError::Value v) { return std::unexpected(SubmitError(std::move(v))); };
  // Tested under the lock, since the job may have changed hands during the wait. A submission
  // without a claim skips the test.
  if (sub.claimed && !claim_stands(session, *sub.claimed)) return fail(SubmitError::NotClaimed{});
  // Read once and used twice, to settle the kind here and to retarget the queue below.
  const auto written = queue::written_of(session.dir());
  // What was asked for as minutes may be due as another kind, which minutes_job decides from the
  // two languages and what is already written. Nothing due means there are no minutes to work
  // from.
  if (kind == Kind::minutes) {
    auto due = queue::minutes_job(sub.lang, sub.main_lang, written);
    if (!due) return fail(SubmitError::NoMinutes{});
    kind = *due;
  }
  auto view = session.transcript_view();
  if (!view) return fail(SubmitError::PackageCorrupt{"transcript.jsonl", view.error()});
  // Lines of white space alone are left out, so a correction cannot name one.
  std::vector<TranscriptLine> spoken;
  for (const auto& l : *view)
    if (!contract::session::trim_white_space(l.text).empty()) spoken.push_back(l);
  auto speakers = session.read_speakers();
  if (!speakers) return fail(SubmitError::PackageCorrupt{"speakers.json", speakers.error()});

  CheckInput input;
  input.lines = spoken;
  // Labels come from the speakers file and from the transcript, so a speaker found in only one of
  // them is still known.
  for (const auto& [label, info] : speakers->speakers) input.speakers.insert(label);
  for (const auto& l : *view) input.speakers.insert(l.speaker);
  // "?" is no speaker to refer to, so a text that names it in braces is refused as unknown.
  input.speakers.erase("?");
  input.lang = sub.lang;
  if (kind == Kind::translate) {
    // Two layers: an error means a file could not be used, an empty value that there is nothing to
    // translate.
    auto source = render::translation_source(session.dir(), sub.lang, sub.main_lang);
    if (!source) return fail(SubmitError::PackageCorrupt{source.error().first, source.error().second});
    if (!*source) return fail(SubmitError::NoMinutes{});
    input.source = std::move((*source)->second);
  } else if (kind == Kind::summary) {
    input.folders = folder_names(session.dir());
  }
  // Looks at the full view, blank lines included, while echoes are accepted only from the spoken
  // lines.
  input.echo_suspects = contract::session::echo_suspects(*view);
  auto checked = check(kind, sub.answer, input, sub.second_try);
  if (!checked) return fail(SubmitError::BadResult{std::move(checked.error())});

  // Comes after the check, so that a refused answer leaves the queue as it was, and before the
  // Writer, which clears the job.
  auto retargeted = session.update_state([&](State& s) { return queue::retarget(s, sub.main_lang, written); });
  if (!retargeted) return fail(SubmitError::CannotWrite{retargeted.error()});

  Submitted out;
  out.kind = kind;
  Writer writer(session, sub, clock.now_iso(), out, *view, clock);
  std::expected<void, SubmitError> done;
  // Chosen by the type the check returned. The last branch takes names for granted, and std::get
  // would throw on any other type, so a new answer type needs a branch of its own.
  if (auto* s = std::get_if<checked::Summary>(&*checked)) done = writer.summary(*s, spoken);
  else if (auto* m = std::get_if<checked::Minutes>(&*checked)) done = writer.minutes(*m);
  else if (auto* t = std::get_if<checked::Translate>(&*checked)) done = writer.translation(*t);
  else done = writer.names(std::get<checked::Names>(*checked));
  if (!done) return std::unexpected(done.error());
  return out;
}

}  // namespace

std::string_view SubmitError::code() const {
  // The numbers follow the order of the alternatives in the variant. Moving one changes the codes,
  // and a new one at the end would be told as "not_claimed".
  switch (v_.index()) {
    case 0: return "locked";
    case 1: return "bad_result";
    case 2: return "package_corrupt";
    case 3: return "no_minutes";
    case 4: return "cannot_write";
    default: return "not_claimed";
  }
}

std::string SubmitError::message() const {
  // Asks by type, so unlike the codes the messages do not hang on the order of the alternatives.
  if (auto* l = std::get_if<Locked>(&v_)) return l->failure.message();
  if (auto* b = std::get_if<BadResult>(&v_)) return b->rejection.pointer + ": " + b->rejection.detail_text();
  if (auto* p = std::get_if<PackageCorrupt>(&v_)) return p->file + ": " + p->error.message();
  if (std::holds_alternative<NoMinutes>(v_)) return "there are no minutes to write this from";
  if (auto* c = std::get_if<CannotWrite>(&v_)) return c->error.message();
  return "the job is no longer claimed by this process";
}

// Makes a text fit one table cell: a run of line breaks becomes one space and a bar becomes a
// slash, so "a|b\r\n\nc" gives "a/b c".
std::string cell_text(std::string_view text) {
  std::string out;
  bool gap = false;
  for (char32_t c : text::utf8::code_points(text)) {
    if (c == '\n' || c == '\r') {
      gap = true;
      continue;
    }
    // The space is added only when more text follows, and never at the start, so outer line breaks
    // leave nothing behind.
    if (gap && !out.empty()) out += ' ';
    gap = false;
    text::utf8::append(out, c == '|' ? U'/' : c);
  }
  return std::string(contract::session::trim_white_space(out));
}

// The outcome is logged whether the answer was stored, refused or kept out by the lock; only a log
// that will not open is passed over, and the result is the same either way.
std::expected<Submitted, SubmitError> submit(const Session& session, const Submission& sub, const clock::Clock& clock,
                                             std::chrono::milliseconds lock_wait) {
  Kind kind = sub.kind;
  // Only there because the result needs a value; both branches below replace it.
  std::expected<Submitted, SubmitError> result = std::unexpected(SubmitError(SubmitError::NoMinutes{}));
  auto lock = contract::lock::acquire_patiently(session, clock, lock_wait);
  if (!lock) {
    result = std::unexpected(SubmitError(SubmitError::Locked{lock.error()}));
  } else {
    result = under_lock(session, sub, clock, kind);
    (void)lock->release();
  }
  auto log = log::RunLog::open(session.dir());
  if (!log) return result;
  log::Fields fields{{"task", Value::code(contract::session::word(kind))},
                     {"lang", Value::code(lang_word(sub.lang))},
                     {"mode", Value::code(contract::session::word(sub.mode))}};
  if (!result) {
    fields.push_back({"error", Value::code(result.error().code())});
    // Only a refused answer has a kind of fault to add; other errors are told by their code alone.
    if (auto* bad = std::get_if<SubmitError::BadResult>(&result.error().value()))
      fields.push_back({"why", Value::code(code_of(bad->rejection.kind))});
    log->event(clock, "submit", fields);
    return result;
  }
  const Submitted& s = *result;
  fields.push_back({"written", Value::capped(s.written)});
  // Tests the kind that was settled, so a request that turned into a translation logs none of
  // these counts.
  if (s.kind == Kind::minutes) {
    fields.push_back({"corrected", Value::capped(s.corrected)});
    fields.push_back({"terms", Value::capped(s.terms)});
    if (s.left_out != 0) fields.push_back({"left_out", Value::capped(s.left_out)});
  }
  // For names the number is logged even when it is 0; for minutes only when something was left
  // out.
  if (s.kind == Kind::names) fields.push_back({"left_out", Value::capped(s.left_out)});
  fields.push_back({"cleared", Value::code(s.cleared ? "yes" : "no")});
  if (s.corrections_dropped) fields.push_back({"corrections_dropped", Value::code(code_of(*s.corrections_dropped))});
  for (const auto& w : s.warnings)
    fields.push_back({w.file == "context.json" ? "context_error" : "glossary_error", Value::code(w.code)});
  log->event(clock, "submit", fields);
  // An item not in the form is told by where it was; one left out at the bound by that reason.
  for (const auto& d : s.dropped) {
    const Value why =
        d.why == DroppedWhy::form ? Value::pointer(steps_of(d.pointer, d.part)) : Value::code(code_of(d.why));
    log->event(clock, "dropped", {{"part", Value::code(code_of(d.part))}, {"why", why}});
  }
  return result;
}

}  // namespace core::intelligence::submit
