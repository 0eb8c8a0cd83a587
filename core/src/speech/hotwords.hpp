#pragma once
// Glossary terms as hotwords for the offline recogniser: each usable term part
// becomes one line of pieces (words, and Chinese characters one by one), and
// every part that cannot be one is dropped with its reason.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "log/run_log.hpp"
#include "models/vocab.hpp"

namespace core::speech::hotwords {

enum class Why { digit, symbol, unspellable };
std::string_view why_word(Why why);

struct Dropped {
  std::string term;         // the term part
  std::size_t index = 0;    // 1-based position of its term
  Why why = Why::symbol;
  bool operator==(const Dropped&) const = default;
};

// Whether a word can be cut into pieces of the recogniser's vocabulary, with
// the word-start mark before it.
class Speller {
 public:
  explicit Speller(const models::vocab::Pieces& pieces);
  bool spells(std::string_view word) const;

 private:
  std::unordered_map<std::string, float> pieces_;
  std::size_t max_len_ = 0;
};

// The glossary spellings of a library folder, in file order; none when the
// glossary cannot be read.
std::vector<std::string> glossary(const std::filesystem::path& library);

struct Converted {
  std::vector<std::string> lines;
  std::vector<Dropped> dropped;
};
Converted convert(const std::vector<std::string>& terms, const Speller* speller);

// True when at least one part of the term can be a hotword.
bool usable(std::string_view term, const Speller* speller);

// "hotwords" with the number of lines in use and of dropped parts, then one
// "hotword_dropped" per dropped part (its reason and term number, never its
// text). Nothing when there were no terms.
void log(const log::RunLog* run_log, const clock::Clock& clock, std::size_t terms, std::size_t lines,
         const std::vector<Dropped>& dropped);

}  // namespace core::speech::hotwords
