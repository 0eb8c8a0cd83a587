/*
 * Checks a JSON value against a Shape tree while the reader is still reading it, and builds the
 * errors for what does not fit. The reader reports scalars, openings, keys and closings in text
 * order, and a stack of frames holds one entry per open object or array. Each frame says which
 * shape the next value must have: a key sets it in a record, while a list keeps the same one
 * throughout. Each event returns an error or nothing. Frames point into the Shape tree, which must
 * therefore outlive the check.
 */
#include "json/shape_check.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace core::json::detail {

namespace {

// The accepted words as errors list them: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::vector<std::string>& words) {
  if (words.size() == 1) return fmt::format("`{}`", words[0]);
  if (words.size() == 2) return fmt::format("`{}` or `{}`", words[0], words[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", words[i]);
  return out;
}

std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  // A whole double can print without a point, so 2 becomes 2.0 and is not mistaken for an integer.
  // Text with an exponent stays as it is, and the n in the set does the same for inf and nan.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// What a scalar that does not fit is called.
std::string found(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Json::value_t::string:
      // Dumping the string quotes and escapes it for the message; the replace handler keeps
      // invalid UTF-8 from throwing here.
      return fmt::format("string {}", Json(v.get<std::string>()).dump(-1, ' ', false, Json::error_handler_t::replace));
    default: return "value";
  }
}

// What a shape is called in a type error.
std::string wanted(const Shape& s) {
  switch (s.kind) {
    case Shape::Kind::u32: return "u32";
    case Shape::Kind::string: return "a string";
    case Shape::Kind::boolean: return "a boolean";
    case Shape::Kind::list: return "a sequence";
    case Shape::Kind::word: return fmt::format("enum {}", s.name);
    case Shape::Kind::record: return fmt::format("struct {}", s.name);
    case Shape::Kind::any: break;
  }
  return "any value";
}

bool is_word(const Shape& s, const std::string& text) { return std::ranges::find(s.words, text) != s.words.end(); }

}  // namespace

Error settings_error(std::string_view text, std::size_t index, Class cls, std::string message) {
  index = std::min(index, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < index; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  std::size_t col = 0;
  // UTF-8 continuation bytes have the top bits 10 and are skipped, so a character of several bytes
  // counts once.
  for (std::size_t i = line_start; i < index; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++col;
  return Error{cls, line, col, std::move(message)};
}

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\t' || text[at] == '\r')) ++at;
  return at;
}

// With no frame open, the root shape applies until the first value has started.
const Shape* ShapeCheck::expected() const {
  if (frames_.empty()) return started_ ? nullptr : &root_;
  return frames_.back().next;
}

std::optional<Error> ShapeCheck::data(std::size_t index, std::string message) const {
  return settings_error(text_, index, Class::data, std::move(message));
}

std::optional<Error> ShapeCheck::wrong_type(const std::string& what, const Shape& shape, std::size_t index) const {
  return data(index, fmt::format("invalid type: {}, expected {}", what, wanted(shape)));
}

std::optional<Error> ShapeCheck::scalar(const Json& v, std::size_t end) {
  // Inside the object form of a word, the one value allowed is null. Where it ended is kept,
  // because a second key is reported from there.
  if (!frames_.empty() && frames_.back().variant) {
    Frame& f = frames_.back();
    assert(f.stage == 1);  // the reader gives a key or the end before and after the value
    if (!v.is_null()) return data(end, fmt::format("invalid type: {}, expected unit", found(v)));
    f.stage = 2;
    f.null_end = end;
    return std::nullopt;
  }
  const Shape* s = expected();
  // Set only after expected() has been asked, since that call answers with the root shape while
  // this is still false.
  started_ = true;
  if (!s || (s->nullable && v.is_null())) return std::nullopt;
  switch (s->kind) {
    case Shape::Kind::any: return std::nullopt;
    case Shape::Kind::u32:
      // nlohmann counts unsigned numbers as integers too, so this test must come first. 4294967295
      // passes and 4294967296 is an invalid value; a negative such as -1 falls to the next test. A
      // float leaves the switch and becomes an invalid type.
      if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n <= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        return data(end, fmt::format("invalid value: integer `{}`, expected u32", n));
      }
      if (v.is_number_integer())
        return data(end, fmt::format("invalid value: integer `{}`, expected u32", v.get<std::int64_t>()));
      break;
    case Shape::Kind::string:
      if (v.is_string()) return std::nullopt;
      break;
    case Shape::Kind::boolean:
      if (v.is_boolean()) return std::nullopt;
      break;
    case Shape::Kind::word:
      if (!v.is_string()) break;
      if (is_word(*s, v.get<std::string>())) return std::nullopt;
      return data(end, fmt::format("unknown variant `{}`, expected {}", v.get<std::string>(), one_of(s->words)));
    case Shape::Kind::list:
    case Shape::Kind::record: break;
  }
  return wrong_type(found(v), *s, end);
}

