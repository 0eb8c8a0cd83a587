/*
 * Finds out which effort levels and switches a command-line tool accepts by running it and reading
 * its help text or its refusal message. `read_efforts` and `read_switches` choose the arguments
 * from the agent's row, and the other functions take the printed text apart. The results keep
 * apart a row that gives nothing to ask about, which is an empty result, and a tool whose output
 * could not be read, which is Unreadable.
 */
#include "intelligence/offers/help.hpp"

#include <algorithm>

#include "intelligence/offers/listing.hpp"
#include "text/lines.hpp"

namespace core::intelligence::offers {

namespace {

std::string_view without_leading_space(std::string_view s) {
  const std::size_t at = s.find_first_not_of(" \t\v\f\r\n");
  return at == std::string_view::npos ? std::string_view{} : s.substr(at);
}

std::string_view trim_ascii(std::string_view s) {
  s = without_leading_space(s);
  const std::size_t end = s.find_last_not_of(" \t\v\f\r\n");
  return end == std::string_view::npos ? std::string_view{} : s.substr(0, end + 1);
}

bool value_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

}  // namespace

std::optional<std::string> help_text(const std::filesystem::path& tool, const std::vector<std::string>& args,
                                     const OfferLimits& limits) {
  auto ran = run_listing(tool, args, limits);
  if (!ran || !ran->ok) return std::nullopt;
  // Help may come on either stream. The line feed between them keeps the last line of one from
  // running into the first of the other.
  std::string text = ran->stdout_text + "\n" + ran->stderr_text;
  const auto all = text::lines(text);
  // Output counts as help only if some line starts with "--" after its indent; "-h, --help" alone
  // is not enough.
  if (std::none_of(all.begin(), all.end(), [](std::string_view l) { return without_leading_space(l).starts_with("--"); }))
    return std::nullopt;
  return text;
}

// Looks only at the options at the start of the line, and the first plain word ends the search. In
// "-m, --model <name>  Use --fast" the tokens -m, --model and <name> are passed and "Use" stops
// it, so --model is listed and --fast is not. Tokens are compared whole, so --model-dir does not
// count as --model.
bool lists_flag(std::string_view line, std::string_view flag) {
  line = without_leading_space(line);
  if (line.empty() || line.front() != '-') return false;
  constexpr std::string_view separators = "\t ,=";
  std::size_t at = 0;
  while (at < line.size()) {
    if (separators.find(line[at]) != std::string_view::npos) {
      ++at;
      continue;
    }
    const std::size_t end = std::min(line.find_first_of(separators, at), line.size());
    const std::string_view token = line.substr(at, end - at);
    if (token.front() != '<' && token.front() != '-') return false;
    if (token == flag) return true;
    at = end;
  }
  return false;
}

bool mentions_flag(std::string_view help, std::string_view flag) {
  const auto all = text::lines(help);
  return std::any_of(all.begin(), all.end(), [&](std::string_view l) { return lists_flag(l, flag); });
}

// Joins the flag's line with the lines below it, up to a blank line or one starting with a dash,
// because help texts wrap. "--effort <level>  Effort (low," followed by "high)" becomes one entry
// ending in "(low, high)" and gives low and high. A listed flag without a readable bracket is
// Unreadable, not NotListed.
FlagValues flag_values(std::string_view help, std::string_view flag) {
  const auto all = text::lines(help);
  std::size_t i = 0;
  while (i < all.size() && !lists_flag(all[i], flag)) ++i;
  if (i == all.size()) return NotListed{};
  std::string entry(all[i]);
  for (std::size_t j = i + 1; j < all.size(); ++j) {
    const std::string_view next = without_leading_space(all[j]);
    if (next.empty() || next.front() == '-') break;
    entry += ' ';
    entry += next;
  }
  const std::size_t named = entry.find(flag);
  // The search starts at the flag, so a bracket in front of it is not mistaken for its values.
  const std::size_t open = entry.find('(', named == std::string::npos ? 0 : named);
  if (open == std::string::npos) return Unreadable{};
  const std::size_t close = entry.find(')', open + 1);
  if (close == std::string::npos) return Unreadable{};
  auto values = split_values(std::string_view(entry).substr(open + 1, close - open - 1));
  if (!values) return Unreadable{};
  return std::move(*values);
}

// All or nothing: an empty piece, or one with a character outside `value_char`, rejects the whole
// text, which keeps prose in brackets from passing as levels. "low|high,low" gives low and high,
// while "low, or high" gives nothing because of the space in "or high".
std::optional<Levels> split_values(std::string_view text) {
  Levels out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = text.find_first_of("|,", at);
    const std::string_view piece = trim_ascii(text.substr(at, end == std::string_view::npos ? end : end - at));
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), value_char)) return std::nullopt;
    if (std::find(out.begin(), out.end(), piece) == out.end()) out.emplace_back(piece);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<Levels> refusal_values(std::string_view text) {
  constexpr std::string_view marker = "Valid values are:";
  const std::size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + marker.size());
  rest = rest.substr(0, rest.find('\n'));
  if (rest.ends_with('\r')) rest.remove_suffix(1);
  rest = trim_ascii(rest);
  // The sentence's full stop must go before splitting, since a dot is a valid value character and
  // "low, high." would otherwise give "high." as a level.
  if (rest.ends_with('.')) rest.remove_suffix(1);
  return split_values(rest);
}

