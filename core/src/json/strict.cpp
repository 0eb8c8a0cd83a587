#include "json/strict.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <iterator>
#include <optional>
#include <unordered_set>

namespace core::json {

std::string_view Error::class_code() const {
  switch (cls) {
    case Class::syntax: return "syntax";
    case Class::eof: return "eof";
    case Class::data: return "data";
    case Class::io: return "io";
  }
  return "syntax";
}

std::string Error::message() const {
  if (line == 0) return text;
  return fmt::format("{} at line {} column {}", text, line, col);
}

Error data_error(std::string text) { return Error{Class::data, 0, 0, std::move(text)}; }

namespace {

constexpr std::size_t max_depth = 128;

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
  std::size_t* furthest = nullptr;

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

class Builder : public nlohmann::json_sax<Json> {
 public:
  Builder(std::string_view text, const std::size_t& furthest, const ParseOptions& options)
      : text_(text), furthest_(furthest), options_(options) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override {
    // Records hold finite numbers only; a literal beyond the range of a double is refused.
    if (!std::isfinite(v)) return fail(Class::syntax, "number out of range");
    return put(Json(v));
  }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return fail(Class::syntax, "binary values are not JSON"); }

  bool start_object(std::size_t) override {
    if (!put(Json::object())) return false;
    frames_.push_back(Frame{true, {}, {}});
    return deeper();
  }
  bool key(string_t& k) override {
    auto& frame = frames_.back();
    if (!frame.keys.insert(k).second) {
      if (!(options_.repeat_allowed && options_.repeat_allowed(path_of_current()))) {
        Error e{Class::data, 0, 0, fmt::format("duplicate field `{}`", k)};
        locate(text_, furthest_, e);
        error_ = std::move(e);
        return false;
      }
    }
    frame.key = k;
    return true;
  }
  bool end_object() override { return pop(); }
  bool start_array(std::size_t) override {
    if (!put(Json::array())) return false;
    frames_.push_back(Frame{false, {}, {}});
    return deeper();
  }
  bool end_array() override { return pop(); }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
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
    if (token_length > 0 && token_length <= position) position = position - token_length + 1;
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing ..."
    auto colon = what.find(": ");
    std::string reason = colon == std::string::npos ? what : what.substr(colon + 2);
    bool ended = what.find("unexpected end of input") != std::string::npos ||
                 what.find("missing closing quote") != std::string::npos;
    // Anything but white space after a complete value.
    if (complete_ && what.find("expected end of input") != std::string::npos) {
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
  struct Frame {
    bool object;
    std::string key;
    std::unordered_set<std::string> keys;
  };

  std::vector<std::string> path_of_current() const {
    std::vector<std::string> path;
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i)
      if (frames_[i].object) path.push_back(frames_[i].key);
    return path;
  }

  bool deeper() {
    if (frames_.size() > max_depth) return fail(Class::syntax, "recursion limit exceeded");
    return true;
  }

  bool fail(Class cls, std::string text) {
    Error e{cls, 0, 0, std::move(text)};
    locate(text_, furthest_, e);
    error_ = std::move(e);
    return false;
  }

  bool put(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      stack_.push_back(&root_);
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
};

}  // namespace

std::expected<Json, Error> parse(std::string_view text, const ParseOptions& options) {
  std::size_t furthest = 0;
  CountingIterator first{text.data(), text.data(), &furthest};
  CountingIterator last{text.data() + text.size(), text.data(), &furthest};
  Builder builder(text, furthest, options);
  bool ok = Json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true, false);
  if (!ok || builder.error()) {
    if (builder.error()) return std::unexpected(std::move(*builder.error()));
    return std::unexpected(Error{Class::syntax, 0, 0, "not JSON"});
  }
  return std::move(builder.root());
}

}  // namespace core::json
