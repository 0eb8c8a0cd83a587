#include "intelligence/glossary.hpp"

#include "contract/session/queries.hpp"
#include "io/file.hpp"
#include "text/utf8.hpp"

namespace core::intelligence::glossary {

namespace {

using contract::session::trim_white_space;

constexpr std::string_view ALIAS_SEPARATORS[] = {",", ";", "\u3001", "\uFF0C", "\uFF1B"};

std::vector<std::string_view> cells_of(std::string_view line) {
  std::string_view s = trim_white_space(line);
  if (s.empty() || s.starts_with('>') || s.starts_with('#') || s.starts_with("<!--")) return {};
  if (s.size() >= 2 && (s.starts_with("- ") || s.starts_with("* "))) s = trim_white_space(s.substr(2));
  while (!s.empty() && s.front() == '|') s.remove_prefix(1);
  while (!s.empty() && s.back() == '|') s.remove_suffix(1);
  std::vector<std::string_view> cells;
  for (std::size_t start = 0;;) {
    const std::size_t bar = s.find('|', start);
    cells.push_back(trim_white_space(s.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start)));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return cells;
}

bool rule_cell(std::string_view cell) {
  if (cell.starts_with(':')) cell.remove_prefix(1);
  if (cell.ends_with(':')) cell.remove_suffix(1);
  return cell.size() >= 3 && cell.find_first_not_of('-') == std::string_view::npos;
}

bool header_or_rule(const std::vector<std::string_view>& cells) {
  bool all_rules = true;
  for (auto cell : cells) {
    if (!cell.empty() && !rule_cell(cell)) all_rules = false;
  }
  if (all_rules) return true;
  return cells.front() == "Term" || cells.front() == "写法" || cells.front() == "Spelling";
}

std::vector<std::string> aliases_of(std::string_view cell) {
  std::vector<std::string> out;
  std::size_t start = 0;
  auto take = [&](std::size_t end) {
    auto piece = trim_white_space(cell.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
  };
  for (std::size_t at = 0; at < cell.size();) {
    bool separated = false;
    for (auto sep : ALIAS_SEPARATORS) {
      if (cell.substr(at).starts_with(sep)) {
        take(at);
        at += sep.size();
        start = at;
        separated = true;
        break;
      }
    }
    if (!separated) ++at;
  }
  take(cell.size());
  return out;
}

}  // namespace

std::filesystem::path path(const std::filesystem::path& folder) { return folder / "glossary.md"; }

std::expected<std::string, io::Error> read(const std::filesystem::path& library) {
  auto text = io::read_all(path(library));
  if (!text) {
    if (text.error().is(io::Kind::not_found)) return std::string();
    return std::unexpected(text.error());
  }
  if (!text::utf8::valid(*text)) {
    return std::unexpected(io::Error::make(io::Kind::invalid_data, "glossary.md is not UTF-8 text"));
  }
  return std::move(*text);
}

std::optional<Term> parse_line(std::string_view line) {
  auto cells = cells_of(line);
  if (cells.empty() || header_or_rule(cells) || cells.front().empty()) return std::nullopt;
  Term term;
  term.spelling = std::string(cells[0]);
  if (cells.size() > 1) term.aliases = aliases_of(cells[1]);
  if (cells.size() > 2 && !cells[2].empty()) term.note = std::string(cells[2]);
  return term;
}

}  // namespace core::intelligence::glossary
