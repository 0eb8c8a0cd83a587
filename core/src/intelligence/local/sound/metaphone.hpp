#pragma once
// Double Metaphone, the published phonetic keys of a Latin-script word: a
// primary key and an alternate one, here of any length (no four-letter cut).
#include <string>
#include <string_view>

namespace core::intelligence::local::sound::metaphone {

struct Keys {
  std::string primary;
  std::string alternate;
};

// `word` in ASCII letters (any case); other characters are passed over.
Keys keys(std::string_view word);

}  // namespace core::intelligence::local::sound::metaphone
