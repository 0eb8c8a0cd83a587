/*
 * Reduces log values to a kind plus data when they are built, and turns them into text when a line
 * is written. Factories that take outside names check their shape and fall back to a fixed code
 * such as "other" or "?". Codes and known texts are stored as given and tested only on rendering,
 * where a bad one comes out as <rejected>. The event line puts its name and keys through that same
 * test, then appends each rendered value.
 */
#include "log/value.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <fmt/format.h>
#include <unicode/uchar.h>

#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::log {

namespace {

namespace utf8 = text::utf8;

// One decoded character and where it starts in the text.
struct Char {
  char32_t cp;
  std::size_t at;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
std::optional<std::vector<Char>> decode(std::string_view text) {
  std::vector<Char> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto d = utf8::decode(text, i);
    // One malformed sequence fails the whole text; nothing is skipped or replaced.
    if (!d) return std::nullopt;
    out.push_back({d->cp, i});
    i += d->length;
  }
  return out;
}

bool is_white(char32_t c) { return text::is_white_space(c); }

// Covers the C0 range, DEL and the C1 range. A newline let through here would split one event into
// two log lines.
bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// The limit counts decoded characters, not bytes, so 64 characters may take up to 256 bytes. Empty
// and malformed texts fail.
bool safe_text(std::string_view text, std::size_t max_chars) {
  auto chars = decode(text);
  if (!chars || chars->empty() || chars->size() > max_chars) return false;
  return std::none_of(chars->begin(), chars->end(), [](Char c) { return is_white(c.cp) || is_control(c.cp); });
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_hex(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// One or more ASCII digits whose value fits in 32 bits unsigned.
std::optional<std::uint32_t> parse_u32(std::string_view digits) {
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), ascii_digit)) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // A value too large for 32 bits, such as 4294967296, is refused rather than wrapped. Leading
  // zeros are accepted and lost: "007" gives 7.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Letters and digits of any script.
bool unicode_alnum(char32_t c) { return u_isalnum(static_cast<UChar32>(c)) != 0; }

constexpr std::string_view rejected = "<rejected>";

std::string_view safe_code_or_rejected(std::string_view text) { return is_safe_code(text) ? text : rejected; }

}  // namespace

std::optional<std::string_view> known_file(std::string_view name) {
  // Returns the table's entry, not the argument, so the view stays valid after the caller's text
  // is gone.
  for (auto f : KNOWN_FILES)
    if (f == name) return f;
  return std::nullopt;
}

bool is_safe_code(std::string_view text) { return safe_text(text, 64); }
bool is_safe_known(std::string_view text) { return safe_text(text, 160); }

std::string_view root_token(PathRoot root) {
  switch (root) {
    case PathRoot::Library: return "<library>";
    case PathRoot::AppData: return "<app-data>";
    case PathRoot::Audio: return "<audio>";
    case PathRoot::Models: return "<models>";
    case PathRoot::Sync: return "sync";
    case PathRoot::Downloads: return "~/Downloads";
    case PathRoot::Desktop: return "~/Desktop";
    case PathRoot::Documents: return "~/Documents";
    case PathRoot::Home: return "~";
    case PathRoot::Removable: return "removable";
    case PathRoot::Other: return "other";
  }
  return "other";
}

Value Value::count(std::int64_t v) { return Value(Kind::Count, v); }
Value Value::capped(std::uint64_t v) {
  // The clamp comes before the cast, since a larger number would turn negative as a signed one.
  return count(static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max())));
}
Value Value::seconds(double v) { return Value(Kind::Seconds, v); }
Value Value::score(float v) { return Value(Kind::Score, v); }
Value Value::ms(std::uint64_t v) { return Value(Kind::Ms, v); }
Value Value::bytes(std::uint64_t v) { return Value(Kind::Bytes, v); }
// Copies its text, so a temporary may be passed; the safety test waits until render.
Value Value::code(std::string_view fixed_text) { return Value(Kind::Code, std::string(fixed_text)); }
// Holds only a view, so the text must outlive the value. The same goes for the entries and
// separator of a code list and for the keys of pointer steps.
Value Value::known(std::string_view table_text) { return Value(Kind::Known, table_text); }
Value Value::errno_value(std::int32_t v) { return Value(Kind::Errno, v); }
Value Value::at(clock::Time t) { return Value(Kind::At, t); }
Value Value::pointer(std::vector<PointerStep> steps) { return Value(Kind::Pointer, std::move(steps)); }

Value Value::place(PathRoot root, std::string_view file_name) {
  // Known names are ASCII, so an exact match is valid UTF-8 as well.
  return Value(Kind::Path, PathPlace{root, known_file(file_name)});
}

