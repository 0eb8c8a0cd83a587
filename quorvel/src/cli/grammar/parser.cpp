/*
 * Turns the words of a command line into a tree of matches, then into the final record. One pass
 * over the words sorts each into an option, a sub-command or a positional value; entering a
 * sub-command pushes a level, and the last level decides which names and slots apply. Options that
 * take values advance the same word index the main loop uses. Rules that need the whole line, such
 * as conflicts and required arguments, wait until the words run out and are then checked from the
 * root down. Help and version requests travel as errors, which ends the parse at once.
 */
#include "cli/grammar/parser.hpp"

#include <algorithm>
#include <charconv>

#include "cli/grammar/dependent.hpp"
#include "cli/grammar/localize.hpp"
#include "cli/grammar/suggest.hpp"
#include "text/utf8.hpp"

namespace quorvel::cli {

namespace {

bool valid_utf8(std::string_view s) { return core::text::utf8::valid(s); }

// Broken sequences shown as U+FFFD, for messages.
std::string lossy(std::string_view s) { return core::text::utf8::replaced(s); }

// Needs a digit right after the minus and, if there is a point, a digit after it: "-5" and "-0.25"
// pass, while "-", "-.5", "-5." and "-1e3" do not.
bool looks_negative_number(std::string_view s) {
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t i = 1;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    ++i;
    ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t frac = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ++i;
      ++frac;
    }
    if (frac == 0) return false;
  }
  return i == s.size();
}

std::string ticked(std::string_view s) { return "'" + std::string(s) + "'"; }

// Serves both an option with no value at all and a path given as an empty text.
ParseError empty_value(const ArgDef& arg) {
  return ParseError(ErrorKind::invalid_value,
                    "error: a value is required for " + ticked(arg.display()) + " but none was supplied")
      .with(ContextKind::invalid_arg, arg.display())
      .with(ContextKind::invalid_value, std::string{});
}

ParseError given_twice(const ArgDef& arg) {
  return ParseError(ErrorKind::argument_conflict,
                    "error: the argument " + ticked(arg.display()) + " cannot be used multiple times")
      .with(ContextKind::invalid_arg, arg.display())
      .with(ContextKind::prior_arg, std::vector<std::string>{arg.display()});
}

ParseError invalid_utf8() {
  return ParseError(ErrorKind::invalid_utf8, "error: invalid UTF-8 was detected in one or more arguments");
}

// One command on the way down from the root.
struct Level {
  // Points into the root's tree of definitions, so the root must outlive the parse.
  const CommandDef* def;
  // Points at the parser's own result or at a sub-command's matches on the heap, so it stays valid
  // when the vector of levels grows.
  Matches* matches;
  std::string name;
  // Once this is above zero, a word can no longer name a sub-command here.
  std::size_t positionals_taken = 0;  // values given to positional slots
  std::size_t slot = 0;               // the next positional slot
  // Also counts the sub-command's name and global options, even though the latter are stored with
  // the root's matches.
  std::size_t given = 0;              // arguments given while this command was current
};

class Parser {
 public:
  // The first level holds the address of out_, so a Parser must not be copied or moved once built.
  Parser(const CommandDef& root, std::span<const std::string> args) : root_(root), args_(args), out_(root.name) {
    levels_.push_back(Level{&root, &out_, root.name});
  }

  // Good for one call per Parser, because the result is moved out at the end.
  [[nodiscard]]
  std::expected<Matches, ParseError> run() {
    for (i_ = 0; i_ < args_.size(); ++i_) {
      const std::string& token = args_[i_];
      std::optional<ParseError> err;
      // Tested first, so after a "--" each later word is positional, including a second "--" or
      // one that looks like an option.
      if (trailing_) {
        err = positional(token);
      } else if (token == "--") {
        trailing_ = true;
      } else if (token.size() > 2 && token.starts_with("--")) {
        // A lone "-" fails both option tests by its length and ends up as a positional value.
        err = long_option(token);
      } else if (token.size() > 1 && token[0] == '-' && !negative_positional(token)) {
        err = short_options(token);
      } else {
        err = positional(token);
      }
      if (err) return std::unexpected(std::move(*err).at(path()));
    }
    // Runs only after the last word, because a conflicting or required argument may come anywhere
    // on the line. The outermost command that fails is the one reported.
    for (auto& level : levels_) {
      if (auto err = validate(level)) return std::unexpected(std::move(*err).at(path_to(level)));
    }
    return std::move(out_);
  }

