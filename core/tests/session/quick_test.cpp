/*
 * Compares two readers of the same JSON records: the quick one, and the strict one that parses the
 * whole text and then calls from_json(). agrees() holds both against each other for a single text,
 * and the variant helpers feed it copies of a record with one thing changed at a time. The tests
 * supply records with their optional fields filled in, because a key that is not written cannot be
 * varied. Random lines come from fixed seeds, so a failing text comes up again on the next run.
 */
#include "contract/session/quick.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/session/meta.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/state.hpp"
#include "contract/session/transcript.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace session = core::contract::session;
namespace quick = session::quick;
using session::Json;

// What the records read from the same text the strict way.
template <class R>
session::Parsed<R> strict(std::string_view text, const core::json::ParseOptions& options = {}) {
  // The options decide, among other things, what happens to repeated keys; Speakers brings its
  // own, the other records here use the defaults.
  auto v = session::parse_text(text, options);
  if (!v) return std::unexpected(v.error());
  return R::from_json(*v);
}

// Every value a field may be given in place of its own.
const char* const replacements[] = {
    "null", "true", "false", "0", "-1", "7", "4294967295", "4294967296", "18446744073709551615", "-9223372036854775808",
    "1.5", "-0.0", "1e308", "\"\"", "\"x\"", "\"mic\"", "\"system\"", "\"live\"", "\"final\"", "\"local\"",
    "\"person\"", "[]", "[\"u1\"]", "[1]", "{}", "{\"mic\":null}", "{\"live\":null}", "{\"a\":1}",
};

// Reads `text` both ways: where the quick way answers, it answers as the
// strict way does; where the strict way refuses, so does the quick way.
// Only the forms left to the strict way (`left_over`) may be refused although read there.
template <class R>
void agrees(const std::string& text, const core::json::ParseOptions& options = {}, bool left_over = false) {
  auto fast = quick::record<R>(text);
  auto slow = strict<R>(text, options);
  if (fast) {
    // A failed ASSERT leaves just this function, so the caller goes on with its remaining
    // variants. When both ways refuse, nothing is reported, as that counts as agreement.
    ASSERT_TRUE(slow) << text << "\n" << slow.error().text;
    EXPECT_TRUE(*fast == *slow) << text;
  } else if (slow) {
    EXPECT_TRUE(left_over) << "refused what the strict way reads: " << text;
  }
}

// An enumeration's word as a one-key object.
bool object_form(std::string_view r) { return r.ends_with(":null}"); }

// Each field of a record's JSON form removed, made null, given each other
// value, repeated, and an unknown key added; each variant read both ways.
template <class R>
void every_variant(const Json& base, const core::json::ParseOptions& options = {}) {
  agrees<R>(base.dump(), options);
  for (const auto& [key, value] : base.items()) {
    // Each variant starts from a new copy of the base, so a failure points to a single change.
    Json without = base;
    without.erase(key);
    agrees<R>(without.dump(), options);
    // Several of the values sit at the edges of number types: 4294967295 is the largest unsigned
    // 32-bit number and 4294967296 is one too many, and the longest two are the limits of 64-bit
    // integers.
    for (const char* r : replacements) {
      Json changed = base;
      changed[key] = Json::parse(r);
      // For a value such as {"mic":null} a refusal is tolerated, but if the quick way does accept
      // it, the result must still be equal.
      agrees<R>(changed.dump(), options, object_form(r));
    }
    std::string twice = base.dump();
    // A JSON object in memory cannot hold a key twice, so the repeat is spliced into the text
    // right after the opening brace: {"id":"u1"} becomes {"id":"u1","id":"u1"}. Both copies have
    // the same value, so this tests whether a repeat is accepted, not which copy wins.
    twice.insert(1, "\"" + key + "\":" + value.dump() + ",");
    agrees<R>(twice, options);
  }
  Json more = base;
  // The unknown value is nested, so a reader has to step over all of it, not just over one token,
  // to find the end of the record.
  more["unknown"] = Json::parse(R"({"deep":[1,{"x":null}]})");
  agrees<R>(more.dump(), options);
  // The first four are valid JSON of the wrong type; the last two are not complete JSON at all.
  for (const char* not_an_object : {"[]", "3", "\"line\"", "null", "{", ""}) agrees<R>(not_an_object, options);
}

