/*
 * Turns the problems found in an answer into either one refusal or a list of left-out items, both
 * sorted by where the problems lie in the answer. Problems carry JSON Pointers; Order::positions
 * turns these into sort keys in a single walk, and both refusal and dropped_parts sort by them.
 * part_of decides by the first pointer segment whether a problem lies in a droppable part, and
 * split_parts and dropped_parts rely on it. The word count and the JSON form of a minutes body
 * stand apart from this flow.
 */
#include "intelligence/submit/answer.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "text/utf8.hpp"

namespace core::intelligence::submit {

namespace {

// Where a wanted value stands in the walk: its place and the place of the last
// value inside it.
struct Place {
  std::size_t index = 0;
  // Equals index for a scalar or an empty container.
  std::size_t last = 0;
  // Stays false for a pointer that was asked about but is not in the answer; positions then falls
  // back to a parent.
  bool seen = false;
};
// Keyed by views into the pointers asked about: their prefixes are the parents.
using Wanted = std::unordered_map<std::string_view, Place>;

// Counts the value itself and everything nested in it, keys excluded. This must match the
// numbering in walk, which gives each value one place: {"a":[1,2]} counts 4.
std::size_t values_in(const Json& v) {
  std::size_t n = 1;
  if (v.is_structured())
    for (const auto& child : v) n += values_in(child);
  return n;
}

// Depth first over the answer; only the wanted values and their parents (all
// wanted as well) have their pointers built, the rest is only counted.
void walk(const Json& v, std::string& at, std::size_t& next, Wanted& wanted) {
  auto it = wanted.find(std::string_view(at));
  if (it == wanted.end()) {
    // Since parents of wanted values are wanted too, nothing below this value can be wanted; its
    // places are skipped in one step.
    next += values_in(v);
    return;
  }
  const std::size_t index = next++;
  const std::size_t length = at.size();
  if (v.is_object()) {
    for (auto child = v.begin(); child != v.end(); ++child) {
      at += '/';
      at += pointer_token(child.key());
      walk(child.value(), at, next, wanted);
      // The one buffer is shared by the whole recursion, so each child must cut it back to this
      // value's pointer before the next is appended.
      at.resize(length);
    }
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      at += '/';
      at += std::to_string(i);
      walk(v[i], at, next, wanted);
      at.resize(length);
    }
  }
  // Written after the children, when next - 1 is the last place used inside this value. The
  // iterator is still valid because the walk never inserts into the map.
  it->second = Place{index, next - 1, true};
}

// The walk knows the root by the empty string, so "/" has to be mapped to it before any lookup.
std::string_view rooted(std::string_view pointer) { return pointer == "/" ? std::string_view() : pointer; }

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

// These strings also serve as the first pointer segment that part_of and Dropped::whole compare
// with, so changing one changes which problems count as droppable.
std::string_view code_of(DroppedPart part) {
  switch (part) {
    case DroppedPart::context: return "context";
    case DroppedPart::glossary: return "glossary";
    case DroppedPart::background: return "background";
  }
  return "context";
}

std::string Rejection::detail_text() const { return detail ? *detail : std::string(code_of(kind)); }

std::string_view code_of(DroppedWhy why) {
  switch (why) {
    case DroppedWhy::form: return "form";
    case DroppedWhy::notes_bound: return "notes_bound";
  }
  return "form";
}

bool Dropped::whole() const { return item_pointer(pointer) == "/" + std::string(code_of(part)); }

MinutesBody MinutesBody::of(const contract::minutes::Minutes& m) { return {m.summary, m.recap, m.next_steps}; }

Json MinutesBody::to_json() const {
  Json out = Json::object();
  out["summary"] = summary;
  // Created as an array so that an empty recap comes out as [] and not null.
  Json r = Json::array();
  for (const auto& item : recap) r.push_back(item.to_json());
  out["recap"] = std::move(r);
  Json n = Json::array();
  for (const auto& step : next_steps) n.push_back(step.to_json());
  out["next_steps"] = std::move(n);
  return out;
}

// Cuts before the third slash: "/context/3/name" gives "/context/3", while "/context" comes back
// unchanged.
std::string item_pointer(std::string_view pointer) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < pointer.size(); ++i) {
    if (pointer[i] == '/' && ++seen == 3) return std::string(pointer.substr(0, i));
  }
  return std::string(pointer);
}

// With {"a":[1,2],"b":3} the places are root 0, a 1, its elements 2 and 3, b 4. "/a/1" gets 6,
// "/b" gets 8, and the missing "/a/5" gets 2 * 3 + 1 = 7, between them. The result runs parallel
// to the input, duplicates included.
std::vector<std::size_t> Order::positions(const std::vector<std::string_view>& pointers) const {
  Wanted wanted;
  wanted.reserve(pointers.size() * 2);
  for (const auto pointer : pointers) {
    if (pointer.starts_with("line:")) continue;
    std::string_view p = rooted(pointer);
    for (;;) {
      if (!wanted.try_emplace(p).second) break;  // its parents are in already
      const auto slash = p.rfind('/');
      if (slash == std::string_view::npos) break;
      p = p.substr(0, slash);
    }
  }
  std::string at;
  std::size_t next = 0;
  // With nothing but "line:" pointers the answer is not visited at all.
  if (!wanted.empty()) walk(*answer_, at, next, wanted);

  auto seen = [&](std::string_view p) -> const Place* {
    auto it = wanted.find(p);
    return it != wanted.end() && it->second.seen ? &it->second : nullptr;
  };
  std::vector<std::size_t> out;
  out.reserve(pointers.size());
  for (const auto pointer : pointers) {
    std::size_t position = 0;
    std::string_view p = rooted(pointer);
    if (pointer.starts_with("line:")) {
      position = 0;
    } else if (const Place* here = seen(p)) {
      position = 2 * here->index;
    } else {
      // Climbs one segment at a time to the nearest ancestor that is present; if none is, the
      // position stays 0.
      for (auto slash = p.rfind('/'); slash != std::string_view::npos; slash = p.rfind('/')) {
        p = p.substr(0, slash);
        if (const Place* parent = seen(p)) {
          position = 2 * parent->last + 1;
          break;
        }
      }
    }
    out.push_back(position);
  }
  return out;
}

