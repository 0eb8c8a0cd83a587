#include "intelligence/local/minutes/patterns.hpp"

#include <array>
#include <memory>

#include "intelligence/local/regex.hpp"

namespace core::intelligence::local::minutes::patterns {

namespace {

constexpr std::array<std::string_view, 9> sources = {
    R"((?i)^(我|i)\s*(觉得|感觉|认为|想问|想说|看|估计|猜|记得|知道|不知道|是|也是|就是|说|think|feel|guess|wonder|believe|mean|was|am|'m|know|don't know))",
    // A placeholder word not running on into a Latin word: "Nancy sends the deck" is a real action.
    R"((?i)^[\s(（]*(无|没有|none|n/?a)(?![a-z])[^)）]*[)）]?\s*$)",
    R"((?i)^(嗯+[,，、 ]*)?(好|行|可以|没问题|收到|明白|ok|okay|sure|yes|yeah|will do|i'll|i will|我去|我来|我做))",
    R"(^[嗯哦啊呃唔噢额]+$)",
    R"((?i)建议|提议|可以考虑|\bsuggest|\bpropos|\bcould consider\b)",
    R"((?i)我觉得|我感觉|我认为|我建议|建议|要不|不如|或许|也许|可以考虑|\bi think\b|\bi feel\b|\bi'd suggest\b|\bmaybe\b|\bperhaps\b|\bhow about\b|\bwhat if\b|\bwe could\b)",
    R"(^you('ll)? (all|guys|both|two|people|lot)\b)",
    R"(^\{S\d+\}\s*(需要|要|去|来|负责|将|会)*)",
    R"((?i)^\{S\d+\}\s+(will|to|should|needs to|is to|must)?\s*)",
};

const regex::Re& compiled(Pattern p) {
  // One static per pattern: a job that never reaches a check never compiles its pattern.
  switch (p) {
#define ONE(n)                                            \
  case static_cast<Pattern>(n): {                         \
    static const auto re = regex::must(sources[(n) - 1]); \
    return *re;                                           \
  }
    ONE(1) ONE(2) ONE(3) ONE(4) ONE(5) ONE(6) ONE(7) ONE(8) ONE(9)
#undef ONE
  }
  static const auto none = regex::must("(?!)");
  return *none;
}

}  // namespace

std::string_view source(Pattern p) { return sources[static_cast<std::size_t>(p) - 1]; }

bool matches(Pattern p, std::string_view text) { return compiled(p).search(text); }

std::string strip(Pattern p, std::string_view text) { return compiled(p).replace_all(text, "", true); }

}  // namespace core::intelligence::local::minutes::patterns
