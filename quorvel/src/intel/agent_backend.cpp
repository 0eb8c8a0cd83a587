/*
 * Turns agent settings into a found tool and its table row through a chain of checks that ends at
 * the first refusal. The agent's name comes first, then what its row accepts, then the search of
 * this computer, then the version and the offer. The model and effort are trimmed and reduced once
 * by agent_choice, and both the table check and the offer check use that same value.
 */
#include "intel/agent_backend.hpp"

#include "intel/offered.hpp"
#include "strings/say.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "text/white_space.hpp"

namespace quorvel::intel {

namespace {

namespace ca = core::intelligence::agents;
namespace say = strings::table::say;
using strings::table::text_by_id;

// Blank text counts as unset: "  high " gives "high" and "   " gives nothing, so callers need to
// test only for presence.
std::optional<std::string> set(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t(core::text::trim_white_space(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

// For a setting the user has to change, hence the usage exit; `which` is its dotted name.
cli::Failure bad_config(std::string which, std::string sentence) {
  return {.code = "bad_config", .which = std::move(which), .sentence = std::move(sentence), .exit = cli::Exit::usage};
}

// "agent_missing" (6): the tool is not installed or too old.
cli::Failure agent_missing(std::string_view id, std::string sentence) {
  return {.code = "agent_missing", .which = id, .sentence = std::move(sentence), .exit = cli::Exit::service};
}

}  // namespace

ca::Choice agent_choice(const core::contract::session::Intelligence& settings) {
  return ca::Choice{set(settings.model), set(settings.effort)};
}

// All three must hold: an exclusive row with only an effort set keeps it, and a row that is not
// exclusive keeps both.
bool effort_left_out(const core::contract::session::Intelligence& settings, const ca::Row& row) {
  const ca::Choice choice = agent_choice(settings);
  return row.exclusive && choice.model && choice.effort;
}

// On an exclusive row, model "m" with effort "high" comes out as "m" alone.
ca::Choice agent_choice(const core::contract::session::Intelligence& settings, const ca::Row& row) {
  ca::Choice choice = agent_choice(settings);
  if (effort_left_out(settings, row)) choice.effort.reset();
  return choice;
}

std::expected<AgentBackend, cli::Failure> agent_backend(const core::contract::session::Intelligence& settings,
                                                          const strings::Cmd& cmd, strings::Lang lang) {
  const std::string fix = cmd.say("setup --mode skill");
  const auto agent = set(settings.agent);
  if (!agent)
    return std::unexpected(bad_config(
        "intelligence.agent",
        say::settings_incomplete(lang, text_by_id(lang, strings::sentence::writer_agent_choice),
                                 cmd.say(std::string("setup --mode harness --agent ") +
                                         std::string(text_by_id(lang, strings::sentence::placeholder_id))))));
  const ca::Row* row = ca::row(*agent);
  if (!row) {
    // A chat-only name is a known one, so it is answered as a missing tool and not as an unknown
    // setting.
    if (const ca::ChatOnly* chat = ca::chat_only(*agent))
      return std::unexpected(agent_missing(chat->id, say::agent_missing(lang, std::string(chat->name), fix)));
    return std::unexpected(bad_config("intelligence.agent", say::config_key_unknown(lang, "intelligence.agent")));
  }
  // The table decides before anything is sought on disk.
  const ca::Choice choice = agent_choice(settings, *row);
  // Kind 0 is the model and kind 1 the effort, matching the setting passed beside it.
  const auto table_says = [&](int kind, std::string which) {
    return std::unexpected(
        bad_config(std::move(which), agents::offer_refusal_text(*row, agents::OfferRefusal{kind, {}}, choice, lang)));
  };
  if (choice.model && !row->model_args) return table_says(0, "intelligence.model");
  // An effort that agent_choice dropped is already empty here, so it cannot cause this refusal.
  if (choice.effort && !row->effort_args) return table_says(1, "intelligence.effort");

  const auto seen = ca::find(*row, ca::Search::here());
  const std::string name(row->name);
  if (!seen)
    return std::unexpected(agent_missing(row->id, say::agent_missing(lang, name, fix)));
  if (seen->too_old)
    return std::unexpected(agent_missing(
        row->id, say::agent_too_old(lang, name, seen->version, std::string(row->min_version.value_or("")), fix)));
  // The refusal names a command flag, which is turned back into the setting the user has to
  // change.
  if (auto refused = agents::check_offered(*row, *seen, choice, lang))
    return std::unexpected(
        bad_config(refused->flag == "--model" ? "intelligence.model" : "intelligence.effort", refused->sentence));
  // The row goes out as a pointer to the entry ca::row returned, not as a copy.
  return AgentBackend{*seen, row};
}

}  // namespace quorvel::intel
