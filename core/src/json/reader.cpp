/*
 * Reads JSON text strictly into a Json value and places every failure in the text. The text goes
 * to nlohmann's SAX parser through iterators that count the bytes read; the parser calls a
 * Builder, which hangs each value into the tree and reads that shared count to know where it is.
 * Failures take one of two forms: by default a line and column are worked out here, while in
 * settings mode the parser's message is reworded and placed through settings_error. In settings
 * mode a shape check, when given, sees each event before it enters the tree.
 */
#include "json/reader.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <iterator>
#include <optional>
#include <unordered_set>

#include "json/shape_check.hpp"

namespace core::json::detail {

namespace {

// An input iterator that remembers how far the parser has read, so that the
// callbacks can tell where they are.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  const char* base = nullptr;
  // Shared by all copies, since the parser takes its iterators by value and the count must still
  // reach the Builder.
  std::size_t* furthest = nullptr;

  // Only looking at a byte counts it as read: the byte at index 4 makes the count 5. The maximum
  // keeps an older copy from setting it back.
  reference operator*() const {
    *furthest = std::max<std::size_t>(*furthest, static_cast<std::size_t>(at - base) + 1);
    return *at;
  }
  CountingIterator& operator++() {
    ++at;
    return *this;
  }
  CountingIterator operator++(int) {
    auto copy = *this;
    ++at;
    return copy;
  }
  bool operator==(const CountingIterator& other) const { return at == other.at; }
  bool operator!=(const CountingIterator& other) const { return at != other.at; }
};

void locate(std::string_view text, std::size_t offset, Error& err) {
  // offset counts bytes read; the failing byte is the last one read.
  std::size_t upto = std::min(offset == 0 ? 0 : offset - 1, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < upto; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  err.line = line;
  err.col = upto - line_start + 1;
}

// Each callback returns true to go on; one that returns false has set error_ first, and the parser
// then stops. Between callbacks stack_ and frames_ have the same length, one entry for each
// container still open.
class Builder : public nlohmann::json_sax<Json> {
 public:
  // The count and the options are held by reference, so both must outlive the Builder. A shape
  // outside settings mode is ignored.
  Builder(std::string_view text, const std::size_t& furthest, const ParseOptions& options, const Mode& mode)
      : text_(text), furthest_(furthest), options_(options), settings_(mode.settings), max_depth_(mode.max_depth) {
    if (settings_ && mode.shape) check_.emplace(*mode.shape, text);
  }

  bool null() override { return scalar(Json(nullptr), furthest_); }
  bool boolean(bool v) override { return scalar(Json(v), furthest_); }
  bool number_integer(number_integer_t v) override { return number(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override {
    // Records hold finite numbers only; a literal beyond the range of a double is refused.
    if (!std::isfinite(v)) return settings_ ? fail_at(number_end(), Class::syntax, "number out of range")
                                            : fail(Class::syntax, "number out of range");
    return number(Json(v));
  }
  bool string(string_t& v) override { return scalar(Json(std::move(v)), furthest_); }
  bool binary(binary_t&) override { return fail(Class::syntax, "binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    auto& frame = frames_.back();
    if (check_) {
      // The shape decides: a record's known field given twice is refused, any other repeat keeps the last value.
      if (auto failed = check_->key(k, furthest_)) return stop(std::move(*failed));
    } else if (!frame.keys.insert(k).second) {
      // The callback is given the path of the object that holds the key, without the key itself.
      if (!(options_.repeat_allowed && options_.repeat_allowed(path_of_current()))) {
        std::string text = fmt::format("duplicate field `{}`", k);
        if (settings_) return fail_at(skip_space(text_, furthest_), Class::data, std::move(text));
        Error e{Class::data, 0, 0, std::move(text)};
        locate(text_, furthest_, e);
        error_ = std::move(e);
        return false;
      }
    }
    // Kept for put, which stores the value that follows under this key.
    frame.key = k;
    seen(Event::key, furthest_);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }

  // Called for malformed text, with the position counted in bytes read. Several choices below rest
  // on the wording of nlohmann's messages, so a change of that wording changes the class or place
  // reported.
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    if (settings_) {
      error_ = settings_syntax(position, what);
      return false;
    }
    // A whole string, number or literal that does not belong where it stands
    // (the string after a missing comma, say) is reported at its last byte:
    // point at its first. The lexer restarts last_token for strings and numbers
    // only, so the literals count by their fixed length.
    std::size_t token_length = 0;
    if (what.find("unexpected string literal") != std::string::npos ||
        what.find("unexpected number literal") != std::string::npos)
      token_length = last_token.size();
    else if (what.find("unexpected true literal") != std::string::npos ||
             what.find("unexpected null literal") != std::string::npos)
      token_length = 4;
    else if (what.find("unexpected false literal") != std::string::npos)
      token_length = 5;
    // In ["a" "bc"] the second string ends at position 9 and its token is 4 bytes with the quotes,
    // which gives 6, its opening quote. The bound keeps the unsigned subtraction from wrapping.
    if (token_length > 0 && token_length <= position) position = position - token_length + 1;
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing ..."
    auto colon = what.find(": ");
    // Drops the parser's own position prefix, as locate supplies the line and column.
    std::string reason = colon == std::string::npos ? what : what.substr(colon + 2);
    bool ended = what.find("unexpected end of input") != std::string::npos ||
                 what.find("missing closing quote") != std::string::npos;
    // Anything but white space after a complete value.
    if (complete_ && what.find("expected end of input") != std::string::npos) {
      // An unclosed string after a whole value, as in 1 "a, was taken for an early end above, but
      // the fault is that anything follows at all.
      ended = false;
      reason = "trailing characters";
    }
    Error e{ended ? Class::eof : Class::syntax, 0, 0, reason};
    locate(text_, position, e);
    error_ = std::move(e);
    return false;
  }

  std::optional<Error>& error() { return error_; }
  Json& root() { return root_; }

 private:
  // `key` is the field awaiting its value and stays empty for arrays. `keys` is filled only when
  // no shape check watches for repeats.
  struct Frame {
    bool object;
    std::string key;
    std::unordered_set<std::string> keys;
  };

  // The last thing read, for wording a syntax failure after it.
  enum class Event { none, open_object, open_array, key, value };

  // Only settings_syntax reads these two, which is why the plain mode may skip the call for
  // numbers.
  void seen(Event e, std::size_t end) {
    last_ = e;
    last_end_ = end;
  }

  bool stop(Error e) {
    error_ = std::move(e);
    return false;
  }

  bool fail_at(std::size_t index, Class cls, std::string text) {
    return stop(settings_error(text_, index, cls, std::move(text)));
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Where the number just read ends: the lexer has looked one byte past it
  // unless the text ended there.
  std::size_t number_end() const {
    // In "[12," the count is 4 and the byte before it is the comma, so the number ends at 3. In
    // "12" alone the count is 2 and the last byte is a digit, so 2 stands.
    const std::size_t f = furthest_;
    auto in_number = [](char c) { return is_digit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'; };
    if (f > 0 && f <= text_.size() && !in_number(text_[f - 1])) return f - 1;
    return f;
  }

  bool number(Json v) {
    if (!settings_) return put(std::move(v));
    // A zero the lexer ended because a digit followed it: a leading zero.
    const std::size_t f = furthest_;
    // For "01" the lexer yields 0 after looking at the 1: the count is 2, with a digit last and a
    // zero before it. Floats are left out because 0.00 at the end of the text would match too.
    if (v == 0 && !v.is_number_float() && f >= 2 && f <= text_.size() && is_digit(text_[f - 1]) && text_[f - 2] == '0')
      return fail_at(f, Class::syntax, "invalid number");
    return scalar(std::move(v), number_end());
  }

  bool scalar(Json v, std::size_t end) {
    // Checked before put, which moves the value away.
    if (check_)
      if (auto failed = check_->scalar(v, end)) return stop(std::move(*failed));
    if (!put(std::move(v))) return false;
    seen(Event::value, end);
    return true;
  }

  // The value is put before its frame is pushed, because put takes the key from the enclosing
  // frame; pushed first, the new frame's empty key would be used. The count less one is the index
  // of the bracket just read.
  bool open(bool object) {
    if (check_)
      if (auto failed = check_->open(object, furthest_ - 1)) return stop(std::move(*failed));
    if (!put(object ? Json::object() : Json::array())) return false;
    frames_.push_back(Frame{object, {}, {}});
    seen(object ? Event::open_object : Event::open_array, furthest_);
    return deeper();
  }

  bool close() {
    if (check_)
      if (auto failed = check_->close(furthest_)) return stop(std::move(*failed));
    seen(Event::value, furthest_);
    return pop();
  }

  bool in_array() const { return !frames_.empty() && !frames_.back().object; }

  // A string the lexer refused, worded as the settings files word it; `p`
  // counts the bytes read, the failing one included (one past the text at its end).
  Error string_fault(std::string_view why, std::size_t p) const {
    const bool ended = p > text_.size();
    auto at = [&](std::size_t index, Class cls, const char* text) {
      return settings_error(text_, index, cls, text);
    };
    if (why.find("missing closing quote") != std::string_view::npos || (ended && why.find("surrogate") == std::string_view::npos))
      return at(text_.size(), Class::eof, "EOF while parsing a string");
    if (why.find("control character") != std::string_view::npos)
      return at(p, Class::syntax, "control character (\\u0000-\\u001F) found while parsing a string");
    if (why.find("must follow U+D800") != std::string_view::npos)
      return at(p, Class::syntax, "lone leading surrogate in hex escape");
    if (why.find("must be followed by U+DC00") != std::string_view::npos) {
      // A low half was wanted: either no escape followed the high one, or it was not a low half.
      if (p >= 6 && p <= text_.size() && text_[p - 6] == '\\' && text_[p - 5] == 'u')
        return at(p, Class::syntax, "lone leading surrogate in hex escape");
      std::size_t after_high = p - 1;
      if (p >= 2 && p - 2 < text_.size() && text_[p - 2] == '\\') after_high = p - 2;
      after_high = std::min(after_high, text_.size());
      if (after_high + 1 >= text_.size()) return at(after_high, Class::eof, "EOF while parsing a string");
      return at(after_high, Class::syntax, "unexpected end of hex escape");
    }
    if (why.find("ill-formed UTF-8") != std::string_view::npos)
      return at(p, Class::syntax, "invalid unicode code point");
    return at(p, Class::syntax, "invalid escape");
  }

  // Words a failure from three things: the context named in nlohmann's message, the last event
  // seen, and the first byte of the offending token. That byte is looked up from last_end_, since
  // p tells where the lexer stopped and not where the token began.
  Error settings_syntax(std::size_t p, const std::string& what) const {
    auto at = [&](std::size_t index, Class cls, const char* text) {
      return settings_error(text_, index, cls, text);
    };
    // "... syntax error while parsing <context> - <what was found>; ..."
    std::string context;
    if (auto w = what.find("while parsing "); w != std::string::npos) {
      // 14 is the length of "while parsing ".
      const auto from = w + 14;
      context = what.substr(from, what.find(" -", from) - from);
    }
    const auto dash = what.find(" - ");
    const std::string_view found = dash == std::string::npos ? std::string_view(what)
                                                              : std::string_view(what).substr(dash + 3);
    // "unexpected" means a well-formed token in the wrong place; any other text means that the
    // lexer could not read the token.
    const bool lexer_fault = !found.starts_with("unexpected ");
    // Where the offending token starts: after white space and the separator already taken.
    std::size_t start = skip_space(text_, last_end_);
    // In [1,] the last value ends at index 2, where the comma stands. The parser has already
    // accepted that comma and wants a value, so the start moves on to the bracket at 3, which is
    // then reported as a trailing comma.
    const bool separator_taken = (context == "value" && (last_ == Event::key || (last_ == Event::value && in_array()))) ||
                                 (context == "object key" && last_ == Event::value);
    if (separator_taken && start < text_.size() && (text_[start] == ':' || text_[start] == ','))
      start = skip_space(text_, start + 1);
    const bool at_end = start >= text_.size();
    const char first = at_end ? '\0' : text_[start];
    // Counts the offending byte as read, as p does.
    const std::size_t peeked = start + 1;

    // Must come before the context tests: this message, for a literal such as 1e400, names no
    // context and would end below as "invalid number".
    if (what.find("number overflow") != std::string::npos) return at(p, Class::syntax, "number out of range");
    if (complete_) return at(peeked, Class::syntax, "trailing characters");
    if (context == "object key") {
      if (at_end)
        return at(text_.size(), Class::eof,
                  last_ == Event::open_object ? "EOF while parsing an object" : "EOF while parsing a value");
      if (first == '}') return at(peeked, Class::syntax, "trailing comma");
      if (first == '"' && lexer_fault) return string_fault(found, p);
      return at(peeked, Class::syntax, "key must be a string");
    }
    if (context == "object separator") {
      if (at_end) return at(text_.size(), Class::eof, "EOF while parsing an object");
      return at(peeked, Class::syntax, "expected `:`");
    }
    if (context == "object") {
      if (at_end) return at(text_.size(), Class::eof, "EOF while parsing an object");
      return at(peeked, Class::syntax, "expected `,` or `}`");
    }
    if (context == "array") {
      if (at_end) return at(text_.size(), Class::eof, "EOF while parsing a list");
      return at(peeked, Class::syntax, "expected `,` or `]`");
    }
    // A value was wanted.
    if (at_end)
      return at(text_.size(), Class::eof,
                last_ == Event::open_array ? "EOF while parsing a list" : "EOF while parsing a value");
    if (!lexer_fault) {
      // A value as the last event here means that a comma was passed after it; for [,] the last
      // event is the opening bracket, and "expected value" is given.
      if (first == ']' && last_ == Event::value) return at(peeked, Class::syntax, "trailing comma");
      return at(peeked, Class::syntax, "expected value");
    }
    if (first == '"') return string_fault(found, p);
    if (first == '-' || is_digit(first)) {
      if (p > text_.size()) return at(text_.size(), Class::eof, "EOF while parsing a value");
      return at(p, Class::syntax, "invalid number");
    }
    // The lexer stops at the first byte that breaks the literal. For "tru" it runs past the end,
    // so p is 4 in a text of 3 and the end is reported; for "trux" p is 4 within the text, and the
    // literal itself is at fault.
    if (first == 't' || first == 'f' || first == 'n') {
      if (p > text_.size()) return at(text_.size(), Class::eof, "EOF while parsing a value");
      return at(p, Class::syntax, "expected ident");
    }
    return at(peeked, Class::syntax, "expected value");
  }

  // The innermost frame is left out, as its key is still that of an earlier field. Arrays add
  // nothing: for a key inside {"a":[{ the path is just "a".
  std::vector<std::string> path_of_current() const {
    std::vector<std::string> path;
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i)
      if (frames_[i].object) path.push_back(frames_[i].key);
    return path;
  }

  bool deeper() {
    // Runs after the new frame is pushed, so a limit of 2 accepts [[ and refuses [[[.
    if (frames_.size() > max_depth_) return fail(Class::syntax, "recursion limit exceeded");
    return true;
  }

  bool fail(Class cls, std::string text) {
    if (settings_) return fail_at(furthest_, cls, std::move(text));
    Error e{cls, 0, 0, std::move(text)};
    locate(text_, furthest_, e);
    error_ = std::move(e);
    return false;
  }

  // Places a value in the innermost open container, or at the root when none is open. The pointers
  // in stack_ stay valid because only the innermost container grows: its earlier children may
  // move, but they are closed and no longer on the stack.
  bool put(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      stack_.push_back(&root_);
      // A scalar root is a whole document at once; a container root stays on the stack until pop
      // closes it.
      if (!root_.is_structured()) {
        stack_.pop_back();
        complete_ = true;
      }
      return true;
    }
    Json& parent = *stack_.back();
    Json* slot;
    if (parent.is_object()) {
      slot = &parent[frames_.back().key];  // a permitted repeat replaces the value
      *slot = std::move(value);
    } else {
      parent.push_back(std::move(value));
      slot = &parent.back();
    }
    if (slot->is_structured()) stack_.push_back(slot);
    return true;
  }

  bool pop() {
    stack_.pop_back();
    frames_.pop_back();
    // True once the outermost container has closed, after which anything but white space is a
    // trailing character.
    complete_ = stack_.empty();
    return true;
  }

  std::string_view text_;
  const std::size_t& furthest_;
  const ParseOptions& options_;
  Json root_;
  std::vector<Json*> stack_;
  std::vector<Frame> frames_;
  std::optional<Error> error_;
  bool complete_ = false;
  const bool settings_;
  const std::size_t max_depth_;
  std::optional<ShapeCheck> check_;
  Event last_ = Event::none;
  // Index just past the last event, from which settings_syntax looks for the next token.
  std::size_t last_end_ = 0;
};

}  // namespace

std::expected<Json, Error> read(std::string_view text, const ParseOptions& options, const Mode& mode) {
  // Declared before the iterators and the Builder, which all refer to it.
  std::size_t furthest = 0;
  CountingIterator first{text.data(), text.data(), &furthest};
  CountingIterator last{text.data() + text.size(), text.data(), &furthest};
  Builder builder(text, furthest, options, mode);
  // `true` makes the parser refuse anything after the value, and `false` makes it treat comments
  // as errors.
  bool ok = Json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true, false);
  if (!ok || builder.error()) {
    // The Builder's own error is preferred, as it carries the place and the class; the general one
    // below is left for a failure that set none.
    if (builder.error()) return std::unexpected(std::move(*builder.error()));
    return std::unexpected(Error{Class::syntax, 0, 0, "not JSON"});
  }
  return std::move(builder.root());
}

}  // namespace core::json::detail

namespace core::json {

std::expected<Json, Error> parse(std::string_view text, const ParseOptions& options) {
  return detail::read(text, options, detail::Mode{});
}

}  // namespace core::json