session::TranscriptLine random_line(std::mt19937& rng, int n) {
  session::TranscriptLine l;
  l.id = "u" + std::to_string(n);
  // Dividing by 7 gives fractions without a short decimal form, so the times test that numbers
  // keep full precision through writing and reading. The end is at most 4.999 seconds after the
  // start and never before it.
  l.t0 = (rng() % 100000) / 7.0;
  l.t1 = l.t0 + (rng() % 5000) / 1000.0;
  l.track = rng() % 2 ? session::Track::mic : session::Track::system;
  l.speaker = rng() % 5 ? "S" + std::to_string(1 + rng() % 8) : "?";
  // Both texts need care in JSON: one has quotes and a backslash, the other a tab, and each has
  // characters outside ASCII.
  l.text = rng() % 2 ? "我们今天讨论一下，\"quoted\"\\ 这个项目" : "ship it\tnext week\u00e9";
  l.lang = rng() % 2 ? "zh" : "en";
  l.conf = (rng() % 1000) / 1000.0;
  l.src = static_cast<session::Src>(rng() % 4);
  // Two draws in three give a small revision from 1 to 3; the third takes a whole 32-bit number,
  // so values near the upper limit can occur.
  l.rev = static_cast<std::uint32_t>(rng() % 3 ? 1 + rng() % 3 : rng());
  if (rng() % 4 == 0) l.replaced_by = std::vector<std::string>{"u" + std::to_string(n + 1)};
  l.echo = rng() % 5 == 0;
  return l;
}

TEST(QuickRecords, ReadWhatTheWritersWroteAsTheStrictWayDoes) {
  std::mt19937 rng(13);
  for (int n = 0; n < 200; ++n) {
    const auto l = random_line(rng, n);
    const auto text = session::compact(l.to_json());
    auto fast = quick::record<session::TranscriptLine>(text);
    ASSERT_TRUE(fast) << text;
    // Comparing with the line that was written catches a mistake both readers share, which
    // agrees() alone would pass.
    EXPECT_EQ(*fast, l) << text;
    agrees<session::TranscriptLine>(text);
  }

  session::SummaryLine s;
  s.id = "s1";
  s.t0 = 0;
  s.t1 = 300;
  s.lang = "zh";
  s.text = "总结。";
  s.background.push_back({"release", "The build.", "meeting:earlier"});
  s.background.push_back({"term", "text", std::nullopt});
  s.generated_by = session::GeneratedBy::skill;
  s.at = "2024-05-01T09:05:10Z";
  auto summary = quick::record<session::SummaryLine>(session::compact(s.to_json()));
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, s);

  session::Speakers sp;
  sp.speakers["S1"] = {"张伟", session::NameSource::person, session::Guess{"Li", {"u1", "u2"}}, false, 12.5};
  // Nothing but the seconds is set here, so the reader also meets a speaker whose optional fields
  // are all empty.
  sp.speakers["S2"] = {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 3};
  sp.diarization = {{0, 1.5, "mic-0"}, {1.5, 3, "system-2"}};
  sp.mapping = {{"mic-0", "S1"}, {"system-2", "S2"}};
  sp.slots_full = true;
  sp.named_by["张伟"] = {{"u1", "2024-05-01T09:00:00Z", true}};
  // Written in the indented form, so white space between the tokens has to be accepted as well.
  auto speakers = quick::record<session::Speakers>(session::pretty(sp.to_json()));
  ASSERT_TRUE(speakers);
  EXPECT_EQ(*speakers, sp);
}

