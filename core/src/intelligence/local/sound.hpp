#pragma once
// Sound-alike respelling: which of the model's respellings of a transcript
// line may stand. One is applied only when the line holds the old words, they
// are no protected spelling, the new words sound like them (Double Metaphone
// keys for Latin words, pinyin for Chinese) and the change brings a known
// spelling into the line; anything else is refused with its reason.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict.hpp"

namespace core::intelligence::local::sound {

struct Fix {
  std::string ref;
  std::string from;
  std::string to;
  bool operator==(const Fix&) const = default;
};

enum class Refusal { not_in_line, not_same_sound, protected_spelling, no_known_spelling, no_change };
// "not_in_line", "not_same_sound", "protected", "no_known_spelling", "no_change".
std::string_view word(Refusal refusal);
// The diagnostic it is counted under: "fix_" and its word.
std::string_view diagnostic(Refusal refusal);

// NFKC, full lower case, alphanumerics only.
std::u32string letters(std::string_view text);

bool same_sound(std::string_view a, std::string_view b);
bool brings_in(std::string_view from, std::string_view to, std::string_view known);
// The whole new text of the line, or why the fix is refused.
[[nodiscard]]
std::expected<std::string, Refusal> apply(std::string_view line, const Fix& fix,
                                          const std::vector<std::string>& protected_spellings,
                                          const std::vector<std::string>& known);

[[nodiscard]] std::expected<Fix, std::string> read_fix(const json::Json& value);
json::Json to_json(const Fix& fix);

}  // namespace core::intelligence::local::sound
