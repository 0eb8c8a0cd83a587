/*
 * Looks up commands and arguments in the grammar tree and makes the names shown for them. Paths
 * are followed one name at a time from the command asked, and a spaced path is first split into
 * names. The lookups return pointers into the tree's own vectors, so adding to or removing from
 * those vectors can leave such a pointer dangling.
 */
#include "cli/grammar/definition.hpp"

#include <algorithm>

namespace quorvel::cli {

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

namespace {

// One walk for const and non-const commands. An empty path gives the command itself, and the first
// unknown name ends the walk with null.
template <typename C>
auto* at_path_of(C& self, std::span<const std::string> path) {
  auto* here = &self;
  for (const auto& name : path) {
    here = here->find_subcommand(name);
    if (!here) return here;
  }
  return here;
}

}  // namespace

std::string ArgDef::value_name() const {
  if (!value_names.empty()) return value_names.front();
  return ascii_upper(id);
}

// The long name wins over the short one. A positional has neither and shows its value alone: id
// "file" without value names gives "<FILE>", with "..." added when it takes many.
std::string ArgDef::display() const {
  std::string out;
  if (long_name) {
    out = "--" + *long_name;
  } else if (short_name) {
    out = std::string("-") + *short_name;
  }
  if (!takes_value()) return out;
  std::string shown = "<" + value_name() + ">";
  if (many()) shown += "...";
  if (out.empty()) return shown;
  return out + " " + shown;
}

ArgDef* CommandDef::find_arg(std::string_view id) {
  for (auto& arg : args) {
    if (arg.id == id) return &arg;
  }
  return nullptr;
}

// The non-const search changes nothing, so both forms share it.
const ArgDef* CommandDef::find_arg(std::string_view id) const { return const_cast<CommandDef*>(this)->find_arg(id); }

CommandDef* CommandDef::find_subcommand(std::string_view wanted) {
  for (auto& sub : subcommands) {
    if (sub.name == wanted) return &sub;
  }
  return nullptr;
}

const CommandDef* CommandDef::find_subcommand(std::string_view wanted) const {
  return const_cast<CommandDef*>(this)->find_subcommand(wanted);
}

CommandDef* CommandDef::at_path(std::span<const std::string> path) { return at_path_of(*this, path); }

const CommandDef* CommandDef::at_path(std::span<const std::string> path) const { return at_path_of(*this, path); }

CommandDef* CommandDef::at_path(std::string_view spaced) {
  // Kept in a variable because the span only points at the names.
  auto names = split_path(spaced);
  return at_path(std::span<const std::string>(names));
}

const CommandDef* CommandDef::at_path(std::string_view spaced) const {
  auto names = split_path(spaced);
  return at_path(std::span<const std::string>(names));
}

std::vector<const ArgDef*> CommandDef::positionals() const {
  std::vector<const ArgDef*> out;
  for (const auto& arg : args) {
    if (arg.positional()) out.push_back(&arg);
  }
  return out;
}

bool CommandDef::has_visible_subcommands() const {
  return std::any_of(subcommands.begin(), subcommands.end(), [](const CommandDef& c) { return !c.hidden; });
}

// Empty pieces are dropped, so extra spaces do no harm and an empty text gives no names. "people
// forget" is cut at 6, goes on from 7 and ends at 13.
std::vector<std::string> split_path(std::string_view spaced) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= spaced.size()) {
    auto end = spaced.find(' ', start);
    if (end == std::string_view::npos) end = spaced.size();
    if (end > start) out.emplace_back(spaced.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace quorvel::cli
