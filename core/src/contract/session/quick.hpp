#pragma once
// The meeting's long records read straight from simdjson's reading of a
// well-formed file, with no JSON tree between. Each converter follows its
// record's from_json and answers only where from_json would take the value
// as it stands; anything else (a wrong type, an alias, a missing field, a
// number out of range) gives nothing, and the caller reads the file the
// strict way, for the same records or the same failure, words and position.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "contract/atomic.hpp"
#include "contract/session/record.hpp"
#include "json/fast.hpp"

namespace core::contract::session {
struct TranscriptLine;
struct Background;
struct SummaryLine;
struct Guess;
struct SpeakerInfo;
struct DiarizationSegment;
struct NamedBy;
struct Speakers;
struct ScheduledBy;
struct Device;
struct Meta;
struct Running;
struct Pending;
struct JoinedLate;
struct MicOff;
struct Interrupted;
struct PendingTranscription;
struct State;
}  // namespace core::contract::session

namespace core::contract::session::quick {

using Element = simdjson::dom::element;

bool read(Element e, std::string& out);
bool read(Element e, double& out);
bool read(Element e, bool& out);
bool read(Element e, TranscriptLine& out);
bool read(Element e, Background& out);
bool read(Element e, SummaryLine& out);
bool read(Element e, Guess& out);
bool read(Element e, SpeakerInfo& out);
bool read(Element e, DiarizationSegment& out);
bool read(Element e, NamedBy& out);
bool read(Element e, Speakers& out);
bool read(Element e, ScheduledBy& out);
bool read(Element e, Device& out);
bool read(Element e, Meta& out);
bool read(Element e, Running& out);
bool read(Element e, Pending& out);
bool read(Element e, JoinedLate& out);
bool read(Element e, MicOff& out);
bool read(Element e, Interrupted& out);
bool read(Element e, PendingTranscription& out);
bool read(Element e, State& out);

template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
bool read(Element e, T& out) {
  using simdjson::dom::element_type;
  if (e.type() == element_type::UINT64) {
    const std::uint64_t n = e.get_uint64().value_unsafe();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(n);
    return true;
  }
  if (e.type() != element_type::INT64) return false;
  const std::int64_t n = e.get_int64().value_unsafe();
  if constexpr (std::is_unsigned_v<T>) {
    if (n < 0 || static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return false;
  } else {
    if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        n > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
      return false;
  }
  out = static_cast<T>(n);
  return true;
}

// An enumeration's word or one of its other spellings; the object form is left to the strict way.
template <class E>
  requires std::is_enum_v<E>
bool read(Element e, E& out) {
  std::string_view s;
  if (e.get_string().get(s) != simdjson::SUCCESS) return false;
  const auto& words = Words<E>::words;
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i] == s) {
      out = static_cast<E>(i);
      return true;
    }
  if constexpr (requires { Words<E>::read_also(std::string(s)); }) {
    if (auto alias = Words<E>::read_also(std::string(s))) {
      out = *alias;
      return true;
    }
  }
  return false;
}

template <class T>
bool read(Element e, std::vector<T>& out) {
  simdjson::dom::array array;
  if (e.get_array().get(array) != simdjson::SUCCESS) return false;
  out.clear();
  out.reserve(array.size());
  for (auto item : array) {
    T value{};
    if (!read(item, value)) return false;
    out.push_back(std::move(value));
  }
  return true;
}

// Maps in the file's key order (keys are known to be distinct here).
template <class T>
bool read(Element e, std::vector<std::pair<std::string, T>>& out) {
  simdjson::dom::object object;
  if (e.get_object().get(object) != simdjson::SUCCESS) return false;
  out.clear();
  out.reserve(object.size());
  for (auto field : object) {
    T value{};
    if (!read(field.value, value)) return false;
    out.emplace_back(std::string(field.key), std::move(value));
  }
  return true;
}

// The fields of one object, as Object reads them from a tree.
class Object {
 public:
  static std::optional<Object> of(Element e);

  // The value of a key, or nothing when missing or null.
  std::optional<Element> find(std::string_view key) const;
  // The value of a key even when null.
  std::optional<Element> find_raw(std::string_view key) const;

  template <class T>
  bool required(std::string_view key, T& out) const {
    auto v = find(key);
    return v && read(*v, out);
  }
  template <class T>
  bool optional(std::string_view key, std::optional<T>& out) const {
    auto v = find(key);
    if (!v) {
      out.reset();
      return true;
    }
    T value{};
    if (!read(*v, value)) return false;
    out = std::move(value);
    return true;
  }
  template <class T>
  bool or_empty(std::string_view key, T& out) const {
    auto v = find(key);
    if (!v) {
      out = T{};
      return true;
    }
    return read(*v, out);
  }

 private:
  explicit Object(simdjson::dom::object o) : object_(o), end_(o.end()), next_(o.begin()), size_(o.size()) {}
  simdjson::dom::object object_;
  simdjson::dom::object::iterator end_;
  // Where the search for the next key starts: the records ask for their keys
  // in the order they write them, so each is found at its first look.
  mutable simdjson::dom::object::iterator next_;
  mutable std::size_t next_at_ = 0;
  // The fields found so far, by position: once every field is found, a key
  // asked for that is not among them is missing without a look (the optional
  // keys of most records are absent).
  std::size_t size_;
  mutable std::uint64_t found_ = 0;
};

// Every line of a JSON Lines file (or of lines read from one) as a record,
// read as read_records reads the lines; nothing when the file cannot be read
// or any line is refused. Each record's converter lives with the record, so
// these are defined here.
template <class R>
std::optional<std::vector<R>> lines_in(const atomic::LineViews& text) {
  std::vector<R> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto root = json::parse_dom(text.line(i));
    if (!root) return std::nullopt;
    R r;
    if (!read(*root, r)) return std::nullopt;
    out.push_back(std::move(r));
  }
  return out;
}

// Read a piece at a time, each line parsed where it was read.
template <class R>
std::optional<std::vector<R>> lines(const std::filesystem::path& p, std::size_t max_bytes) {
  std::vector<R> out;
  // Hardly a record line is shorter than this: room for the lines as a rule,
  // reserved but not touched beyond the lines read.
  constexpr std::uint64_t shortest = 96;
  auto done = atomic::each_line(
      p, max_bytes, json::padding, [&](std::uint64_t size) { out.reserve(static_cast<std::size_t>(size / shortest)); },
      [&](std::string_view line) {
        auto root = json::parse_dom(line, true);
        if (!root) return false;
        R r;
        if (!read(*root, r)) return false;
        out.push_back(std::move(r));
        return true;
      });
  if (!done || !*done) return std::nullopt;
  return out;
}

// A whole file's text as one record; nothing when refused.
template <class R>
std::optional<R> record(std::string_view text, bool padded = false) {
  auto root = json::parse_dom(text, padded);
  if (!root) return std::nullopt;
  R r;
  if (!read(*root, r)) return std::nullopt;
  return r;
}
// The same, read in place when the string's storage reaches far enough past
// its text, as a file read whole leaves it (a long meeting's speakers.json is
// megabytes).
template <class R>
std::optional<R> record(const std::string& text) {
  return record<R>(std::string_view(text), text.capacity() - text.size() >= json::padding);
}

}  // namespace core::contract::session::quick