TEST(QuickRecords, NeverTakeWhatTheStrictWayRefusesNorReadItOtherwise) {
  std::mt19937 rng(7);
  auto l = random_line(rng, 1);
  // Set by hand instead of left to the random draw, so that both fields are sure to be present and
  // get varied.
  l.replaced_by = std::vector<std::string>{"u2", "u3"};
  l.echo = true;
  every_variant<session::TranscriptLine>(l.to_json());

  session::SummaryLine s;
  s.id = "s1";
  s.lang = "en";
  s.text = "t";
  s.background.push_back({"a", "b", "c"});
  s.at = "x";
  every_variant<session::SummaryLine>(s.to_json());
  // every_variant() changes top-level fields and replaces the background list as a whole, so
  // fields inside its entries are changed here. The second change is made on top of the first: the
  // source is still null when the term becomes a number.
  Json background = s.to_json();
  background["background"][0]["source"] = nullptr;
  agrees<session::SummaryLine>(background.dump());
  background["background"][0]["term"] = 1;
  agrees<session::SummaryLine>(background.dump());

  session::Speakers sp;
  sp.speakers["S1"] = {"Ann", session::NameSource::voice, session::Guess{"Bo", {"u1"}}, true, 1};
  sp.diarization = {{0, 1, "mic-0"}};
  sp.mapping = {{"mic-0", "S1"}};
  sp.named_by["Ann"] = {{"u1", "at", std::nullopt}};
  const auto options = session::Speakers::parse_options();
  every_variant<session::Speakers>(sp.to_json(), options);
  // These are the nested objects every_variant() does not reach into. The loop does the work of
  // every_inner_variant(), but passes the options Speakers needs.
  for (const char* pointer : {"/speakers/S1", "/speakers/S1/guess", "/diarization/0", "/named_by/Ann/0"}) {
    const Json::json_pointer at(pointer);
    const Json inner = sp.to_json()[at];
    for (const auto& [key, value] : inner.items()) {
      for (const char* r : replacements) {
        Json changed = sp.to_json();
        changed[at][key] = Json::parse(r);
        agrees<session::Speakers>(changed.dump(), options, object_form(r));
      }
      Json without = sp.to_json();
      without[at].erase(key);
      agrees<session::Speakers>(without.dump(), options);
    }
  }
  // A repeat the file permits inside its maps is left to the strict way, which keeps the last value.
  const std::string repeated = R"({"speakers":{"S1":{"seconds":1},"S1":{"seconds":2}}})";
  EXPECT_FALSE(quick::record<session::Speakers>(repeated));
  // Passing true allows the refusal just checked, although the strict way can read this text.
  agrees<session::Speakers>(repeated, options, true);
}

// Every field of the objects at `pointers` inside a record removed and given each other value.
template <class R>
void every_inner_variant(const Json& base, std::initializer_list<const char*> pointers) {
  for (const char* pointer : pointers) {
    const Json::json_pointer at(pointer);
    const Json inner = base[at];
    // Checked first, because a list would yield its indexes as keys, and those cannot be used to
    // set a field by name.
    ASSERT_TRUE(inner.is_object()) << pointer;
    for (const auto& [key, value] : inner.items()) {
      for (const char* r : replacements) {
        Json changed = base;
        changed[at][key] = Json::parse(r);
        agrees<R>(changed.dump(), {}, object_form(r));
      }
      Json without = base;
      without[at].erase(key);
      agrees<R>(without.dump());
    }
  }
}

session::Meta full_meta() {
  session::Meta m;
  m.id = "2024-05-01-0900";
  m.title = "周会 weekly";
  m.created_at = "2024-05-01T08:59:00Z";
  m.started_at = "2024-05-01T09:00:00Z";
  m.ended_at = "2024-05-01T10:00:00Z";
  m.recorded_at_source = session::RecordedAt::mtime;
  m.stop_reason = session::StopReason::agent;
  // Has to be set, since the test below varies the fields inside "/schedule" and an absent object
  // would end that check early.
  m.schedule = session::ScheduledBy{3, "2024-05-01T10:00:00Z"};
  m.sources = {session::Source::mic, session::Source::system};
  m.participants = std::vector<std::string>{"Ann", "张伟"};
  m.expected_speakers = 4;
  m.device = {"desk", "linux", "0.1"};
  m.tags = {"weekly"};
  m.status = "done";
  return m;
}

