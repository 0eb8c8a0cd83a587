#include "cli/config_read.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quorvel::cli {

namespace {

using core::contract::session::AppConfig;
using core::contract::session::Config;
using core::contract::session::Intelligence;
using core::contract::session::IntelligenceMode;
using core::contract::session::Retention;
using core::contract::session::Threads;
using core::json::Class;
using core::json::Error;
using core::json::Json;

template <class T>
using Got = std::expected<T, Error>;

constexpr std::array<std::string_view, 5> mode_words{"hosted", "byok", "harness", "skill", "local"};
constexpr std::array<std::string_view, 4> retention_words{"1m", "3m", "6m", "forever"};

// serde's list of accepted words: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> words) {
  if (words.size() == 1) return fmt::format("`{}`", words[0]);
  if (words.size() == 2) return fmt::format("`{}` or `{}`", words[0], words[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", words[i]);
  return out;
}

// What a value that does not fit is called in a type error.
struct Unexpected {
  std::string text;
};

std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string string_text(const std::string& s) {
  return fmt::format("string {}", Json(s).dump(-1, ' ', false, Json::error_handler_t::replace));
}

// A reader of one JSON text that stops at the first fault, with the messages
// and positions of the program's settings reader: a fault found while looking
// at a character counts that character; one found after reading a token
// counts up to its end.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Error at(std::size_t index, Class cls, std::string message) const {
    index = std::min(index, text_.size());
    std::size_t line_start = 0, line = 1;
    for (std::size_t i = 0; i < index; ++i)
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    std::size_t col = 0;
    for (std::size_t i = line_start; i < index; ++i)
      if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++col;
    return Error{cls, line, col, std::move(message)};
  }
  Error here(Class cls, std::string message) const { return at(pos_, cls, std::move(message)); }
  Error peeked(Class cls, std::string message) const { return at(pos_ + 1, cls, std::move(message)); }
  Error data_here(std::string message) const { return here(Class::data, std::move(message)); }

