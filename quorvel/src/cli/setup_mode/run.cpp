/*
 * Turns the mode options of a setup command into a back end choice or a refusal, and saves
 * nothing. The options given are collected in a fixed order, matched against a table of the modes
 * they belong to, and handed to the branch for the mode. The harness branch checks model and
 * effort against the agent's table row, searches for the agent, then checks them again against
 * what was found. A refusal travels as a Failed value inside the returned variant, so the caller
 * has to test for it.
 */
#include "cli/setup_mode/run.hpp"

#include <array>

#include "cli/setup_mode/byok.hpp"
#include "intel/backend.hpp"
#include "intel/offered.hpp"
#include "intelligence/agents/find.hpp"
#include "report/failure_reports.hpp"
#include "strings/cmd.hpp"
#include "strings/say.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "text/white_space.hpp"

namespace quorvel::cli::setup_mode {

namespace {

namespace say = strings::table::say;
namespace sentence = strings::sentence;
namespace ca = core::intelligence::agents;
using strings::table::text_by_id;

// Which modes each mode option works with, in the order they are named.
struct OptionModes {
  std::string_view option;
  std::vector<std::string_view> modes;
};
// An option that given_flags can return needs a row here, because run() lets an option without one
// through unjudged.
const std::array<OptionModes, 7>& option_table() {
  static const std::array<OptionModes, 7> table{{
      {"--agent", {"harness"}},
      {"--endpoint", {"byok"}},
      {"--key-env", {"byok"}},
      {"--model", {"harness", "byok"}},
      {"--effort", {"harness"}},
      {"--test", {"byok"}},
      {"--agree", {"byok"}},
  }};
  return table;
}

// A choice the agent's options cannot take.
Failed unsupported(std::string_view which, std::string_view sentence_text) {
  return Failed{{.code = "unsupported_choice", .which = which, .sentence = sentence_text, .print_which = true,
                 .exit = cli::Exit::usage}};
}

// For harness and byok this gives "--mode harness", the language's word for "or", then "--mode
// byok".
std::string modes_named(strings::Lang lang, const std::vector<std::string_view>& modes) {
  std::string out;
  for (std::size_t i = 0; i < modes.size(); ++i) {
    if (i > 0) {
      out += ' ';
      out += text_by_id(lang, sentence::word_or);
      out += ' ';
    }
    out += "--mode ";
    out += modes[i];
  }
  return out;
}

std::string all_agent_ids(strings::Lang lang) {
  std::string out;
  for (const auto& row : ca::rows()) {
    if (!out.empty()) out += text_by_id(lang, sentence::list_separator);
    out += row.id;
  }
  return out;
}

// How to have the minutes written another way, for the library in use.
std::string skill_hint(const LibraryOption& library) {
  // When the library was given as a folder, the suggested command is built for that folder;
  // otherwise the plain command is enough.
  const auto where = library_path_given(library);
  if (const auto* folder = std::get_if<LibraryFolder>(&where)) return strings::Cmd::of(folder->path).say("setup --mode skill");
  return "quorvel setup --mode skill";
}

BackendChoice harness(const commands::SetupArgs& args, const LibraryOption& library, const OutputContext& ctx) {
  const auto id = trimmed(args.agent);
  if (!id) return usage("--agent", say::mode_needs(ctx.lang, "harness", "--agent"));
  const ca::Row* row = ca::row(*id);
  if (!row) return Failed{no_such_agent(*id, say::no_such_agent(ctx.lang, *id, all_agent_ids(ctx.lang)), true)};

  // The row alone can rule out a choice, so this comes before the search for the agent. The first
  // match wins: if the agent takes neither option and both are given, --model is named. When each
  // works alone but not together, --effort is the one refused. The number tells offer_refusal_text
  // which of the three cases it is.
  const ca::Choice choice{trimmed(args.model), trimmed(args.effort)};
  std::optional<std::pair<int, std::string_view>> refused;
  if (choice.model && !row->model_args) refused = {0, "--model"};
  else if (choice.effort && !row->effort_args) refused = {1, "--effort"};
  else if (choice.model && choice.effort && row->exclusive) refused = {2, "--effort"};
  if (refused) {
    const std::string text = agents::offer_refusal_text(*row, {refused->first, {}}, choice, ctx.lang);
    return unsupported(refused->second, text);
  }

  const std::string hint = skill_hint(library);
  const auto seen = ca::find(*row, ca::Search::here());
  const std::string name(row->name);
  if (!seen)
    return Failed{no_such_agent(row->id, say::agent_missing(ctx.lang, name, hint))};
  if (seen->too_old) {
    const std::string minimum(row->min_version.value_or(""));
    return Failed{no_such_agent(row->id, say::agent_too_old(ctx.lang, name, seen->version, minimum, hint))};
  }
  // The row allowed the options in general; this asks whether the agent actually found takes these
  // values.
  if (auto offer = agents::check_offered(*row, *seen, choice, ctx.lang))
    return unsupported(offer->flag, offer->sentence);
  // The choice keeps a pointer to the row, not a copy, so the row must outlive it; saving reads
  // the agent's id and name through it.
  return Harness{row, choice.model, choice.effort};
}

}  // namespace

// --mode itself is left out. An option with a blank value still counts as given, since trimming
// happens later. The order matters: the first offending option is the one a refusal names.
std::vector<std::string_view> given_flags(const commands::SetupArgs& a) {
  std::vector<std::string_view> out;
  if (a.agent) out.push_back("--agent");
  if (a.endpoint) out.push_back("--endpoint");
  if (a.key_env) out.push_back("--key-env");
  if (a.model) out.push_back("--model");
  if (a.effort) out.push_back("--effort");
  if (a.test) out.push_back("--test");
  if (a.agree) out.push_back("--agree");
  return out;
}

BackendChoice run(const commands::SetupArgs& args, const LibraryOption& library, bool making_library,
                  const OutputContext& ctx) {
  const auto given = given_flags(args);
  // Without --mode, options have nothing to apply to: --model with --test is refused naming
  // --model, the earlier of the two.
  if (!args.mode) {
    if (given.empty()) return Nothing{};
    return usage(given.front(), say::needs_together(ctx.lang, std::string(given.front()), "--mode"));
  }
  // White space around the name is dropped but letter case counts: " skill " is accepted, "Skill"
  // is not.
  const std::string mode(core::text::trim_white_space(*args.mode));
  if (mode == "hosted")
    return Failed{{.code = "not_available_yet",
                   .which = "hosted",
                   .sentence = say::hosted_not_open(ctx.lang, "quorvel setup --help"),
                   .exit = cli::Exit::usage}};
  // A name added here also needs its own branch at the end of the function, or it would fall
  // through to byok.
  static constexpr std::array<std::string_view, 4> known{"byok", "harness", "skill", "local"};
  if (std::find(known.begin(), known.end(), mode) == known.end())
    return usage("--mode", text_by_id(ctx.lang, sentence::mode_bad_value));

  // The break leaves just the inner loop, and the next option is judged. With --mode skill,
  // --model is refused with a text naming both modes it works with.
  for (const auto flag : given) {
    for (const auto& row : option_table()) {
      if (row.option != flag) continue;
      if (std::find(row.modes.begin(), row.modes.end(), mode) != row.modes.end()) break;
      return usage(flag, say::needs_together(ctx.lang, std::string(flag), modes_named(ctx.lang, row.modes)));
    }
  }
  if (mode == "skill") return Skill{};
  if (mode == "local") {
    if (!intel::local_available()) return Failed{intel::local_unavailable(ctx.lang)};
    return Local{};
  }
  if (mode == "harness") return harness(args, library, ctx);
  return byok(args, library, making_library, ctx);
}

}  // namespace quorvel::cli::setup_mode
