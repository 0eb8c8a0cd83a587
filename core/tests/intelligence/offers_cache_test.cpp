// One agent's offer read from stand-in tools, kept in the offers cache and
// reused, and a chosen model and effort judged against it.
#include <gtest/gtest.h>

#include "intelligence/offers/cache.hpp"
#include "intelligence/offers/reading.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/fixed_clock.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"

namespace o = core::intelligence::offers;
namespace a = core::intelligence::agents;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::slurp;
using test_support::spill;
using V = std::vector<std::string>;

namespace {

const auto never = core::intelligence::process::never;

// A stand-in that counts its runs in `<name>.runs` and answers by its arguments.
a::Seen tool(const fs::path& dir, std::string_view id, std::string_view cases, std::string version = "1.0.0") {
  // The script appends a line to this file before it looks at its arguments, so failed runs and
  // unknown arguments are counted as well. The case matches all arguments joined by spaces, so
  // 'debug models' does not also catch 'debug models --bundled'. Whatever the given cases leave
  // out exits with 1.
  const std::string runs = (dir / (std::string(id) + ".runs")).string();
  const auto path = test_support::stand_in(dir / "bin", id,
                                           "echo run >> '" + runs + "'\ncase \"$*\" in\n" + std::string(cases) +
                                               "\n  *) exit 1 ;;\nesac");
  return a::Seen{std::string(id), path, std::move(version), false};
}

// A missing file means that the tool was never started, and counts as zero.
std::size_t runs(const fs::path& dir, std::string_view id) {
  const fs::path p = dir / (std::string(id) + ".runs");
  if (!fs::exists(p)) return 0;
  const std::string t = slurp(p);
  return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
}

std::vector<std::string> ids(const o::Offer& offer) {
  std::vector<std::string> out;
  for (const auto& m : offer.models) out.push_back(m.id);
  return out;
}

// Lists the efforts low and high and the flag for keeping no session, but no flag for skills, so a
// reading of it must set one switch and leave the other off.
constexpr std::string_view claude_help =
    "  --help) echo 'Usage: claude [options]'; echo '  --effort LEVEL  Effort (low|high)';"
    " echo '  --no-session-persistence  Keep nothing' ;;";

}  // namespace

TEST(OfferCache, TheFileAndItsReading) {
  // The second model has no label, so the text below must leave the member out rather than write a
  // null.
  o::Kept k{"/bin/tool", "1.2.3", "1.0.0+1-2.000000003", 1700000000, true,
            o::Offer{{{"m1", "Model One"}, {"m2", std::nullopt}}, V{"low"}, true, false, {true, false, true}}};
  const std::string text = o::kept_text(k);
  // Compared as exact text: member order and indentation are fixed, and a change to the writer
  // shows up here.
  EXPECT_EQ(text, R"({
  "path": "/bin/tool",
  "version": "1.2.3",
  "quorvel": "1.0.0+1-2.000000003",
  "read_at": 1700000000,
  "unread": true,
  "offer": {
    "models": [
      {
        "id": "m1",
        "label": "Model One"
      },
      {
        "id": "m2"
      }
    ],
    "efforts": [
      "low"
    ],
    "models_read": true,
    "efforts_read": false,
    "switches": {
      "no_session": true,
      "no_skills": false,
      "allow_web": true
    }
  }
})");
  const auto back = o::parse_kept(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->offer, k.offer);
  EXPECT_EQ(back->read_at, k.read_at);
  EXPECT_TRUE(back->unread);

  // Order does not matter and the unknown "extra" is ignored. The members left out take defaults:
  // not unread, no reading time, both read marks false and every switch off. A null for the
  // efforts means that there is no list.
  const auto other_order = o::parse_kept(
      R"({"extra": 1, "offer": {"models": [{"id": "x"}], "efforts": null}, "quorvel": "q", "version": "v", "path": "/p"})");
  ASSERT_TRUE(other_order);
  EXPECT_EQ(other_order->offer, (o::Offer{{{"x", std::nullopt}}, std::nullopt, false, false, {}}));
  EXPECT_FALSE(other_order->unread);
  EXPECT_EQ(other_order->read_at, std::nullopt);
  // In turn: no build stamp, the same member twice, a model without an id, an offer without
  // models, text that breaks off, and no text. Each makes the whole entry void; no part of it is
  // used.
  for (std::string_view bad : {R"({"path": "/p", "version": "v", "offer": {"models": []}})",
                               R"({"path": "/p", "path": "/p", "version": "v", "quorvel": "q", "offer": {"models": []}})",
                               R"({"path": "/p", "version": "v", "quorvel": "q", "offer": {"models": [{"label": "x"}]}})",
                               R"({"path": "/p", "version": "v", "quorvel": "q", "offer": {}})", "{\"path\": ", ""})
    EXPECT_EQ(o::parse_kept(bad), std::nullopt) << bad;
}