  // Skips white space; the next character, or nothing at the end.
  std::optional<char> skip_ws() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++pos_;
    }
    return std::nullopt;
  }
  void eat() { ++pos_; }
  bool at_end() const { return pos_ >= text_.size(); }

  // ---- nesting ----
  Got<void> enter() {
    if (++depth_ > config_max_depth) return std::unexpected(peeked(Class::syntax, "recursion limit exceeded"));
    return {};
  }
  void leave() { --depth_; }

  // ---- tokens ----
  Got<void> ident(std::string_view rest) {
    for (char expected : rest) {
      if (at_end()) return std::unexpected(here(Class::eof, "EOF while parsing a value"));
      char c = text_[pos_++];
      if (c != expected) return std::unexpected(here(Class::syntax, "expected ident"));
    }
    return {};
  }

  Got<std::string> string() {
    eat();  // the opening quote
    std::string out;
    for (;;) {
      if (at_end()) return std::unexpected(here(Class::eof, "EOF while parsing a string"));
      unsigned char c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') return out;
      if (c < 0x20)
        return std::unexpected(
            here(Class::syntax, "control character (\\u0000-\\u001F) found while parsing a string"));
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (at_end()) return std::unexpected(here(Class::eof, "EOF while parsing a string"));
      char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::unexpected(cp.error());
          char32_t code = *cp;
          if (code >= 0xDC00 && code <= 0xDFFF)
            return std::unexpected(here(Class::syntax, "lone leading surrogate in hex escape"));
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              if (pos_ + 1 >= text_.size()) return std::unexpected(here(Class::eof, "EOF while parsing a string"));
              return std::unexpected(here(Class::syntax, "unexpected end of hex escape"));
            }
            pos_ += 2;
            auto low = hex4();
            if (!low) return std::unexpected(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF)
              return std::unexpected(here(Class::syntax, "lone leading surrogate in hex escape"));
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(out, code);
          break;
        }
        default: return std::unexpected(here(Class::syntax, "invalid escape"));
      }
    }
  }

  // A number in its JSON form: an unsigned or signed integer, else a double.
  Got<Json> number() {
    const std::size_t start = pos_;
    bool negative = false;
    if (text_[pos_] == '-') {
      negative = true;
      eat();
    }
    if (at_end()) return std::unexpected(here(Class::eof, "EOF while parsing a value"));
    char first = text_[pos_++];
    if (first == '0') {
      if (!at_end() && is_digit(text_[pos_])) return std::unexpected(peeked(Class::syntax, "invalid number"));
    } else if (is_digit(first)) {
      while (!at_end() && is_digit(text_[pos_])) eat();
    } else {
      return std::unexpected(here(Class::syntax, "invalid number"));
    }
    bool integral = true;
    if (!at_end() && text_[pos_] == '.') {
      integral = false;
      eat();
      if (at_end()) return std::unexpected(here(Class::eof, "EOF while parsing a value"));
      if (!is_digit(text_[pos_++])) return std::unexpected(here(Class::syntax, "invalid number"));
      while (!at_end() && is_digit(text_[pos_])) eat();
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      integral = false;
      eat();
      if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) eat();
      if (at_end()) return std::unexpected(here(Class::eof, "EOF while parsing a value"));
      if (!is_digit(text_[pos_++])) return std::unexpected(here(Class::syntax, "invalid number"));
      while (!at_end() && is_digit(text_[pos_])) eat();
    }
    const std::string_view lexeme = text_.substr(start, pos_ - start);
    if (integral) {
      const std::string_view digits = negative ? lexeme.substr(1) : lexeme;
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc() && p == digits.data() + digits.size()) {
        if (!negative) return Json(n);
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return Json(-static_cast<std::int64_t>(n));
        if (n == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
          return Json(std::numeric_limits<std::int64_t>::min());
      }
    }
    double d = 0;
    auto [p, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), d);
    if (ec == std::errc::result_out_of_range && std::abs(d) < 1.0) return Json(negative ? -0.0 : 0.0);
    if (ec != std::errc() || !std::isfinite(d)) return std::unexpected(here(Class::syntax, "number out of range"));
    (void)p;
    return Json(d);
  }

  // ---- whole values ----

  // Any JSON value (kept for the opaque fields, read over for unknown keys).
  Got<Json> any() {
    auto c = skip_ws();
    if (!c) return std::unexpected(peeked(Class::eof, "EOF while parsing a value"));
    switch (*c) {
      case 'n': {
        eat();
        if (auto r = ident("ull"); !r) return std::unexpected(r.error());
        return Json(nullptr);
      }
      case 't': {
        eat();
        if (auto r = ident("rue"); !r) return std::unexpected(r.error());
        return Json(true);
      }
      case 'f': {
        eat();
        if (auto r = ident("alse"); !r) return std::unexpected(r.error());
        return Json(false);
      }
      case '"': {
        auto s = string();
        if (!s) return std::unexpected(s.error());
        return Json(std::move(*s));
      }
      case '[': {
        if (auto r = enter(); !r) return std::unexpected(r.error());
        eat();
        Json out = Json::array();
        bool first = true;
        for (;;) {
          auto more = next_element(first);
          if (!more) return std::unexpected(more.error());
          if (!*more) break;
          auto v = any();
          if (!v) return std::unexpected(v.error());
          out.push_back(std::move(*v));
        }
        if (auto r = end_list(); !r) return std::unexpected(r.error());
        leave();
        return out;
      }
      case '{': {
        if (auto r = enter(); !r) return std::unexpected(r.error());
        eat();
        Json out = Json::object();
        bool first = true;
        for (;;) {
          auto more = next_key(first);
          if (!more) return std::unexpected(more.error());
          if (!*more) break;
          auto k = string();
          if (!k) return std::unexpected(k.error());
          if (auto r = colon(); !r) return std::unexpected(r.error());
          auto v = any();
          if (!v) return std::unexpected(v.error());
          out[*k] = std::move(*v);
        }
        if (auto r = end_object(); !r) return std::unexpected(r.error());
        leave();
        return out;
      }
      default:
        if (*c == '-' || is_digit(*c)) return number();
        return std::unexpected(peeked(Class::syntax, "expected value"));
    }
  }

  // What stands here, for a type error: strings, numbers and literals are
  // read; a list or an object is only looked at.
  Got<Unexpected> unexpected_value() {
    auto c = skip_ws();
    if (!c) return std::unexpected(peeked(Class::eof, "EOF while parsing a value"));
    if (*c == '[') return Unexpected{"sequence"};
    if (*c == '{') return Unexpected{"map"};
    auto v = any();
    if (!v) return std::unexpected(v.error());
    switch (v->type()) {
      case Json::value_t::null: return Unexpected{"null"};
      case Json::value_t::boolean: return Unexpected{fmt::format("boolean `{}`", v->get<bool>())};
      case Json::value_t::number_unsigned: return Unexpected{fmt::format("integer `{}`", v->get<std::uint64_t>())};
      case Json::value_t::number_integer: return Unexpected{fmt::format("integer `{}`", v->get<std::int64_t>())};
      case Json::value_t::number_float: return Unexpected{fmt::format("floating point `{}`", float_text(v->get<double>()))};
      case Json::value_t::string: return Unexpected{string_text(v->get<std::string>())};
      default: return Unexpected{"value"};
    }
  }

  Error invalid_type(const Unexpected& found, std::string_view expected) const {
    return data_here(fmt::format("invalid type: {}, expected {}", found.text, expected));
  }

  template <class T>
  Got<T> type_error(std::string_view expected) {
    auto found = unexpected_value();
    if (!found) return std::unexpected(found.error());
    return std::unexpected(invalid_type(*found, expected));
  }

  // ---- structure ----

  Got<bool> next_element(bool& first) {
    auto c = skip_ws();
    if (!c) return std::unexpected(peeked(Class::eof, "EOF while parsing a list"));
    if (*c == ']') return false;
    if (first) {
      first = false;
      return true;
    }
    if (*c != ',') return std::unexpected(peeked(Class::syntax, "expected `,` or `]`"));
    eat();
    auto d = skip_ws();
    if (!d) return std::unexpected(peeked(Class::eof, "EOF while parsing a value"));
    if (*d == ']') return std::unexpected(peeked(Class::syntax, "trailing comma"));
    return true;
  }

  Got<void> end_list() {
    auto c = skip_ws();
    if (!c) return std::unexpected(peeked(Class::eof, "EOF while parsing a list"));
    if (*c == ']') {
      eat();
      return {};
    }
    if (*c == ',') return std::unexpected(peeked(Class::syntax, "trailing comma"));
    return std::unexpected(peeked(Class::syntax, "trailing characters"));
  }

  Got<bool> next_key(bool& first) {
    auto c = skip_ws();
    if (!c) return std::unexpected(peeked(Class::eof, "EOF while parsing an object"));
    if (*c == '}') return false;
    if (first) {
      first = false;
      if (*c == '"') return true;
      return std::unexpected(peeked(Class::syntax, "key must be a string"));
    }
    if (*c != ',') return std::unexpected(peeked(Class::syntax, "expected `,` or `}`"));
    eat();
    auto d = skip_ws();
    if (!d) return std::unexpected(peeked(Class::eof, "EOF while parsing a value"));
    if (*d == '"') return true;
    if (*d == '}') return std::unexpected(peeked(Class::syntax, "trailing comma"));
    return std::unexpected(peeked(Class::syntax, "key must be a string"));
  }

  Got<void> colon() {
    auto c = skip_ws();
    if (!c) return std::unexpected(peeked(Class::eof, "EOF while parsing an object"));
    if (*c != ':') return std::unexpected(peeked(Class::syntax, "expected `:`"));
    eat();
    return {};
  }

  Got<void> end_object() {
    auto c = skip_ws();
    if (!c) return std::unexpected(peeked(Class::eof, "EOF while parsing an object"));
    if (*c == '}') {
      eat();
      return {};
    }
    if (*c == ',') return std::unexpected(peeked(Class::syntax, "trailing comma"));
    return std::unexpected(peeked(Class::syntax, "trailing characters"));
  }

  // After the one value only white space may follow.
  Got<void> end_of_text() {
    if (skip_ws()) return std::unexpected(peeked(Class::syntax, "trailing characters"));
    return {};
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  Got<char32_t> hex4() {
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return std::unexpected(here(Class::eof, "EOF while parsing a string"));
      char c = text_[pos_++];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return std::unexpected(here(Class::syntax, "invalid escape"));
      v = v * 16 + static_cast<char32_t>(d);
    }
    return v;
  }

  static void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// ---- typed values ----

