/*
 * Reads plain values from simdjson elements and finds the keys of an object for the record
 * converters. A refusal carries no reason. Lookups move the search position and mark found fields
 * even though they are const, so an Object must not be shared between threads.
 */
#include "contract/session/quick.hpp"

namespace core::contract::session::quick {

bool read(Element e, std::string& out) {
  std::string_view s;
  if (e.get_string().get(s) != simdjson::SUCCESS) return false;
  out.assign(s);
  return true;
}

bool read(Element e, double& out) {
  using simdjson::dom::element_type;
  // A whole number such as 3 arrives as an integer type, so those are accepted too.
  switch (e.type()) {
    case element_type::DOUBLE: out = e.get_double().value_unsafe(); return true;
    case element_type::INT64: out = static_cast<double>(e.get_int64().value_unsafe()); return true;
    case element_type::UINT64: out = static_cast<double>(e.get_uint64().value_unsafe()); return true;
    default: return false;
  }
}

bool read(Element e, bool& out) { return e.get_bool().get(out) == simdjson::SUCCESS; }

std::optional<Object> Object::of(Element e) {
  simdjson::dom::object o;
  if (e.get_object().get(o) != simdjson::SUCCESS) return std::nullopt;
  return Object(o);
}

std::optional<Element> Object::find_raw(std::string_view key) const {
  constexpr std::size_t marked = 64;
  // With three fields, all found means 7. Sixty-four need their own mask because shifting by 64 is
  // undefined. Ask for each key once: after the last field is found, every lookup gives nothing.
  if (size_ <= marked && found_ == (size_ == marked ? ~std::uint64_t{0} : (std::uint64_t{1} << size_) - 1))
    return std::nullopt;
  auto take = [&](simdjson::dom::object::iterator it, std::size_t at) {
    if (at < marked) found_ |= std::uint64_t{1} << at;
    next_ = it;
    ++next_;
    next_at_ = at + 1;
    return it.value();
  };
  // Keys are distinct here: the first match from anywhere is the only one.
  std::size_t at = next_at_;
  for (auto it = next_; it != end_; ++it, ++at)
    if (it.key_equals(key)) return take(it, at);
  at = 0;
  for (auto it = object_.begin(); it != next_; ++it, ++at)
    if (it.key_equals(key)) return take(it, at);
  return std::nullopt;
}

std::optional<Element> Object::find(std::string_view key) const {
  auto v = find_raw(key);
  if (!v || v->is_null()) return std::nullopt;
  return v;
}

}  // namespace core::contract::session::quick
