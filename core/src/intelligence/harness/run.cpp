/*
 * Runs an agent tool once as a child process and turns how it ended into an answer or a typed
 * failure. `ask` builds the command, has the guard keep the library's files, hands over to
 * `start`, restores the files and then judges the end; `try_agent` does a smaller round in a
 * scratch folder to see whether a tool and model work at all. `start` reports a `RunEnd`, which
 * `common_failure` sorts first, before the model check and the search for an answer. `Failure` and
 * `Failed` then give the words that the job and the machine log use.
 */
#include "intelligence/harness/run.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "contract/atomic.hpp"
#include "contract/gate.hpp"
#include "contract/session/record.hpp"
#include "intelligence/printed.hpp"
#include "io/file.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::intelligence::harness {

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// Asks for no file: `try_agent` judges only how the run ended and what its output reports, and
// does not compare the reply with OK.
constexpr std::string_view try_prompt = "Reply with the single word OK and nothing else.";

// Each `within` puts an outer word in front, so a spawn error ends up under agent.start.spawn once
// `Failure::cause` has added its own two.
RunEnd start_failed(std::string_view step, const io::Error& err) {
  log::Cause c = log::Cause::io(err);
  c.within(step);
  return RunEnd{RunEnd::Start{std::move(c), err.message()}};
}

// Tools may print any bytes, so both streams go through UTF-8 replacement before they are parsed
// or quoted. A stream that was not captured stays empty.
Printed collected(process::Spawned& sp) {
  Printed p;
  if (sp.out) p.out = text::utf8::replaced(sp.out->collected());
  if (sp.err) p.err = text::utf8::replaced(sp.err->collected());
  return p;
}

// The lambda takes `unsigned char` because `tolower` is undefined for negative values, which bytes
// above 127 may be as plain `char`. It works byte by byte, enough for comparing model names.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// An answer is a page of JSON; anything near this size is not one.
constexpr std::size_t answer_max_bytes = std::size_t{16} << 20;

// A failed read and a blank file both count as no answer, so callers go on to their next case
// rather than report a read error.
std::optional<std::string> answer_file(const RunFolder& folder) {
  auto text = io::read_all(folder.answer(), answer_max_bytes);
  if (!text || text::is_blank(*text)) return std::nullopt;
  return std::move(*text);
}

// Null for a run that never started or was interrupted, as those ends carry no output. The pointer
// is into `end` and must not outlive it.
const Printed* printed_of(const RunEnd& end) {
  if (auto* e = std::get_if<RunEnd::Exited>(&end.value)) return &e->printed;
  if (auto* k = std::get_if<RunEnd::Killed>(&end.value)) return &k->printed;
  if (auto* t = std::get_if<RunEnd::TimedOut>(&end.value)) return &t->printed;
  return nullptr;
}

printed::Output output_of(const Printed& p) { return {p.out, p.err}; }

// The failures every kind of run shares; nothing for an exit with code 0.
std::optional<Failed> common_failure(const RunEnd& end, agents::PrintedForm form, std::chrono::seconds limit) {
  if (auto* s = std::get_if<RunEnd::Start>(&end.value)) return Failed{s->text, Failure::Start{s->cause}};
  if (std::holds_alternative<RunEnd::Interrupted>(end.value)) return Failed{std::nullopt, Failure::Interrupted{}};
  if (auto* k = std::get_if<RunEnd::Killed>(&end.value))
    return Failed{printed::said(form, output_of(k->printed)), Failure::Killed{k->sig}};
  if (auto* t = std::get_if<RunEnd::TimedOut>(&end.value))
    return Failed{printed::said(form, output_of(t->printed)), Failure::TimedOut{limit}};
  // The four other ends have returned above, so this `get` cannot throw; a new kind of end needs
  // its own case before it.
  const auto& e = std::get<RunEnd::Exited>(end.value);
  // `code` is optional, and an empty one compares unequal to 0, so an end with neither exit code
  // nor signal is a failure too.
  if (e.code != 0) return Failed{printed::said(form, output_of(e.printed)), Failure::Exited{e.code}};
  return std::nullopt;
}

}  // namespace

// One overload per alternative and no catch-all: a new kind of failure does not compile until it
// has a word here.
std::string_view Failure::code() const {
  struct V {
    std::string_view operator()(const Refused&) const { return "refused"; }
    std::string_view operator()(const Start&) const { return "start"; }
    std::string_view operator()(const Exited&) const { return "exited"; }
    std::string_view operator()(const Killed&) const { return "killed"; }
    std::string_view operator()(const TimedOut&) const { return "timed_out"; }
    std::string_view operator()(const Substituted&) const { return "substituted"; }
    std::string_view operator()(const NotSubmitted&) const { return "not_submitted"; }
    std::string_view operator()(const Interrupted&) const { return "interrupted"; }
  };
  return std::visit(V{}, v_);
}