Value Value::meeting(std::string_view n) {
  auto digits = [&](std::size_t from, std::size_t count) {
    return std::all_of(n.begin() + from, n.begin() + from + count, ascii_digit);
  };
  auto suffix_char = [](char c) { return ascii_digit(c) || (c >= 'a' && c <= 'z'); };
  // The length test must come first, because the later ones index into the name. The digits are
  // not checked to form a real date.
  if (n.size() < 19 || !digits(0, 8) || n[8] != '-' || !digits(9, 4) || n[13] != '-' || n[n.size() - 5] != '-' ||
      !std::all_of(n.end() - 4, n.end(), suffix_char))
    return code("other");
  // Keeps the first 13 and last 4 characters and drops the title between them:
  // "20250131-0930-weekly-sync-a1b2" is written as "20250131-0930-a1b2".
  return Value(Kind::Meeting, MeetingName{std::string(n.substr(0, 13)), std::string(n.substr(n.size() - 4))});
}

// Takes the name apart from its end: "system-12.flac.partial" loses ".partial", then yields
// "flac", "system" and 12. Any part that does not match makes the whole name "other".
Value Value::segment(std::string_view name) {
  bool partial = false;
  constexpr std::string_view partial_ending = ".partial";
  if (name.size() > 7 && name.ends_with(partial_ending)) {
    partial = true;
    name.remove_suffix(partial_ending.size());
  }
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return code("other");
  std::string_view ext;
  // The match is stored as the literal, not as a slice of the name, so the value does not depend
  // on the caller's buffer. The track below works the same way.
  for (std::string_view e : {"wav", "m4a", "caf", "flac"})
    if (name.substr(dot + 1) == e) ext = e;
  if (ext.empty()) return code("other");
  auto stem = name.substr(0, dot);
  auto dash = stem.rfind('-');
  if (dash == std::string_view::npos) return code("other");
  std::string_view track;
  for (std::string_view t : {"mic", "system"})
    if (stem.substr(0, dash) == t) track = t;
  auto n = parse_u32(stem.substr(dash + 1));
  if (track.empty() || !n) return code("other");
  return Value(Kind::Segment, SegmentName{track, *n, ext, partial});
}

Value Value::speaker(std::string_view label) {
  if (!label.starts_with('S')) return code("?");
  // The number is parsed and written anew, so "S04" comes out as "S4".
  auto n = parse_u32(label.substr(1));
  if (!n) return code("?");
  return Value(Kind::Speaker, *n);
}

Value Value::version(std::string_view text) {
  auto allowed = [](char c) { return ascii_alnum(c) || c == '.' || c == '-' || c == '+'; };
  // A leading digit is required: "1.2.0-beta+3" passes, while "v1.2" becomes "other".
  if (text.empty() || text.size() > 32 || !ascii_digit(text.front()) || !std::all_of(text.begin(), text.end(), allowed))
    return code("other");
  return Value(Kind::Version, std::string(text));
}

Value Value::codes(const std::vector<std::string_view>& list) {
  std::vector<std::string_view> unique;
  // Keeps the first occurrence of each code, in the given order; joined leaves repeats in place.
  for (auto c : list)
    if (std::find(unique.begin(), unique.end(), c) == unique.end()) unique.push_back(c);
  return Value(Kind::Codes, CodesList{std::move(unique), ","});
}

Value Value::joined(std::vector<std::string_view> list, std::string_view separator) {
  return Value(Kind::Codes, CodesList{std::move(list), separator});
}

Value Value::frame(std::string_view raw) {
  auto chars = decode(raw);
  if (!chars) return code("?");
  auto first = std::find_if(chars->begin(), chars->end(), [](Char c) { return !is_white(c.cp); });
  auto last = std::find_if(chars->rbegin(), chars->rend(), [](Char c) { return !is_white(c.cp); });
  std::string_view text;
  if (first != chars->end()) {
    auto after = last.base();  // the first of the trailing white space
    std::size_t end = after == chars->end() ? raw.size() : after->at;
    text = raw.substr(first->at, end - first->at);
  }

  // Cuts a trailing "::h" with 16 hex digits, so "app::run::h0123456789abcdef" becomes "app::run".
  // The size test keeps the substr and the iterator arithmetic within the text.
  constexpr std::size_t hash_len = 3 + 16;
  if (text.size() >= hash_len && text.substr(text.size() - hash_len, 3) == "::h" &&
      std::all_of(text.end() - 16, text.end(), ascii_hex))
    text.remove_suffix(hash_len);

  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops brackets that hold nothing but hex digits: "app[1a2b]::run" becomes "app::run". Empty
    // brackets, and ones with other content, stay.
    if (text[i] == '[') {
      std::size_t j = i + 1;
      while (j < text.size() && ascii_hex(text[j])) ++j;
      if (j > i + 1 && j < text.size() && text[j] == ']') {
        // Moves to the closing bracket, which the loop's own increment then steps over.
        i = j;
        continue;
      }
    }
    // A space would end the value in a log line, where fields are separated by spaces.
    out.push_back(text[i] == ' ' ? '_' : text[i]);
  }

  constexpr std::string_view punctuation = "_:<>{}()[]&*,'#!.$+-";
  auto allowed = [&](char c) { return ascii_alnum(c) || punctuation.find(c) != std::string_view::npos; };
  // One character outside the list, such as '/' or '=', turns the whole frame into "?". Non-ASCII
  // bytes fail too, so the cut below cannot split a character.
  if (!std::all_of(out.begin(), out.end(), allowed)) return code("?");
  if (out.size() > 160) {
    out.resize(160);
    out += "..";
  }
  return Value(Kind::Frame, std::move(out));
}