 private:
  Level& current() { return levels_.back(); }

  std::vector<std::string> path() const { return path_to(levels_.back()); }
  std::vector<std::string> path_to(const Level& level) const {
    std::vector<std::string> out;
    for (std::size_t k = 1; k < levels_.size(); ++k) {
      out.push_back(levels_[k].name);
      if (&levels_[k] == &level) break;
    }
    return out;
  }

  // An argument by long or short name: the current command's own, then the
  // root's global ones. Gives the matches it belongs in.
  std::pair<const ArgDef*, Matches*> find(std::string_view long_name, char short_name) {
    // An empty long name means the search is by short name; callers fill in just one of the two.
    auto hit = [&](const ArgDef& a) {
      if (a.positional()) return false;
      if (!long_name.empty()) return a.long_name && *a.long_name == long_name;
      return a.short_name && *a.short_name == short_name;
    };
    // The command's own arguments come first, so one that shares a name with a global option hides
    // it and keeps the value in its own matches.
    for (const auto& a : current().def->args) {
      if (hit(a)) return {&a, current().matches};
    }
    for (const auto& a : root_.args) {
      if (a.global && hit(a)) return {&a, &out_};
    }
    return {nullptr, nullptr};
  }

  // A word that looks like a negative number goes to a positional slot that
  // takes one.
  bool negative_positional(std::string_view token) {
    // Asks about the next free slot only: where that slot refuses negative numbers, "-5" is read
    // as a short option named 5.
    if (!looks_negative_number(token)) return false;
    const ArgDef* slot = next_slot();
    return slot && slot->negative_numbers;
  }

  const ArgDef* next_slot() {
    auto slots = current().def->positionals();
    if (current().slot < slots.size()) return slots[current().slot];
    return nullptr;
  }

  // The next word can stand as this option's value.
  bool takes_as_value(const ArgDef& arg, std::string_view next) const {
    // An empty word and a lone "-" count as values. Otherwise a leading hyphen marks the next
    // option, so "-x" is refused, and "-5" is accepted only where negative numbers are allowed.
    if (arg.hyphen_values) return true;
    if (next.size() <= 1 || next[0] != '-') return true;
    return arg.negative_numbers && looks_negative_number(next);
  }