std::uint64_t words(std::string_view text) {
  std::uint64_t count = 0;
  bool in_word = false;
  for (char32_t c : text::utf8::code_points(text)) {
    const bool ideograph = (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
                           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FA1F);
    // Tested before letters, because ideographs are alphabetic too and would otherwise merge into
    // one run. Clearing in_word makes a letter right after an ideograph start a new word.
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
      // Any other character ends the run, so "don't" counts as two words.
      in_word = false;
    }
  }
  return count;
}

// Problems in `other` alone never cause a refusal. Beyond the head, both lists are merged by
// position: with main at 8 and 2 and other at 2 and 5, the head is main's 2, followed by 2, 5 and
// 8.
std::optional<Rejection> refusal(const Order& order, std::vector<Rejection> main, std::vector<Rejection> other) {
  if (main.empty()) return std::nullopt;
  std::vector<std::string_view> pointers;
  pointers.reserve(main.size() + other.size());
  for (const auto& r : main) pointers.push_back(r.pointer);
  for (const auto& r : other) pointers.push_back(r.pointer);
  // Has to run before anything is moved out, since the pointers are views into the strings of main
  // and other.
  const std::vector<std::size_t> positions = order.positions(pointers);
  // The first of main in answer order; the rest after it, each kept where it stood among equals.
  std::size_t first = 0;
  for (std::size_t i = 1; i < main.size(); ++i)
    if (positions[i] < positions[first]) first = i;
  std::vector<std::size_t> rest;
  rest.reserve(positions.size() - 1);
  for (std::size_t i = 0; i < positions.size(); ++i)
    if (i != first) rest.push_back(i);
  const std::size_t kept = std::min<std::size_t>(rest.size(), 19);
  // partial_sort is not stable, so the index breaks ties; main's indexes are lower and therefore
  // win over other's.
  std::partial_sort(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(kept), rest.end(),
                    [&](std::size_t a, std::size_t b) { return positions[a] != positions[b] ? positions[a] < positions[b] : a < b; });
  auto take = [&](std::size_t i) -> Rejection& { return i < main.size() ? main[i] : other[i - main.size()]; };
  Rejection head = std::move(main[first]);
  head.more.clear();
  for (std::size_t k = 0; k < kept; ++k) {
    Rejection& r = take(rest[k]);
    // Keeps the list flat: a carried problem carries none of its own.
    r.more.clear();
    head.more.push_back(std::move(r));
  }
  return head;
}

// Problems within one item collapse into one entry: "/context/2/name" and "/context/2/text" share
// the key "/context/2". The entry keeps the full pointer of whichever problem comes first in the
// answer.
std::vector<Dropped> dropped_parts(const std::vector<DroppedPart>& parts, const std::vector<Rejection>& problems,
                                   const Order& order) {
  struct Entry {
    std::size_t position;
    Dropped dropped;
  };
  std::vector<const Rejection*> in_parts;
  std::vector<DroppedPart> part_of_each;
  std::vector<std::string_view> pointers;
  for (const auto& p : problems) {
    auto part = part_of(p.pointer, parts);
    if (!part) continue;
    in_parts.push_back(&p);
    part_of_each.push_back(*part);
    pointers.push_back(p.pointer);
  }
  const std::vector<std::size_t> positions = order.positions(pointers);
  std::vector<Entry> entries;
  std::unordered_map<std::string, std::size_t> entry_of_item;
  for (std::size_t i = 0; i < in_parts.size(); ++i) {
    const Rejection& p = *in_parts[i];
    // The map holds indexes into entries, which stay right only until the sort below.
    auto [it, added] = entry_of_item.try_emplace(item_pointer(p.pointer), entries.size());
    if (!added) {
      Entry& e = entries[it->second];
      if (positions[i] < e.position) {
        e.position = positions[i];
        e.dropped.pointer = p.pointer;
      }
      continue;
    }
    entries.push_back({positions[i], Dropped{p.pointer, part_of_each[i]}});
  }
  auto part_index = [&](DroppedPart part) { return std::find(parts.begin(), parts.end(), part) - parts.begin(); };
  // The order of `parts` comes first, the place in the answer second.
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    const auto pa = part_index(a.dropped.part), pb = part_index(b.dropped.part);
    if (pa != pb) return pa < pb;
    return a.position < b.position;
  });
  std::vector<Dropped> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.dropped));
  return out;
}

std::optional<DroppedPart> part_of(std::string_view pointer, const std::vector<DroppedPart>& parts) {
  for (auto part : parts) {
    const std::string base = "/" + std::string(code_of(part));
    // The added slash keeps "/contextual" from matching "/context".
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
