/*
 * Prepares text for the places it is shown in: YAML front matter, Markdown bodies and a meeting's
 * title line. The functions take views and return new strings, apart from append_escaped_markdown,
 * which extends a string the caller holds. yaml_quoted decodes characters, because control
 * characters and line separators can take several bytes. The Markdown escaping and tidy compare
 * bytes and copy the runs between matches whole. yaml_list and notices_block leave all quoting to
 * yaml_quoted.
 */
#include "contract/render/text.hpp"

#include <chrono>

#include <date/date.h>
#include <fmt/format.h>

#include "contract/render/times.hpp"
#include "contract/session/queries.hpp"
#include "text/utf8.hpp"

namespace core::contract::render {

std::string yaml_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t at = 0;
  while (at < text.size()) {
    const auto d = core::text::utf8::decode(text, at);
    if (!d) {
      // Bytes that are not UTF-8 are left as they are.
      out += text[at++];
      continue;
    }
    // Taken before the position moves on, for the default case, which copies an ordinary character
    // byte for byte.
    const std::string_view raw = text.substr(at, d->length);
    at += d->length;
    switch (d->cp) {
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      case U'\0': out += "\\0"; break;
      case U'\a': out += "\\a"; break;
      case U'\b': out += "\\b"; break;
      case U'\t': out += "\\t"; break;
      case U'\n': out += "\\n"; break;
      case U'\v': out += "\\v"; break;
      case U'\f': out += "\\f"; break;
      case U'\r': out += "\\r"; break;
      case U'\x1b': out += "\\e"; break;
      case U'\x85': out += "\\N"; break;
      // These two separators count as line breaks in YAML 1.1, so left raw they could split the
      // value.
      case U'\u2028': out += "\\L"; break;
      case U'\u2029': out += "\\P"; break;
      default:
        // Control characters without a short form above: U+0001 becomes "\x01". The two
        // noncharacters in the next branch lie outside YAML's printable set and need four digits.
        if (d->cp < 0x20 || (d->cp >= 0x7f && d->cp <= 0x9f))
          out += fmt::format("\\x{:02X}", static_cast<unsigned>(d->cp));
        else if (d->cp == 0xfffe || d->cp == 0xffff)
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(d->cp));
        else
          out += raw;
    }
  }
  out += '"';
  return out;
}

std::string yaml_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += yaml_quoted(items[i]);
  }
  out += ']';
  return out;
}

std::string notices_block(std::span<const std::string> sentences) {
  // Without sentences the key is left out as well, since a bare "notices:" would read as null.
  if (sentences.empty()) return {};
  std::string out = "notices:\n";
  for (const auto& s : sentences) {
    out += "  - ";
    out += yaml_quoted(s);
    out += '\n';
  }
  return out;
}

std::string escape_markdown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_markdown(out, text);
  return out;
}

void append_escaped_markdown(std::string& out, std::string_view text) {
  // All four marks are ASCII, and no byte of a longer UTF-8 character has such a value, so a plain
  // byte scan cannot cut a character in two.
  auto marked = [](char c) { return c == '<' || c == '[' || c == '\\' || c == ']'; };
  // Runs without a mark are copied whole.
  std::size_t from = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (!marked(text[at])) continue;
    out.append(text, from, at - from);
    out += '\\';
    // The run restarts at the mark itself, which is then copied with the text after it: "a[b" goes
    // out as "a", a backslash, then "[b".
    from = at;
  }
  out.append(text, from, std::string_view::npos);
}

std::string display_name(const session::Meta& meta, const Zone& zone) {
  const std::string title(session::trim_white_space(meta.title));
  const auto start = instant_of(meta.started_at);
  // A start that cannot be read, or whose year instant_of does not accept, leaves the title
  // without a date.
  if (!start) return title;
  // The date is the one on the zone's wall clock, which can differ from the UTC date near
  // midnight.
  const auto local = zone.wall(*start);
  const std::string date = date::format("%Y-%m-%d", date::floor<date::days>(local));
  const std::string compact = date::format("%Y%m%d", date::floor<date::days>(local));
  if (title.find(date) != std::string::npos || title.find(compact) != std::string::npos) return title;
  return fmt::format("{} · {}", title, date);
}

namespace {

// Each of "，", "。", "、", "！", "：", "；", "？" is three bytes starting 0xE3 or 0xEF.
bool mark_at(std::string_view text, std::size_t at) {
  // `at` must not pass the end: the subtraction is unsigned and would wrap to a huge length.
  if (text.size() - at < 3) return false;
  const auto b0 = static_cast<unsigned char>(text[at]);
  const auto b1 = static_cast<unsigned char>(text[at + 1]);
  const auto b2 = static_cast<unsigned char>(text[at + 2]);
  // 0xE3 covers "、" (E3 80 81) and "。" (E3 80 82); the other five share EF BC and differ in the
  // last byte.
  if (b0 == 0xE3) return b1 == 0x80 && (b2 == 0x81 || b2 == 0x82);
  if (b0 == 0xEF)
    return b1 == 0xBC && (b2 == 0x8C || b2 == 0x81 || b2 == 0x9A || b2 == 0x9B || b2 == 0x9F);
  return false;
}

}  // namespace

std::string tidy(std::string_view text) {
  // One scan: plain runs are copied whole, spaces after a full-width mark dropped.
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    if (!mark_at(text, at)) {
      ++at;
      continue;
    }
    at += 3;
    // The run is copied up to and including the mark, then the spaces are stepped over. "好，  a"
    // gives "好，" and the next run starts at "a". Tabs and full-width spaces stay.
    out.append(text, from, at - from);
    while (at < text.size() && text[at] == ' ') ++at;
    from = at;
  }
  out.append(text, from, std::string_view::npos);
  return out;
}

}  // namespace core::contract::render
