/*
 * Polls a meeting's view log and prints what is new until the meeting ends or the user interrupts.
 * follow() runs one loop: ViewTail hands over a batch of operations, Screen turns it into text,
 * and after 250 ms the next round starts. Screen remembers by key what it has printed, so that a
 * later change is reported as a revision and not printed again; finish() therefore comes after the
 * last show(), with the view as it finally stands. In JSON mode each operation goes out as its own
 * line and that bookkeeping is skipped.
 */
#include "follow/follow.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "contract/render/card.hpp"
#include "contract/render/summaries_notes.hpp"
#include "contract/render/times.hpp"
#include "contract/view/log.hpp"
#include "contract/view/meeting_view.hpp"
#include "contract/view/regenerate.hpp"
#include "library/sessions.hpp"
#include "meeting/view_values.hpp"
#include "platform.hpp"
#include "report/signals.hpp"
#include "strings/card/words.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"

namespace quorvel::follow {

namespace say = strings::table::say;
using core::contract::session::Detail;
using core::contract::session::RunState;
using core::contract::session::Session;
using strings::table::text_by_id;

namespace {

// No word at all counts as live, so a view that has not yet stated its state does not start the
// finishing phase in show(). "finalizing" is not live and does.
bool live_word(const std::optional<std::string>& w) {
  return !w || *w == "idle" || *w == "recording" || *w == "transcribing";
}

// The notes of a summary, when it has a list of them.
std::optional<std::string> background_block(const Op& op, strings::Lang lang) {
  if (!op.background) return std::nullopt;
  const auto& words = strings::card::in_language(lang);
  std::vector<core::contract::render::BackgroundRow> rows;
  for (const auto& note : *op.background)
    rows.push_back(core::contract::render::background_shown(note.term, note.text, note.source, words));
  std::string block;
  core::contract::render::write_background(block, rows, words, core::contract::render::Links::off);
  while (!block.empty() && (block.back() == '\n' || block.back() == ' ' || block.back() == '\t')) block.pop_back();
  // Trimmed bare because print_new adds the line end and the blank line after a block itself.
  return block;
}

// None when the state cannot be had; it then equals no RunState in the callers' comparisons.
std::optional<RunState> run_state(const Session& meeting) {
  auto state = meeting.read_state();
  if (!state) return std::nullopt;
  return state->state;
}

}  // namespace

// A name wins over the speaker label; without a name, an empty or "?" speaker gets the
// unknown-speaker text. finish() builds the lines again and compares them with the printed ones,
// so the result must depend on nothing but the operation and the language.
std::string line_of(strings::Lang lang, const Op& op) {
  std::string name;
  if (op.name) {
    name = *op.name;
  } else if (!op.speaker.empty() && op.speaker != "?") {
    name = core::contract::render::unnamed_in(op.speaker, strings::card::in_language(lang));
  } else {
    name = text_by_id(lang, strings::sentence::unknown_speaker);
  }
  return "[" + core::contract::render::clock(op.t0) + "] " + name + "  " + op.text;
}

// A key is printed once; a second call with it writes nothing, even when the text differs. Two
// blocks in a row stay one empty line apart, because the first already left a blank line behind
// it.
bool Screen::print_new(const std::string& key, const std::string& text, bool block) {
  if (printed_.contains(key)) return false;
  if (block && !last_was_block_) out_ += '\n';
  out_ += cli::terminal_safe(text);
  out_ += '\n';
  if (block) out_ += '\n';
  last_was_block_ = block;
  // Kept as given, before terminal_safe, so that show() can compare it with freshly built text.
  printed_[key] = text;
  return true;
}

void Screen::show(const std::vector<Op>& batch, const std::optional<std::string>& state) {
  if (batch.empty()) return;
  // Not set back afterwards: from here on, new lines are held to the watermark below.
  if (state && !live_word(state)) finishing_ = true;
  if (json_) {
    std::string out;
    for (const auto& op : batch) {
      out += op.json_text();
      out += '\n';
    }
    cli::write_stdout(out);
    return;
  }
  // One entry per print key, in the order each key first came; the last
  // operation wins, a hide as none.
  std::vector<std::string> order;
  std::map<std::string, const Op*> latest;
  for (const auto& op : batch) {
    std::string key;
    const Op* value = nullptr;
    if (op.op == "show") {
      key = op.id;
      value = &op;
    } else if (op.op == "summary") {
      // The prefix keeps a summary's id from meeting an equal line id in the shared key maps.
      key = "summary:" + op.id;
      value = &op;
    } else if (op.op == "hide") {
      // The value stays null: a show followed by a hide in one batch prints nothing, a hide
      // followed by a show prints the line. A line printed in an earlier batch stays on the
      // screen.
      key = op.id;
    } else {
      continue;
    }
    if (!latest.contains(key)) order.push_back(key);
    latest[key] = value;
  }
  struct Entry {
    std::string key;
    const Op* op;
    bool summary;
    double time;
  };
  std::vector<Entry> entries;
  for (const auto& key : order) {
    const Op* value = latest[key];
    if (!value) continue;
    const bool summary = value->op == "summary";
    // Once finishing, an unprinted line that starts before the furthest printed end is left out:
    // with lines printed up to 42.0, one starting at 30.5 is dropped and one starting at 42.0
    // passes. If it is still in the final view, finish() reports a revision.
    if (!summary && finishing_ && watermark_ && value->t0 < *watermark_ && !printed_.contains(key)) continue;
    entries.push_back({key, value, summary, summary ? value->t1 : value->t0});
  }
  // Summaries are placed by their end, lines by their start. On a tie the summary goes first, so
  // one covering 0 to 300 comes before the line that starts at 300.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.time != b.time) return a.time < b.time;
    return a.summary && !b.summary;
  });
  for (const auto& e : entries) {
    if (e.summary) {
      std::string text = say::follow_summary(lang_, core::contract::render::clock(e.op->t0),
                                             core::contract::render::clock(e.op->t1)) +
                         "\n" + e.op->text;
      if (auto block = background_block(*e.op, lang_)) text += "\n" + *block;
      // print_new refuses a summary it has already printed, so a new text only leaves this mark
      // for finish().
      if (auto it = printed_.find(e.key); it != printed_.end() && it->second != text) summary_changed_ = true;
      print_new(e.key, text, true);
      continue;
    }
    if (summaries_only_) continue;
    const std::string text = line_of(lang_, *e.op);
    if (print_new(e.key, text, false)) {
      printed_lines_.push_back(text);
      // The furthest end printed so far, not the latest: ends of 12, 20 and 15 leave 20.
      watermark_ = watermark_ ? std::max(*watermark_, e.op->t1) : e.op->t1;
    }
  }
  cli::write_stdout(out_);
  out_.clear();
}