  std::optional<ParseError> check_value(const ArgDef& arg, const std::string& value) {
    // Comes before the switch so that the messages below can quote the value as it is.
    if (!valid_utf8(value)) return invalid_utf8();
    switch (arg.value) {
      case ValueKind::text:
        return std::nullopt;
      case ValueKind::path:
        if (value.empty()) return empty_value(arg);
        return std::nullopt;
      case ValueKind::word: {
        if (std::find(arg.words.begin(), arg.words.end(), value) != arg.words.end()) return std::nullopt;
        std::string listed;
        for (const auto& w : arg.words) listed += (listed.empty() ? "" : ", ") + w;
        return ParseError(ErrorKind::invalid_value, "error: invalid value " + ticked(value) + " for " +
                                                        ticked(arg.display()) + "\n  [possible values: " + listed + "]")
            .with(ContextKind::invalid_arg, arg.display())
            .with(ContextKind::invalid_value, value);
      }
      case ValueKind::number_u32: {
        std::uint32_t n = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        // Tells the two failures apart: "4294967296" is all digits but one above the 32-bit limit,
        // so it is too large, while "12a" and "-1" contain an invalid digit.
        const bool digits =
            !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits && ec == std::errc{} && end == value.data() + value.size()) return std::nullopt;
        std::string why = digits          ? "number too large to fit in target type"
                          : value.empty() ? "cannot parse integer from empty string"
                                          : "invalid digit found in string";
        return ParseError(ErrorKind::value_validation,
                          "error: invalid value " + ticked(value) + " for " + ticked(arg.display()) + ": " + why)
            .with(ContextKind::invalid_arg, arg.display())
            .with(ContextKind::invalid_value, value);
      }
    }
    return std::nullopt;
  }

  // Every option that is stored passes through here. The repeat check comes before the values are
  // judged, so a second use is reported as such even if its value is bad too, and nothing is
  // stored unless all values pass.
  std::optional<ParseError> record(const ArgDef& arg, Matches& into, std::vector<std::string> values) {
    if (into.given(arg.id)) return given_twice(arg);
    for (const auto& v : values) {
      if (auto err = check_value(arg, v)) return err;
    }
    into.add(arg.id, i_).values = std::move(values);
    // Credited to the current command even when the match belongs to the root, so a global option
    // after a sub-command keeps that sub-command from counting as bare.
    ++current().given;
    return std::nullopt;
  }

  // Called only for arguments that are neither plain flags nor take a value. Returning an error
  // skips the remaining words and the final checks, so help works on a line that is otherwise
  // incomplete.
  std::optional<ParseError> special(const ArgDef& arg, bool long_form) {
    if (arg.action == Action::help) {
      return ParseError(ErrorKind::display_help, "help requested").long_form(long_form);
    }
    return ParseError(ErrorKind::display_version, version_text());
  }

  // For a root named quorvel with version 1.0.0 this gives "quorvel 1.0.0" and a line break.
  std::string version_text() const { return root_.name + " " + root_.version.value_or("") + "\n"; }

  std::optional<ParseError> long_option(const std::string& token) {
    const auto eq = token.find('=');
    // Only the first "=" splits the word: in "--lang=fr" it sits at index 6, so the name is the 4
    // characters from index 2, and "--set=a=b" yields the value "a=b".
    const std::string name = token.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const std::string shown = "--" + lossy(name);
    auto [arg, into] = find(name, 0);
    if (!arg) {
      ParseError err(ErrorKind::unknown_argument, "error: unexpected argument " + ticked(shown) + " found");
      err.with(ContextKind::invalid_arg, shown);
      // The word is refused either way; a close name only adds a suggestion to the error.
      if (auto near = closest_option(name)) err.with(ContextKind::suggested_arg, "--" + *near);
      return err;
    }
    if (!arg->takes_value()) {
      if (eq != std::string::npos) {
        const std::string value = lossy(token.substr(eq + 1));
        return ParseError(ErrorKind::too_many_values, "error: unexpected value " + ticked(value) + " for " +
                                                          ticked(arg->display()) + " found; no more were expected")
            .with(ContextKind::invalid_arg, arg->display())
            .with(ContextKind::invalid_value, value);
      }
      if (arg->action == Action::flag) return record(*arg, *into, {});
      // Only the exact word "--help" asks for the long form.
      return special(*arg, token == "--help");
    }
    std::vector<std::string> values;
    if (eq != std::string::npos) {
      // "--title=" stores an empty text rather than nothing, so a single-value option does not go
      // on to swallow the next word; check_value then decides whether empty is allowed.
      values.push_back(token.substr(eq + 1));
    }
    return take_values(*arg, *into, std::move(values));
  }

  // Takes the option's values from the words that follow, up to its most.
  std::optional<ParseError> take_values(const ArgDef& arg, Matches& into, std::vector<std::string> values) {
    // An appending option collects all its values in one use, since record refuses a second one.
    // With a most of 3, "--x=a b c d" takes a, b and c and leaves d to the main loop.
    const std::size_t most = arg.action == Action::append ? arg.max_values : 1;
    const std::size_t least = arg.action == Action::append ? arg.min_values : 1;
    // An argument that accepts hyphen values can even take "--" itself as a value.
    while (values.size() < most && i_ + 1 < args_.size() && takes_as_value(arg, args_[i_ + 1]) &&
           (arg.hyphen_values || args_[i_ + 1] != "--")) {
      // Moves the main loop's index, so run does not read the value again as a word of its own.
      values.push_back(args_[++i_]);
      if (arg.action != Action::append) break;
    }
    if (values.empty()) {
      // A repeated option without a value is reported as repeated, not as lacking its value.
      if (into.given(arg.id)) return given_twice(arg);
      return empty_value(arg);
    }
    if (values.size() < least) {
      return ParseError(ErrorKind::too_few_values, "error: " + std::to_string(least) + " values required by " +
                                                       ticked(arg.display()) + "; only " +
                                                       std::to_string(values.size()) + " were provided")
          .with(ContextKind::invalid_arg, arg.display());
    }
    return record(arg, into, std::move(values));
  }

  std::optional<ParseError> short_options(const std::string& token) {
    // Walks a bundle such as "-ab" byte by byte. Flags are recorded and the walk goes on, but the
    // first option that takes a value ends it, because the rest of the word is that value.
    for (std::size_t k = 1; k < token.size(); ++k) {
      const char c = token[k];
      auto [arg, into] = find({}, c);
      if (!arg) {
        const std::string shown = "-" + lossy(std::string(1, c));
        return ParseError(ErrorKind::unknown_argument, "error: unexpected argument " + ticked(shown) + " found")
            .with(ContextKind::invalid_arg, shown);
      }
      if (arg->action == Action::flag) {
        if (auto err = record(*arg, *into, {})) return err;
        continue;
      }
      if (!arg->takes_value()) return special(*arg, false);
      std::vector<std::string> values;
      if (k + 1 < token.size()) {
        std::string rest = token.substr(k + 1);
        // Makes "-n5" and "-n=5" both give "5"; only one "=" is dropped, so "-n==5" gives "=5".
        if (rest.starts_with("=")) rest.erase(0, 1);
        values.push_back(std::move(rest));
      }
      return take_values(*arg, *into, std::move(values));
    }
    return std::nullopt;
  }

  // Looks in the same places as find, so a suggestion is always usable at this point of the line.
  // Hidden options are never offered.
  std::optional<std::string> closest_option(std::string_view typed) {
    std::vector<std::string> names;
    auto add = [&](const ArgDef& a) {
      if (a.long_name && !a.hidden) names.push_back(*a.long_name);
    };
    for (const auto& a : current().def->args) add(a);
    for (const auto& a : root_.args) {
      if (a.global) add(a);
    }
    auto near = suggestions(typed, names);
    if (near.empty()) return std::nullopt;
    return near.front();
  }

  std::optional<ParseError> positional(const std::string& token) {
    Level& here = current();
    const CommandDef& def = *here.def;
    // A sub-command's name wins over a free slot, but only before the first positional value and
    // before any "--"; after either, the same word is plain data.
    if (!trailing_ && here.positionals_taken == 0 && !def.subcommands.empty()) {
      if (const CommandDef* sub = def.find_subcommand(token)) {
        // Everything done to the parent has to happen before the push below, which may reallocate
        // the levels and leave `here` dangling.
        ++here.given;
        Matches& m = here.matches->set_subcommand(Matches(sub->name));
        levels_.push_back(Level{sub, &m, sub->name});
        return std::nullopt;
      }
    }
    auto slots = def.positionals();
    if (here.slot < slots.size()) {
      const ArgDef& slot = *slots[here.slot];
      if (!valid_utf8(token)) return invalid_utf8();
      if (auto err = check_value(slot, token)) return err;
      if (slot.many()) {
        // Each further word returns to the same entry, and the slot is left only when it is full:
        // with at most 3 values, a fourth word goes to the next slot or fails.
        auto& m = here.matches->add(slot.id, i_);
        m.values.push_back(token);
        if (m.values.size() >= slot.max_values) ++here.slot;
      } else {
        here.matches->add(slot.id, i_).values.push_back(token);
        ++here.slot;
      }
      ++here.positionals_taken;
      ++here.given;
      return std::nullopt;
    }
    if (!valid_utf8(token)) return invalid_utf8();
    // No slot is left. A command with sub-commands blames a mistyped name if one is close or if it
    // has no slots at all; otherwise the word is simply one too many.
    if (!def.subcommands.empty()) {
      std::vector<std::string> names;
      for (const auto& sub : def.subcommands) {
        if (!sub.hidden) names.push_back(sub.name);
      }
      auto near = suggestions(token, names);
      ParseError err(ErrorKind::invalid_subcommand, "error: unrecognized subcommand " + ticked(token));
      err.with(ContextKind::invalid_subcommand, token);
      if (!near.empty()) {
        err.with(ContextKind::suggested_subcommand, near);
        return err;
      }
      if (slots.empty()) return err;
    }
    return ParseError(ErrorKind::unknown_argument, "error: unexpected argument " + ticked(token) + " found")
        .with(ContextKind::invalid_arg, token);
  }

  std::optional<ParseError> validate(const Level& level) {
    const CommandDef& def = *level.def;
    const Matches& m = *level.matches;
    // Comes before the missing sub-command check, so a bare command shows its help instead of an
    // error. Any option given with it, even a global one, moves on to the checks below.
    if (!m.subcommand() && def.help_when_bare && level.given == 0) {
      return ParseError(ErrorKind::display_help_on_missing, "help shown for a missing command");
    }
    if (!m.subcommand() && def.subcommand_required) {
      std::string bin = root_.name;
      // This level is the deepest one here, as it has no sub-command, so the text is the full
      // command typed so far, such as "quorvel models".
      for (const auto& name : path_to(level)) bin += " " + name;
      return ParseError(ErrorKind::missing_subcommand,
                        "error: " + ticked(bin) + " requires a subcommand but one was not provided")
          .with(ContextKind::invalid_subcommand, bin);
    }
    // Conflicts: the first argument given that excludes another one given.
    for (const auto& [id, match] : m.args()) {
      const ArgDef* arg = def.find_arg(id);
      if (!arg) continue;
      std::vector<std::string> others;
      for (const auto& [other_id, other_match] : m.args()) {
        if (other_id == id) continue;
        const ArgDef* other = def.find_arg(other_id);
        if (!other) continue;
        // Looks at both declarations, so it is enough for one of the two arguments to name the
        // other. Only arguments stored at the same level are compared.
        const bool excludes =
            std::find(arg->conflicts_with.begin(), arg->conflicts_with.end(), other_id) != arg->conflicts_with.end() ||
            std::find(other->conflicts_with.begin(), other->conflicts_with.end(), id) != other->conflicts_with.end();
        if (excludes) others.push_back(other->display());
      }
      if (!others.empty()) {
        std::string listed;
        for (const auto& o : others) listed += (listed.empty() ? "" : ", ") + ticked(o);
        return ParseError(ErrorKind::argument_conflict,
                          "error: the argument " + ticked(arg->display()) + " cannot be used with " + listed)
            .with(ContextKind::invalid_arg, arg->display())
            .with(ContextKind::prior_arg, others);
      }
    }
    // Gathers all missing arguments into one message, so the person need not discover them one run
    // at a time.
    std::vector<std::string> missing;
    for (const auto& arg : def.args) {
      if (arg.required && !m.given(arg.id)) missing.push_back(arg.display());
    }
    if (!missing.empty()) {
      std::string message = "error: the following required arguments were not provided:";
      for (const auto& item : missing) message += "\n  " + item;
      return ParseError(ErrorKind::missing_required_argument, message).with(ContextKind::invalid_arg, missing);
    }
    return std::nullopt;
  }

  const CommandDef& root_;
  std::span<const std::string> args_;
  Matches out_;
  std::vector<Level> levels_;
  std::size_t i_ = 0;
  // Never reset, so it also holds for the rest of the line across all levels.
  bool trailing_ = false;
};

}  // namespace

std::expected<Matches, ParseError> get_matches(const CommandDef& root, std::span<const std::string> args) {
  return Parser(root, args).run();
}

// Takes the full localisation, help texts included, so this root can render help pages as well as
// parse.
CommandDef localized_root(strings::Lang lang) { return localize(Cli::declare(), lang); }

std::expected<Cli, ParseError> parse_with(const CommandDef& root, std::span<const std::string> args) {
  auto matches = get_matches(root, args);
  if (!matches) return std::unexpected(matches.error());
  // Checked on the matches, before the record is built, because it needs the root's definitions
  // alongside what was given.
  if (auto err = dependent_option_check(root, *matches)) return std::unexpected(std::move(*err));
  return Cli::from_arg_matches(*matches);
}

std::expected<Cli, ParseError> parse(std::span<const std::string> args, strings::Lang lang) {
  return parse_with(localized_root(lang), args);
}

}  // namespace quorvel::cli
