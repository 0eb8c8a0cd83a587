/*
 * Scans the argument list ahead of the parser, using the grammar only to tell options, their
 * values and command words apart. join_until works on the raw arguments, pre_scan on the tokens
 * left after it, and command_path carries on from the index that pre_scan recorded, so those two
 * must be given the same tokens. grammar_words flattens the command tree into the lists the trail
 * uses.
 */
#include "cli/startup.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "cli/grammar/records.hpp"
#include "contract/session/queries.hpp"
#include "text/utf8.hpp"

namespace quorvel::cli {

namespace {

namespace utf8 = core::text::utf8;
using core::contract::session::trim_white_space;

}  // namespace

namespace {

const ArgDef* long_option(const CommandDef& command, std::string_view name) {
  for (const auto& arg : command.args)
    if (arg.long_name && *arg.long_name == name) return &arg;
  return nullptr;
}

const ArgDef* global_option(const CommandDef& root, std::string_view name) {
  for (const auto& arg : root.args)
    if (arg.global && arg.long_name && *arg.long_name == name) return &arg;
  return nullptr;
}

// The grammar stores long names without dashes, so a token is stripped before it is looked up.
std::string_view without_dashes(std::string_view token) {
  while (!token.empty() && token.front() == '-') token.remove_prefix(1);
  return token;
}

// A lone "-" counts as an ordinary word, and "--" is left out because the scans treat it as the
// end of options.
bool is_option_token(std::string_view token) { return token.size() > 1 && token.front() == '-' && token != "--"; }

void collect_long_options(const CommandDef& command, std::vector<std::string>& options) {
  for (const auto& arg : command.args)
    if (arg.long_name) options.push_back("--" + *arg.long_name);
  for (const auto& sub : command.subcommands) collect_long_options(sub, options);
}

}  // namespace

void subcommand_names(const CommandDef& command, const std::string& prefix, std::vector<std::string>& paths) {
  for (const auto& sub : command.subcommands) {
    std::string path = prefix.empty() ? sub.name : prefix + "." + sub.name;
    // Children first, then the command itself.
    subcommand_names(sub, path, paths);
    paths.push_back(std::move(path));
  }
}

bool has_exact(std::span<const std::string> args, std::string_view flag) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a == flag; });
}

std::string utf8_replaced(std::string_view text) { return utf8::replaced(text); }

// Each argument is tried as the start of an --until pair and copied unchanged when it is not one.
// `--until 2025-01-02 10:00` and `--until=2025-01-02 10:00` both come out as the two arguments
// "--until" and "2025-01-02 10:00".
std::vector<std::string> join_until(std::span<const std::string> args, core::clock::Time now) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An argument that is not valid UTF-8 is passed on byte for byte, before any text is compared.
    if (!utf8::valid(arg)) {
      out.push_back(arg);
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> first;
    std::optional<std::string_view> second;
    std::size_t used = 0;  // arguments after this one the pair takes
    const auto eq = arg.find('=');
    if (arg.starts_with("--") && eq != std::string::npos && eq >= 2) {
      name = std::string_view(arg).substr(0, eq);
      first = std::string_view(arg).substr(eq + 1);
      if (i + 1 < args.size()) second = args[i + 1];
      used = 1;
    } else {
      if (i + 1 < args.size()) first = args[i + 1];
      if (i + 2 < args.size()) second = args[i + 2];
      used = 2;
    }
    // A first value that already reads as a time by itself is complete, so the argument after it
    // is left for the parser.
    if (name != "--until" || !first || !second || !utf8::valid(*first) || !utf8::valid(*second) ||
        until_reads(*first, now)) {
      out.push_back(arg);
      continue;
    }
    std::string joined = std::string(*first) + " " + std::string(*second);
    // A calendar date takes the next argument even when the two together do not read as a time,
    // unless that argument starts with "-": in `--until 2025-01-02 --json` the option stays
    // separate.
    const bool join = until_reads(joined, now) ||
                      (is_calendar_date(*first) && (second->empty() || !second->starts_with("-")));
    if (!join) {
      out.push_back(arg);
      continue;
    }
    out.emplace_back("--until");
    out.push_back(std::move(joined));
    // Skips what the pair consumed: one argument in the "=" form, two otherwise. The loop's own
    // step then passes the --until itself.
    i += used;
  }
  return out;
}