// Coarser than `code`: start, exited, killed and substituted all become agent_failed, and so would
// a new kind, without a compile error.
std::string_view Failure::job_code() const {
  if (std::holds_alternative<Refused>(v_)) return "bad_config";
  if (std::holds_alternative<TimedOut>(v_)) return "agent_timed_out";
  if (std::holds_alternative<NotSubmitted>(v_)) return "not_submitted";
  if (std::holds_alternative<Interrupted>(v_)) return "interrupted";
  return "agent_failed";
}

log::Cause Failure::cause() const {
  log::Cause c = log::Cause::make(code());
  if (auto* s = std::get_if<Start>(&v_)) {
    // The stored cause replaces the one just made, so the word start has to be added again by
    // hand.
    c = s->cause;
    c.within("start");
  } else if (auto* e = std::get_if<Exited>(&v_); e && e->code) {
    c.exit(*e->code);
  } else if (auto* k = std::get_if<Killed>(&v_)) {
    c.sig(k->sig);
  }
  c.within("agent");
  return c;
}

// Only an exit with words from the tool gets a class; others fall back to the plain cause. The
// plain cause is still built for its fields, so an exit with code 3 keeps that code beside
// agent.exited.<class>.
log::Cause Failed::cause() const {
  if (std::holds_alternative<Failure::Exited>(failure.value()) && said) {
    // The class of the tool's words goes last: agent.exited.<class>.
    log::Cause c = log::Cause::make(printed::kind_of(*said));
    const log::Cause inner = failure.cause();
    for (const auto& f : inner.own_fields()) c.with(f.first, f.second);
    c.within("exited").within("agent");
    return c;
  }
  return failure.cause();
}

RunEnd start(const agents::Invocation& inv, std::chrono::seconds limit, const std::optional<fs::path>& path_first,
             const process::StopCheck& stop, const std::function<void(pid_t, bool)>& spawned,
             const std::optional<platform::child::Confine>& confine) {
  std::optional<io::Fd> input;
  // The prompt reaches standard input through a file, so nobody has to feed a pipe while the tool
  // runs, however long the prompt is.
  if (inv.stdin_bytes) {
    const fs::path prompt = inv.tmp / "prompt.txt";
    if (auto ok = contract::atomic::write_atomic(prompt, *inv.stdin_bytes); !ok) return start_failed("prompt", ok.error());
    auto fd = io::open_regular(prompt, O_RDONLY);
    if (!fd) return start_failed("prompt", fd.error());
    input = std::move(*fd);
  }
  process::Command cmd = process::agent_command(inv.program);
  cmd.args = inv.args;
  cmd.dir = inv.dir;
  cmd.confine = confine;
  cmd.set("PWD", inv.dir.string());
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) cmd.set(name, inv.tmp.string());
  // Applied after the folder variables above and before PATH is extended, so that a PATH given
  // here is the one `path_first` goes in front of.
  for (const auto& [name, value] : inv.env) cmd.set(name, value);
  // A colon separates PATH entries, so a folder with one in its name cannot be listed and is left
  // out. With /opt/x and a PATH of /usr/bin the result is /opt/x:/usr/bin; an empty PATH gives
  // /opt/x alone, since a trailing colon would mean the current folder.
  if (path_first && path_first->string().find(':') == std::string::npos) {
    const std::string search = cmd.get("PATH").value_or("");
    cmd.set("PATH", search.empty() ? path_first->string() : path_first->string() + ":" + search);
  }
  auto sp = process::spawn(cmd, input ? std::optional<int>(input->get()) : std::nullopt, process::out_cap,
                           process::err_cap);
  // The descriptor had to stay open until `spawn` returned; from here on only the child needs it.
  input.reset();
  if (!sp) return start_failed("spawn", sp.error());
  // Called before the wait, while the tool is running, and not at all when the spawn failed: `ask`
  // relies on both.
  if (spawned) spawned(sp->pid, confine && !sp->not_confined);

  std::uint64_t seen_total = 0;
  // Lets the wait end once the output itself says the tool is done, even if its process lingers.
  // `seen_total` carries the position of the last look into the next one.
  auto early = [&]() -> bool {
    auto seen = sp->out->seen(seen_total, std::chrono::seconds(2));
    if (!seen) return false;
    seen_total = seen->second;
    const std::string out = text::utf8::replaced(seen->first);
    return printed::read(inv.printed, {out, {}}).finished;
  };
  // The limit counts from after the spawn, on a clock that changes of the system time do not move.
  const auto ended = process::wait_agent(sp->pid, SteadyClock::now() + limit, stop, early);
  RunEnd end = [&] {
    if (auto* err = std::get_if<io::Error>(&ended)) return start_failed("wait", *err);
    if (std::holds_alternative<process::Interrupted>(ended)) return RunEnd{RunEnd::Interrupted{}};
    Printed printed = collected(*sp);
    if (std::holds_alternative<process::TimedOut>(ended)) return RunEnd{RunEnd::TimedOut{std::move(printed)}};
    // There is no wait status in this case; code 0 sends it through the same checks as an ordinary
    // exit.
    if (std::holds_alternative<process::Finished>(ended)) return RunEnd{RunEnd::Exited{0, std::move(printed)}};
    // A wait status packs both cases: exit code 3 comes out of the `WIFEXITED` branch, a kill by
    // signal 9 out of `WIFSIGNALED`. Anything else has no code, which counts as failed.
    const int status = std::get<process::Exited>(ended).wait_status;
    if (WIFEXITED(status)) return RunEnd{RunEnd::Exited{WEXITSTATUS(status), std::move(printed)}};
    if (WIFSIGNALED(status)) return RunEnd{RunEnd::Killed{WTERMSIG(status), std::move(printed)}};
    return RunEnd{RunEnd::Exited{std::nullopt, std::move(printed)}};
  }();
  // True only if confinement was asked for and took effect; `ask` decides by it whether files need
  // putting back.
  end.confined = confine && !sp->not_confined;
  end.not_confined = sp->not_confined;
  return end;
}