TEST(OfferCache, AnEntryHoldsForOneToolVersionAndBuild) {
  test_support::TempDir dir("offers");
  const a::Row& row = *a::row("claude");
  const a::Seen seen{"claude", dir / "bin" / "claude", "2.1.0", false};
  const fs::path cache = dir / "cache";
  // Whether a reading counts as complete is the last argument of `keep`, not something worked out
  // from the offer. That is why this offer can be stored as incomplete further down.
  const o::Offer complete{{{"opus", std::nullopt}}, V{"low"}, false, true, {}};
  o::keep(cache, row, seen, complete, true);
  EXPECT_EQ(o::cached(cache, row, seen), complete);
  // The mark is written only for an incomplete reading; leaving it out means complete.
  EXPECT_EQ(slurp(cache / "claude.json").find("unread"), std::string::npos);

  a::Seen upgraded = seen;
  upgraded.version = "2.2.0";
  EXPECT_EQ(o::kept(cache, row, upgraded), std::nullopt);
  a::Seen moved = seen;
  moved.path = dir / "elsewhere" / "claude";
  EXPECT_EQ(o::kept(cache, row, moved), std::nullopt);
  // Paths are compared as written, without resolving them. "bin/./claude" names the same file, yet
  // it finds no entry, which costs no more than another reading.
  a::Seen same_path = seen;
  same_path.path = dir / "bin" / "." / "claude";
  EXPECT_EQ(o::kept(cache, row, same_path), std::nullopt);

  // An incomplete reading never replaces a complete one; it replaces an incomplete one.
  const o::Offer partial{{{"sonnet", std::nullopt}}, std::nullopt, false, false, {}};
  o::keep(cache, row, seen, partial, false);
  EXPECT_EQ(o::cached(cache, row, seen), complete);
  // The entry on disk is for 2.1.0, so it does not hold for 2.2.0 and cannot shield itself from
  // this incomplete reading. An agent has one file, so the older version's entry is overwritten.
  o::keep(cache, row, upgraded, partial, false);
  ASSERT_TRUE(o::kept(cache, row, upgraded));
  EXPECT_TRUE(o::kept(cache, row, upgraded)->unread);
  // `kept` returns an entry of either sort, while `cached` returns only a complete one.
  EXPECT_EQ(o::cached(cache, row, upgraded), std::nullopt);
  o::keep(cache, row, upgraded, complete, false);
  EXPECT_EQ(o::kept(cache, row, upgraded)->offer, complete);

  // Another build's entry, and a damaged file, are no entry, and are left in place.
  std::string text = slurp(cache / "claude.json");
  // The stamp of the running program is swapped for another one of the same form. Path and version
  // still match, so the stamp alone makes the entry void.
  const auto at = text.find(o::program_stamp());
  ASSERT_NE(at, std::string::npos);
  spill(cache / "claude.json", text.replace(at, o::program_stamp().size(), "1.0.0+0-0.000000000"));
  EXPECT_EQ(o::kept(cache, row, upgraded), std::nullopt);
  spill(cache / "claude.json", "{\"path\": \"");
  EXPECT_EQ(o::kept(cache, row, upgraded), std::nullopt);
  EXPECT_TRUE(fs::exists(cache / "claude.json"));
  // A damaged file does not count as a complete entry, so even an incomplete reading may replace
  // it.
  o::keep(cache, row, upgraded, partial, false);
  EXPECT_EQ(o::kept(cache, row, upgraded)->offer, partial);
}

