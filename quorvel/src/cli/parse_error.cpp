/*
 * Turns a command line that can't be used into one ParseReport: a sentence, a machine code and the
 * text at fault. There are two sources for it. empty_value_check walks the raw tokens against the
 * command definitions and looks for blank values, while reword translates an error the parser has
 * already raised and adds a pointer to the fitting help page. report then prints either kind and
 * gives the usage exit code. The helpers at the top cut the parser's texts down to the bare names
 * that the sentences quote.
 */
#include "cli/parse_error.hpp"

#include <algorithm>
#include <array>

#include "cli/grammar/records.hpp"
#include "cli/help_page.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "strings/words.hpp"

namespace quorvel::cli {

namespace {

namespace say = strings::table::say;
using strings::table::text_by_id;

// An empty text counts as blank too, since all_of holds for an empty range; "" and "  " are
// treated alike.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; });
}

std::string trimmed(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  // Both ends are inclusive, hence the plus one: in " ab " the first is 1 and the last is 2, which
  // gives two characters.
  return std::string(s.substr(b, e - b + 1));
}

// Cuts an argument as the parser shows it down to its name: "--lang <LANG>" becomes "--lang". A
// text without white space comes back whole.
std::string first_word(std::string_view s) {
  const auto end = s.find_first_of(" \t\n\r\v\f");
  return std::string(end == std::string_view::npos ? s : s.substr(0, end));
}

// Drops all leading dashes, since definitions keep long names without them: "--lang" becomes
// "lang".
std::string stripped(std::string_view name) {
  while (name.starts_with('-')) name.remove_prefix(1);
  return std::string(name);
}

// The option of that long name on the command, then among the root's global
// ones.
const ArgDef* option_named(const CommandDef& root, const CommandDef* current, std::string_view name) {
  // Positionals and options without a long name can't match. As the command's own options are
  // searched first, one of them wins over a global option of the same name.
  auto hit = [&](const ArgDef& a) { return !a.positional() && a.long_name && *a.long_name == name; };
  if (current) {
    for (const auto& a : current->args) {
      if (hit(a)) return &a;
    }
  }
  for (const auto& a : root.args) {
    if (a.global && hit(a)) return &a;
  }
  return nullptr;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ' ';
    out += n;
  }
  return out;
}

ParseReport value_missing_report(strings::Lang lang, std::string_view option_text) {
  return ParseReport{"value_missing", std::string(option_text), say::value_missing(lang, option_text), std::nullopt,
                     true};
}

// Splits at a comma followed by a space, so "a,b" stays whole. For "a, b" the first cut is at 1
// and the next item starts at 3. An empty text gives one empty item, not an empty list.
std::vector<std::string> split_items(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(", ", start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      break;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + 2;
  }
  return out;
}

}  // namespace

std::string help_hint(std::optional<std::string_view> path) {
  // No path points at the general help; the path "schedule add" gives "quorvel schedule add
  // --help".
  if (!path) return "quorvel --help";
  return "quorvel " + std::string(*path) + " --help";
}

// Walks the tokens once, following subcommands and counting positionals, until a blank one stands
// where a value is required. Nothing returned means this check has no complaint.
std::optional<ParseReport> empty_value_check(const CommandDef& root, const Invocation& invocation, strings::Lang lang) {
  const auto tokens = invocation.tokens;
  const CommandDef* current = nullptr;
  std::vector<std::string> path;
  if (invocation.command_word && *invocation.command_word < tokens.size()) {
    // An unknown command word leaves `current` null: options are then matched against the root's
    // global ones alone, and a blank positional ends the check without a report.
    current = root.find_subcommand(tokens[*invocation.command_word]);
    if (current) path.push_back(current->name);
  }
  // Counts the positionals met so far, subcommand names not included, so it is also the index of
  // the slot the next one fills.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (invocation.command_word && i == *invocation.command_word) continue;
    const std::string& token = tokens[i];
    if (token == "--") continue;
    if (const auto eq = token.find('='); eq != std::string::npos) {
      const std::string_view before = std::string_view(token).substr(0, eq);
      // Catches "--lang=" and "--lang= ": the part before the sign is looked up, and the part
      // after it is blank. Options that allow an empty value pass.
      if (before.size() >= 2 && before.starts_with("--") && blank(std::string_view(token).substr(eq + 1))) {
        const ArgDef* arg = option_named(root, current, stripped(before));
        if (arg && arg->takes_value() && !arg->empty_ok) return value_missing_report(lang, before);
      }
      continue;
    }
    if (token.starts_with("--")) {
      const ArgDef* arg = option_named(root, current, stripped(token));
      if (arg && arg->takes_value()) {
        if (i + 1 < tokens.size() && blank(tokens[i + 1])) {
          if (!arg->empty_ok) return value_missing_report(lang, token);
        }
        // Steps over the option's value, which would otherwise be counted as a positional and
        // shift the slots after it.
        ++i;
      }
      continue;
    }
    if (!blank(token)) {
      // A word can name a subcommand only while no positional has been seen. Going down a level
      // leaves `seen` at 0, so the slots are counted from the innermost command.
      if (current && seen == 0) {
        if (const CommandDef* sub = current->find_subcommand(token)) {
          current = sub;
          path.push_back(sub->name);
          continue;
        }
      }
      ++seen;
      continue;
    }
    if (!current) return std::nullopt;
    // Clearing the default tags, and a title the rename command judges itself.
    if (current->name == "set" && i > 0 && tokens[i - 1] == "default_tags") {
      ++seen;
      continue;
    }
    if (current->name == "rename" && seen == 1) {
      ++seen;
      continue;
    }
    // Finds which argument the blank token would fill. If the command has no positional at that
    // index, no report is made here.
    const ArgDef* slot = nth_positional(*current, seen);
    if (!slot) return std::nullopt;
    if (slot->empty_ok) {
      ++seen;
      continue;
    }
    const std::string name = argument_phrase(lang, joined(path), slot->id);
    return ParseReport{"value_missing", slot->value_name(), strings::capitalized(say::positional_empty(lang, name)),
                       std::nullopt, false};
  }
  return std::nullopt;
}