// Looks from the last line backwards and lets the first one that parses as JSON decide, even if it
// names no model. For a log line, then {"modelUsage":{"m-1":{}}} and a final newline, the empty
// last piece is skipped and the result is m-1.
std::vector<std::string> reported_models(agents::ModelReport report, std::string_view out) {
  if (report == agents::ModelReport::none) return {};
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at <= out.size()) {
    const std::size_t nl = out.find('\n', at);
    lines.push_back(out.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = *it;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim_white_space(line);
    // With exceptions turned off, a line that is not JSON gives a discarded value instead of
    // throwing.
    auto j = nlohmann::ordered_json::parse(line.begin(), line.end(), nullptr, false);
    if (j.is_discarded()) continue;
    std::vector<std::string> names;
    if (j.is_object())
      if (auto m = j.find("modelUsage"); m != j.end() && m->is_object())
        for (auto& [name, _] : m->items()) names.push_back(name);
    return names;
  }
  return {};
}

// Nothing means no substitution could be shown, which includes no chosen model and no report;
// otherwise the text is every reported name, joined by commas.
std::optional<std::string> substituted(const agents::Row& row, const std::optional<std::string>& chosen,
                                       const std::vector<std::string>& reported) {
  if (!chosen || reported.empty()) return std::nullopt;
  const std::string want(text::trim_white_space(*chosen));
  if (want.empty()) return std::nullopt;
  std::string all;
  for (const auto& r : reported) all += (all.empty() ? "" : ", ") + r;
  switch (row.model_report) {
    case agents::ModelReport::none: return std::nullopt;
    // One match among several is enough, since a run may use more than one model: chosen "Big"
    // accepts "big-2, small-1" but not "small-1" alone.
    case agents::ModelReport::contains: {
      const std::string w = lower(want);
      for (const auto& r : reported)
        if (lower(r).find(w) != std::string::npos) return std::nullopt;
      return all;
    }
    // Here the report only tells whether the tool fell back to auto: chosen "m-1" with only "auto"
    // reported is a substitution, while any other name in the report passes.
    case agents::ModelReport::auto_: {
      if (lower(want) == "auto") return std::nullopt;
      for (const auto& r : reported)
        if (lower(r) != "auto") return std::nullopt;
      return all;
    }
  }
  return std::nullopt;
}

