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
  // Keys are distinct here: the first match from anywhere is the only one.
  const auto end = object_.end();
  for (auto it = next_; it != end; ++it)
    if (it.key_equals(key)) {
      next_ = it;
      ++next_;
      return it.value();
    }
  for (auto it = object_.begin(); it != next_; ++it)
    if (it.key_equals(key)) {
      next_ = it;
      ++next_;
      return it.value();
    }
  return std::nullopt;
}

std::optional<Element> Object::find(std::string_view key) const {
  auto v = find_raw(key);
  if (!v || v->is_null()) return std::nullopt;
  return v;
}

}  // namespace core::contract::session::quick
