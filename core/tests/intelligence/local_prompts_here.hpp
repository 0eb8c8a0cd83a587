#pragma once
// A language's prompts made in memory for the tests of the passes: the words
// of local_words_fixture.hpp and every template a short text that shows its
// placeholders, so that a test can read back what a pass filled in.
#include "intelligence/local/words.hpp"
#include "intelligence/local_words_fixture.hpp"

namespace local_test {

inline core::intelligence::local::words::Prompts prompts_here() {
  core::intelligence::local::words::Prompts p;
  p.words = *core::intelligence::local::words::read(words_json().dump());
  p.passes = {
      {"notes", "NOTES {{transcript}}"},
      {"owner", "OWNER {{items}}"},
      {"topics", "TOPICS k={{k}}\n{{notes}}"},
      {"assign", "ASSIGN {{topics}}|{{none}}|{{notes}}|{{actions}}"},
      {"write", "WRITE {{title}}|{{when}}|{{notes}}|{{actions}}"},
      {"steps", "STEPS {{when}}|{{groups}}"},
      {"overview", "OVERVIEW {{when}}|{{context}}|{{people}}|{{opening}}|{{points}}"},
      {"names", "NAMES {{context}}|{{glossary}}|{{transcript}}"},
      {"fix", "FIX {{context}}|{{glossary}}|{{spellings}}|{{transcript}}"},
  };
  p.jobs = {{"summary", "SUMMARY {{summaries}}|{{transcript}}"}, {"translate", "TRANSLATE {{minutes}}"}};
  return p;
}

}  // namespace local_test
