#include "intelligence/submit/answer.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cctype>

#include "text/utf8.hpp"

namespace core::intelligence::submit {

namespace {

void collect(const Json& v, const std::string& at, std::vector<std::string>& out) {
  out.push_back(at);
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) collect(it.value(), at + "/" + pointer_token(it.key()), out);
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) collect(v[i], at + "/" + std::to_string(i), out);
  }
}

// The sort key of a problem's pointer against the document order.
std::size_t position_of(std::string_view pointer, const std::vector<std::string>& pointers) {
  if (pointer.starts_with("line:")) return 0;
  std::string p(pointer == "/" ? std::string_view() : pointer);
  auto index = [&](std::string_view q) -> std::optional<std::size_t> {
    auto it = std::find(pointers.begin(), pointers.end(), q);
    if (it == pointers.end()) return std::nullopt;
    return static_cast<std::size_t>(it - pointers.begin());
  };
  if (auto i = index(p)) return 2 * *i;
  while (!p.empty()) {
    const auto slash = p.rfind('/');
    if (slash == std::string::npos) break;
    p.resize(slash);
    if (!index(p)) continue;
    for (std::size_t j = pointers.size(); j-- > 0;) {
      const std::string& q = pointers[j];
      if (q == p || q.starts_with(p + "/")) return 2 * j + 1;
    }
  }
  return 0;
}

}  // namespace

std::string_view code_of(RejectionKind kind) {
  switch (kind) {
    case RejectionKind::unreadable: return "unreadable";
    case RejectionKind::shape: return "shape";
    case RejectionKind::unknown_sentence: return "unknown_sentence";
    case RejectionKind::unknown_speaker: return "unknown_speaker";
    case RejectionKind::bare_speaker: return "bare_speaker";
    case RejectionKind::too_long: return "too_long";
    case RejectionKind::empty: return "empty";
    case RejectionKind::only_text: return "only_text";
    case RejectionKind::twice: return "twice";
    case RejectionKind::not_the_same: return "not_the_same";
    case RejectionKind::separator: return "separator";
  }
  return "shape";
}

std::string_view code_of(DroppedPart part) {
  switch (part) {
    case DroppedPart::context: return "context";
    case DroppedPart::glossary: return "glossary";
    case DroppedPart::background: return "background";
  }
  return "context";
}

std::string Rejection::detail_text() const { return detail ? *detail : std::string(code_of(kind)); }

bool Dropped::whole() const { return item_pointer(pointer) == "/" + std::string(code_of(part)); }

MinutesBody MinutesBody::of(const contract::minutes::Minutes& m) { return {m.summary, m.recap, m.next_steps}; }

Json MinutesBody::to_json() const {
  Json out = Json::object();
  out["summary"] = summary;
  Json r = Json::array();
  for (const auto& item : recap) r.push_back(item.to_json());
  out["recap"] = std::move(r);
  Json n = Json::array();
  for (const auto& step : next_steps) n.push_back(step.to_json());
  out["next_steps"] = std::move(n);
  return out;
}

std::string pointer_token(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

std::string from_pointer_token(std::string_view token) {
  std::string step;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && token[i + 1] == '1') {
      step += '/';
      ++i;
    } else {
      step += token[i];
    }
  }
  std::string out;
  for (std::size_t i = 0; i < step.size(); ++i) {
    if (step[i] == '~' && i + 1 < step.size() && step[i + 1] == '0') {
      out += '~';
      ++i;
    } else {
      out += step[i];
    }
  }
  return out;
}

std::string item_pointer(std::string_view pointer) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < pointer.size(); ++i) {
    if (pointer[i] == '/' && ++seen == 3) return std::string(pointer.substr(0, i));
  }
  return std::string(pointer);
}

std::vector<std::string> all_pointers(const Json& value) {
  std::vector<std::string> out;
  collect(value, "", out);
  return out;
}

std::uint64_t words(std::string_view text) {
  std::uint64_t count = 0;
  bool in_word = false;
  for (char32_t c : text::utf8::code_points(text)) {
    const bool ideograph = (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
                           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FA1F);
    if (ideograph) {
      ++count;
      in_word = false;
      continue;
    }
    const auto type = u_charType(static_cast<UChar32>(c));
    const bool letter_or_digit = (c < 0x80 && std::isalnum(static_cast<unsigned char>(c))) ||
                                 u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
                                 type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
                                 type == U_OTHER_NUMBER;
    if (letter_or_digit) {
      if (!in_word) ++count;
      in_word = true;
    } else {
      in_word = false;
    }
  }
  return count;
}

std::optional<Rejection> refusal(const std::vector<std::string>& pointers, std::vector<Rejection> main,
                                 std::vector<Rejection> other) {
  if (main.empty()) return std::nullopt;
  std::size_t first = 0;
  std::size_t best = position_of(main[0].pointer, pointers);
  for (std::size_t i = 1; i < main.size(); ++i) {
    const std::size_t p = position_of(main[i].pointer, pointers);
    if (p < best) {
      best = p;
      first = i;
    }
  }
  Rejection head = std::move(main[first]);
  main.erase(main.begin() + static_cast<std::ptrdiff_t>(first));
  std::vector<std::pair<std::size_t, Rejection>> rest;
  for (auto& r : main) rest.emplace_back(position_of(r.pointer, pointers), std::move(r));
  for (auto& r : other) rest.emplace_back(position_of(r.pointer, pointers), std::move(r));
  std::stable_sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  head.more.clear();
  for (std::size_t i = 0; i < rest.size() && i < 19; ++i) {
    rest[i].second.more.clear();
    head.more.push_back(std::move(rest[i].second));
  }
  return head;
}

std::vector<Dropped> dropped_parts(const std::vector<DroppedPart>& parts, const std::vector<Rejection>& problems,
                                   const std::vector<std::string>& pointers) {
  struct Entry {
    std::size_t position;
    std::string item;
    Dropped dropped;
  };
  std::vector<Entry> entries;
  for (const auto& p : problems) {
    auto part = part_of(p.pointer, parts);
    if (!part) continue;
    const std::string item = item_pointer(p.pointer);
    const std::size_t position = position_of(p.pointer, pointers);
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.item == item; });
    if (it != entries.end()) {
      if (position < it->position) {
        it->position = position;
        it->dropped.pointer = p.pointer;
      }
      continue;
    }
    entries.push_back({position, item, Dropped{p.pointer, *part}});
  }
  auto part_index = [&](DroppedPart part) { return std::find(parts.begin(), parts.end(), part) - parts.begin(); };
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    const auto pa = part_index(a.dropped.part), pb = part_index(b.dropped.part);
    if (pa != pb) return pa < pb;
    return a.position < b.position;
  });
  std::vector<Dropped> out;
  for (auto& e : entries) out.push_back(std::move(e.dropped));
  return out;
}

std::optional<DroppedPart> part_of(std::string_view pointer, const std::vector<DroppedPart>& parts) {
  for (auto part : parts) {
    const std::string base = "/" + std::string(code_of(part));
    if (pointer == base || pointer.starts_with(base + "/")) return part;
  }
  return std::nullopt;
}

std::pair<std::vector<Rejection>, std::vector<Rejection>> split_parts(std::vector<Rejection> problems,
                                                                      const std::vector<DroppedPart>& parts) {
  std::vector<Rejection> in, rest;
  for (auto& p : problems) (part_of(p.pointer, parts) ? in : rest).push_back(std::move(p));
  return {std::move(in), std::move(rest)};
}

}  // namespace core::intelligence::submit
