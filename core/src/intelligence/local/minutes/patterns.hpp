#pragma once
// The fixed patterns the local passes check the model's proposals with, in
// Chinese and English side by side; each compiled once per process, by its
// first user, and shared read-only.
#include <string>
#include <string_view>

namespace core::intelligence::local::minutes::patterns {

enum class Pattern {
  self_talk = 1,  // the speaker talks about themselves ("I think", "我觉得"), no task taken
  placeholder,    // the whole text is a placeholder: none, n/a, 无, 没有
  acceptance,     // the text begins by accepting ("好", "ok", "I'll", "我来")
  filler,         // interjections only
  proposal,       // proposes rather than settles ("suggest", "建议")
  opinion,        // voices an opinion or a suggestion
  group_you,      // "you" addressing a group ("you all", "you guys"); folded text
  doer_zh,        // a Chinese step's leading speaker placeholder and its modal verbs
  doer,           // another language's leading speaker placeholder and modal
};

// The pattern's source as it is compiled.
std::string_view source(Pattern pattern);
// Whether the pattern finds a match in the text.
bool matches(Pattern pattern, std::string_view text);
// The text without the pattern's first match (patterns 8 and 9 are tied to its start).
std::string strip(Pattern pattern, std::string_view text);

}  // namespace core::intelligence::local::minutes::patterns