// The order matters: an answer left by an earlier attempt is removed before the start, so that it
// cannot pass for this run's, and the guard's `restore` comes before the result is judged,
// whatever the end was.
Asked ask(const Settings& settings, const RunFolder& folder, Kind kind, const Guarded& guarded, bool repair) {
  const agents::Row& row = *settings.row;
  const std::string prompt = repair ? repair_instruction(folder) : instruction(folder);
  auto built = agents::build(row, settings.program, prompt, folder.path(), folder.tmp(), settings.choice,
                             settings.limit, settings.switches);
  if (auto* refusal = std::get_if<agents::Refusal>(&built))
    return Asked{std::nullopt, Failed{std::nullopt, Failure::Refused{*refusal}}, {}};
  auto& inv = std::get<agents::Invocation>(built);
  inv.env.emplace_back("QUORVEL_HARNESS_TASK", std::string(contract::session::word(kind)));
  if (const auto& mark = guarded.mark()) inv.env.emplace_back(std::string(process::RunMark::variable), mark->value);
  (void)contract::gate::remove_file(folder.answer());

  std::optional<platform::child::Confine> confine;
  if (const auto& library = guarded.library()) confine = platform::child::Confine{*library, folder.path()};
  // Stays false when the prompt or the spawn fails; no tool ran then, so there are no changes to
  // put back.
  bool ran = false;
  guarded.starting(folder.path());
  const RunEnd end = start(inv, settings.limit, settings.path_first, settings.stop,
                           [&](pid_t tool, bool confined) {
                             ran = true;
                             guarded.started(tool, confined, folder.path());
                           },
                           confine);
  // Confined, the tool could write nothing of the library but its run folder.
  const Restored restored = guarded.restore(ran && !end.confined);

  Asked asked{std::nullopt, std::string(), {}};
  // Read from failed runs too, so that a killed or timed-out tool still has its usage reported.
  if (const Printed* p = printed_of(end)) asked.usage = printed::read(row.printed, output_of(*p)).usage;
  auto result = [&]() -> std::variant<std::string, Failed> {
    // A tool may write its answer and then hang, so after a timeout the file still counts. After a
    // kill or a nonzero exit it does not.
    if (std::holds_alternative<RunEnd::TimedOut>(end.value))
      if (auto answer = answer_file(folder)) return std::move(*answer);
    if (auto f = common_failure(end, row.printed, settings.limit)) return std::move(*f);
    const auto& printed = std::get<RunEnd::Exited>(end.value).printed;
    const printed::Output out = output_of(printed);
    // Comes before the answer is read: after a normal exit, an answer from another model than the
    // chosen one is refused.
    if (auto models = substituted(row, settings.choice.model, reported_models(row.model_report, printed.out)))
      return Failed{printed::said(row.printed, out), Failure::Substituted{*models}};
    // The file wins over an answer in the output, which is taken only if the output says the run
    // ended well. Ended well with neither is not_submitted; otherwise it is a failure despite exit
    // code 0.
    if (auto answer = answer_file(folder)) return std::move(*answer);
    if (printed::ended_well(row.printed, out)) {
      if (auto spoken = printed::spoken_answer(row.printed, out)) return std::move(*spoken);
      return Failed{printed::said(row.printed, out), Failure::NotSubmitted{}};
    }
    return Failed{printed::said(row.printed, out), Failure::Exited{0}};
  }();
  asked.result = std::move(result);
  asked.restored = restored.paths;
  // Told apart from how the run went: the answer stands or fails on its own.
  asked.not_restored = restored.not_restored;
  // Confined, the tool could change nothing elsewhere: what changed there is another command's doing.
  if (!end.confined) asked.changed = restored.changed;
  asked.not_confined = end.not_confined;
  return asked;
}

// Nothing returned means the tool works. The scratch folder serves as both working and temporary
// folder and goes away on return; the run is neither confined nor guarded, as no meeting is
// involved.
std::optional<Failed> try_agent(const agents::Row& row, const fs::path& program, const agents::Choice& choice,
                                std::chrono::seconds limit, const agents::Switches& switches,
                                const process::StopCheck& stop) {
  auto scratch = Scratch::make("try");
  if (!scratch) {
    log::Cause c = log::Cause::io(scratch.error());
    c.within("scratch");
    return Failed{scratch.error().message(), Failure::Start{std::move(c)}};
  }
  auto built = agents::build(row, program, try_prompt, scratch->path(), scratch->path(), choice, limit, switches);
  if (auto* refusal = std::get_if<agents::Refusal>(&built)) return Failed{std::nullopt, Failure::Refused{*refusal}};
  const RunEnd end = start(std::get<agents::Invocation>(built), limit, std::nullopt, stop);
  if (auto f = common_failure(end, row.printed, limit)) return f;
  const auto& printed = std::get<RunEnd::Exited>(end.value).printed;
  const printed::Output out = output_of(printed);
  // A tool can exit with 0 and still report an error in its output, so the exit code alone does
  // not settle it.
  if (printed::read(row.printed, out).is_error) return Failed{printed::said(row.printed, out), Failure::Exited{0}};
  if (auto models = substituted(row, choice.model, reported_models(row.model_report, printed.out)))
    return Failed{printed::said(row.printed, out), Failure::Substituted{*models}};
  return std::nullopt;
}

}  // namespace core::intelligence::harness