TEST(OfferCache, TheFolderAndTheStamp) {
  test_support::Env env;
  env.set("HOME", "/home/someone");
  // Set but empty is treated like unset, so the folder falls back to the default place below HOME.
  env.set("QUORVEL_APP_DATA", "");
  env.unset("XDG_DATA_HOME");
  EXPECT_EQ(o::cache_dir(), fs::path("/home/someone/.local/share/quorvel/agents"));
  env.set("QUORVEL_APP_DATA", "/data");
  // With the variable set, "agents" is put straight below it, without the "quorvel" folder of the
  // default path.
  EXPECT_EQ(o::cache_dir(), fs::path("/data/agents"));
  const std::string stamp = o::program_stamp();
  EXPECT_TRUE(stamp.starts_with("1.0.0+")) << stamp;
  // The last dot and the nine digits after it, as in ".000000003", make 10 characters. The digits
  // are padded with zeros, so the length does not vary.
  EXPECT_EQ(stamp.size() - stamp.rfind('.'), 10u) << stamp;
}

TEST(OfferReading, ARowThatAsksNothingIsCompleteAtOnce) {
  test_support::TempDir dir("offers");
  const a::Row& row = *a::row("minimax");
  const auto seen = tool(dir.path(), "mcode", "");
  const auto r = o::read_and_keep(row, seen, dir / "cache", never);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.offer, o::fallback(row));
  EXPECT_EQ(runs(dir.path(), "mcode"), 0u);
  // The file is named after the row, "minimax", and not after the tool's own id, "mcode".
  EXPECT_EQ(slurp(dir / "cache" / "minimax.json").find("unread"), std::string::npos);
}

TEST(OfferReading, HelpGivesEffortsAndSwitches) {
  test_support::TempDir dir("offers");
  const a::Row& claude = *a::row("claude");
  const auto r = o::read(claude, tool(dir.path(), "claude", claude_help).path, {never, 10s});
  EXPECT_TRUE(r.complete);
  // These names come from the row's table, since the help text lists no models. `models_read`
  // therefore stays false, and the reading is complete all the same.
  EXPECT_EQ(ids(r.offer), (V{"sonnet", "opus", "fable"}));
  EXPECT_FALSE(r.offer.models_read);
  EXPECT_EQ(r.offer.efforts, (V{"low", "high"}));
  EXPECT_TRUE(r.offer.efforts_read);
  EXPECT_TRUE(r.offer.switches.no_session);
  EXPECT_FALSE(r.offer.switches.no_skills);

  // A help that does not list the flag: the installed tool takes no effort, and a chosen one is refused.
  const auto bare = tool(dir.path(), "claude2", "  --help) echo '  --model M  Model' ;;");
  const auto r2 = o::read(claude, bare.path, {never, 10s});
  EXPECT_EQ(r2.offer.efforts, std::nullopt);
  EXPECT_TRUE(r2.offer.efforts_read);
  EXPECT_EQ(a::accepts_listed(claude, {std::nullopt, "low"}, r2.offer.listed()).kind, a::Verdict::Kind::no_effort);

  // A help run that fails is unreadable, even when it lists the flag.
  const auto failing = tool(dir.path(), "claude3", "  --help) echo '  --effort L (low|high)'; exit 1 ;;");
  const auto r3 = o::read(claude, failing.path, {never, 10s});
  EXPECT_FALSE(r3.complete);
  EXPECT_EQ(r3.offer, o::fallback(claude));
}

