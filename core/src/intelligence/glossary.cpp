/*
 * Keeps a library's glossary as a Markdown table of terms. Reading splits each line into cells and
 * takes as a term what is not blank, a quote, a heading, a comment or a table head. A change reads
 * the file, rebuilds the whole table and writes it atomically, all under a file lock taken before
 * the read, since two writers starting from the same text would lose each other's rows. Spellings
 * are compared by their folded key, not as written.
 */
#include "intelligence/glossary.hpp"

#include <map>

#include "audio/placeholder.hpp"
#include "contract/atomic.hpp"
#include "contract/caps.hpp"
#include "contract/gate.hpp"
#include "contract/layout.hpp"
#include "contract/session/queries.hpp"
#include "io/file.hpp"
#include "text/lines.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace core::intelligence::glossary {

namespace {

namespace fs = std::filesystem;
using contract::session::trim_white_space;

// The last three are the ideographic comma and the full-width comma and semicolon. The plain comma
// must stay, since row joins aliases with it.
constexpr std::string_view ALIAS_SEPARATORS[] = {",", ";", "\u3001", "\uFF0C", "\uFF1B"};
constexpr std::string_view BOM = "\xEF\xBB\xBF";

// The cells are views into the line, which must outlive them. Bars are not required: "- Foo | bar"
// gives Foo and bar, and a plain Foo gives one cell. An empty result marks a line that is no row.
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
  // Alignment colons are allowed, so :---: is a rule, while -- is too short and stays an ordinary
  // cell.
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
  // The first header word write_table writes must be among these, or the next rewrite would take
  // its own header for a term. The match is exact: term in lower case is still a term.
  return cells.front() == "Term" || cells.front() == "写法" || cells.front() == "Spelling";
}

bool has_separator(std::string_view text) {
  for (auto sep : ALIAS_SEPARATORS)
    if (text.find(sep) != std::string_view::npos) return true;
  return false;
}

bool breaks_a_row(std::string_view text) { return text.find_first_of("\n\r|") != std::string_view::npos; }

