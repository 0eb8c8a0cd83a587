/*
 * Turns prompt files into the text a pass uses. Template and edits file are both read through
 * read_prompt_file, so their line ends agree and a find text of several lines can match. The edits
 * are parsed completely before the first is applied, and then work one after another on the same
 * string; a single one that does not fit refuses the whole prompt. Filling in values is separate
 * and cannot fail: a mark with an unknown name stays in the text.
 */
#include "intelligence/local.hpp"

#include <algorithm>
#include <system_error>

#include "io/file.hpp"
#include "log/cause.hpp"
#include "text/lines.hpp"
#include "text/utf8.hpp"

namespace core::intelligence::local {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& p) { return text::utf8::replaced(p.string()); }

// From parse_edits, find is never empty; with may be, and then the edit deletes what it finds.
struct Edit {
  std::string find, with;
};

// The edits of an edits file in file order, or the problem's text.
std::expected<std::vector<Edit>, std::string> parse_edits(std::string_view text) {
  // The lines "<<<", "a", "b", "===", "c", ">>>" give one edit that finds "a\nb" and puts "c"
  // there. Lines outside an edit are ignored, so notes can stand between edits. A marker counts
  // only as the whole line and only in the state that expects it: "===" within a replacement is
  // plain text.
  enum class At { outside, finding, replacing } at = At::outside;
  std::vector<Edit> edits;
  std::vector<std::string_view> find, with;
  // No line break follows the last line, so an edit can match part of a line.
  auto joined = [](const std::vector<std::string_view>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) out += '\n';
      out += lines[i];
    }
    return out;
  };
  std::size_t number = 0;
  for (std::string_view line : text::lines(text)) {
    ++number;
    switch (at) {
      case At::outside:
        if (line == "<<<") {
          at = At::finding;
          find.clear();
          with.clear();
        }
        break;
      case At::finding:
        if (line == "===") at = At::replacing;
        else find.push_back(line);
        break;
      case At::replacing:
        if (line != ">>>") {
          with.push_back(line);
          break;
        }
        // No lines and one blank line both join to an empty text, which occurrences() could not
        // count. The number is that of the closing line, counted from 1.
        if (joined(find).empty()) return std::unexpected("line " + std::to_string(number) + ": an edit finds nothing");
        edits.push_back({joined(find), joined(with)});
        at = At::outside;
        break;
    }
  }
  if (at != At::outside) return std::unexpected(std::string("the last edit is not closed with >>>"));
  return edits;
}

// Counts without overlap: "aa" is in "aaaa" twice, at 0 and 2. The text looked for must not be
// empty, or the search would never move forward.
std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Keeps the failure message to one line. A find text made only of blank lines gives an empty
// string.
std::string first_non_empty_line(std::string_view text) {
  for (auto line : text::lines(text))
    if (!line.empty()) return std::string(line);
  return {};
}

}  // namespace

std::expected<std::string, Failure> read_prompt_file(const fs::path& path) {
  // A prompt of a few kilobytes.
  auto read = io::read_all(path, std::size_t{4} << 20);
  if (!read) return std::unexpected(Failure::start(log::Cause::io(read.error()).within("prompts"),
                                                   shown(path) + ": " + read.error().message()));
  if (!text::utf8::valid(*read))
    return std::unexpected(
        Failure::start(log::Cause::make("invalid_data").within("prompts"), shown(path) + ": not UTF-8 text"));
  std::string out;
  out.reserve(read->size());
  for (std::size_t i = 0; i < read->size(); ++i) {
    // Only a CR directly before an LF is dropped; a lone one stays, so "a\r\r\nb" becomes
    // "a\r\nb". The bound is checked first because a CR can be the last byte.
    if ((*read)[i] == '\r' && i + 1 < read->size() && (*read)[i + 1] == '\n') continue;
    out += (*read)[i];
  }
  return out;
}

std::expected<std::string, Failure> edited_prompt(const fs::path& local_dir, std::string_view name) {
  // For local_dir "prompts/local" this reads from "prompts". The path must not end in a slash,
  // since parent_path() would then give the local folder itself.
  auto base = read_prompt_file(local_dir.parent_path() / (std::string(name) + ".md"));
  if (!base) return base;
  const fs::path edits_file = local_dir / "edits" / (std::string(name) + ".md");
  std::error_code ec;
  if (!fs::is_regular_file(edits_file, ec)) return base;
  auto text = read_prompt_file(edits_file);
  if (!text) return text;
  auto refused = [&](const std::string& problem) {
    return std::unexpected(
        Failure::start(log::Cause::make("edits").within("prompts"), shown(edits_file) + ": " + problem));
  };
  auto edits = parse_edits(*text);
  if (!edits) return refused(edits.error());
  std::string out = std::move(*base);
  for (const auto& e : *edits) {
    const std::size_t n = occurrences(out, e.find);
    // Each edit is counted in the text the earlier ones left, so order matters and a later edit
    // can match inserted text. Zero or several matches are refused, as the place meant would be
    // unclear.
    if (n != 1) return refused("found " + std::to_string(n) + " times, not once: " + first_non_empty_line(e.find));
    out.replace(out.find(e.find), e.find.size(), e.with);
  }
  return out;
}

std::string fill(std::string_view tmpl, const Pairs& values) { return fill_between(tmpl, "{{", "}}", values); }

std::string fill_between(std::string_view tmpl, std::string_view open_mark, std::string_view close_mark,
                         const Pairs& values) {
  std::string out;
  // Everything before this position has been copied or replaced. The search runs over the template
  // and not the output, so marks inside an inserted value are not filled.
  std::size_t at = 0;
  while (true) {
    const std::size_t open = tmpl.find(open_mark, at);
    if (open == std::string_view::npos) break;
    const std::size_t close = tmpl.find(close_mark, open + open_mark.size());
    if (close == std::string_view::npos) break;
    // With name given as "Ann", "{{a {{name}}" first yields the unknown name "a {{name"; going on
    // after the first mark then finds the inner one, and the result is "{{a Ann".
    const std::string_view name = tmpl.substr(open + open_mark.size(), close - open - open_mark.size());
    auto it = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == name; });
    if (it == values.end()) {
      // Not a name given: the opening mark stays, and the search goes on right after it.
      out.append(tmpl.substr(at, open + open_mark.size() - at));
      at = open + open_mark.size();
      continue;
    }
    out.append(tmpl.substr(at, open - at));
    out += it->second;
    at = close + close_mark.size();
  }
  out.append(tmpl.substr(at));
  return out;
}

}  // namespace core::intelligence::local
