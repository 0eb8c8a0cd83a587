#pragma once
// The fixed sentences and phrases that take no argument (labels, headings,
// status words, errors and hints), by number, in Chinese and English. The
// texts are data (fixed/sentences.txt), generated into two tables at build
// time.
#include <cstdint>
#include <optional>
#include <string_view>

#include "strings/lang.hpp"

namespace quorvel::strings::table {

// The number of one fixed sentence. Written as a constant it is checked when
// the program is compiled, so a lookup can never fall outside the tables.
class Sentence {
 public:
  static constexpr std::uint16_t count = 529;

  consteval Sentence(unsigned number) : number_(checked(number)) {}

  // A number known only while the program runs; nothing when no sentence has it.
  static constexpr std::optional<Sentence> of(unsigned number) {
    if (number >= count) return std::nullopt;
    return Sentence(Unchecked{}, static_cast<std::uint16_t>(number));
  }

  constexpr std::uint16_t number() const { return number_; }
  friend constexpr bool operator==(Sentence, Sentence) = default;

 private:
  struct Unchecked {};
  constexpr Sentence(Unchecked, std::uint16_t number) : number_(number) {}
  static consteval std::uint16_t checked(unsigned number) {
    if (number >= count) throw "there is no fixed sentence with this number";
    return static_cast<std::uint16_t>(number);
  }

  std::uint16_t number_;
};

// The sentence in the language: Chinese for the byte 0, English for any other.
// Static text; no allocation, no failure.
std::string_view text_by_id(Lang lang, Sentence sentence);

}  // namespace quorvel::strings::table