std::vector<std::string> aliases_of(std::string_view cell) {
  std::vector<std::string> out;
  std::size_t start = 0;
  auto take = [&](std::size_t end) {
    auto piece = trim_white_space(cell.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
  };
  // Stepping by bytes is enough, since no UTF-8 character starts inside another. The cell "a, b;;
  // c" gives a, b and c, the empty piece being dropped.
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

// With the mark left on, a heading on the first line would not be recognised and would become a
// term.
std::string_view without_bom(std::string_view text) {
  if (text.starts_with(BOM)) text.remove_prefix(BOM.size());
  return text;
}

std::string cells_row(const std::vector<std::string>& cells) {
  std::string out = "|";
  for (const auto& cell : cells) {
    // An empty cell still gets its space: Foo with two empty cells becomes "| Foo | | |". Bars
    // side by side at the end would all be stripped by cells_of and the cells lost.
    if (!cell.empty()) {
      out += ' ';
      out += cell;
    }
    out += " |";
  }
  return out;
}

fs::path lock_file(const fs::path& library) { return contract::layout::library_data(library) / "glossary.md.lock"; }

std::expected<contract::atomic::FileLock, io::Error> take_lock(const fs::path& library) {
  const fs::path lock = lock_file(library);
  if (auto ok = contract::gate::check(lock.parent_path()); !ok) return std::unexpected(ok.error());
  if (auto made = contract::gate::create_dir_all(lock.parent_path()); !made) return std::unexpected(made.error());
  return contract::atomic::FileLock::take(lock);
}

}  // namespace

fs::path path(const fs::path& folder) { return folder / "glossary.md"; }

std::expected<std::string, io::Error> read(const fs::path& library) {
  const fs::path file = path(library);
  if (auto waited = audio::placeholder::ask_first(file, audio::placeholder::reader_limit()); !waited) {
    if (waited.error().is(io::Kind::not_found)) return std::string();
    return std::unexpected(waited.error());
  }
  auto text = io::read_all(file, contract::caps::glossary);
  if (!text) {
    if (text.error().is(io::Kind::not_found)) return std::string();
    return std::unexpected(text.error());
  }
  // Bad bytes are an error rather than being replaced, as add and remove would otherwise write the
  // altered text back.
  if (!text::utf8::valid(*text)) {
    return std::unexpected(io::Error::make(io::Kind::invalid_data, "glossary.md is not UTF-8 text"));
  }
  return std::move(*text);
}

std::vector<Term> terms(std::string_view text) {
  std::vector<Term> out;
  for (auto line : text::lines(without_bom(text)))
    if (auto term = parse_line(line)) out.push_back(std::move(*term));
  return out;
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

std::string key(std::string_view spelling) {
  const std::string_view trimmed = trim_white_space(spelling);
  if (trimmed.empty()) return {};
  // Lower-cased by the Unicode mapping itself, whatever the machine's locale.
  return text::unicode::fold(trimmed);
}

std::string row(const Term& term) {
  std::string aliases;
  for (const auto& alias : term.aliases) {
    if (!aliases.empty()) aliases += ", ";
    aliases += trim_white_space(alias);
  }
  return cells_row({std::string(trim_white_space(term.spelling)), aliases,
                    term.note ? std::string(trim_white_space(*term.note)) : std::string()});
}

// Puts the other text first and a single table after it, so rows found between paragraphs move to
// the end. Old header and rule lines are dropped, old terms keep their order and new ones follow.
// kept holds views into text.
std::string write_table(std::string_view text, const std::vector<Term>& new_terms, std::string_view lang) {
  std::vector<std::string_view> kept;
  std::vector<Term> rows;
  for (auto line : text::lines(without_bom(text))) {
    auto cells = cells_of(line);
    if (!cells.empty() && header_or_rule(cells)) continue;
    if (auto term = parse_line(line)) {
      rows.push_back(std::move(*term));
      continue;
    }
    const bool blank = trim_white_space(line).empty();
    // Taking rows out brings the blank lines around them together; such a run shrinks to one, and
    // blanks at the start go.
    if (blank && (kept.empty() || trim_white_space(kept.back()).empty())) continue;
    kept.push_back(line);
  }
  while (!kept.empty() && trim_white_space(kept.back()).empty()) kept.pop_back();
  std::string out;
  for (auto line : kept) {
    out += line;
    out += '\n';
  }
  if (!kept.empty()) out += '\n';
  out += lang == "en" ? cells_row({"Spelling", "Aliases", "Note"}) : cells_row({"写法", "别名", "备注"});
  out += '\n';
  out += cells_row({"---", "---", "---"});
  out += '\n';
  for (const auto& term : rows) out += row(term) + '\n';
  for (const auto& term : new_terms) out += row(term) + '\n';
  return out;
}

std::expected<std::vector<Added>, io::Error> add(const fs::path& library, const std::vector<Term>& given,
                                                 std::string_view lang) {
  auto lock = take_lock(library);
  if (!lock) return std::unexpected(lock.error());
  auto text = read(library);
  if (!text) return std::unexpected(text.error());
  std::map<std::string, std::string> known;
  for (auto& term : terms(*text)) known[key(term.spelling)] = term.spelling;
  std::vector<Added> outcomes;
  std::vector<Term> to_append;
  for (const auto& term : given) {
    const std::string k = key(term.spelling);
    const std::string s(trim_white_space(term.spelling));
    if (auto it = known.find(k); it != known.end()) {
      outcomes.push_back({it->second, false});
    } else if (k.empty()) {
      outcomes.push_back({s, false});
    } else {
      // Recorded at once, so that a repeat in the same batch is caught. With Foo in the file, the
      // given foo, Bar and BAR come back as Foo false, Bar true and Bar false.
      known.emplace(k, s);
      to_append.push_back(term);
      outcomes.push_back({s, true});
    }
  }
  if (!to_append.empty()) {
    if (auto written = contract::atomic::write_atomic_str(path(library), write_table(*text, to_append, lang)); !written)
      return std::unexpected(written.error());
  }
  return outcomes;
}

// Takes out every row with the same key, duplicates included. A blank spelling or one not found
// returns false and leaves the file untouched.
std::expected<bool, io::Error> remove(const fs::path& library, std::string_view spelling, std::string_view lang) {
  const std::string k = key(spelling);
  if (k.empty()) return false;
  auto lock = take_lock(library);
  if (!lock) return std::unexpected(lock.error());
  auto text = read(library);
  if (!text) return std::unexpected(text.error());
  std::string kept;
  bool dropped = false;
  for (auto line : text::lines(without_bom(*text))) {
    if (auto term = parse_line(line); term && key(term->spelling) == k) {
      dropped = true;
      continue;
    }
    kept += line;
    kept += '\n';
  }
  if (!dropped) return false;
  if (auto written = contract::atomic::write_atomic_str(path(library), write_table(kept, {}, lang)); !written)
    return std::unexpected(written.error());
  return true;
}

// Reports the first problem only; the number is the index of a bad alias and 0 otherwise. A term
// should pass here before add, which writes cells as they are: a bar would start a new cell, and
// the alias "a,b" would be read back as a and b.
std::optional<Problem> check(const Term& term) {
  if (trim_white_space(term.spelling).empty()) return Problem{Problem::Kind::empty_spelling, 0};
  if (breaks_a_row(term.spelling)) return Problem{Problem::Kind::bad_spelling, 0};
  for (std::size_t i = 0; i < term.aliases.size(); ++i)
    if (breaks_a_row(term.aliases[i]) || has_separator(term.aliases[i])) return Problem{Problem::Kind::bad_alias, i};
  if (term.note && breaks_a_row(*term.note)) return Problem{Problem::Kind::bad_note, 0};
  return std::nullopt;
}

}  // namespace core::intelligence::glossary