// Gathers what the error carries, picks a help page, then builds the sentence, code and culprit
// from them. Context values may be absent or empty, and the two are kept apart: an absent one
// selects a general sentence.
ParseReport reword(const ParseError& error, const Invocation& invocation, strings::Lang lang) {
  const ErrorKind kind = error.kind();
  // 1. The context values as texts.
  const std::optional<std::string> A = error.text(ContextKind::invalid_arg);
  std::optional<std::string> P;
  // The earlier argument comes as one text or as a list; in both cases each is cut to its first
  // word before it is quoted.
  if (const auto* prior = error.get(ContextKind::prior_arg)) {
    if (const auto* one = std::get_if<std::string>(prior)) {
      P = first_word(*one);
    } else {
      std::vector<std::string> words;
      for (const auto& item : std::get<std::vector<std::string>>(*prior)) words.push_back(first_word(item));
      P = joined(words);
    }
  }
  const std::optional<std::string> V = error.text(ContextKind::invalid_value);
  // A suggested argument goes before suggested subcommands, which are looked at only without one.
  std::optional<std::string> S = error.text(ContextKind::suggested_arg);
  bool single = true;
  if (!S) {
    if (const auto* subs = error.get(ContextKind::suggested_subcommand)) {
      std::vector<std::string> kept;
      const CommandDef fresh = Cli::declare();
      std::vector<std::string> names;
      if (const auto* one = std::get_if<std::string>(subs)) {
        names.push_back(*one);
      } else {
        names = std::get<std::vector<std::string>>(*subs);
      }
      for (const auto& name : names) {
        // Suggested names that are not commands in the declared tree are dropped. If none is left,
        // S stays empty and the sentence points to the help alone.
        if (names_a_command(fresh, name)) kept.push_back(name);
      }
      if (!kept.empty()) {
        S = strings::listed(lang, kept);
        // Decides between the wording for one suggestion and the one for several, as S itself is
        // by then a single joined text.
        single = kept.size() == 1;
      }
    }
  }
  std::optional<std::string> C;
  if (kind == ErrorKind::invalid_subcommand) {
    C = error.text(ContextKind::invalid_subcommand);
    if (!C) C = V;
  }

  // 2. The help to point at.
  std::optional<std::string> hint_path;
  const auto tokens = invocation.tokens;
  if (invocation.command_word && *invocation.command_word < tokens.size()) {
    const CommandDef root = Cli::declare();
    const std::size_t cw = *invocation.command_word;
    const CommandDef* cmd = root.find_subcommand(tokens[cw]);
    // A hidden command isn't named in the hint, which then stays at the general help.
    if (cmd && !cmd->hidden) {
      hint_path = cmd->name;
      if (!cmd->subcommands.empty()) {
        for (std::size_t i = cw + 1; i < tokens.size(); ++i) {
          // Options are skipped to reach the first plain word. The break then ends the search
          // whether or not that word is a subcommand, so at most one level is added: "schedule
          // --json add" gives "schedule add".
          if (tokens[i].starts_with("-")) continue;
          if (cmd->find_subcommand(tokens[i])) *hint_path += " " + tokens[i];
          break;
        }
      }
    }
  }
  const std::string hint = help_hint(hint_path ? std::optional<std::string_view>(*hint_path) : std::nullopt);

  // 3. What went wrong.
  std::string message;
  auto fixed = [&](strings::table::Sentence n) { return std::string(text_by_id(lang, n)); };
  // Comes before the switch, because the sentences there would quote an empty name. V is left out,
  // as an empty value has its own sentence about a missing value.
  if ((A && A->empty()) || (S && S->empty()) || (C && C->empty())) {
    message = fixed(strings::sentence::empty_command_line_item);
  } else {
    switch (kind) {
      case ErrorKind::invalid_value:
      case ErrorKind::value_validation:
        if (!A) {
          message = fixed(strings::sentence::option_value_refused);
        } else if (V && !V->empty()) {
          message = say::bad_value_for(lang, first_word(*A), trimmed(*V));
        } else {
          message = say::value_missing(lang, first_word(*A));
        }
        break;
      case ErrorKind::unknown_argument:
        if (!A) {
          message = fixed(strings::sentence::unknown_option);
        } else if (A->starts_with("-")) {
          message = say::no_such_flag(lang, *A);
        } else {
          message = say::extra_argument(lang, *A);
        }
        break;
      case ErrorKind::invalid_subcommand:
        message = C ? say::no_such_command(lang, *C) : fixed(strings::sentence::unknown_command);
        break;
      case ErrorKind::no_equals:
        message = A ? say::needs_equals(lang, *A) : fixed(strings::sentence::option_needs_equals_sign);
        break;
      case ErrorKind::too_many_values:
      case ErrorKind::too_few_values:
      case ErrorKind::wrong_number_of_values:
        message = fixed(strings::sentence::wrong_number_of_values);
        break;
      case ErrorKind::argument_conflict:
        if (!A) {
          message = fixed(strings::sentence::options_conflict);
        } else if (!P) {
          message = say::conflicting_argument(lang, first_word(*A));
        } else {
          message = say::conflicting_arguments(lang, first_word(*A), *P);
        }
        break;
      case ErrorKind::missing_required_argument:
        if (!A) {
          message = fixed(strings::sentence::required_option_missing);
        } else {
          const std::string path = joined(error.command_path());
          std::vector<std::string> items;
          bool option = false;
          for (const auto& item : split_items(*A)) {
            // A positional appears in angle brackets and is turned into a phrase, an option keeps
            // its name. "<FILE>, --lang <LANG>" gives the phrase for FILE and "--lang". The size
            // test keeps a bare "<>" from being read as an empty name.
            if (item.size() > 2 && item.front() == '<' && item.back() == '>') {
              items.push_back(value_name_phrase(lang, path, item.substr(1, item.size() - 2)));
            } else {
              items.push_back(first_word(item));
            }
            option = option || items.back().starts_with("-");
          }
          // One option among the missing items is enough for this wording; the other two serve
          // lists made up of positionals alone.
          if (option) {
            message = say::missing_argument(lang, strings::listed(lang, items));
          } else if (items.size() == 1) {
            message = strings::capitalized(say::missing_value(lang, items.front()));
          } else {
            message = strings::capitalized(say::missing_values(lang, strings::listed(lang, items)));
          }
        }
        break;
      case ErrorKind::invalid_utf8:
        message = fixed(strings::sentence::path_not_readable_text);
        break;
      default:
        message = fixed(strings::sentence::command_line_unreadable);
        break;
    }
  }

  // 4. and 5. The pointer to the help, and the sentence.
  std::string pointer;
  // Without a suggestion the pointer names just the help page; otherwise it offers the suggestion
  // along with that page.
  if (!S || S->empty()) {
    pointer = say::see_help(lang, hint);
  } else if (single) {
    pointer = say::did_you_mean_one(lang, *S, hint);
  } else {
    pointer = say::did_you_mean(lang, *S, hint);
  }
  ParseReport out;
  out.sentence = say::two_sentences(lang, message, pointer);

  // 6. The machine code.
  const bool value_kind = kind == ErrorKind::invalid_value || kind == ErrorKind::value_validation;
  // The code "value_missing" needs an error about a value and no value text; a value that was
  // given but refused is "usage".
  out.code = value_kind && (!V || V->empty()) ? "value_missing" : "usage";

  // 7. What is at fault.
  if (V && !V->empty()) {
    out.which = *V;
  } else if (kind == ErrorKind::unknown_argument && A && !A->empty()) {
    out.which = *A;
  } else if (kind != ErrorKind::missing_required_argument && A && !A->empty()) {
    out.which = first_word(*A);
  }

  // 8. The parser's own first line.
  const auto& own = error.message();
  // With no line break find gives npos, and substr then takes the whole message.
  out.detail = trimmed(std::string_view(own).substr(0, own.find('\n')));
  out.print_which = true;
  return out;
}

// `which` and `detail` are views into `r`, which outlives the call, so nothing is copied here. An
// absent text stays absent instead of becoming an empty one.
int report(const OutputContext& ctx, const ParseReport& r) {
  std::optional<std::string_view> which;
  if (r.which) which = *r.which;
  std::optional<std::string_view> detail;
  if (r.detail) detail = *r.detail;
  return emit(ctx, {.code = r.code, .which = which, .sentence = r.sentence, .detail = detail, .print_which = r.print_which, .exit = cli::Exit::usage});
}

}  // namespace quorvel::cli