void Screen::finish(const Applied& applied, const std::function<std::optional<std::string>()>& closing) {
  if (json_) return;
  bool revised = summary_changed_;
  if (!revised && !summaries_only_) {
    std::vector<std::string> now;
    for (const auto& [id, op] : applied.lines) now.push_back(line_of(lang_, Op::of(op)));
    std::vector<std::string> shown = printed_lines_;
    std::sort(now.begin(), now.end());
    std::sort(shown.begin(), shown.end());
    // Both lists are sorted, so a different order alone is no revision, while a reworded, renamed,
    // hidden or left-out line is.
    revised = now != shown;
  }
  if (revised) {
    // A block has already left a blank line, and last_was_block_ starts true, so a screen with
    // nothing printed gets no leading one either.
    if (!last_was_block_) out_ += '\n';
    out_ += text_by_id(lang_, strings::sentence::lines_revised_after_meeting);
    out_ += '\n';
  }
  if (closing) {
    if (auto sentence = closing()) {
      out_ += cli::terminal_safe(*sentence);
      out_ += '\n';
    }
  }
  cli::write_stdout(out_);
  out_.clear();
}

std::optional<std::string> state_now(const Session& meeting, const std::optional<std::string>& word) {
  // Turns the word into one that is not live, so show() enters its finishing phase before the view
  // itself says so.
  if (word == "transcribing" && run_state(meeting) == RunState::finalizing) return std::string("finalizing");
  return word;
}

