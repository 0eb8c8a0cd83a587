#pragma once
// What every record of a library and a meeting shares: one serialized form
// (pretty for whole files, compact for JSON Lines), optional fields left out,
// unknown keys read over, a repeated or missing key or an unknown word refused.
#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "io/error.hpp"
#include "json/strict.hpp"
#include "json/write.hpp"

namespace core::contract::session {

using json::Json;
template <class T>
using Parsed = std::expected<T, json::Error>;

// The words of an enumeration, in declaration order. Each enumeration
// specialises this with `static constexpr std::array<std::string_view, N> words`
// and `static constexpr std::string_view name`.
template <class E>
struct Words;

template <class E>
std::string_view word(E value) {
  return Words<E>::words[static_cast<std::size_t>(value)];
}

// "what was found" in serde's words: string "x", integer 3, map, sequence, ...
std::string describe(const Json& v);
json::Error invalid_type(const Json& found, std::string_view expected);
json::Error missing_field(std::string_view key);
json::Error unknown_variant(std::string_view found, std::span<const std::string_view> accepted);

// Marks `err` as the failure of the value `at` (a node of the tree being read),
// so that a reader holding the text can give the failure its line and column.
// A value read whole counts from its last byte; a list or object found where
// something else was expected counts from the byte before it opens.
json::Error failed_at(const Json& at, json::Error err);
// "missing field", at the end of the object that lacks it.
json::Error missing_field_in(const Json& object, std::string_view key);
// The line and column of a data failure of converting `text`: `convert` is run
// again on a fresh reading of the text and its marked value looked up there
// (the end of the whole value when nothing was marked). `err` unchanged when
// it is no data failure, has its position already, or does not come again.
json::Error place_failure(std::string_view text, json::Error err, const json::ParseOptions& options,
                          const std::function<std::optional<json::Error>(const Json&)>& convert);
template <class R>
json::Error place_record_failure(std::string_view text, json::Error err, const json::ParseOptions& options = {}) {
  return place_failure(text, std::move(err), options, [](const Json& v) -> std::optional<json::Error> {
    auto r = R::from_json(v);
    if (r) return std::nullopt;
    return std::move(r.error());
  });
}

// An enumeration from its word (or a one-key object {word: null}).
template <class E>
[[nodiscard]] Parsed<E> read_enum(const Json& v) {
  const auto& words = Words<E>::words;
  std::string s;
  if (v.is_string())
    s = v.get<std::string>();
  else if (v.is_object() && v.size() == 1 && v.begin().value().is_null())
    s = v.begin().key();
  else
    return std::unexpected(invalid_type(v, fmt::format("enum {}", Words<E>::name)));
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i] == s) return static_cast<E>(i);
  if constexpr (requires { Words<E>::read_also(s); }) {
    if (auto alias = Words<E>::read_also(s)) return *alias;
  }
  if constexpr (requires { Words<E>::accepted; })
    return std::unexpected(failed_at(v, unknown_variant(s, Words<E>::accepted)));
  else
    return std::unexpected(failed_at(v, unknown_variant(s, words)));
}

// Reads fields of one JSON object, in any order; unknown keys are read over.
class Object {
 public:
  // Fails with "invalid type ... expected struct <name>" when `v` is not an object.
  [[nodiscard]] static Parsed<Object> of(const Json& v, std::string_view struct_name);

  // The value of a key, or null when missing or null.
  const Json* find(std::string_view key) const;

  // Required keys: missing or null fails with "missing field".
  template <class T>
  [[nodiscard]] Parsed<T> required(std::string_view key) const;
  // Optional keys: missing and null both give nothing.
  template <class T>
  [[nodiscard]] Parsed<std::optional<T>> optional(std::string_view key) const;
  // Keys that read as the type's empty value when missing (flags, lists, maps, the few defaulted keys).
  template <class T>
  [[nodiscard]] Parsed<T> or_empty(std::string_view key) const;

  const Json& object() const { return *object_; }

 private:
  explicit Object(const Json* object) : object_(object) {}
  const Json* object_;
};

// Converting one JSON value to a field type. Records supply their own
// `static Parsed<R> from_json(const Json&)`; enumerations go through Words.
template <class T>
struct Reader;