std::optional<Error> ShapeCheck::open(bool object, std::size_t begin) {
  const char* what = object ? "map" : "sequence";
  if (!frames_.empty() && frames_.back().variant)
    return data(begin, fmt::format("invalid type: {}, expected unit", what));
  const Shape* s = expected();
  started_ = true;
  if (!s || s->kind == Shape::Kind::any) {
    // A frame without a shape accepts whatever is inside it, at any depth, because its next shape
    // stays null. It is still pushed so that the matching close has a frame to remove.
    frames_.push_back(Frame{});
    return std::nullopt;
  }
  if (object && s->kind == Shape::Kind::record) {
    Frame f;
    f.shape = s;
    // One flag per field, in the same order as the shape's fields; key() and close() index both
    // together.
    f.seen.assign(s->fields.size(), false);
    frames_.push_back(std::move(f));
    return std::nullopt;
  }
  if (object && s->kind == Shape::Kind::word) {
    Frame f;
    f.shape = s;
    f.variant = true;
    frames_.push_back(std::move(f));
    return std::nullopt;
  }
  if (!object && s->kind == Shape::Kind::list) {
    assert(s->element.size() == 1);
    Frame f;
    f.shape = s;
    // Stays set until the list closes, so each item is checked against the same element shape.
    f.next = &s->element.front();
    frames_.push_back(std::move(f));
    return std::nullopt;
  }
  return wrong_type(what, *s, begin);
}

std::optional<Error> ShapeCheck::key(const std::string& key, std::size_t end) {
  assert(!frames_.empty());
  Frame& f = frames_.back();
  if (f.variant) {
    // A word's object holds one key. For a second one the error is placed at the first byte after
    // the null that is not white space, not at the key itself.
    if (f.stage == 2)
      return settings_error(text_, skip_space(text_, f.null_end), Class::syntax, "expected value");
    if (!is_word(*f.shape, key))
      return data(end, fmt::format("unknown variant `{}`, expected {}", key, one_of(f.shape->words)));
    f.stage = 1;
    return std::nullopt;
  }
  // Clears the shape left by the previous key; without this an unknown key's value would be
  // checked against the field before it.
  f.next = nullptr;
  if (!f.shape || f.shape->kind != Shape::Kind::record) return std::nullopt;
  const auto& fields = f.shape->fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key != key) continue;
    // Placed past any white space after the key. In {"a":1,"a":2} the second key ends at index 10,
    // which gives column 10.
    if (f.seen[i]) return data(skip_space(text_, end), fmt::format("duplicate field `{}`", key));
    f.seen[i] = true;
    f.next = &fields[i].shape;
    break;
  }
  return std::nullopt;
}

std::optional<Error> ShapeCheck::close(std::size_t end) {
  assert(!frames_.empty());
  // The frame is taken off before the checks, so the enclosing frame is on top again for what
  // follows.
  const Frame f = std::move(frames_.back());
  frames_.pop_back();
  // An empty object where a word is expected closes before any key was given.
  if (f.variant && f.stage == 0) return settings_error(text_, end, Class::syntax, "expected value");
  // The first missing required field in the shape's order is named, whatever order the text used.
  if (f.shape && f.shape->kind == Shape::Kind::record)
    for (std::size_t i = 0; i < f.shape->fields.size(); ++i)
      if (f.shape->fields[i].required && !f.seen[i])
        return data(end, fmt::format("missing field `{}`", f.shape->fields[i].key));
  return std::nullopt;
}

}  // namespace core::json::detail
