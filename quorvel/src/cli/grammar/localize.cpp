#include "cli/grammar/localize.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "strings/help/help.hpp"
#include "strings/recognizers.hpp"

namespace quorvel::cli {

namespace {

using strings::Lang;
using strings::recognizers;
using strings::help::exit_codes;
using strings::help::filled;
using strings::help::formats;
using strings::help::glossary_long;
using strings::help::notes_of;
using strings::help::Text;
using strings::help::texts;
using strings::help::value_name_of;
using strings::help::ValueName;
using strings::help::zh_value_names;
using strings::help::Words;
using strings::help::words;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

template <typename Visit>
void walk(CommandDef& command, const Visit& visit) {
  visit(command);
  for (CommandDef& sub : command.subcommands) walk(sub, visit);
}

// English: one lower-case value name per value-taking argument, the hidden
// commands included.
void english_value_names(CommandDef& root) {
  walk(root, [](CommandDef& command) {
    for (ArgDef& arg : command.args) {
      if (!arg.takes_value()) continue;
      std::string name;
      if (arg.id == "spec" || arg.id == "audio" || arg.id == "session" || arg.id == "sessions") {
        name = value_name_of(arg.id);
      } else if (!arg.value_names.empty()) {
        name = ascii_lower(arg.value_names.front());
      } else {
        name = value_name_of(arg.id);
      }
      arg.value_names = {std::move(name)};
    }
  });
}

// Chinese: the table's word for the arguments it names; the rest keep theirs.
void chinese_value_names(CommandDef& root) {
  for (const ValueName row : zh_value_names()) {
    CommandDef* command = root.at_path(row.path);
    if (!command) continue;
    if (ArgDef* arg = command->find_arg(row.arg)) arg->value_names = {std::string(row.zh)};
  }
}

// Whether the texts of the command at `row` show on the help page of the one
// at `page`: the page's own command, those above it (their global arguments)
// and its sub-commands, by their descriptions.
bool on_page(std::string_view row, std::string_view page) {
  const auto at_or_above = [](std::string_view upper, std::string_view lower) {
    return upper.empty() || upper == lower || (lower.starts_with(upper) && lower[upper.size()] == ' ');
  };
  if (at_or_above(row, page)) return true;
  if (!at_or_above(page, row)) return false;
  return row.substr(page.empty() ? 0 : page.size() + 1).find(' ') == std::string_view::npos;
}

// The recogniser list, made on the first text that names it.
class Recognizers {
 public:
  Recognizers(Lang lang, std::optional<std::string_view> given) : lang_(lang), given_(given) {}
  std::string_view get() {
    if (given_) return *given_;
    if (!made_) made_ = recognizers(lang_);
    return *made_;
  }