TEST(OfferReading, CodexFallsBackToItsCatalogue) {
  test_support::TempDir dir("offers");
  const a::Row& codex = *a::row("codex");
  // The live listing exits with 3, so the bundled catalogue is asked next and gives c-1 with the
  // effort low. The help run is separate and still gives its switch.
  const auto seen = tool(dir.path(), "codex",
                         "  'debug models') exit 3 ;;\n"
                         "  'debug models --bundled') echo '{\"models\":[{\"slug\":\"c-1\",\"supported_reasoning_levels\":"
                         "[{\"effort\":\"low\"}]}]}' ;;\n"
                         "  'exec --help') echo '  --ephemeral  Forget the session' ;;");
  const auto r = o::read_and_keep(codex, seen, dir / "cache", never);
  // The catalogue's lists are used, but they don't count as read from the tool: both read marks
  // stay false and the entry is kept as unread.
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(ids(r.offer), (V{"c-1"}));
  EXPECT_FALSE(r.offer.models_read);
  EXPECT_EQ(r.offer.efforts, (V{"low"}));
  EXPECT_FALSE(r.offer.efforts_read);
  EXPECT_TRUE(r.offer.switches.no_session);
  EXPECT_NE(slurp(dir / "cache" / "codex.json").find("\"unread\": true"), std::string::npos);
}

TEST(OfferReading, AToolPastItsLimitGivesTheTablesListsAndIsKilled) {
  test_support::TempDir dir("offers");
  // `exec` lets the sleep take over the shell's process id, so the id in the file is that of the
  // process that must be killed.
  const auto seen = tool(dir.path(), "agy", "  *) echo $$ > '" + (dir / "agy.pid").string() + "'; exec sleep 600 ;;");
  const auto start = std::chrono::steady_clock::now();
  const auto r = o::read(*a::row("antigravity"), seen.path, {never, 1s});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);  // of its 600
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.offer, o::fallback(*a::row("antigravity")));
  // The call fails only if the process is gone and has been waited for, so the reading must not
  // leave a stopped child behind.
  EXPECT_NE(::kill(std::stoi(slurp(dir / "agy.pid")), 0), 0);
}

TEST(OfferReading, AKeptReadingIsReusedAndAFreshOneLastsAMinute) {
  test_support::TempDir dir("offers");
  const a::Row& row = *a::row("antigravity");
  const fs::path cache = dir / "cache";
  // Fails fast every time: an incomplete reading, kept, and `offer` does not ask again.
  const auto failing = tool(dir.path(), "agy", "");
  EXPECT_EQ(o::offer(row, failing, cache, never), o::fallback(row));
  // One reading may start the tool more than once, so later counts are compared with multiples of
  // this one and not with fixed numbers.
  const std::size_t first = runs(dir.path(), "agy");
  EXPECT_GT(first, 0u);
  EXPECT_EQ(o::offer(row, failing, cache, never), o::fallback(row));
  EXPECT_EQ(runs(dir.path(), "agy"), first);
  // An incomplete entry is not good enough for `fresh_offer`, however new it is: the tool is asked
  // again and the count doubles.
  o::fresh_offer(row, failing, cache, never);
  EXPECT_EQ(runs(dir.path(), "agy"), 2 * first);

  // Another path and version, so the incomplete entry from above does not hold for this tool and
  // the reading starts anew.
  const auto working = tool(dir.path(), "agy2",
                            "  models) printf 'MODEL\\tNAME\\nm-1\\tOne\\n' ;;\n"
                            "  --help) echo '  --effort L  (low|max)'; echo '  --disable-slash-commands  No' ;;",
                            "2.0.0");
  test_support::FixedClock clock("2026-01-01T00:00:00Z");
  const auto read = o::read_and_keep(row, working, cache, never, clock);
  ASSERT_TRUE(read.complete);
  const std::size_t once = runs(dir.path(), "agy2");
  // 59 seconds after the reading it is still fresh, and the tool is not started.
  clock.set(clock.now() + 59s);
  EXPECT_EQ(o::fresh_offer(row, working, cache, never, clock), read.offer);
  EXPECT_EQ(runs(dir.path(), "agy2"), once);
  // Exactly 60 seconds is already too old, so the tool runs again and the new reading carries the
  // present time.
  clock.set(clock.now() + 1s);
  EXPECT_EQ(o::fresh_offer(row, working, cache, never, clock), read.offer);
  EXPECT_EQ(runs(dir.path(), "agy2"), 2 * once);
  // The clock now stands before the time of the kept reading. A reading from the future is not
  // taken as fresh, or a clock set back could keep it in use for a long time.
  clock.set(clock.now() - 120s);
  o::fresh_offer(row, working, cache, never, clock);
  EXPECT_EQ(runs(dir.path(), "agy2"), 3 * once);
  // `offer` does not look at the age at all: a complete entry for this tool is enough.
  EXPECT_EQ(o::offer(row, working, cache, never), read.offer);
  EXPECT_EQ(runs(dir.path(), "agy2"), 3 * once);
}

