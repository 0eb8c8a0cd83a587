/*
 * Decides which facts about the machine are plain enough to be written out. Version texts are
 * tested for length and characters, and environment entries are cut down to their names.
 */
#include "diagnose/admitted.hpp"

#include <algorithm>

#include "text/utf8.hpp"

extern char** environ;

namespace quorvel::diagnose {

namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool is_version_text(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  const bool allowed = std::all_of(text.begin(), text.end(), [](char c) {
    return ascii_digit(c) || ascii_letter(c) || c == '.' || c == '-' || c == '+';
  });
  // The first character must be a digit, so "1.2-rc1" passes and "v1.2" does not.
  return allowed && ascii_digit(text.front());
}

std::vector<std::string> env_names_of(char** environment) {
  constexpr std::string_view prefix = "QUORVEL_";
  std::vector<std::string> out;
  for (char** e = environment; e && *e; ++e) {
    std::string_view entry(*e);
    // The value after "=" is cut off before anything else is done with the entry.
    const std::string name = core::text::utf8::replaced(entry.substr(0, entry.find('=')));
    if (!name.starts_with(prefix)) continue;
    const bool ok = name.size() > prefix.size() && name.size() <= 64 &&
                    std::all_of(name.begin() + prefix.size(), name.end(),
                                [](char c) { return (c >= 'A' && c <= 'Z') || ascii_digit(c) || c == '_'; });
    // An odd name such as "QUORVEL_foo" is still reported, but as "other", so its own text does
    // not get out.
    out.push_back(ok ? name : std::string("other"));
  }
  return out;
}

std::vector<std::string> env_names() { return env_names_of(environ); }

}  // namespace quorvel::diagnose