template <class T>
[[nodiscard]] Parsed<T> read_value(const Json& v) {
  return Reader<T>::read(v);
}

template <>
struct Reader<std::string> {
  [[nodiscard]] static Parsed<std::string> read(const Json& v);
};
template <>
struct Reader<bool> {
  [[nodiscard]] static Parsed<bool> read(const Json& v);
};
template <>
struct Reader<double> {
  [[nodiscard]] static Parsed<double> read(const Json& v);
};
template <>
struct Reader<float> {
  [[nodiscard]] static Parsed<float> read(const Json& v);
};
template <>
struct Reader<Json> {
  [[nodiscard]] static Parsed<Json> read(const Json& v) { return v; }
};

template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
struct Reader<T> {
  [[nodiscard]] static Parsed<T> read(const Json& v) {
    auto name = [] {
      return fmt::format("{}{}", std::is_signed_v<T> ? "i" : "u", sizeof(T) * 8);
    };
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(failed_at(v, json::data_error(fmt::format("invalid value: integer `{}`, expected {}", n, name()))));
      return static_cast<T>(n);
    }
    if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (n < 0)
          return std::unexpected(failed_at(v, json::data_error(fmt::format("invalid value: integer `{}`, expected {}", n, name()))));
        if (static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(failed_at(v, json::data_error(fmt::format("invalid value: integer `{}`, expected {}", n, name()))));
      } else {
        if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            n > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(failed_at(v, json::data_error(fmt::format("invalid value: integer `{}`, expected {}", n, name()))));
      }
      return static_cast<T>(n);
    }
    return std::unexpected(invalid_type(v, name()));
  }
};

template <class T>
  requires std::is_enum_v<T>
struct Reader<T> {
  [[nodiscard]] static Parsed<T> read(const Json& v) { return read_enum<T>(v); }
};

template <class T>
  requires requires(const Json& j) { T::from_json(j); }
struct Reader<T> {
  [[nodiscard]] static Parsed<T> read(const Json& v) { return T::from_json(v); }
};

template <class T>
struct Reader<std::vector<T>> {
  [[nodiscard]] static Parsed<std::vector<T>> read(const Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto r = read_value<T>(item);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};

// Maps keep the file's key order.
template <class T>
struct Reader<std::vector<std::pair<std::string, T>>> {
  [[nodiscard]] static Parsed<std::vector<std::pair<std::string, T>>> read(const Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    std::vector<std::pair<std::string, T>> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto r = read_value<T>(it.value());
      if (!r) return std::unexpected(r.error());
      out.emplace_back(it.key(), std::move(*r));
    }
    return out;
  }
};

template <class T>
[[nodiscard]] Parsed<T> Object::required(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::unexpected(missing_field_in(*object_, key));
  return read_value<T>(*v);
}

template <class T>
[[nodiscard]] Parsed<std::optional<T>> Object::optional(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::optional<T>{};
  auto r = read_value<T>(*v);
  if (!r) return std::unexpected(r.error());
  return std::optional<T>{std::move(*r)};
}

template <class T>
[[nodiscard]] Parsed<T> Object::or_empty(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return T{};
  return read_value<T>(*v);
}

// Stores a parsed field, or keeps its error for the caller: lets a record's
// from_json read its fields as one chain of `&&`.
template <class T>
bool take(Parsed<T> r, T& field, json::Error& err) {
  if (!r) {
    err = std::move(r.error());
    return false;
  }
  field = std::move(*r);
  return true;
}

// Writing: values into an ordered object, in declaration order.
Json to_json_value(const std::string& s);
Json to_json_value(std::string_view s);
Json to_json_value(bool b);
// Non-finite floats have no JSON form; they are written as 0.0 so the record still reads back.
Json to_json_value(double d);
Json to_json_value(float f);
template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
Json to_json_value(T n) {
  return Json(n);
}
template <class E>
  requires std::is_enum_v<E>
Json to_json_value(E e) {
  return Json(std::string(word(e)));
}
template <class R>
  requires requires(const R& r) { r.to_json(); }