// Each kind must be read as the type its factory stored; a mismatch makes std::get throw. A new
// kind needs both sides changed together.
std::string Value::render() const {
  switch (kind_) {
    case Kind::Count: return fmt::format("{}", std::get<std::int64_t>(data_));
    case Kind::Seconds: return fmt::format("{:.2f}", std::get<double>(data_));
    case Kind::Score: return fmt::format("{:.3f}", std::get<float>(data_));
    case Kind::Ms:
    case Kind::Bytes: return fmt::format("{}", std::get<std::uint64_t>(data_));
    case Kind::Code: return std::string(safe_code_or_rejected(std::get<std::string>(data_)));
    case Kind::Known: {
      auto text = std::get<std::string_view>(data_);
      return std::string(is_safe_known(text) ? text : rejected);
    }
    case Kind::Codes: {
      const auto& list = std::get<CodesList>(data_);
      if (list.codes.empty()) return "none";
      std::string out;
      for (std::size_t i = 0; i < list.codes.size(); ++i) {
        if (i) out += list.separator;
        // Codes are tested one by one, so a bad entry is replaced without losing its neighbours.
        // The separator is written untested.
        out += safe_code_or_rejected(list.codes[i]);
      }
      return out;
    }
    case Kind::Errno: return fmt::format("{}", std::get<std::int32_t>(data_));
    case Kind::Speaker: return fmt::format("S{}", std::get<std::uint32_t>(data_));
    case Kind::Meeting: {
      const auto& m = std::get<MeetingName>(data_);
      return m.stamp + "-" + m.tail;
    }
    case Kind::Path: {
      const auto& place = std::get<PathPlace>(data_);
      std::string out(root_token(place.root));
      if (place.file) out += "/" + std::string(*place.file);
      return out;
    }
    case Kind::Segment: {
      const auto& s = std::get<SegmentName>(data_);
      return fmt::format("{}-{}.{}{}", s.track, s.n, s.ext, s.partial ? ".partial" : "");
    }
    case Kind::At: return clock::iso(std::get<clock::Time>(data_));
    // Written without another test, because the factories for these two kinds already limited
    // length and characters.
    case Kind::Frame:
    case Kind::Version: return std::get<std::string>(data_);
    case Kind::Pointer: {
      const auto& steps = std::get<std::vector<PointerStep>>(data_);
      if (steps.empty()) return "-";
      std::string out;
      for (const auto& step : steps) {
        out += '/';
        switch (step.kind) {
          case PointerStep::Kind::Index: out += fmt::format("{}", step.index); break;
          case PointerStep::Kind::Key: out += step.key; break;
          case PointerStep::Kind::Unknown: out += '*'; break;
        }
      }
      return out;
    }
  }
  return std::string(rejected);
}

std::string event_line(const clock::Clock& clock, std::string_view event, const Fields& fields) {
  std::string line = clock.now_iso();
  line += ' ';
  line += safe_code_or_rejected(event);
  std::vector<std::string_view> seen;
  for (const auto& [key, value] : fields) {
    // The first value of a repeated key wins. Raw keys are compared, so two different unsafe keys
    // both appear as <rejected>.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    line += ' ';
    line += safe_code_or_rejected(key);
    line += '=';
    line += value.render();
  }
  line += '\n';
  return line;
}

std::string home_as_tilde(std::string_view text, std::string_view home) {
  // An empty home would match at every position without moving the search forward, and the loop
  // would never end.
  if (home.empty()) return std::string(text);
  std::string out;
  std::size_t from = 0;
  while (true) {
    auto at = text.find(home, from);
    if (at == std::string_view::npos) break;
    const std::size_t after = at + home.size();
    bool replace = true;
    if (after < text.size()) {
      // Only the character right after matters; a broken sequence counts as no letter.
      auto d = utf8::decode(text, after);
      // Such a character means the folder name goes on: with home "/home/u", "/home/u/x" becomes
      // "~/x" but "/home/u2" and "/home/u-old" stay. A home given with a trailing slash would
      // therefore not be replaced before a letter.
      if (d && (d->cp == '-' || d->cp == '.' || d->cp == '_' || unicode_alnum(d->cp))) replace = false;
    }
    out.append(text.substr(from, at - from));
    if (replace)
      out += '~';
    else
      out.append(home);
    // The search resumes behind the match whether or not it was replaced, so no part of the text
    // is copied twice.
    from = after;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace core::log
