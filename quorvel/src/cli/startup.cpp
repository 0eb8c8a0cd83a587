#include "cli/startup.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "contract/render/zone.hpp"
#include "contract/session/queries.hpp"
#include "text/utf8.hpp"

namespace quorvel::cli {

namespace {

namespace utf8 = core::text::utf8;
using core::contract::session::trim_white_space;

}  // namespace

// A length such as "90m", "-2h" or "+45s" in seconds; the sign is kept.
std::optional<std::int64_t> length_seconds(std::string_view text) {
  text = trim_white_space(text);
  if (text.size() < 2) return std::nullopt;
  std::int64_t unit = 0;
  switch (text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    default: return std::nullopt;
  }
  std::string_view number = text.substr(0, text.size() - 1);
  bool negative = false;
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
    negative = number.front() == '-';
    number.remove_prefix(1);
  }
  if (number.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  }
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (magnitude > limit) return std::nullopt;
  const std::int64_t value =
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  std::int64_t seconds = 0;
  if (__builtin_mul_overflow(value, unit, &seconds)) return std::nullopt;
  if (seconds > longest_length_s || seconds < -longest_length_s) return std::nullopt;
  return seconds;
}

namespace {

bool digits(std::string_view text, std::size_t from, std::size_t count) {
  if (from + count > text.size()) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from),
                     text.begin() + static_cast<std::ptrdiff_t>(from + count),
                     [](char c) { return c >= '0' && c <= '9'; });
}

int number_at(std::string_view text, std::size_t from, std::size_t count) {
  int n = 0;
  for (std::size_t i = from; i < from + count; ++i) n = n * 10 + (text[i] - '0');
  return n;
}

// "%Y-%m-%d": a real calendar date.
bool is_calendar_date(std::string_view text) {
  if (text.size() != 10 || !digits(text, 0, 4) || text[4] != '-' || !digits(text, 5, 2) || text[7] != '-' ||
      !digits(text, 8, 2))
    return false;
  const std::chrono::year_month_day ymd{std::chrono::year{number_at(text, 0, 4)},
                                        std::chrono::month{static_cast<unsigned>(number_at(text, 5, 2))},
                                        std::chrono::day{static_cast<unsigned>(number_at(text, 8, 2))}};
  return ymd.ok();
}

// "%Y-%m-%d %H:%M" or "%Y-%m-%dT%H:%M".
bool is_local_minute(std::string_view text) {
  if (text.size() != 16 || !is_calendar_date(text.substr(0, 10))) return false;
  if (text[10] != ' ' && text[10] != 'T') return false;
  if (!digits(text, 11, 2) || text[13] != ':' || !digits(text, 14, 2)) return false;
  return number_at(text, 11, 2) < 24 && number_at(text, 14, 2) < 60;
}

// The instant of a local minute in the process's zone: only a reading the
// clock shows exactly once names one (not a skipped or a repeated one).
std::optional<core::clock::Time> local_minute(std::string_view text) {
  if (!is_local_minute(text)) return std::nullopt;
  const std::chrono::sys_days day{std::chrono::year{number_at(text, 0, 4)} /
                                  std::chrono::month{static_cast<unsigned>(number_at(text, 5, 2))} /
                                  std::chrono::day{static_cast<unsigned>(number_at(text, 8, 2))}};
  const std::chrono::sys_seconds wall =
      day + std::chrono::hours(number_at(text, 11, 2)) + std::chrono::minutes(number_at(text, 14, 2));
  const auto found = core::contract::render::Zone::of_process().instants_of(wall);
  if (found.size() != 1) return std::nullopt;
  return core::clock::Time(std::chrono::duration_cast<std::chrono::nanoseconds>(found.front().time_since_epoch()));
}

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

std::string_view without_dashes(std::string_view token) {
  while (!token.empty() && token.front() == '-') token.remove_prefix(1);
  return token;
}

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

bool until_reads(std::string_view text, core::clock::Time now) {
  text = trim_white_space(text);
  if (text.starts_with("+") || text.starts_with("-")) {
    auto seconds = length_seconds(text.substr(1));
    if (!seconds) return false;
    // The deadline must still be a representable time.
    const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const std::int64_t span = text.front() == '-' ? -*seconds : *seconds;
    std::int64_t at = 0;
    if (__builtin_add_overflow(now_s, span, &at)) return false;
    constexpr std::int64_t max_s = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    return at <= max_s && at >= -max_s;
  }
  if (core::clock::parse_rfc3339(text)) return true;
  return local_minute(text).has_value();
}

std::optional<core::clock::Time> until_time(std::string_view text, core::clock::Time now) {
  if (!until_reads(text, now)) return std::nullopt;
  text = trim_white_space(text);
  if (text.starts_with("+") || text.starts_with("-")) {
    const auto seconds = length_seconds(text.substr(1));
    const std::int64_t span = text.front() == '-' ? -*seconds : *seconds;
    return now + std::chrono::seconds(span);
  }
  if (auto at = core::clock::parse_rfc3339(text)) return at;
  return local_minute(text);
}

std::vector<std::string> join_until(std::span<const std::string> args, core::clock::Time now) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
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
    if (name != "--until" || !first || !second || !utf8::valid(*first) || !utf8::valid(*second) ||
        until_reads(*first, now)) {
      out.push_back(arg);
      continue;
    }
    std::string joined = std::string(*first) + " " + std::string(*second);
    const bool join = until_reads(joined, now) ||
                      (is_calendar_date(*first) && (second->empty() || !second->starts_with("-")));
    if (!join) {
      out.push_back(arg);
      continue;
    }
    out.emplace_back("--until");
    out.push_back(std::move(joined));
    i += used;
  }
  return out;
}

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
  // setup has a --library of its own, and the one written after the command
  // word fills both records: the run must use that value throughout.
  scan.library = first_library;
  if (scan.command_word && *scan.command_word == "setup" && after_command_library) scan.library = after_command_library;
  return scan;
}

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
  for (const auto& sub : root.subcommands) words.top_level.push_back(sub.name);
  subcommand_names(root, "", words.paths);
  collect_long_options(root, words.long_options);
  std::sort(words.long_options.begin(), words.long_options.end());
  words.long_options.erase(std::unique(words.long_options.begin(), words.long_options.end()),
                           words.long_options.end());
  return words;
}

bool is_background_command(std::string_view word) {
  return word == "_run" || word == "_owed" || word == "_after" || word == "_summary" || word == "_transcripts";
}

}  // namespace quorvel::cli