Json to_json_value(const R& r) {
  return r.to_json();
}
inline Json to_json_value(const Json& j) { return j; }
template <class T>
Json to_json_value(const std::vector<T>& list) {
  Json a = Json::array();
  for (const auto& item : list) a.push_back(to_json_value(item));
  return a;
}
template <class T>
Json to_json_value(const std::vector<std::pair<std::string, T>>& map) {
  Json o = Json::object();
  for (const auto& [k, v] : map) o[k] = to_json_value(v);
  return o;
}

class Writer {
 public:
  template <class T>
  Writer& always(std::string_view key, const T& v) {
    out_[std::string(key)] = to_json_value(v);
    return *this;
  }
  template <class T>
  Writer& when_present(std::string_view key, const std::optional<T>& v) {
    if (!v) return *this;
    // An opaque value holding null holds nothing: optionals are never written as null.
    Json value = to_json_value(*v);
    if (!value.is_null()) out_[std::string(key)] = std::move(value);
    return *this;
  }
  Writer& when_true(std::string_view key, bool v) {
    if (v) out_[std::string(key)] = true;
    return *this;
  }
  template <class C>
  Writer& when_not_empty(std::string_view key, const C& v) {
    if (!v.empty()) out_[std::string(key)] = to_json_value(v);
    return *this;
  }
  // Written whatever it holds: null when it holds nothing.
  template <class T>
  Writer& or_null(std::string_view key, const std::optional<T>& v) {
    out_[std::string(key)] = v ? to_json_value(*v) : Json(nullptr);
    return *this;
  }
  Json done() { return std::move(out_); }

 private:
  Json out_ = Json::object();
};

// The same calls as Writer, written straight into `out` as one compact line
// without its newline: byte for byte compact() of Writer's object, for the
// writers of long files that would otherwise build a tree per line. A record
// is written through its `fields(w)`, the one list of its keys both take.
class LineWriter {
 public:
  // What a float that is not finite is written as: 0.0 as in the records, or
  // null as the view log has it.
  enum class NotFinite { zero, null };

  explicit LineWriter(std::string& out, NotFinite not_finite = NotFinite::zero) : out_(out), not_finite_(not_finite) {
    out_ += '{';
  }

  template <class T>
  LineWriter& always(std::string_view key, const T& v) {
    json::write::key(out_, key, first_);
    first_ = false;
    value(v);
    return *this;
  }
  template <class T>
  LineWriter& when_present(std::string_view key, const std::optional<T>& v) {
    if (v) always(key, *v);
    return *this;
  }
  LineWriter& when_true(std::string_view key, bool v) {
    if (v) always(key, true);
    return *this;
  }
  template <class C>
  LineWriter& when_not_empty(std::string_view key, const C& v) {
    if (!v.empty()) always(key, v);
    return *this;
  }
  template <class T>
  LineWriter& or_null(std::string_view key, const std::optional<T>& v) {
    json::write::key(out_, key, first_);
    first_ = false;
    if (v)
      value(*v);
    else
      out_ += "null";
    return *this;
  }
  void done() { out_ += '}'; }

 private:
  void value(std::string_view s) { json::write::string(out_, s); }
  void value(const std::string& s) { json::write::string(out_, s); }
  void value(bool b) { json::write::boolean(out_, b); }
  void value(double d) {
    json::write::number(out_, std::isfinite(d) || not_finite_ == NotFinite::null ? d : 0.0);
  }
  template <class T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
  void value(T n) {
    if constexpr (std::is_unsigned_v<T>)
      json::write::number(out_, std::uint64_t{n});
    else
      json::write::integer(out_, std::int64_t{n});
  }
  template <class E>
    requires std::is_enum_v<E>
  void value(E e) {
    json::write::string(out_, word(e));
  }
  template <class T>
  void value(const std::vector<T>& list) {
    out_ += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out_ += ',';
      value(list[i]);
    }
    out_ += ']';
  }
  template <class R>
    requires requires(const R& r, LineWriter& w) { r.fields(w); }
  void value(const R& r) {
    LineWriter inner(out_, not_finite_);
    r.fields(inner);
    inner.done();
  }

  std::string& out_;
  NotFinite not_finite_;
  bool first_ = true;
};

// Text forms: pretty with two-space indentation (no final newline), or one
// compact line. A non-finite float anywhere in the value is written as 0.0.
std::string pretty(const Json& v);
std::string compact(const Json& v);