 private:
  Lang lang_;
  std::optional<std::string_view> given_;
  std::optional<std::string> made_;
};

void apply_texts(CommandDef& root, Lang lang, Recognizers& names, std::optional<std::string_view> page) {
  const Words& w = words(lang);
  const std::string formats_list = formats(lang);
  for (const Text row : texts()) {
    if (page && !on_page(row.path, *page)) continue;
    CommandDef* command = root.at_path(row.path);
    if (!command) continue;
    const std::string_view raw = row.in(lang);
    std::string text = strings::help::sized(
        filled(raw, formats_list, raw.find("{recognizers}") == std::string_view::npos ? std::string_view() : names.get()));
    if (row.arg.empty()) {
      command->about = std::move(text);
      continue;
    }
    ArgDef* arg = command->find_arg(row.arg);
    if (!arg) continue;
    arg->help = std::move(text);
    // So that -h and --help show the same words.
    arg->long_help.reset();
    arg->heading = std::string(arg->positional() ? w.arguments_heading : w.options_heading);
  }
}

void set_position(CommandDef& command, std::string_view id, int position) {
  if (ArgDef* arg = command.find_arg(id)) arg->display_order = position;
}

ArgDef help_flag(Lang lang) {
  const Words& w = words(lang);
  ArgDef flag;
  flag.id = std::string(help_id);
  flag.long_name = "help";
  flag.short_name = 'h';
  flag.action = Action::help;
  flag.help = std::string(w.help_flag);
  flag.heading = std::string(w.options_heading);
  flag.display_order = help_position;
  return flag;
}

ArgDef version_flag(Lang lang) {
  const Words& w = words(lang);
  ArgDef flag;
  flag.id = std::string(version_id);
  flag.long_name = "version";
  flag.short_name = 'V';
  flag.action = Action::version;
  flag.help = std::string(w.version_flag);
  flag.heading = std::string(w.options_heading);
  flag.display_order = version_position;
  return flag;
}

// The declared help flag (and on the root the version flag) gives way to the
// one in the language.
void replace_flags(CommandDef& command, Lang lang, bool with_version) {
  std::erase_if(command.args, [&](const ArgDef& arg) {
    return arg.action == Action::help || (with_version && arg.action == Action::version);
  });
  command.args.push_back(help_flag(lang));
  if (with_version) command.args.push_back(version_flag(lang));
}

void set_page(CommandDef& command, Lang lang, bool with_subcommand_words) {
  const Words& w = words(lang);
  command.help_template = std::string(w.layout);
  if (with_subcommand_words) {
    command.subcommand_heading = std::string(w.commands_heading);
    command.subcommand_value_name = std::string(w.command_placeholder);
  }
}

void set_after_help(CommandDef& command, std::string text) {
  command.after_help = std::move(text);
  // --help shows the same section as -h.
  command.after_long_help.reset();
}

// Positionals without a place are numbered in the order they stand.
void number_positionals(CommandDef& root) {
  walk(root, [](CommandDef& command) {
    int next = 1;
    for (ArgDef& arg : command.args)
      if (arg.positional() && !arg.display_order) arg.display_order = next++;
  });
}

// Commands whose --help shows the same description as their -h, and those of
// them that carry notes after their help.
constexpr std::array<std::string_view, 6> long_is_short{"start", "transcribe", "label", "submit", "context", "agents"};
constexpr std::array<std::string_view, 5> with_notes{"transcribe", "label", "submit", "context", "agents"};

}  // namespace

CommandDef localize_grammar(CommandDef root, Lang lang) {
  if (lang.is_zh()) {
    chinese_value_names(root);
  } else {
    english_value_names(root);
  }

  set_position(root, "json", json_position);
  set_position(root, "quiet", quiet_position);
  set_position(root, "library", library_position);

  set_page(root, lang, true);
  replace_flags(root, lang, true);

  for (CommandDef& command : root.subcommands) {
    if (command.hidden) continue;
    set_page(command, lang, true);
    replace_flags(command, lang, false);
    for (CommandDef& sub : command.subcommands) {
      set_page(sub, lang, false);
      replace_flags(sub, lang, false);
    }
  }

  number_positionals(root);
  return root;
}

namespace {

CommandDef with_texts(CommandDef root, Lang lang, Recognizers names, std::optional<std::string_view> page) {
  root = localize_grammar(std::move(root), lang);
  apply_texts(root, lang, names, page);

  set_after_help(root, exit_codes(lang));

  for (std::string_view name : long_is_short) {
    if (CommandDef* command = root.find_subcommand(name)) command->long_about = command->about;
  }
  if (CommandDef* glossary = root.find_subcommand("glossary")) glossary->long_about = std::string(glossary_long(lang));
  for (std::string_view name : with_notes) {
    CommandDef* command = root.find_subcommand(name);
    if (!command) continue;
    if (auto notes = notes_of(name, lang)) set_after_help(*command, std::move(*notes));
  }
  return root;
}

}  // namespace

CommandDef localize_with(CommandDef root, Lang lang, std::string_view recognizers) {
  return with_texts(std::move(root), lang, Recognizers(lang, recognizers), std::nullopt);
}

CommandDef localize(CommandDef root, Lang lang) {
  // The manifest is read only for a text that names the recognisers.
  return with_texts(std::move(root), lang, Recognizers(lang, std::nullopt), std::nullopt);
}

CommandDef localize_page(CommandDef root, Lang lang, std::span<const std::string> path) {
  std::string page;
  for (const std::string& name : path) page += (page.empty() ? "" : " ") + name;
  return with_texts(std::move(root), lang, Recognizers(lang, std::nullopt), page);
}

}  // namespace quorvel::cli
