#pragma once
// The regular expressions of the local passes on PCRE2: Unicode-aware
// classes, "$" only at the very end, invalid UTF-8 never a failure. Fixed
// patterns are compiled once per process (`must` in a static) and shared read-only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/utf8.hpp"

struct pcre2_real_code_8;

namespace core::intelligence::local::regex {

class Re {
 public:
  // None when the source does not compile.
  static std::unique_ptr<Re> compile(std::string_view source);
  ~Re();
  Re(const Re&) = delete;
  Re& operator=(const Re&) = delete;

  struct Match {
    std::size_t start = 0, end = 0;
    std::vector<std::optional<std::string_view>> groups;  // 0 is the whole match
  };

  // The first match at or after `from`.
  std::optional<Match> find(std::string_view subject, std::size_t from = 0) const;
  bool search(std::string_view subject) const { return find(subject).has_value(); }

  // Every match left to right (or the first only), each replaced by what `with` gives for it.
  template <class With>
  std::string replace_each(std::string_view subject, With with, bool first_only = false) const {
    std::string out;
    std::size_t at = 0, copied = 0;
    while (at <= subject.size()) {
      auto m = find(subject, at);
      if (!m) break;
      out.append(subject.substr(copied, m->start - copied));
      out += with(*m);
      copied = m->end;
      if (first_only) break;
      if (m->end > m->start) {
        at = m->end;
      } else {
        if (m->end >= subject.size()) break;
        std::size_t next = m->end;
        core::text::utf8::next_or_replacement(subject, next);
        out.append(subject.substr(m->end, next - m->end));
        copied = at = next;
      }
    }
    out.append(subject.substr(std::min(copied, subject.size())));
    return out;
  }

  // "$1" to "$9" stand for their groups; an unset group is empty.
  std::string replace_all(std::string_view subject, std::string_view replacement, bool first_only = false) const;

 private:
  explicit Re(pcre2_real_code_8* code) : code_(code) {}
  pcre2_real_code_8* code_;
};

// A constant pattern compiled; one that does not compile stops the program ("a fixed pattern"). Held in a
// function's static, it is compiled once, by its first user, while others wait.
std::unique_ptr<const Re> must(std::string_view source);

}  // namespace core::intelligence::local::regex