session::State full_state() {
  session::State s;
  s.state = session::RunState::recording;
  s.detail = session::Detail::capturing;
  s.progress = 0.5;
  s.pid = 4242;
  s.since = "2024-05-01T09:00:00Z";
  s.utterances = 10;
  s.recognised = 9;
  s.speakers = 3;
  s.audio_s = 60.5;
  s.transcribed_s = 55;
  s.duration_s = 61;
  s.last_summary_at = "2024-05-01T09:05:00Z";
  auto job = session::Pending::new_(session::Kind::summary, "zh", "0:300");
  job.tries = 2;
  job.last_error = "timeout";
  job.last_detail = "slow";
  // The inner checks reach into this object at "/pending_intelligence/0/running", so the job must
  // have a runner and must stay first in its list.
  job.running = session::Running{77, "2024-05-01T09:06:00Z", "agent", 1, 3, 40, "host", 123};
  job.limit_min = 5;
  job.who = "me";
  s.pending_intelligence = {job, session::Pending::new_(session::Kind::minutes, "en", std::nullopt)};
  s.pending_transcription = {{session::TranscriptionGap::model_broken, 1, "no model"}};
  s.no_permission = {session::Track::system};
  s.joined_late = {{session::Track::system, 12.5}};
  // One span with an end and one still open, so both forms pass through the reader.
  s.mic_off = {{1, 2}, {5, std::nullopt}};
  s.paused = {{3, 4}};
  s.mic_on_resume = true;
  s.silent_tracks = {session::Track::mic};
  s.interruptions = {{30, "sleep"}};
  s.speakers_hint = "4";
  s.error = "none";
  s.control_socket = "/run/q.sock";
  return s;
}

TEST(QuickRecords, MetaAndStateReadAsTheStrictWayReadsThem) {
  const auto meta = full_meta();
  auto m = quick::record<session::Meta>(session::pretty(meta.to_json()));
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, meta);
  // The other extreme, a record with nothing but defaults. An empty optional is not equal to a
  // value, so a refusal fails here too.
  EXPECT_EQ(quick::record<session::Meta>(session::compact(session::Meta{}.to_json())), session::Meta{});
  every_variant<session::Meta>(meta.to_json());
  every_inner_variant<session::Meta>(meta.to_json(), {"/schedule", "/device"});

  const auto state = full_state();
  auto st = quick::record<session::State>(session::pretty(state.to_json()));
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, state);
  EXPECT_EQ(quick::record<session::State>(session::compact(session::State{}.to_json())), session::State{});
  every_variant<session::State>(state.to_json());
  every_inner_variant<session::State>(
      state.to_json(), {"/pending_intelligence/0", "/pending_intelligence/0/running", "/pending_transcription/0",
                        "/joined_late/0", "/mic_off/0", "/interruptions/0"});
}

TEST(QuickRecords, FilesWithAnyLineTheyRefuseAreLeftToTheStrictWay) {
  test_support::TempDir dir("quick");
  const auto file = dir.path() / "transcript.jsonl";
  std::mt19937 rng(3);
  std::string text;
  std::vector<session::TranscriptLine> want;
  for (int n = 0; n < 5; ++n) {
    // After each record come a carriage return, an empty line and a line of spaces. Ten extra
    // lines in all must be skipped, and the stray carriage return must not spoil the record.
    want.push_back(random_line(rng, n));
    text += session::compact(want.back().to_json()) + "\r\n\n   \n";
  }
  test_support::spill(file, text);
  auto read = quick::lines<session::TranscriptLine>(file, std::size_t{1} << 20);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, want);

  // A last line without its newline still counts when it is whole.
  test_support::spill(file, text + session::compact(want[0].to_json()));
  ASSERT_TRUE(quick::lines<session::TranscriptLine>(file, std::size_t{1} << 20));
  // Five lines from the text and the one added without a newline.
  EXPECT_EQ(quick::lines<session::TranscriptLine>(file, std::size_t{1} << 20)->size(), 6u);

  for (const char* bad : {R"({"id":"u9")", "{\"id\":1}", "[]", "\xff"}) {
    // The bad line stands between good ones, so returning what was read before it, or skipping it,
    // would show. The four kinds are a record cut short, a field of the wrong type, a value that
    // is not an object, and a byte that is not valid UTF-8.
    test_support::spill(file, text + bad + "\n" + text);
    EXPECT_FALSE(quick::lines<session::TranscriptLine>(file, std::size_t{1} << 20)) << bad;
  }
  // A missing file holds no lines, as the strict way reads it too.
  EXPECT_EQ(quick::lines<session::TranscriptLine>(dir.path() / "missing.jsonl", std::size_t{1} << 20),
            std::vector<session::TranscriptLine>{});
  // A folder exists but cannot be read as a file, so it gives no answer rather than an empty list.
  EXPECT_FALSE(quick::lines<session::TranscriptLine>(dir.path(), std::size_t{1} << 20));
}

}  // namespace