Got<std::uint32_t> read_u32(Reader& r) {
  auto c = r.skip_ws();
  if (!c || !(*c == '-' || (*c >= '0' && *c <= '9'))) return r.type_error<std::uint32_t>("u32");
  auto v = r.number();
  if (!v) return std::unexpected(v.error());
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    return std::unexpected(r.data_here(fmt::format("invalid value: integer `{}`, expected u32", n)));
  }
  if (v->is_number_integer())
    return std::unexpected(
        r.data_here(fmt::format("invalid value: integer `{}`, expected u32", v->get<std::int64_t>())));
  return std::unexpected(r.invalid_type(Unexpected{fmt::format("floating point `{}`", float_text(v->get<double>()))}, "u32"));
}

Got<std::string> read_string(Reader& r) {
  auto c = r.skip_ws();
  if (c != '"') return r.type_error<std::string>("a string");
  return r.string();
}

Got<bool> read_bool(Reader& r) {
  auto c = r.skip_ws();
  if (c == 't' || c == 'f') {
    auto v = r.any();
    if (!v) return std::unexpected(v.error());
    return v->get<bool>();
  }
  return r.type_error<bool>("a boolean");
}

Got<std::vector<std::string>> read_strings(Reader& r) {
  auto c = r.skip_ws();
  if (c != '[') return r.type_error<std::vector<std::string>>("a sequence");
  if (auto e = r.enter(); !e) return std::unexpected(e.error());
  r.eat();
  std::vector<std::string> out;
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto s = read_string(r);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  if (auto e = r.end_list(); !e) return std::unexpected(e.error());
  r.leave();
  return out;
}