int follow(const Session& meeting, const strings::Cmd& prefix, bool summaries_only, const cli::OutputContext& ctx,
           const std::function<std::optional<std::string>()>& closing, const std::function<bool()>& gone) {
  using namespace std::chrono_literals;
  cli::catch_interrupts();
  ViewTail tail(meeting.view_path());
  Screen screen(ctx.json, ctx.lang, summaries_only);

  // The way out when there is no view file to tail: the whole meeting is shown in one batch, then
  // closed like a followed one.
  const auto show_whole = [&] {
    Applied whole;
    if (auto view = meeting.meeting_view()) {
      // Replayed from the snapshot's values, as a follower replays the file's lines.
      std::vector<Op> ops;
      for (auto& value :
           cli::ops_as_json(core::contract::view::snapshot(*view, core::contract::view::hold_none))) {
        // Applied first, since the next line moves the value away.
        whole.apply(value);
        ops.emplace_back(std::move(value));
      }
      screen.show(ops, whole.state());
    }
    screen.finish(whole, closing);
    return 0;
  };

  std::error_code ec;
  // An error here reads as no file. A meeting that has not ended goes on to the loop, where
  // changes() gives nothing until the file appears.
  if (!std::filesystem::exists(meeting.view_path(), ec)) {
    const auto run = run_state(meeting);
    if (run == RunState::done || run == RunState::failed) return show_whole();
    if (gone && gone()) return show_whole();
  }

  // Since when state.json has read done or failed; none while it has not.
  std::chrono::steady_clock::time_point done_since{};
  bool done_seen = false;
  for (;;) {
    if (cli::interrupted()) {
      auto state = meeting.read_state();
      // A recorder without a pid still counts while the meeting is preparing; otherwise it has to
      // be alive.
      const bool recorded =
          state && state->state == RunState::recording &&
          (cli::recorder_alive(meeting, *state) ||
           (!state->pid && state->detail == Detail::preparing));
      const std::string sentence = recorded ? say::follow_stopped_recording(ctx.lang, prefix.say("stop"))
                                            : std::string(text_by_id(ctx.lang, strings::sentence::stopped_following));
      // stdout carries only JSON lines in this mode, so the sentence goes to stderr.
      if (ctx.json) {
        std::fputs((sentence + "\n").c_str(), stderr);
        std::fflush(stderr);
      } else {
        cli::write_stdout((screen.last_was_block() ? "" : "\n") + cli::terminal_safe(sentence) + "\n");
      }
      return 0;
    }
    auto batch = tail.changes();
    const auto word = tail.applied().state();
    screen.show(batch, state_now(meeting, word));
    bool end = false;
    // The view's word alone does not end the following: state.json must not still say recording or
    // finalizing. A state that cannot be read does not hold the end back.
    if (word && *word != "transcribing" && *word != "finalizing" && *word != "recording") {
      const auto run = run_state(meeting);
      if (!run || (*run != RunState::recording && *run != RunState::finalizing)) end = true;
    }
    if (!end && gone && gone()) end = true;
    if (!end) {
      const auto run = run_state(meeting);
      if (run == RunState::done || run == RunState::failed) {
        const auto now = std::chrono::steady_clock::now();
        if (!done_seen) done_since = now;
        done_seen = true;
        // Ends the following when state.json is done but the view's word has not caught up. Whole
        // seconds are compared: 2.9 s counts as 2 and waits on, 3.0 s ends it. A state that leaves
        // done or failed restarts the count.
        if (std::chrono::duration_cast<std::chrono::seconds>(now - done_since).count() > 2) end = true;
      } else {
        done_seen = false;
      }
    }
    if (end) {
      // Picks up what was appended between this round's read and the decision to end.
      auto last = tail.changes();
      screen.show(last, state_now(meeting, tail.applied().state()));
      screen.finish(tail.applied(), closing);
      return 0;
    }
    std::this_thread::sleep_for(250ms);
  }
}

}  // namespace quorvel::follow
