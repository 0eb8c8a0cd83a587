/*
 * Answers `agents` with a listing of the tools found here, or proves one tool with a test run. The
 * listing detects the tools, reads what they offer and pairs both by position. A test is split
 * over two processes: run_child starts this program again with `_try` and waits, while try_here
 * does the work in the child, or in this process when no child could be started. The child's exit
 * status and the end line it logged become the parent's outcome. Work that Ctrl-C should cut short
 * needs catch_interrupts called first, since the loops here poll cli::interrupted().
 */
#include "agents/command.hpp"

#include <signal.h>

#include <optional>
#include <stop_token>
#include <thread>
#include <variant>
#include <vector>

#include "agents/list.hpp"
#include "intel/offered.hpp"
#include "intelligence/harness/run.hpp"
#include "intelligence/offers/cache.hpp"
#include "intelligence/process.hpp"
#include "intelligence/queue.hpp"
#include "io/file.hpp"
#include "log/machine.hpp"
#include "platform.hpp"
#include "report/failure_reports.hpp"
#include "report/signals.hpp"
#include "spawn/spawn.hpp"
#include "strings/say.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "trail/trail.hpp"

namespace quorvel::agents {

namespace {

namespace say = strings::table::say;
namespace harness = core::intelligence::harness;
using strings::table::text_by_id;
using Json = core::json::Json;

// Handed to harness::try_agent as the limit of one test run. A timeout failure carries its limit
// back, and try_failure says it in minutes: 180 seconds read as 3.
constexpr std::chrono::seconds try_limit{180};

std::string all_ids(strings::Lang lang) {
  const std::string_view sep = text_by_id(lang, strings::sentence::list_separator);
  std::string out;
  for (const ca::Row& r : ca::rows()) {
    if (!out.empty()) out += sep;
    out += r.id;
  }
  return out;
}

// A consumer must tell absent keys from null ones: `min_version` is written even when the row has
// none, as null, while `efforts` appears just when the offer has them, and `effort_only_default`
// and `too_old` just when they are true.
Json listed_json(const ca::Row& row, const ca::Seen& seen, const co::Offer& offer) {
  Json v = Json::object();
  v["id"] = row.id;
  v["name"] = row.name;
  v["version"] = seen.version;
  v["ok"] = !seen.too_old;
  v["min_version"] = row.min_version ? Json(*row.min_version) : Json(nullptr);
  Json models = Json::array();
  for (const co::Model& m : offer.models) models.push_back(m.to_value());
  v["models"] = std::move(models);
  if (offer.efforts) v["efforts"] = *offer.efforts;
  if (row.exclusive) v["effort_only_default"] = true;
  if (seen.too_old) v["too_old"] = true;
  return v;
}

// The too-old wording needs a minimum version to name, so a tool marked too old whose row has none
// gets the ordinary line.
std::string listed_line(const ca::Row& row, const ca::Seen& seen, strings::Lang lang) {
  const std::string label = std::string(row.id) + " · " + std::string(row.name);
  if (seen.too_old && row.min_version)
    return say::agent_line_too_old(lang, label, seen.version, std::string(*row.min_version));
  return say::agent_line(lang, label, seen.version);
}

cli::Failure interrupted_failure(const std::string& id, strings::Lang lang);

cli::Ended listing(bool fresh, const cli::OutputContext& ctx) {
  // Ctrl-C ends the listing and help commands at once, with whatever they started.
  cli::catch_interrupts();
  // Declared outside the block so that the results outlive the watcher thread. Leaving the block
  // normally means `read` has been filled, which is why it is dereferenced below without a check.
  std::optional<std::vector<co::Offer>> read;
  std::vector<ca::Seen> found;
  {
    // list() gives its readings a stop check that does not fire, so this thread is what ends them:
    // on Ctrl-C it stops the started processes, which lets the blocked readings return. At the end
    // of the block the jthread's destructor requests the stop and joins, so the watcher is gone,
    // within about one 20 ms nap, before the answer is built.
    std::jthread watch([](std::stop_token done) {
      while (!done.stop_requested()) {
        if (cli::interrupted()) {
          core::intelligence::process::stop_all();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    found = ca::detect(ca::Search::here());
    read = list(found, reader(fresh));
  }
  // Must come before the offers are used: readings cut short by the watcher can come back as empty
  // offers, and the listing would show them as if the tools offered nothing.
  if (cli::interrupted()) return std::unexpected(interrupted_failure("agents", ctx.lang));
  const std::vector<co::Offer>& offers = *read;
  Json agents = Json::array();
  std::vector<std::string> lines;
  // `found` and `offers` run in parallel, as list() returns one offer per found tool in the same
  // order. Skipping a tool without a row therefore does not shift the others.
  for (std::size_t i = 0; i < found.size(); ++i) {
    const ca::Row* row = ca::row(found[i].id);
    if (!row) continue;
    agents.push_back(listed_json(*row, found[i], offers[i]));
    lines.push_back(listed_line(*row, found[i], ctx.lang));
  }
  // With nothing to show, people get one sentence instead of silence, while the JSON answer keeps
  // its `agents` array, empty.
  if (lines.empty()) lines.emplace_back(text_by_id(ctx.lang, strings::sentence::no_minutes_agent));
  Json answer = Json::object();
  answer["agents"] = std::move(agents);
  return cli::emit_done(ctx, answer, lines);
}

cli::Failure interrupted_failure(const std::string& id, strings::Lang lang) {
  return cli::stopped_by_user_on_stdout(text_by_id(lang, strings::sentence::stopped_nothing_changed), id);
}

cli::Failure refused_choice(std::string_view flag, const std::string& sentence) {
  return {.code = "unsupported_choice", .which = flag, .sentence = sentence, .exit = cli::Exit::usage};
}

cli::Failure missing(const std::string& id, const std::string& sentence, std::optional<std::string_view> detail) {
  return {.code = "agent_missing",
          .which = id,
          .sentence = sentence,
          .detail = detail,
          .fields = {{"ok", false}},
          .exit = cli::Exit::service,};
}

// Puts the failure into one or two sentences: first what happened, then the tool's own words if it
// left any. The same quoted words also travel as the failure's detail, and the cause goes to the
// trail before the failure is returned.
cli::Failure try_failure(const ca::Row& row, const std::string& id, const ca::Choice& choice,
                         const harness::Failed& failed, strings::Lang lang) {
  const std::string name(row.name);
  const auto& value = failed.failure.value();
  const std::optional<std::string> said =
      failed.said ? core::intelligence::queue::quote_line(*failed.said) : std::nullopt;
  std::vector<std::string> sentences;
  if (const auto* t = std::get_if<harness::Failure::TimedOut>(&value)) {
    const auto s = static_cast<std::uint64_t>(t->limit.count());
    // Rounds up to whole minutes, so that a limit is not understated: 180 s gives 3 + 0 = 3, 200 s
    // gives 3 + 1 = 4, and 30 s gives 1 rather than 0.
    sentences.push_back(say::agent_try_timed_out(lang, name, s / 60 + (s % 60 != 0 ? 1 : 0)));
  } else if (const auto* sub = std::get_if<harness::Failure::Substituted>(&value)) {
    sentences.push_back(say::agent_try_substituted(lang, name, choice.model.value_or(""), sub->models));
  } else {
    sentences.push_back(said ? say::agent_try_failed_said(lang, name) : say::agent_try_failed(lang, name));
  }
  if (said) sentences.push_back(say::agent_said(lang, name, *said));
  trail::caused(failed.cause());
  return cli::in_sentences(cli::Exit::service, failed.failure.job_code(), id, sentences, said.value_or(""),
                           {{"ok", false}});
}

// Rebuilds a command line from the parsed options, the global ones ahead of `_try` and the choice
// after the id, and then polls the child every 50 ms until it has ended. An option that was not
// given is left out, so that the child sees it as absent too.
cli::Ended run_child(const cli::LibraryOption& library, const std::string& id, const std::optional<std::string>& model,
              const std::optional<std::string>& effort, const cli::OutputContext& ctx) {
  std::vector<std::string> args;
  if (ctx.json) args.emplace_back("--json");
  if (ctx.quiet) args.emplace_back("--quiet");
  if (library) args.insert(args.end(), {"--library", *library});
  args.insert(args.end(), {"_try", id});
  if (model) args.insert(args.end(), {"--model", *model});
  if (effort) args.insert(args.end(), {"--effort", *effort});

  // Before the child exists, so that a Ctrl-C arriving while it starts is noted and then passed on
  // by the loop, instead of ending this process and leaving the child behind.
  cli::catch_interrupts();
  auto child = spawn::spawn_detached(args, false, spawn::Inherit{});
  if (!child) {
    spawn::warn_not_started(args, child.error());
    // Without a child the test still takes place, here, and its result is returned just as the
    // child would have produced it.
    return try_here(id, model, effort, ctx);
  }
  const spawn::Recorder waited(static_cast<std::uint32_t>(*child));
  bool passed_on = false;
  for (;;) {
    // Passed on a single time, after which the loop goes on waiting for the child to finish its
    // own stopping. The flag is also what lets child_end tell this stop from a signal of another
    // origin.
    if (cli::interrupted() && !passed_on) {
      ::kill(*child, SIGINT);
      passed_on = true;
    }
    const spawn::Wait w = waited.try_wait();
    if (const auto* e = std::get_if<spawn::Exited>(&w)) {
      switch (child_end(*e, passed_on)) {
        case ChildEnd::interrupted: return std::unexpected(interrupted_failure(id, ctx.lang));
        case ChildEnd::signalled: return cli::code_of(cli::Exit::failed);
        case ChildEnd::own_code: break;
      }
      // Reached just for a child that ended with its own code: the reason it logged is taken over
      // before its status is returned, so both describe the same end.
      adopt_child_outcome(waited.pid());
      return e->status;
    }
    // The child can no longer be waited for and has no status to pass on, so the command counts as
    // failed.
    if (std::holds_alternative<spawn::Gone>(w)) return cli::code_of(cli::Exit::failed);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The rest of the first space-separated piece of `line` that begins with `key`.
std::optional<std::string_view> piece_value(std::string_view line, std::string_view key) {
  // Splits at single spaces: in "a code=x" with key "code=", the first piece is "a", `at` moves to
  // 2, the second piece matches and "x" is returned. After the last piece `end` is the line's
  // size, so `at` goes one past it and the loop stops.
  std::size_t at = 0;
  while (at <= line.size()) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    const std::string_view piece = line.substr(at, end - at);
    if (piece.starts_with(key)) return piece.substr(key.size());
    at = end + 1;
  }
  return std::nullopt;
}

// Steps over four spaces and compares what follows up to the next space: "a b c d end code=x" is
// true, and a line with fewer than five pieces is false. Two spaces in a row enclose an empty
// piece, which counts.
bool fifth_piece_is_end(std::string_view line) {
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    const std::size_t space = line.find(' ', at);
    if (space == std::string_view::npos) return false;
    at = space + 1;
  }
  return line.substr(at, line.find(' ', at) - at) == "end";
}

}  // namespace

// The passed-on interrupt is tested first, because a child it stopped may also be marked as
// signalled. With `passed_on`, status 130 means interrupted, while status 0 means the child
// finished its work anyway and keeps its own code. Without it, 130 alone is not taken as an
// interrupt.
ChildEnd child_end(const spawn::Exited& exited, bool passed_on) {
  if (passed_on && exited.status > 128) return ChildEnd::interrupted;
  if (exited.signalled) return ChildEnd::signalled;
  return ChildEnd::own_code;
}

// Walks the log from its end towards its start and takes the first match, so that when a process
// number has been used before, the newest end line wins. If the log cannot be read or holds no
// such line, no outcome is noted.
void adopt_child_outcome(std::uint32_t pid) {
  const auto text = core::io::read_all(core::log::machine::dir(core::platform::app_data_dir()) / "quorvel.log",
                                       core::log::machine::read_max_bytes);
  if (!text) return;
  // The brackets and the space belong to the search: with them, process 12 does not match a line
  // of process 123.
  const std::string mark = "[" + std::to_string(pid) + "] ";
  std::string_view rest = *text;
  while (!rest.empty()) {
    // `rest` keeps the newline that closes its last line, and one is dropped per round. From
    // "a\nb\n" the first round takes "b" and leaves "a\n", and the second takes "a" and leaves
    // nothing.
    if (rest.ends_with('\n')) rest.remove_suffix(1);
    const std::size_t nl = rest.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(0, nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find(mark) == std::string_view::npos || !fifth_piece_is_end(line)) continue;
    const auto code = piece_value(line, "code=");
    const auto why = piece_value(line, "why=");
    cli::note_outcome(code, std::nullopt, why, std::nullopt, code && *code == "interrupted");
    return;
  }
}

// The checks go from cheap to costly: what the table alone can refuse comes before the search for
// the tool, then its presence and age, then the chosen values, and the tool is tried last. A
// choice the table rules out is thus reported even when the tool is not installed.
cli::Ended try_here(const std::string& id, const std::optional<std::string>& model,
                    const std::optional<std::string>& effort, const cli::OutputContext& ctx) {
  const strings::Lang lang = ctx.lang;
  const ca::Row* row = ca::row(id);
  if (!row) return std::unexpected(cli::no_such_agent(id, say::no_such_agent(lang, id, all_ids(lang))));
  const ca::Choice choice{model, effort};
  // Shares the numbered kinds and wording of offer_refusal. The three kinds used here have
  // sentences that list no alternatives, hence the empty list.
  const auto table_says = [&](int kind, std::string_view flag) -> cli::Ended {
    return std::unexpected(refused_choice(flag, offer_refusal_text(*row, OfferRefusal{kind, {}}, choice, lang)));
  };
  if (model && !row->model_args) return table_says(0, "--model");
  if (model && effort && row->exclusive) return table_says(2, "--effort");
  if (effort && !row->effort_args) return table_says(1, "--effort");

  const std::string name(row->name);
  const std::string fix = "quorvel setup --mode skill";
  const auto seen = ca::find(*row, ca::Search::here());
  if (!seen) return std::unexpected(missing(id, say::agent_missing(lang, name, fix), std::nullopt));
  if (seen->too_old)
    return std::unexpected(
        missing(id, say::agent_too_old(lang, name, seen->version, std::string(row->min_version.value_or("")), fix),
                seen->version));
  if (auto refused = check_offered(*row, *seen, choice, lang))
    return std::unexpected(refused_choice(refused->flag, refused->sentence));

  cli::catch_interrupts();
  // The same check goes to the reading of the switches and to the test itself, so Ctrl-C can cut
  // either one short.
  const core::intelligence::process::StopCheck stop = [] { return cli::interrupted(); };
  const co::Switches switches = co::switches(*row, *seen, co::cache_dir(), stop);
  const auto failed = harness::try_agent(*row, seen->path, choice, try_limit, switches, stop);
  if (!failed) {
    Json ok = Json::object();
    ok["ok"] = true;
    const std::vector<std::string> lines{say::agent_try_ok(lang, name)};
    return cli::emit_done(ctx, ok, lines);
  }
  // Kept apart from the tool's failures: a user's stop says nothing about whether the tool works,
  // and run_child reports its own interrupted case with the same failure.
  if (std::holds_alternative<harness::Failure::Interrupted>(failed->failure.value()))
    return std::unexpected(interrupted_failure(id, lang));
  return std::unexpected(try_failure(*row, id, choice, *failed, lang));
}

cli::Ended cmd_agents(const cli::LibraryOption& library, bool fresh, const std::optional<std::string>& try_id,
                      const std::optional<std::string>& model, const std::optional<std::string>& effort,
                      const cli::OutputContext& ctx) {
  if (!try_id) return listing(fresh, ctx);
  return run_child(library, *try_id, model, effort, ctx);
}

}  // namespace quorvel::agents