std::optional<std::string_view> switch_flag(agents::Args args) {
  for (const agents::Arg& a : args)
    if (a.kind == agents::Arg::Kind::literal && a.text.size() >= 2 && a.text.starts_with("--")) return a.text;
  return std::nullopt;
}

EffortReading read_efforts(const agents::Row& row, const std::filesystem::path& tool, const OfferLimits& limits) {
  using K = agents::EffortSource::Kind;
  if (!row.effort_args) return std::nullopt;
  const agents::EffortSource& source = row.effort_source;
  if (source.kind == K::help_flag) {
    const auto help = help_text(tool, {"--help"}, limits);
    if (!help) return Unreadable{};
    FlagValues values = flag_values(*help, source.flag);
    if (std::holds_alternative<NotListed>(values)) return NotListed{};
    if (auto* levels = std::get_if<Levels>(&values)) return std::move(*levels);
    return Unreadable{};
  }
  // Here the tool is given "?" as the flag's value so that it names the valid ones while refusing
  // it. `ran->ok` is not checked, as a refusal is expected to end in an error. Standard error
  // comes first, so its list wins if both streams have one.
  if (source.kind == K::refusal) {
    std::vector<std::string> args(source.args.begin(), source.args.end());
    args.emplace_back(source.flag);
    args.emplace_back("?");
    const auto ran = run_listing(tool, args, limits);
    if (!ran) return Unreadable{};
    auto levels = refusal_values(ran->stderr_text + "\n" + ran->stdout_text);
    if (!levels) return Unreadable{};
    return std::move(*levels);
  }
  return std::nullopt;
}

SwitchReading read_switches(const agents::Row& row, const std::filesystem::path& tool, const OfferLimits& limits) {
  const auto no_session = switch_flag(row.no_session_args), no_skills = switch_flag(row.no_skills_args),
             allow_web = switch_flag(row.allow_web_args);
  if (!no_session && !no_skills && !allow_web) return std::nullopt;
  std::vector<std::string> args;
  // The literal words before the first option or placeholder are the subcommand, whose own help is
  // wanted: a command starting "exec", "--json" is asked as "exec --help".
  for (const agents::Arg& a : row.one_shot) {
    if (a.kind != agents::Arg::Kind::literal || a.text.starts_with("-")) break;
    args.emplace_back(a.text);
  }
  args.emplace_back("--help");
  const auto help = help_text(tool, args, limits);
  if (!help) return Unreadable{};
  // False both when the row has no such flag and when the help does not list it.
  auto has = [&](const std::optional<std::string_view>& flag) { return flag && mentions_flag(*help, *flag); };
  return Switches{has(no_session), has(no_skills), has(allow_web)};
}

}  // namespace core::intelligence::offers