// Parses one whole text as a JSON value; only white space may follow it
// (anything else fails with "trailing characters").
[[nodiscard]] Parsed<Json> parse_text(std::string_view text, const json::ParseOptions& options = {});

// The four procedures. Every read names the most its file may hold (a cap of
// contract/caps.hpp): a larger file fails as Kind::too_large, nothing read.
[[nodiscard]] std::expected<void, io::Error> write_whole(const std::filesystem::path& p, const Json& record);
[[nodiscard]]
std::expected<Json, io::Error> read_whole(const std::filesystem::path& p, std::size_t max_bytes,
                                          const json::ParseOptions& options = {});
// The same read without the cloud-placeholder wait, for local files (the app
// config) and for the command line's own reading of the library config.
[[nodiscard]]
std::expected<Json, io::Error> read_whole_local(const std::filesystem::path& p,
                                                const json::ParseOptions& options = {});
// A whole file as UTF-8 text, without the placeholder wait. Failures are not tagged with the file.
[[nodiscard]] std::expected<std::string, io::Error> read_text_local(const std::filesystem::path& p);
// Appends one record as a line. A last line left without its newline by a
// crash is settled first, so the new line never joins it: a complete record
// gets its newline, a torn fragment is dropped (and logged).
[[nodiscard]] std::expected<void, io::Error> append_record(const std::filesystem::path& p, const Json& record);
// The same with the record's compact text already written, without its newline.
[[nodiscard]] std::expected<void, io::Error> append_record_line(const std::filesystem::path& p, std::string_view line);
// Every line parsed as one value; the first line that fails ends the read.
[[nodiscard]] std::expected<std::vector<Json>, io::Error> read_records(const std::filesystem::path& p,
                                                                       std::size_t max_bytes);

// A JSON error as an I/O error tagged with the file.
io::Error json_failure(const std::filesystem::path& p, json::Error err);

// Reads a whole-file record of type R.
// The file's text again, for the position of a failure (nothing when it cannot be read).
std::optional<std::string> text_again(const std::filesystem::path& p, std::size_t max_bytes);
std::optional<std::string> text_again_local(const std::filesystem::path& p);
// Line `index` of a JSON Lines file again, as read_records counts its lines.
std::optional<std::string> line_again(const std::filesystem::path& p, std::size_t max_bytes, std::size_t index);

template <class R>
[[nodiscard]]
std::expected<R, io::Error> read_record(const std::filesystem::path& p, std::size_t max_bytes,
                                       const json::ParseOptions& options = {}) {
  auto v = read_whole(p, max_bytes, options);
  if (!v) return std::unexpected(v.error());
  auto r = R::from_json(*v);
  if (!r) {
    json::Error err = std::move(r.error());
    if (auto text = text_again(p, max_bytes)) err = place_record_failure<R>(*text, std::move(err), options);
    return std::unexpected(json_failure(p, std::move(err)));
  }
  return std::move(*r);
}

template <class R>
[[nodiscard]]
std::expected<R, io::Error> read_record_local(const std::filesystem::path& p, const json::ParseOptions& options = {}) {
  auto v = read_whole_local(p, options);
  if (!v) return std::unexpected(v.error());
  auto r = R::from_json(*v);
  if (!r) {
    json::Error err = std::move(r.error());
    if (auto text = text_again_local(p)) err = place_record_failure<R>(*text, std::move(err), options);
    return std::unexpected(json_failure(p, std::move(err)));
  }
  return std::move(*r);
}

// Reads every line of a JSON Lines file as a record of type R.
template <class R>
[[nodiscard]] std::expected<std::vector<R>, io::Error> read_line_records(const std::filesystem::path& p,
                                                                        std::size_t max_bytes) {
  auto values = read_records(p, max_bytes);
  if (!values) return std::unexpected(values.error());
  std::vector<R> out;
  out.reserve(values->size());
  for (std::size_t i = 0; i < values->size(); ++i) {
    auto r = R::from_json((*values)[i]);
    if (!r) {
      // The line is the whole text: line 1, the column within it.
      json::Error err = std::move(r.error());
      if (auto line = line_again(p, max_bytes, i)) err = place_record_failure<R>(*line, std::move(err));
      return std::unexpected(json_failure(p, std::move(err)));
    }
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace core::contract::session