// Finds the first word that is neither an option nor the value of a global option. For `--library
// a setup --library b` the command word is "setup" at index 2, the first library is "a" and the
// one after the command is "b"; which of them wins depends on the command's flags.
PreScan pre_scan(const CommandDef& root, std::span<const std::string> tokens) {
  PreScan scan;
  std::optional<std::string> first_library;
  std::optional<std::string> after_command_library;
  bool positional_only = false;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    if (!positional_only && token == "--") {
      positional_only = true;
      continue;
    }
    if (!positional_only && is_option_token(token)) {
      std::string_view option_text = token;
      std::optional<std::string> value;
      if (const auto eq = token.find('='); eq != std::string::npos) {
        option_text = std::string_view(token).substr(0, eq);
        value = token.substr(eq + 1);
      } else if (const ArgDef* arg = global_option(root, without_dashes(token)); arg && arg->takes_value()) {
        if (i + 1 < tokens.size()) value = tokens[i + 1];
        // The value is stepped over even though only --library uses it; otherwise the "a" in
        // `--library a setup` would be taken for the command word.
        ++i;
      }
      if (option_text == "--library") {
        if (!first_library && value) first_library = value;
        if (scan.command_word) {
          scan.library_after_command = true;
          if (!after_command_library && value) after_command_library = value;
        }
      }
      continue;
    }
    if (!scan.command_word) {
      scan.command_word = token;
      scan.command_index = i;
    }
  }
  // A command with a --library of its own (setup) takes the one written after
  // the command word into both records: the run must use that value throughout.
  scan.library = first_library;
  if (scan.command_word && Command::flags_of(*scan.command_word).own_library_option && after_command_library)
    scan.library = after_command_library;
  return scan;
}

// Walks down the grammar from the command word, one level for each sub-command found. The first
// other word is taken as a positional argument and ends the walk, keeping the path so far. Names
// come from the grammar rather than from the tokens.
std::optional<std::string> command_path(const CommandDef& root, std::span<const std::string> tokens,
                                        const PreScan& scan) {
  if (!scan.command_word || !scan.command_index) return std::nullopt;
  const CommandDef* current = root.find_subcommand(*scan.command_word);
  if (!current) return std::nullopt;
  std::string path = current->name;
  for (std::size_t i = *scan.command_index + 1; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    if (token == "--") break;
    if (is_option_token(token)) {
      if (token.starts_with("--") && token.find('=') == std::string::npos) {
        const auto name = without_dashes(token);
        // The current command's own option is looked up before a global one of the same name,
        // since it decides whether the next token is a value to skip.
        const ArgDef* arg = long_option(*current, name);
        if (!arg) arg = global_option(root, name);
        if (arg && arg->takes_value()) ++i;
      }
      continue;
    }
    const CommandDef* sub = current->find_subcommand(token);
    if (!sub) break;
    path += "." + sub->name;
    current = sub;
  }
  return path;
}

trail::GrammarWords grammar_words(const CommandDef& root) {
  trail::GrammarWords words;
  for (const auto& sub : root.subcommands) {
    words.top_level.push_back(sub.name);
    if (sub.flags.background) words.background.push_back(sub.name);
  }
  subcommand_names(root, "", words.paths);
  collect_long_options(root, words.long_options);
  // Several commands can have the same option, and unique drops only neighbouring duplicates, so
  // the list must be sorted first.
  std::sort(words.long_options.begin(), words.long_options.end());
  words.long_options.erase(std::unique(words.long_options.begin(), words.long_options.end()),
                           words.long_options.end());
  return words;
}

bool is_background_command(std::string_view word) { return Command::flags_of(word).background; }

}  // namespace quorvel::cli
