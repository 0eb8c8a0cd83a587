#pragma once
// The fixed sentences and phrases that take no argument (labels, headings,
// status words, errors and hints), by name, in Chinese and English. The texts
// are data (fixed/sentences.txt), generated into two tables at build time;
// their names are the constants of strings::sentence in the generated
// strings/sentence.hpp, which is what callers include.
#include <cstdint>
#include <string_view>

#include "strings/lang.hpp"

namespace quorvel::strings::table {

// One fixed sentence. Only its generated name makes one, so a lookup can never
// fall outside the tables.
class Sentence {
 public:
  // Its place in the tables.
  constexpr std::uint16_t number() const { return number_; }
  friend constexpr bool operator==(Sentence, Sentence) = default;

 private:
  friend struct SentenceNames;
  explicit constexpr Sentence(std::uint16_t number) : number_(number) {}

  std::uint16_t number_;
};

// The sentence in the language: Chinese for the byte 0, English for any other.
// Static text; no allocation, no failure.
std::string_view text_by_id(Lang lang, Sentence sentence);

}  // namespace quorvel::strings::table
