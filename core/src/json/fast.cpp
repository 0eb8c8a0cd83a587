#include "json/fast.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace core::json {

namespace {

// Well inside the strict reader's limit: anything near it goes the strict way.
constexpr int deepest = 100;

// The keys of one object as they are read in turn, to tell one given twice
// as it comes: no second walk over the object.
class Keys {
 public:
  explicit Keys(std::size_t n) {
    if (n > std::size(keys_)) seen_.emplace().reserve(n);
  }

  // False for a key given before in the object.
  bool fresh(std::string_view key) {
    if (seen_) return seen_->insert(key).second;
    // Most keys of a record differ in length or in their first or last byte:
    // a bit of those spares the comparisons with the keys before.
    const std::uint64_t bit = std::uint64_t{1}
                              << ((key.size() * 7 + (key.empty() ? 0U : static_cast<unsigned char>(key.front()) +
                                                                            3U * static_cast<unsigned char>(key.back()))) &
                                  63U);
    if (bits_ & bit)
      for (std::size_t i = 0; i < count_; ++i)
        if (std::string_view(keys_[i].data, keys_[i].size) == key) return false;
    bits_ |= bit;
    keys_[count_++] = {key.data(), key.size()};
    return true;
  }

 private:
  // Left unset until used: an object's keys are seen in the thousands.
  struct Key {
    const char* data;
    std::size_t size;
  };
  std::uint64_t bits_ = 0;
  Key keys_[16];
  std::size_t count_ = 0;
  // Past 16 keys, a set of them.
  std::optional<std::unordered_set<std::string_view>> seen_;
};

bool build(simdjson::dom::element e, int depth, Json& out) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::OBJECT: {
      if (depth >= deepest) return false;
      simdjson::dom::object object = e.get_object().value_unsafe();
      const std::size_t n = object.size();
      Keys keys(n);
      out = Json::object();
      auto& fields = out.get_ref<Json::object_t&>();
      fields.reserve(n);
      // Keys are checked distinct as they come: appended without ordered_map's search.
      for (auto field : object) {
        if (!keys.fresh(field.key)) return false;
        fields.Container::emplace_back(std::string(field.key), Json());
        if (!build(field.value, depth + 1, fields.back().second)) return false;
      }
      return true;
    }
    case element_type::ARRAY: {
      if (depth >= deepest) return false;
      simdjson::dom::array array = e.get_array().value_unsafe();
      out = Json::array();
      auto& items = out.get_ref<Json::array_t&>();
      items.reserve(array.size());
      for (auto item : array) {
        items.emplace_back();
        if (!build(item, depth + 1, items.back())) return false;
      }
      return true;
    }
    case element_type::STRING: out = std::string(e.get_string().value_unsafe()); return true;
    case element_type::INT64: {
      // Like the strict reader: a number without a minus sign is unsigned.
      const std::int64_t n = e.get_int64().value_unsafe();
      if (n >= 0)
        out = static_cast<std::uint64_t>(n);
      else
        out = n;
      return true;
    }
    case element_type::UINT64: out = e.get_uint64().value_unsafe(); return true;
    case element_type::DOUBLE: {
      const double d = e.get_double().value_unsafe();
      if (!std::isfinite(d)) return false;
      out = d;
      return true;
    }
    case element_type::BOOL: out = e.get_bool().value_unsafe(); return true;
    case element_type::NULL_VALUE: out = nullptr; return true;
  }
  return false;
}

bool plain(simdjson::dom::element e, int depth);

// The same for a value inside a list or object: a scalar answers here, and
// only lists and objects are walked further.
inline bool plain_item(simdjson::dom::element e, int depth) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::OBJECT:
    case element_type::ARRAY: return plain(e, depth);
    case element_type::DOUBLE: return std::isfinite(e.get_double().value_unsafe());
    default: return true;
  }
}

// Whether build would take the value: the same refusals, nothing made.
bool plain(simdjson::dom::element e, int depth) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::OBJECT: {
      if (depth >= deepest) return false;
      simdjson::dom::object object = e.get_object().value_unsafe();
      Keys keys(object.size());
      for (auto field : object)
        if (!keys.fresh(field.key) || !plain_item(field.value, depth + 1)) return false;
      return true;
    }
    case element_type::ARRAY: {
      if (depth >= deepest) return false;
      // Held in a local: a range over the result's temporary would dangle.
      simdjson::dom::array array = e.get_array().value_unsafe();
      for (auto item : array)
        if (!plain_item(item, depth + 1)) return false;
      return true;
    }
    case element_type::DOUBLE: return std::isfinite(e.get_double().value_unsafe());
    default: return true;
  }
}

simdjson::dom::parser& thread_parser() {
  // One parser per thread, its buffers reused from document to document.
  thread_local simdjson::dom::parser parser;
  return parser;
}

}  // namespace

std::optional<simdjson::dom::element> parse_dom(std::string_view text, bool padded) {
  simdjson::dom::element root;
  if (thread_parser().parse(text.data(), text.size(), !padded).get(root) != simdjson::SUCCESS) return std::nullopt;
  if (!plain(root, 0)) return std::nullopt;
  return root;
}

std::optional<Json> parse_fast(std::string_view text) {
  simdjson::dom::element root;
  if (thread_parser().parse(text.data(), text.size(), true).get(root) != simdjson::SUCCESS) return std::nullopt;
  Json out;
  if (!build(root, 0, out)) return std::nullopt;
  return out;
}

}  // namespace core::json
