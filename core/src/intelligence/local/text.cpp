/*
 * Repairs and measures text that a model wrote, with the edits drawing on one table of compiled
 * patterns. clean_up is a pipeline over a single string: each step works on what the step before
 * left, so the order of the calls decides the result. The other functions stand alone: shortening
 * works by code points so that no character is split, ref picking and speaker ordering turn lists
 * into ordered lists, and matched_units compares two sequences. Between calls only the pattern
 * table is kept, built at first use and then only read.
 */
#include "intelligence/local/text.hpp"

#include <algorithm>
#include <map>
#include <memory>

#include "intelligence/local/regex.hpp"
#include "log/machine.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::intelligence::local::text {

namespace {

namespace u8 = core::text::utf8;

using regex::Re;

// Each name is an index into the sources table in fixed(), so both lists must keep the same order;
// fixed_count stays last because it sizes the table.
enum Fixed : std::size_t {
  item_refs, brace_group, tag, comma_run, comma_close, comma_open, empty_parens, dangling_by, comma_end, bare_label,
  trailing_tags, ends, cjk_parens, cjk_run, spaces, fixed_count
};

// The first caller builds the whole table while other threads wait, and the references handed out
// stay valid because the vector never changes afterwards. A pattern that does not compile is
// caught at that first use, whichever one was asked for.
const Re& fixed(Fixed which) {
  static const auto all = [] {
    static constexpr std::string_view sources[fixed_count] = {
        R"(\s*[(（]\s*\{?[na]\d+\}?(\s*[,、，]\s*\{?[na]\d+\}?)*\s*[)）]|\{[na]\d+\})",
        R"(\s*\{\s*([^{}]*?)\s*\})",
        R"(\{S\d+\})",
        R"(([,，、])(?:\s*[,，、])+)",
        R"(\s*[,，、]\s*([)）]))",
        R"(([(（])\s*[,，、]\s*)",
        R"((?i)\s*[(（](参考|见|引|refs?|see|cf\.?|notes?)?[\s,，、;；:：]*[)）])",
        R"(\s+(by|由)\s*([.,;。，；]))",
        R"(\s*[,，、;；]\s*([。！？!?]|\.(?:\s|$)))",
        R"(S(\d+))",
        R"(([。！？.!?])\s*\{S\d+\}(?:\s*[,，、]?\s*\{S\d+\})*\s*$)",
        R"(^[\s,，、;；]+|[\s,，、;；]+$)",
        R"(\s*[(（][^()（）]*[\x{3400}-\x{9fff}][^()（）]*[)）])",
        R"([\x{3400}-\x{9fff}\x{f900}-\x{faff}\x{3000}-\x{303f}\x{ff01}-\x{ff60}]+)",
        R"(\s{2,})",
    };
    std::vector<std::unique_ptr<Re>> out;
    for (auto s : sources) {
      out.push_back(Re::compile(s));
      if (!out.back()) log::machine::panic("a fixed pattern");
    }
    return out;
  }();
  return *all[which];
}

bool ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A label of the list with the same length and the same characters after its first one.
bool names_label(std::string_view digits, const std::vector<std::string>& labels) {
  return std::any_of(labels.begin(), labels.end(), [&](const std::string& l) {
    return !l.empty() && l.size() == digits.size() + 1 && std::string_view(l).substr(1) == digits;
  });
}

std::string escaped(std::string_view word) {
  std::string out;
  for (char c : word) {
    const auto u = static_cast<unsigned char>(c);
    // Only ASCII signs get a backslash; a byte from 0x80 up is part of a longer UTF-8 character,
    // which a backslash would split.
    if (u < 0x80 && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// Foreign marks go first, then the punctuation they leave behind, then bare labels get braces, and
// the ends are trimmed last. With the label S1, "Done by {S9}, . S1" becomes "Done by, . S1",
// "Done, . S1", "Done. S1", "Done. {S1}" and at last "Done.".
std::string clean_up(std::string_view input, const std::vector<std::string>& labels,
                     const std::vector<std::string>& words) {
  std::string t = fixed(item_refs).replace_all(input, "");
  t = fixed(brace_group).replace_each(t, [&](const Re::Match& m) -> std::string {
    const std::string_view inner = m.groups.size() > 1 && m.groups[1] ? *m.groups[1] : std::string_view();
    // A group stays only when its digits match a label: with S2 in the list "{ S2 }" becomes
    // "{S2}", while "{S9}" goes together with the white space before it.
    if (inner.size() > 1 && inner[0] == 'S' && ascii_digits(inner.substr(1)) && names_label(inner.substr(1), labels)) {
      const std::string_view whole = *m.groups[0];
      return std::string(whole.substr(0, whole.find('{'))) + "{" + std::string(inner) + "}";
    }
    return "";
  });
  {
    // Braces go everywhere but in the tags themselves.
    auto no_braces = [](std::string_view s) {
      std::string out;
      for (char c : s)
        if (c != '{' && c != '}') out += c;
      return out;
    };
    std::string kept;
    std::size_t copied = 0;
    const std::string before = t;
    // Used only to walk over the tags: the returned text is dropped, and kept collects each tag as
    // it is and the text between them without stray braces, so "a} {S1} b{" gives "a {S1} b".
    fixed(tag).replace_each(before, [&](const Re::Match& m) {
      kept += no_braces(std::string_view(before).substr(copied, m.start - copied));
      kept += *m.groups[0];
      copied = m.end;
      return std::string();
    });
    kept += no_braces(std::string_view(before).substr(copied));
    t = std::move(kept);
  }
  // Comma runs shrink before commas beside brackets go, and empty brackets come last: "(, , )"
  // turns into "(, )", then "()", then nothing.
  t = fixed(comma_run).replace_all(t, "$1");
  t = fixed(comma_close).replace_all(t, "$1");
  t = fixed(comma_open).replace_all(t, "$1");
  t = fixed(empty_parens).replace_all(t, "");
  if (!words.empty()) {
    std::string joined;
    for (const auto& w : words) {
      if (!joined.empty()) joined += '|';
      joined += escaped(w);
    }
    // The words are escaped, so a dot in one matches only a dot. If the joined pattern does not
    // compile, the step is skipped.
    if (auto re = Re::compile("\\s*[(（](" + joined + ")[)）]")) t = re->replace_all(t, "");
  }
  t = fixed(dangling_by).replace_all(t, "$2");
  t = fixed(comma_end).replace_all(t, "$1");
  {
    // Match offsets refer to the text before replacing, so the neighbours are looked up in this
    // copy.
    const std::string before = t;
    t = fixed(bare_label).replace_each(before, [&](const Re::Match& m) -> std::string {
      const std::string_view whole = *m.groups[0];
      auto prior = u8::last(std::string_view(before).substr(0, m.start));
      auto after = u8::decode(before, m.end);
      // Leaves "MS12" and labels already in braces alone. Only ASCII neighbours count, so a label
      // right after a Chinese character is still found.
      const bool glued_before = prior && prior->cp < 0x80 &&
                                (std::isalnum(static_cast<int>(prior->cp)) || prior->cp == '_' || prior->cp == '{');
      const bool glued_after = after && after->cp == '}';
      if (glued_before || glued_after || labels.empty()) return std::string(whole);
      const std::string_view digits = *m.groups[1];
      if (names_label(digits, labels)) return "{S" + std::string(digits) + "}";
      return std::string(whole);
    });
  }
  // Must follow the wrapping of bare labels, so that a label after the last sentence mark is
  // dropped too.
  t = fixed(trailing_tags).replace_all(t, "$1", true);
  return fixed(ends).replace_all(t, "");
}

std::string cut_at_sentence(std::string_view text, std::string_view lang, std::string_view as_written,
                            std::uint32_t limit) {
  const std::u32string cps = u8::code_points(text);
  const std::size_t n = cps.size();
  const std::size_t m = u8::code_points(as_written).size();
  // A text well under the limit was not cut: with limit 100, 97 written characters return here and
  // 98 go on.
  if (m + 2 < limit) return std::string(text);
  if (cps.empty()) return std::string(text);
  const std::u32string_view closing = U"。！？.!?）)」”\"";
  if (closing.find(cps.back()) != std::u32string_view::npos) return std::string(text);
  auto prefix = [&](std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) u8::append(out, cps[i]);
    return out;
  };
  for (std::size_t k = n; k-- > 0;) {
    const char32_t c = cps[k];
    // A full stop needs white space after it, so the one in "3.5" does not end a sentence.
    const bool end = c == U'。' || c == U'！' || c == U'？' || c == U'!' || c == U'?' ||
                     (c == U'.' && k + 1 < n && core::text::is_white_space(cps[k + 1]));
    if (end) {
      // At least a third of the text must remain: of 90 characters, an end that keeps 21 is
      // refused and the last comma or semicolon is tried instead. Earlier ends would keep even
      // less, hence the break.
      if (k + 1 >= n / 3) return prefix(k + 1);
      break;
    }
  }
  for (std::size_t p = n; p-- > 0;) {
    const char32_t c = cps[p];
    if (c == U'；' || c == U';' || c == U'，' || c == U',') {
      if (p >= n / 3) return prefix(p) + (lang == "zh" ? "。" : ".");
      break;
    }
  }
  return std::string(text);
}

std::vector<std::string> gather_refs(const std::vector<std::vector<std::string>>& ref_lists, std::size_t max,
                                     const std::function<std::size_t(std::string_view)>& position) {
  std::vector<const std::vector<std::string>*> lists;
  for (const auto& l : ref_lists)
    if (!l.empty()) lists.push_back(&l);
  std::vector<std::string> out;
  if (max == 0) return out;
  auto add = [&](const std::string& ref) {
    if (std::find(out.begin(), out.end(), ref) == out.end()) out.push_back(ref);
  };
  const std::size_t n = lists.size();
  if (n > max) {
    if (max == 1) {
      out.push_back(lists[0]->front());
    } else {
      // Spreads the picks evenly from the first list to the last, rounding to the nearest: 5 lists
      // and max 3 give lists 0, 2 and 4. The divisor is why max 1 is handled apart. Equal refs are
      // added once, so fewer than max may result.
      for (std::size_t k = 0; k < max; ++k) add(lists[(k * (n - 1) + (max - 1) / 2) / (max - 1)]->front());
    }
  } else {
    // Takes the first ref of each list, then the second of each, so that every list is served
    // before one gets more: [a, b] and [c] give a, c, b. Ends when no list reaches index i.
    for (std::size_t i = 0; out.size() < max; ++i) {
      bool any = false;
      for (const auto* l : lists) {
        if (i >= l->size()) continue;
        any = true;
        if (out.size() < max) add((*l)[i]);
      }
      if (!any) break;
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [&](const std::string& a, const std::string& b) { return position(a) < position(b); });
  return out;
}

std::uint32_t speaker_number(std::string_view label) {
  if (label.empty()) return UINT32_MAX;
  std::size_t at = 0;
  u8::next_or_replacement(label, at);
  std::string_view rest = label.substr(at);
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (!ascii_digits(rest)) return UINT32_MAX;
  std::uint64_t v = 0;
  for (char c : rest) {
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so v cannot overflow 64 bits however long the label is.
    if (v > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<std::uint32_t>(v);
}

std::vector<std::string> speakers(const std::vector<input::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.speaker != "?") out.push_back(l.speaker);
  // Numeric order puts S2 before S10; labels without a number get the largest value and go last.
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return speaker_number(a) < speaker_number(b); });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string at_most(std::string_view text, std::uint32_t limit) {
  std::size_t at = 0;
  for (std::uint32_t n = 0; n < limit && at < text.size(); ++n) u8::next_or_replacement(text, at);
  return std::string(text.substr(0, at));
}

// Counts the longest common run in a range, then puts what lies before and after it on the stack
// as new ranges. Pairs therefore never cross: for x a b against a b x, the run a b counts 2 and x
// stays unpaired.
std::size_t matched_units(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::map<std::string_view, std::vector<std::size_t>> in_b;
  for (std::size_t j = 0; j < b.size(); ++j) in_b[b[j]].push_back(j);
  struct Range {
    std::size_t a0, a1, b0, b1;
  };
  std::vector<Range> stack{{0, a.size(), 0, b.size()}};
  std::size_t total = 0;
  while (!stack.empty()) {
    const Range r = stack.back();
    stack.pop_back();
    std::size_t best_a = 0, best_b = 0, best = 0;
    std::map<std::size_t, std::size_t> previous;  // run length ending at (i - 1, j)
    for (std::size_t i = r.a0; i < r.a1; ++i) {
      std::map<std::size_t, std::size_t> current;
      auto it = in_b.find(a[i]);
      if (it != in_b.end())
        for (std::size_t j : it->second) {
          if (j < r.b0 || j >= r.b1) continue;
          // Without the test, j - 1 would wrap round at j = 0.
          auto before = j > r.b0 ? previous.find(j - 1) : previous.end();
          const std::size_t run = (before == previous.end() ? 0 : before->second) + 1;
          current[j] = run;
          if (run > best) best = run, best_a = i + 1 - run, best_b = j + 1 - run;
        }
      previous = std::move(current);
    }
    if (best == 0) continue;
    total += best;
    if (best_a > r.a0 && best_b > r.b0) stack.push_back({r.a0, best_a, r.b0, best_b});
    if (best_a + best < r.a1 && best_b + best < r.b1) stack.push_back({best_a + best, r.a1, best_b + best, r.b1});
  }
  return total;
}

json::Json nullable(const json::Json& schema) {
  json::Json null = json::Json::object();
  null["type"] = "null";
  json::Json out = json::Json::object();
  out["anyOf"] = json::Json::array({schema, std::move(null)});
  return out;
}

bool has_cjk(std::string_view text) { return fixed(cjk_run).search(text); }

std::optional<std::string> without_cjk(std::string_view text) {
  if (!has_cjk(text)) return std::nullopt;
  // Brackets go before the runs, or "plan (计划)" would keep an empty pair.
  std::string t = fixed(cjk_parens).replace_all(text, "");
  t = fixed(cjk_run).replace_all(t, "");
  t = fixed(spaces).replace_all(t, " ");
  return std::string(core::text::trim_white_space(t));
}

}  // namespace core::intelligence::local::text