// A word of an enumeration: its text, or a one-key object {word: null}.
template <class E, std::size_t N>
Got<E> read_word(Reader& r, const std::array<std::string_view, N>& words, std::string_view name) {
  auto pick = [&](const std::string& s) -> Got<E> {
    for (std::size_t i = 0; i < N; ++i)
      if (words[i] == s) return static_cast<E>(i);
    return std::unexpected(r.data_here(fmt::format("unknown variant `{}`, expected {}", s, one_of(words))));
  };
  auto c = r.skip_ws();
  if (!c) return std::unexpected(r.peeked(Class::eof, "EOF while parsing a value"));
  if (*c == '"') {
    auto s = r.string();
    if (!s) return std::unexpected(s.error());
    return pick(*s);
  }
  if (*c == '{') {
    if (auto e = r.enter(); !e) return std::unexpected(e.error());
    r.eat();
    auto k = r.skip_ws();
    if (k != '"') return r.type_error<E>("variant identifier");
    auto key = r.string();
    if (!key) return std::unexpected(key.error());
    auto word = pick(*key);
    if (!word) return word;
    if (auto e = r.colon(); !e) return std::unexpected(e.error());
    auto n = r.skip_ws();
    if (n != 'n') return r.type_error<E>("unit");
    if (auto v = r.any(); !v) return std::unexpected(v.error());
    auto end = r.skip_ws();
    if (!end) return std::unexpected(r.here(Class::eof, "EOF while parsing an object"));
    if (*end != '}') return std::unexpected(r.here(Class::syntax, "expected value"));
    r.eat();
    r.leave();
    return word;
  }
  // A number, boolean, null or list where a word belongs: say what stood there.
  return r.type_error<E>(fmt::format("enum {}", name));
}

// An optional field: null reads as absent.
template <class T, class Read>
Got<std::optional<T>> read_optional(Reader& r, Read read) {
  if (r.skip_ws() == 'n') {
    auto v = r.any();
    if (!v) return std::unexpected(v.error());
    return std::optional<T>{};
  }
  auto v = read(r);
  if (!v) return std::unexpected(v.error());
  return std::optional<T>{std::move(*v)};
}

// One field of a record: its key, and how its value is read into the record.
template <class R>
struct Field {
  std::string_view key;
  bool required;
  std::function<Got<void>(Reader&, R&)> read;
};

// Reads an object into R: keys in any order, each known key once, unknown keys
// read over; then the first required key that did not occur is named.
template <class R>
Got<R> read_record(Reader& r, std::string_view name, const std::vector<Field<R>>& fields) {
  auto c = r.skip_ws();
  if (c != '{') return r.type_error<R>(fmt::format("struct {}", name));
  if (auto e = r.enter(); !e) return std::unexpected(e.error());
  r.eat();
  R out{};
  std::vector<bool> seen(fields.size(), false);
  bool first = true;
  for (;;) {
    auto more = r.next_key(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto key = r.string();
    if (!key) return std::unexpected(key.error());
    std::size_t i = 0;
    while (i < fields.size() && fields[i].key != *key) ++i;
    if (i < fields.size() && seen[i]) {
      r.skip_ws();
      return std::unexpected(r.data_here(fmt::format("duplicate field `{}`", *key)));
    }
    if (auto e = r.colon(); !e) return std::unexpected(e.error());
    if (i == fields.size()) {
      if (auto v = r.any(); !v) return std::unexpected(v.error());
      continue;
    }
    seen[i] = true;
    if (auto v = fields[i].read(r, out); !v) return std::unexpected(v.error());
  }
  if (auto e = r.end_object(); !e) return std::unexpected(e.error());
  r.leave();
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !seen[i])
      return std::unexpected(r.data_here(fmt::format("missing field `{}`", fields[i].key)));
  return out;
}

