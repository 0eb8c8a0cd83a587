// `models plan` of the program as shipped, on its built-in manifest, with
// nothing downloaded: every speech model counts, the diarizer's graph and
// weights included, and nothing is asked of the network. The sentences that
// tell the same sizes (the help of `models get`, the setup's next step) say
// what the plan says.
#include <gtest/gtest.h>

#include "../support/program.hpp"
#include "json/strict.hpp"
#include "report/bytes.hpp"

namespace {

using core::json::Json;

// The pinned files the program loads, fetched one by one: the two recognisers'
// encoder, decoder, joiner and tokens (and the caption model's bpe.model), the
// voice detector, the voiceprint model and the diarizer's graph and weights.
constexpr std::uint64_t offline = 69'037'476u + 5'165'101u + 1'033'479u + 25'645u;
constexpr std::uint64_t streaming = 181'895'032u + 13'876'452u + 3'228'404u + 56'317u + 244'836u;
constexpr std::uint64_t first_download = offline + streaming + 643'854u + 28'281'164u + 364'375u + 120'479'872u;

TEST(BuiltinPlan, CountsEachPinnedFileOfEverySpeechModel) {
  program_test::Scratch s;
  const auto r = s.run({"--json", "models", "plan"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const Json j = Json::parse(r.out);
  EXPECT_EQ(j["download_bytes"], first_download);
  EXPECT_EQ(j["installed_bytes"], first_download);
  EXPECT_EQ(j["missing"], Json::parse(R"(["vad","recognizer","diarizer","embedder","preview"])"));
  const auto plain = s.run({"models", "plan"});
  EXPECT_NE(plain.out.find("424.3 MB to download, about 424.3 MB once installed."), std::string::npos)
      << plain.out << plain.err;
}

TEST(BuiltinPlan, TheHelpAndTheSetupTellTheSizesThePlanTells) {
  program_test::Scratch s;
  const Json plan = Json::parse(s.run({"--json", "models", "plan"}).out);
  const std::string download = quorvel::cli::human_bytes(plan["download_bytes"].get<std::uint64_t>());
  const std::string installed = quorvel::cli::human_bytes(plan["installed_bytes"].get<std::uint64_t>());
  const auto en = s.run({"models", "get", "--help"}, {"COLUMNS=400"});
  const auto zh = s.run({"models", "get", "--help"}, {"LANG=zh_CN.UTF-8"});
  ASSERT_EQ(en.code, 0) << en.err;
  ASSERT_EQ(zh.code, 0) << zh.err;
  // The pipe's width of 100 columns breaks lines: compare with every line run together.
  const auto joined = [](std::string text) {
    std::string out;
    for (char c : text) out += c == '\n' ? ' ' : c;
    for (std::size_t at; (at = out.find("  ")) != std::string::npos;) out.erase(at, 1);
    return out;
  };
  EXPECT_NE(joined(en.out).find("(about " + download + " to download, " + installed + " installed)"), std::string::npos)
      << en.out;
  EXPECT_NE(zh.out.find("需要下载约 " + download + "，装好后约占 " + installed), std::string::npos) << zh.out;
  // The sources it names are the manifest's: a model hub, its mirror and a release host.
  for (const auto* page : {&en.out, &zh.out}) EXPECT_EQ(page->find("ModelScope"), std::string::npos) << *page;

  const auto setup = s.run({"setup", "--library", (s.root() / "lib").string(), "--accept-terms"});
  ASSERT_EQ(setup.code, 0) << setup.out << setup.err;
  EXPECT_NE(joined(setup.out + setup.err).find("quorvel models get (about " + download + ")."), std::string::npos)
      << setup.out << setup.err;
}

}  // namespace