TEST(OfferReading, AStoppedReadingIsNeverKept) {
  test_support::TempDir dir("offers");
  const auto seen = tool(dir.path(), "claude", claude_help);
  // The stop check says yes from the start. What comes back then says nothing about the tool, and
  // keeping it would pass off an interruption as an answer.
  const auto r = o::read_and_keep(*a::row("claude"), seen, dir / "cache", [] { return true; });
  EXPECT_FALSE(r.complete);
  EXPECT_FALSE(fs::exists(dir / "cache" / "claude.json"));
}

TEST(OfferJudging, AModelTheToolGainedIsReadAgainAndAccepted) {
  test_support::TempDir dir("offers");
  const a::Row& cursor = *a::row("cursor");
  // The tool prints this file, so its models can change while its path and version stay the same.
  // The cache entry goes on holding, as it would for a tool whose list is extended from elsewhere.
  const fs::path list = dir / "models.txt";
  spill(list, "fast-1 - Fast\n");
  const auto seen = tool(dir.path(), "agent", "  --list-models) cat '" + list.string() + "' ;;");
  const fs::path cache = dir / "cache";
  using K = a::Verdict::Kind;
  EXPECT_EQ(o::accepts_offered(cursor, seen, {"fast-1", std::nullopt}, cache, never).kind, K::accepted);
  // The refusal carries the list it was judged by, so a caller can show what may be chosen
  // instead.
  const auto refused = o::accepts_offered(cursor, seen, {"new-2", std::nullopt}, cache, never);
  EXPECT_EQ(refused.kind, K::model_not_listed);
  EXPECT_EQ(refused.offered, (V{"fast-1"}));
  spill(list, "fast-1 - Fast\nnew-2 - New\n");
  // The kept list has only fast-1, so new-2 can be accepted only after the tool was asked again.
  // The next check shows that the longer list was then kept.
  EXPECT_EQ(o::accepts_offered(cursor, seen, {"new-2", std::nullopt}, cache, never).kind, K::accepted);
  EXPECT_EQ(ids(*o::cached(cache, cursor, seen)), (V{"fast-1", "new-2"}));
}

TEST(OfferJudging, AToolTooOldIsJudgedByTheTableAndRunsNothing) {
  test_support::TempDir dir("offers");
  auto seen = tool(dir.path(), "claude", claude_help);
  // From here the tool must not be started at all. The switches all stay off, because no help was
  // read that could confirm them.
  seen.too_old = true;
  const a::Row& claude = *a::row("claude");
  const auto s = o::switches(claude, seen, dir / "cache", never);
  EXPECT_FALSE(s.no_session || s.no_skills || s.allow_web);
  EXPECT_EQ(o::accepts_offered(claude, seen, {std::nullopt, "max"}, dir / "cache", never).kind,
            a::Verdict::Kind::accepted);
  EXPECT_EQ(runs(dir.path(), "claude"), 0u);
  seen.too_old = false;
  // Without a cache folder the tool is asked directly, which takes one run.
  EXPECT_TRUE(o::switches(claude, seen, std::nullopt, never).no_session);
  EXPECT_EQ(runs(dir.path(), "claude"), 1u);
  // The cursor row has no switch to look up, so the run count stays at one.
  EXPECT_FALSE(o::switches(*a::row("cursor"), seen, std::nullopt, never).no_session);
  EXPECT_EQ(runs(dir.path(), "claude"), 1u);
}