// Field builders: a reader of T stored into a member.
template <class R, class T, class Read>
Field<R> required(std::string_view key, T R::*member, Read read) {
  return {key, true, [member, read](Reader& r, R& out) -> Got<void> {
            auto v = read(r);
            if (!v) return std::unexpected(v.error());
            out.*member = std::move(*v);
            return {};
          }};
}
template <class R, class T, class Read>
Field<R> optional(std::string_view key, std::optional<T> R::*member, Read read) {
  return {key, false, [member, read](Reader& r, R& out) -> Got<void> {
            auto v = read_optional<T>(r, read);
            if (!v) return std::unexpected(v.error());
            out.*member = std::move(*v);
            return {};
          }};
}
template <class R, class T, class Read>
Field<R> defaulted(std::string_view key, T R::*member, Read read) {
  auto f = required<R>(key, member, read);
  f.required = false;
  return f;
}

Got<Intelligence> read_intelligence(Reader& r) {
  static const std::vector<Field<Intelligence>> fields{
      required<Intelligence>("mode", &Intelligence::mode,
                             [](Reader& x) { return read_word<IntelligenceMode>(x, mode_words, "IntelligenceMode"); }),
      optional<Intelligence>("endpoint", &Intelligence::endpoint, read_string),
      optional<Intelligence>("key_ref", &Intelligence::key_ref, read_string),
      optional<Intelligence>("model", &Intelligence::model, read_string),
      optional<Intelligence>("agent", &Intelligence::agent, read_string),
      optional<Intelligence>("effort", &Intelligence::effort, read_string),
  };
  return read_record<Intelligence>(r, "Intelligence", fields);
}

Got<Threads> read_threads(Reader& r) {
  static const std::vector<Field<Threads>> fields{
      optional<Threads>("asr", &Threads::asr, read_u32),
      optional<Threads>("embed", &Threads::embed, read_u32),
      optional<Threads>("diarize", &Threads::diarize, read_u32),
  };
  return read_record<Threads>(r, "Threads", fields);
}

Got<Config> read_config(Reader& r) {
  static const std::vector<Field<Config>> fields{
      required<Config>("library_version", &Config::library_version, read_u32),
      required<Config>("default_lang", &Config::default_lang, read_string),
      required<Config>("intelligence", &Config::intelligence, read_intelligence),
      optional<Config>("recognizer", &Config::recognizer, read_string),
      optional<Config>("consent", &Config::consent, [](Reader& x) { return x.any(); }),
      optional<Config>("summary_interval_min", &Config::summary_interval_min, read_u32),
      defaulted<Config>("minutes_both_langs", &Config::minutes_both_langs, read_bool),
      defaulted<Config>("default_tags", &Config::default_tags, read_strings),
      optional<Config>("audio_retention", &Config::audio_retention,
                       [](Reader& x) { return read_word<Retention>(x, retention_words, "Retention"); }),
      optional<Config>("threads", &Config::threads, read_threads),
  };
  return read_record<Config>(r, "Config", fields);
}

Got<AppConfig> read_app(Reader& r) {
  static const std::vector<Field<AppConfig>> fields{
      optional<AppConfig>("library", &AppConfig::library, read_string),
      optional<AppConfig>("terms_accepted", &AppConfig::terms_accepted, read_string),
  };
  return read_record<AppConfig>(r, "AppConfig", fields);
}

template <class R, class Read>
std::expected<R, Error> whole(std::string_view text, Read read) {
  Reader r(text);
  auto v = read(r);
  if (!v) return std::unexpected(std::move(v.error()));
  if (auto end = r.end_of_text(); !end) return std::unexpected(std::move(end.error()));
  return std::move(*v);
}

}  // namespace

std::expected<Config, Error> parse_library_config(std::string_view text) { return whole<Config>(text, read_config); }

std::expected<AppConfig, Error> parse_app_config(std::string_view text) { return whole<AppConfig>(text, read_app); }

}  // namespace quorvel::cli
