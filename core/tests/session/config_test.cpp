/*
 * Checks how a library's config.json and the app's own config.json are read, defaulted, compared
 * with the schema and edited, and how key references are parsed. The file tests share a temporary
 * home holding a library folder: they put text into config.json, call the session functions, then
 * compare the bytes or the parsed value left on disk. Two ways of writing are told apart: a
 * whole-record write, which drops keys the record does not know, and an edit under a lock, which
 * keeps them and their order. The in-memory tests go from text to a parsed value to the record,
 * without a file.
 */
#include "contract/session/config.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "contract/schema.hpp"
#include "contract/session/key_ref.hpp"
#include "io/fd.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace session = core::contract::session;
namespace schema = core::contract::schema;
using core::contract::session::KeyRef;
using session::AppConfig;
using session::Config;
using session::IntelligenceMode;
using session::Json;
using test_support::named_file;
using test_support::slurp;
using test_support::spill;

fs::path fixture(std::string_view name) { return test_support::data_path({"session", "config", name}); }

// Looks one level down: an error wrapped with a file name has the JSON error as its source, while
// an unwrapped one carries it itself. The result is null when the payload is of another kind. The
// pointer belongs to the error passed in, so a call on a temporary must use it within the same
// expression.
const core::json::Error* json_error(const core::io::Error& err) {
  const core::io::Error* e = err.source() ? err.source() : &err;
  return std::get_if<core::json::Error>(&e->payload());
}

Json j(std::string_view text) { return Json::parse(text); }

// A config text with the three required keys and whatever `more` adds.
std::string config_with(std::string_view more, std::string_view intelligence = R"({"mode":"skill"})") {
  // Doubled braces are literal braces to fmt. The comma is added only when `more` has text, so
  // `more` must not begin with one; it may repeat one of the three keys, which is how a duplicate
  // is made. The order matters too: the newer-library test replaces the version digit by its
  // position.
  return fmt::format(R"({{"library_version":2,"default_lang":"en","intelligence":{}{}{}}})", intelligence,
                     more.empty() ? "" : ",", more);
}

// Returns a value, so it can only EXPECT, not ASSERT. On a refused text the failure is recorded
// and the caller goes on with a default Config, which means later mismatches in the same test may
// just follow from the first.
Config parsed(std::string_view text) {
  auto c = Config::from_json(j(text));
  EXPECT_TRUE(c.has_value()) << text << ": " << (c ? "" : c.error().text);
  return c.value_or(Config{});
}

class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = root_ / "library";
    fs::create_directories(library_ / ".quorvel");
  }

  fs::path config_file() const { return library_ / ".quorvel" / "config.json"; }
  void put_config(std::string_view text) const { spill(config_file(), text); }
  Json config_value() const { return Json::parse(slurp(config_file())); }

  // Must stay declared before root_, whose initializer asks it for the path; members are
  // initialized in declaration order.
  test_support::TempHome tmp_{"config"};
  fs::path root_ = tmp_.path();
  fs::path library_;
};

// ---- the record ----

TEST_F(ConfigFiles, FullFileReadsEveryField) {
  put_config(slurp(fixture("full.json")));
  const Config full = Config::read(library_).value();
  EXPECT_EQ(full.intelligence.mode, IntelligenceMode::byok);
  EXPECT_EQ(full.intelligence.effort, "high");
  // Consent is held as plain JSON: an entry that is an array rather than a consent record still
  // reads, and comes back unchanged.
  EXPECT_EQ(full.consent->at("later"), j("[1,2.5,null]"));
  EXPECT_EQ(full.default_tags, (std::vector<std::string>{"周会", "team"}));
  EXPECT_EQ(full.audio_retention, session::Retention::three_months);
  EXPECT_EQ(full.threads, (session::Threads{3, 2, 6}));
}

// Reading into the typed record and writing it back keeps only what the record has fields for. The
// edit test further down starts from the same fixture and keeps the unknown keys, so the two
// together fix the difference between the two ways of writing.
TEST_F(ConfigFiles, UnknownKeysAreReadOverAndGoneAfterAWholeRewrite) {
  put_config(slurp(fixture("older-build.json")));
  auto c = Config::read(library_);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_FALSE(c->minutes_both_langs);
  // The fixture has this key with the value null, which reads as an empty optional.
  EXPECT_FALSE(c->audio_retention.has_value());
  ASSERT_TRUE(c->write(library_).has_value());
  EXPECT_EQ(slurp(config_file()), slurp(fixture("older-build.rewritten.json")));
}

TEST_F(ConfigFiles, ANewLibraryStartsWithTheSetUpRecordAndItConformsToTheSchema) {
  // Takes away the folder SetUp made, so the write has to create it before it can put the file
  // there.
  fs::remove_all(library_ / ".quorvel");
  const Config fresh = Config::for_new_library("en");
  ASSERT_TRUE(fresh.write(library_).has_value()) << "the data folder is made first";
  EXPECT_EQ(slurp(config_file()), slurp(fixture("new-library.json")));
  // An empty list of violations means the value conforms. A new record has to pass the strict
  // schema, not just the more lenient reader.
  EXPECT_TRUE(schema::validate_value(schema::Contract::config, fresh.to_json(), "config.json").empty());
  EXPECT_FALSE(fresh.minutes_both_langs);
  EXPECT_TRUE(fresh.default_tags.empty());
  EXPECT_EQ(fresh.chosen_recognizer(), std::nullopt);
}

TEST_F(ConfigFiles, WriteIsRefusedInALibraryNewerThanThisBuild) {
  // Index 19 is the version digit: the opening brace is 0, the quoted name runs from 1 to 17 and
  // the colon is 18. The next assertion guards this count, so a change to the helper's text fails
  // here and not in some confusing way later.
  const std::string newer = config_with(R"("future":true)").replace(19, 1, "3");
  ASSERT_NE(newer.find("\"library_version\":3"), std::string::npos);
  put_config(newer);
  // The version already on disk decides, not the one in the record being written. The byte
  // comparison afterwards shows that the refusal comes before anything is changed.
  auto w = Config::for_new_library("zh").write(library_);
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().as_too_new(), nullptr);
  EXPECT_EQ(slurp(config_file()), newer);
  // The locked edits pass the same gate.
  auto e = session::edit_library_config(library_, "default_lang", Json("zh"));
  ASSERT_FALSE(e.has_value());
  EXPECT_NE(e.error().as_too_new(), nullptr);
  EXPECT_EQ(slurp(config_file()), newer);
}

// One bad field refuses the whole record; no default is put in its place.
TEST(ConfigRecord, RefusedFormsMakeTheWholeFileUnreadable) {
  struct Case {
    std::string text;
    const char* lead;
  };
  // `lead` is only the start of the expected message, so a case can be as exact or as loose as it
  // needs. 4294967296 is 2^32, one more than a u32 can hold, and 5.0 is refused although it is a
  // whole number. In the last case the top-level key_ref is merely an unknown key; the refusal
  // comes from the number inside intelligence.
  const std::vector<Case> cases = {
      {R"({"default_lang":"en","intelligence":{"mode":"skill"}})", "missing field `library_version`"},
      {R"({"library_version":2,"intelligence":{"mode":"skill"}})", "missing field `default_lang`"},
      {R"({"library_version":2,"default_lang":"en"})", "missing field `intelligence`"},
      {config_with("", R"({"model":"m"})"), "missing field `mode`"},
      {config_with("", R"({"mode":"Skill"})"), "unknown variant `Skill`"},
      {config_with("", R"({"mode":"cloud"})"),
       "unknown variant `cloud`, expected one of `hosted`, `byok`, `harness`, `skill` or `local`"},
      {config_with(R"("audio_retention":"12m")"), "unknown variant `12m`"},
      {config_with("", R"("skill")"), "invalid type: string \"skill\", expected struct Intelligence"},
      {config_with(R"("threads":[2,1,4])"), "invalid type: sequence, expected struct Threads"},
      {R"("config")", "invalid type: string \"config\", expected struct Config"},
      {config_with(R"("threads":{"asr":-1})"), "invalid value: integer `-1`, expected u32"},
      {config_with(R"("summary_interval_min":4294967296)"), "invalid value"},
      {config_with(R"("summary_interval_min":5.0)"), "invalid type: floating point"},
      {config_with(R"("minutes_both_langs":"yes")"), "invalid type"},
      {config_with(R"("default_tags":["a",1])"), "invalid type: integer `1`, expected a string"},
      {config_with(R"("key_ref":"env:A")", R"({"mode":"byok","key_ref":3})"), "invalid type"},
  };
  for (const auto& [text, lead] : cases) {
    SCOPED_TRACE(text);
    auto c = Config::from_json(j(text));
    ASSERT_FALSE(c.has_value());
    // Searching backwards from position 0 can match only at position 0, so this is a "starts with"
    // test that does not scan the rest of the message.
    EXPECT_EQ(c.error().text.rfind(lead, 0), 0u) << c.error().text;
  }
}

TEST_F(ConfigFiles, ReadFailuresNameTheFile) {
  auto missing = Config::read(library_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(core::io::Kind::not_found));
  EXPECT_EQ(named_file(missing.error()), "config.json");

  // Four ways to fail: an unknown word, a key given twice, a second value after the first, and
  // text cut off in the middle.
  for (const std::string& text : {config_with(R"("audio_retention":"12m")"),
                                  config_with(R"("default_lang":"zh")"),  // given twice
                                  config_with("") + "\n{}", std::string("{\"library_version\":2,")}) {
    SCOPED_TRACE(text);
    put_config(text);
    // Both readers have the same signature and must fail alike, so a caller may switch between
    // them without changing its error handling.
    for (auto read : {&Config::read, &session::read_library_config}) {
      auto c = read(library_);
      ASSERT_FALSE(c.has_value());
      EXPECT_TRUE(c.error().is(core::io::Kind::other));
      EXPECT_EQ(named_file(c.error()), "config.json");
      // The wrap that names the file must leave the JSON error reachable beneath it.
      EXPECT_NE(json_error(c.error()), nullptr);
    }
  }
  // Trailing text and repeated keys are caught while the file's text is read. They are tested
  // through a file because from_json receives a value that is already parsed.
  put_config(config_with("") + "\n{}");
  EXPECT_EQ(json_error(Config::read(library_).error())->text, "trailing characters");
  put_config(config_with(R"("default_lang":"zh")"));
  EXPECT_EQ(json_error(Config::read(library_).error())->text, "duplicate field `default_lang`");
}

TEST(ConfigRecord, MissingNullAndEmptyReadTheSame) {
  const Config bare = parsed(config_with(""));
  // Optional fields given as null equal absent ones, and so do false and an empty list for the
  // plain fields. Inside intelligence a null endpoint and an unknown key leave no trace either.
  EXPECT_EQ(parsed(config_with(R"("audio_retention":null,"recognizer":null,"consent":null,"threads":null)")), bare);
  EXPECT_EQ(parsed(config_with(R"("minutes_both_langs":false,"default_tags":[])")), bare);
  EXPECT_EQ(parsed(config_with("", R"({"mode":"skill","endpoint":null,"other":{"x":1}})")), bare);
  // Fields without a value are left out on output, not written as null. This text has no final
  // newline, while the files written by the edits end with one.
  EXPECT_EQ(session::pretty(bare.to_json()),
            "{\n  \"library_version\": 2,\n  \"default_lang\": \"en\",\n  \"intelligence\": {\n    \"mode\": "
            "\"skill\"\n  }\n}");
}

// The reader takes what the schema refuses; both behaviours are meant.
TEST(ConfigRecord, TheReaderIsMoreLenientThanTheSchema) {
  struct Case {
    std::string text;
    const char* path;
  };
  // `path` is where the first violation is expected. A bad value is reported at its own place, so
  // an asr of 0 gives /threads/asr, but a key that does not belong is reported at the object
  // holding it, so gpu gives /threads.
  const std::vector<Case> cases = {
      {R"({"library_version":0,"default_lang":"en","intelligence":{"mode":"skill"}})", "/library_version"},
      {R"({"library_version":2,"default_lang":"e","intelligence":{"mode":"skill"}})", "/default_lang"},
      {config_with(R"("summary_interval_min":0)"), "/summary_interval_min"},
      {config_with(R"("threads":{"asr":0})"), "/threads/asr"},
      {config_with(R"("threads":{"gpu":1})"), "/threads"},
      {config_with(R"("recognizer":"")"), "/recognizer"},
      {config_with("", R"({"mode":"byok","key_ref":"sk-live-123"})"), "/intelligence/key_ref"},
      {config_with("", R"({"mode":"harness","agent":""})"), "/intelligence/agent"},
      {config_with("", R"({"mode":"skill","sandbox":"on"})"), "/intelligence"},
      {config_with(R"("consent":"yes")"), "/consent"},
      {config_with(R"("consent":{"byok":{"at":"2024-05-01T09:30:00Z"}})"), "/consent/byok"},
  };
  for (const auto& [text, path] : cases) {
    SCOPED_TRACE(text);
    // Called only for the expectation inside it, that the reader accepts the text; the record is
    // dropped.
    parsed(text);
    auto violations = schema::validate_value(schema::Contract::config, j(text), "config.json");
    // Has to stop the test when the list is empty, because the next line takes its first element.
    ASSERT_FALSE(violations.empty());
    EXPECT_EQ(violations.front().path, path) << violations.front().display();
  }
  // Unknown keys at the top level are allowed by both.
  EXPECT_TRUE(schema::validate_value(schema::Contract::config, j(config_with(R"("speaker":{},"x":1)")), "config.json")
                  .empty());
  // Words are enforced by both.
  EXPECT_FALSE(Config::from_json(j(config_with(R"("audio_retention":"12m")"))).has_value());
  EXPECT_FALSE(
      schema::validate_value(schema::Contract::config, j(config_with(R"("audio_retention":"12m")")), "config.json")
          .empty());
}

// ---- values in force ----

TEST(ConfigInForce, SummaryInterval) {
  struct Case {
    const char* more;
    double seconds;
    std::uint32_t minutes;
  };
  // An absent interval means 5 minutes, and a stored one below 2 is raised to 2: 0 and 1 both give
  // 120 seconds, 15 gives 900. The largest u32 times 60 does not fit in 32 bits, which is why the
  // seconds are compared as a double.
  for (auto [more, seconds, minutes] :
       {Case{"", 300.0, 5}, Case{R"("summary_interval_min":1)", 120.0, 2}, Case{R"("summary_interval_min":0)", 120.0, 2},
        Case{R"("summary_interval_min":2)", 120.0, 2}, Case{R"("summary_interval_min":15)", 900.0, 15},
        Case{R"("summary_interval_min":4294967295)", 4294967295.0 * 60.0, 4294967295u}}) {
    SCOPED_TRACE(more);
    const Config c = parsed(config_with(more));
    EXPECT_EQ(c.summary_every_s(), seconds);
    EXPECT_EQ(c.summary_interval_in_force(), minutes);
  }
  // The static form takes whether a value is set and then the value. With false the 30 is ignored
  // and the default of 5 comes back.
  EXPECT_EQ(Config::summary_interval_in_force(false, 30), 5u);
  EXPECT_EQ(Config::summary_interval_in_force(true, 0), 2u);
  EXPECT_EQ(Config::summary_interval_in_force(true, 10), 10u);
  // 2^40 has only zeros in its low 32 bits, so plain narrowing would make it 0 and the minimum
  // would then turn it into 2. The expected result is the largest u32 instead.
  EXPECT_EQ(Config::summary_interval_in_force(true, 1ull << 40), 4294967295u);
}

TEST(ConfigInForce, ThreadCounts) {
  struct Case {
    const char* more;
    std::uint32_t asr, embed, diarize;
  };
  // Without stored counts the values are 2, 1 and 4, and a stored 0 is raised to 1. For embed the
  // default and the minimum are both 1, so the row with asr and diarize at 0 is the one that tells
  // them apart: it gives 1 and 1, not 2 and 4.
  for (auto [more, asr, embed, diarize] :
       {Case{"", 2, 1, 4}, Case{R"("threads":{})", 2, 1, 4}, Case{R"("threads":{"embed":0})", 2, 1, 4},
        Case{R"("threads":{"asr":0,"embed":3,"diarize":0})", 1, 3, 1},
        Case{R"("threads":{"asr":8,"diarize":16})", 8, 1, 16}}) {
    SCOPED_TRACE(more);
    const Config c = parsed(config_with(more));
    EXPECT_EQ(c.asr_threads(), asr);
    EXPECT_EQ(c.embed_threads(), embed);
    EXPECT_EQ(c.diarize_threads(), diarize);
  }
  // Stored values stay as stored: only the accessors raise them.
  const Config zero = parsed(config_with(R"("threads":{"embed":0})"));
  EXPECT_EQ(zero.threads->embed, 0u);
  EXPECT_EQ(zero.threads->embed_in_force(), 1u);
  // The stored 0 is written back as 0 and the counts that were not given stay out, so a read and a
  // write do not turn defaults into settings.
  EXPECT_EQ(session::compact(zero.threads->to_json()), R"({"embed":0})");
  EXPECT_EQ(session::compact(session::Threads{}.to_json()), "{}");
}

TEST(ConfigInForce, RecognizerAndWhoWrites) {
  // An empty name counts as no choice, the same as an absent key.
  EXPECT_EQ(parsed(config_with(R"("recognizer":"")")).chosen_recognizer(), std::nullopt);
  EXPECT_EQ(parsed(config_with("")).chosen_recognizer(), std::nullopt);
  EXPECT_EQ(parsed(config_with(R"("recognizer":"big")")).chosen_recognizer(), "big");

  struct Case {
    const char* intelligence;
    bool ours;
  };
  // Modes byok, harness and local give true by themselves; skill gives false whatever else is set.
  // Hosted depends on the endpoint: it must hold something besides white space, though spaces
  // around a real address do no harm. The doubled backslashes leave JSON escapes in the text, so
  // it is the JSON parser that produces the ideographic and no-break spaces.
  for (auto [intelligence, ours] : {
           Case{R"({"mode":"byok"})", true},
           Case{R"({"mode":"harness"})", true},
           Case{R"({"mode":"local"})", true},
           Case{R"({"mode":"skill"})", false},
           Case{R"({"mode":"skill","endpoint":"https://x.example","key_ref":"env:K","agent":"a"})", false},
           Case{R"({"mode":"hosted"})", false},
           Case{R"({"mode":"hosted","endpoint":""})", false},
           Case{R"({"mode":"hosted","endpoint":"   "})", false},
           Case{"{\"mode\":\"hosted\",\"endpoint\":\"\\u3000\\u00a0\\t\\n\"}", false},  // Unicode white space only
           Case{R"({"mode":"hosted","endpoint":" https://api.example.com "})", true},
       }) {
    SCOPED_TRACE(intelligence);
    EXPECT_EQ(parsed(config_with("", intelligence)).core_writes(), ours);
  }
}

// ---- locked edits ----

TEST_F(ConfigFiles, EditKeepsUnknownKeysAndTheirOrder) {
  put_config(slurp(fixture("older-build.json")));
  ASSERT_TRUE(session::edit_library_config(library_, "default_lang", Json("zh")).has_value());
  ASSERT_TRUE(session::edit_library_config(library_, "summary_interval_min", Json(10)).has_value());
  // default_lang changes where it stands, between speaker and intelligence, while
  // summary_interval_min was absent and goes last. Unknown keys, the null and the 0 for embed
  // remain, because the edit works on the JSON value and not on the typed record.
  EXPECT_EQ(slurp(config_file()),
            "{\n"
            "  \"library_version\": 2,\n"
            "  \"speaker\": {\n    \"threshold\": 0.62\n  },\n"
            "  \"default_lang\": \"zh\",\n"
            "  \"intelligence\": {\n    \"mode\": \"harness\",\n    \"agent\": \"coder\",\n    \"sandbox\": \"strict\"\n  },\n"
            "  \"minutes_both_langs\": false,\n"
            "  \"future_key\": [\n    \"kept\"\n  ],\n"
            "  \"threads\": {\n    \"embed\": 0,\n    \"gpu\": 1\n  },\n"
            "  \"audio_retention\": null,\n"
            "  \"summary_interval_min\": 10\n"
            "}\n");
  EXPECT_EQ(Config::read(library_).value().summary_interval_min, 10u);
}

TEST_F(ConfigFiles, EditSetsInPlaceAddsLastAndRemovesClosingUp) {
  put_config(R"({"library_version":2,"default_lang":"en","intelligence":{"mode":"skill"}})");
  // Reads the file again on every call, so the lists show what the last edit left on disk. It
  // relies on Json iterating keys in the order of the text.
  auto keys = [&] {
    std::vector<std::string> out;
    const Json v = config_value();
    for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
    return out;
  };
  using Keys = std::vector<std::string>;
  ASSERT_TRUE(session::edit_library_config(library_, "library_version", Json(2)).has_value());
  EXPECT_EQ(keys(), (Keys{"library_version", "default_lang", "intelligence"}));
  ASSERT_TRUE(session::edit_library_config(library_, "audio_retention", Json("6m")).has_value());
  EXPECT_EQ(keys(), (Keys{"library_version", "default_lang", "intelligence", "audio_retention"}));
  // No value means remove. The edit asks only for a JSON object, not for a complete record: the
  // reader would refuse this file for its missing default_lang, yet the removal succeeds, and so
  // does the edit after it.
  ASSERT_TRUE(session::edit_library_config(library_, "default_lang", std::nullopt).has_value());
  EXPECT_EQ(keys(), (Keys{"library_version", "intelligence", "audio_retention"}));
  const Json before = config_value();
  // Removing a key that is not there is a success without effect, so callers need not look first.
  ASSERT_TRUE(session::edit_library_config(library_, "not_there", std::nullopt).has_value());
  EXPECT_EQ(config_value(), before);
  EXPECT_EQ(config_value().at("audio_retention"), "6m");
  // The result is pretty with a final newline.
  EXPECT_EQ(slurp(config_file()).back(), '\n');
  // The 24 characters are the brace, the newline, two spaces, the 17 of the quoted name, the
  // colon, a space and the digit.
  EXPECT_EQ(slurp(config_file()).substr(0, 24), "{\n  \"library_version\": 2");
}

// Whether another process could take config.json.lock right now.
bool guard_is_free(const fs::path& library) {
  // An flock belongs to the open file description, so this fresh open conflicts even with a lock
  // held through another open in the same process. That lets the test detect a guard its own
  // earlier call left locked. O_CREAT makes a lock file that does not exist yet count as free.
  core::io::Fd fd(::open((library / ".quorvel" / "config.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return false;
  // LOCK_NB turns a held lock into an immediate failure; without it a guard left locked would hang
  // the test.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  ::flock(fd.get(), LOCK_UN);
  return true;
}

TEST_F(ConfigFiles, EditFailuresWriteNothingAndReleaseTheGuard) {
  // An edit does not start a config file: with none on disk it fails, and leaves none behind.
  auto missing = session::edit_library_config(library_, "default_lang", Json("zh"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(core::io::Kind::not_found));
  EXPECT_EQ(named_file(missing.error()), "config.json");
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_TRUE(guard_is_free(library_));

  auto no_folder = session::edit_library_config(root_ / "elsewhere", "default_lang", Json("zh"));
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_TRUE(no_folder.error().is(core::io::Kind::not_found));
  // Even when the whole folder is absent, the error names config.json and not the lock file beside
  // it.
  EXPECT_EQ(named_file(no_folder.error()), "config.json");

  // All three are valid JSON, so parsing succeeds and the refusal comes from the check that the
  // top level is an object.
  for (const char* text : {"[1,2]", "\"config\"", "null"}) {
    SCOPED_TRACE(text);
    put_config(text);
    // Both editing functions go through the same failures, so neither can write over such a file
    // or keep the guard.
    for (int which = 0; which < 2; ++which) {
      auto e = which == 0 ? session::edit_library_config(library_, "default_lang", Json("zh"))
                          : session::write_intelligence(library_, j(R"({"mode":"skill"})"), std::nullopt);
      ASSERT_FALSE(e.has_value());
      EXPECT_EQ(e.error().message(), "config.json is not an object");
      EXPECT_EQ(named_file(e.error()), "") << "not wrapped with the file";
      EXPECT_EQ(slurp(config_file()), text);
      EXPECT_TRUE(guard_is_free(library_));
    }
  }

  // A repeated key is a parse failure, so unlike the case above its error is wrapped with the file
  // name.
  put_config(R"({"a":1,"a":2})");
  auto twice = session::edit_library_config(library_, "b", Json(3));
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(twice.error().is(core::io::Kind::other));
  EXPECT_EQ(named_file(twice.error()), "config.json");
  EXPECT_TRUE(guard_is_free(library_));
}

TEST_F(ConfigFiles, WriteIntelligenceReplacesTheObjectAndFilesTheConsentUnderItsMode) {
  // The consent here is a string, which cannot hold entries by mode; the first save replaces it
  // with an object. The key_ref and model must disappear, since the new intelligence object takes
  // the place of the old one and is not merged into it.
  put_config(R"({"library_version":2,"default_lang":"en","intelligence":{"mode":"byok","endpoint":"https://a.example",)"
             R"("key_ref":"keychain:a.example","model":"m"},"consent":"yes","speaker":{}})");
  const Json record = j(R"({"at":"2024-05-01T09:30:00Z","version":"1"})");
  ASSERT_TRUE(session::write_intelligence(library_, j(R"({"mode":"hosted","endpoint":"https://h.example"})"), record)
                  .has_value());
  EXPECT_EQ(config_value(),
            j(R"({"library_version":2,"default_lang":"en","intelligence":{"mode":"hosted","endpoint":"https://h.example"},)"
              R"("consent":{"hosted":{"at":"2024-05-01T09:30:00Z","version":"1"}},"speaker":{}})"));

  // Another mode's consent joins; the one before stays.
  const Json later = j(R"({"at":"2024-06-01T00:00:00Z","version":"2"})");
  // The mode in the new object picks the consent key, so this record goes under byok and the one
  // under hosted is untouched.
  ASSERT_TRUE(session::write_intelligence(library_, j(R"({"mode":"byok","endpoint":"https://b.example"})"), later)
                  .has_value());
  EXPECT_EQ(config_value().at("consent"),
            j(R"({"hosted":{"at":"2024-05-01T09:30:00Z","version":"1"},"byok":{"at":"2024-06-01T00:00:00Z","version":"2"}})"));

  // Without a consent record the consents stay as they were; a skill save drops the old endpoint keys.
  ASSERT_TRUE(session::write_intelligence(library_, j(R"({"mode":"skill"})"), std::nullopt).has_value());
  EXPECT_EQ(config_value().at("intelligence"), j(R"({"mode":"skill"})"));
  // Still hosted and byok: a save without a record neither adds nor removes a consent, even though
  // the mode is now skill.
  EXPECT_EQ(config_value().at("consent").size(), 2u);
  EXPECT_TRUE(Config::read(library_).has_value());

  // No intelligence yet, no consent yet: both are added last.
  put_config(R"({"library_version":2,"default_lang":"en"})");
  ASSERT_TRUE(session::write_intelligence(library_, j(R"({"mode":"byok"})"), record).has_value());
  EXPECT_EQ(slurp(config_file()),
            "{\n  \"library_version\": 2,\n  \"default_lang\": \"en\",\n  \"intelligence\": {\n    \"mode\": \"byok\"\n  "
            "},\n  \"consent\": {\n    \"byok\": {\n      \"at\": \"2024-05-01T09:30:00Z\",\n      \"version\": \"1\"\n    "
            "}\n  }\n}\n");
}

TEST_F(ConfigFiles, AKeyInPlaceOfItsReferenceIsNeverWritten) {
  const std::string original = config_with("");
  put_config(original);
  // A bare key, a reference with an empty name, and a value that is not a string: none parses as a
  // reference, so none may reach the file.
  for (const char* intelligence : {R"({"mode":"byok","key_ref":"sk-live-1234567890"})",
                                   R"({"mode":"byok","key_ref":"env:"})", R"({"mode":"byok","key_ref":42})"}) {
    SCOPED_TRACE(intelligence);
    auto w = session::write_intelligence(library_, j(intelligence), std::nullopt);
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(w.error().is(core::io::Kind::invalid_input));
    // The message must not repeat the rejected value, as errors may end up on a screen or in a
    // log.
    EXPECT_EQ(w.error().message().find("sk-live"), std::string::npos);
    // Setting the intelligence key through the general edit meets the same check, so it is no way
    // round the one above.
    auto e = session::edit_library_config(library_, "intelligence", j(intelligence));
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(slurp(config_file()), original);
  }
  ASSERT_TRUE(
      session::write_intelligence(library_, j(R"({"mode":"byok","key_ref":"keychain:api.example.com"})"), std::nullopt)
          .has_value());
  EXPECT_EQ(config_value().at("intelligence").at("key_ref"), "keychain:api.example.com");
}

// Two processes editing at once lose nothing: each holds the guard from the read to the write.
TEST_F(ConfigFiles, ConcurrentEditsFromTwoProcessesLoseNoChange) {
  put_config(slurp(fixture("older-build.json")));
  constexpr int rounds = 30;
  auto child = [&](char who) -> pid_t {
    pid_t pid = ::fork();
    // Only the parent returns from here. The child runs its edits and leaves through _exit, which
    // skips destructors and exit handlers, so it does not tear down the fixture that the parent
    // still uses.
    if (pid != 0) return pid;
    // Process a adds a0 to a29. Process b saves intelligence when i is a multiple of 3 and adds a
    // key otherwise, so both kinds of edit compete for the same guard.
    for (int i = 0; i < rounds; ++i) {
      bool ok = who == 'a'
                    ? session::edit_library_config(library_, fmt::format("a{}", i), Json(i)).has_value()
                    : (i % 3 == 0 ? session::write_intelligence(
                                        library_, j(fmt::format(R"({{"mode":"{}"}})", i % 2 ? "byok" : "hosted")),
                                        Json::object({{"at", "2024-05-01T09:30:00Z"}, {"version", std::to_string(i)}}))
                                        .has_value()
                                  : session::edit_library_config(library_, fmt::format("b{}", i), Json(i)).has_value());
      if (!ok) ::_exit(1);
    }
    ::_exit(0);
  };
  const pid_t a = child('a');
  const pid_t b = child('b');
  // Both children are already running before the first wait. A child that saw a failed edit exits
  // with 1, which is caught here before the file is examined.
  for (pid_t pid : {a, b}) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const Json v = config_value();
  for (int i = 0; i < rounds; ++i) {
    // A lost update would leave its key out, and the fallback of -1 cannot equal any round number.
    EXPECT_EQ(v.value(fmt::format("a{}", i), -1), i);
    if (i % 3 != 0) {
      EXPECT_EQ(v.value(fmt::format("b{}", i), -1), i);
    }
  }
  // Multiples of 3 alternate between hosted for even and byok for odd. Below 30 the last even one
  // is 24 and the last odd one is 27, and each later record replaces the earlier one of its mode.
  EXPECT_EQ(v.at("consent").at("hosted").at("version"), "24");
  EXPECT_EQ(v.at("consent").at("byok").at("version"), "27");
  EXPECT_EQ(v.at("speaker"), j(R"({"threshold":0.62})"));
  EXPECT_EQ(v.at("future_key"), j(R"(["kept"])"));
}

// ---- the app config ----

TEST_F(ConfigFiles, AppConfigLivesInTheAppDataFolder) {
  EXPECT_EQ(AppConfig::path(), tmp_.app() / "config.json");
  // An empty variable counts as not set. With XDG_DATA_HOME gone as well, the path falls back to
  // .local/share under the home folder.
  tmp_.env().set("QUORVEL_APP_DATA", "");
  tmp_.env().unset("XDG_DATA_HOME");
  EXPECT_EQ(AppConfig::path(), tmp_.home() / ".local" / "share" / "quorvel" / "config.json");
}

TEST_F(ConfigFiles, AppConfigSetKeepsOtherKeysAndTheirOrder) {
  const fs::path p = AppConfig::path();
  // Unlike a library edit, this creates the file when there is none.
  ASSERT_TRUE(AppConfig::set("library", Json("/Users/me/会议")).has_value());
  EXPECT_EQ(slurp(p), "{\n  \"library\": \"/Users/me/会议\"\n}\n");

  spill(p, R"({"window":{"w":800},"library":"/old","later":[1]})");
  ASSERT_TRUE(AppConfig::set("library", Json("/new")).has_value());
  ASSERT_TRUE(AppConfig::set("terms_accepted", Json("2024-05-01T09:30:00Z")).has_value());
  EXPECT_EQ(Json::parse(slurp(p)),
            j(R"({"window":{"w":800},"library":"/new","later":[1],"terms_accepted":"2024-05-01T09:30:00Z"})"));
  // The order is checked by itself, so the result does not depend on whether comparing Json values
  // takes key order into account.
  std::vector<std::string> order;
  const Json v = Json::parse(slurp(p));
  for (auto it = v.begin(); it != v.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"window", "library", "later", "terms_accepted"}));

  auto read = AppConfig::read();
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->library, "/new");
  EXPECT_EQ(read->terms_accepted, "2024-05-01T09:30:00Z");
}

TEST_F(ConfigFiles, AppConfigFailures) {
  const fs::path p = AppConfig::path();
  auto missing = AppConfig::read();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(core::io::Kind::not_found));
  EXPECT_EQ(named_file(missing.error()), "config.json");

  spill(p, "[]");
  auto not_object = AppConfig::set("library", Json("/x"));
  ASSERT_FALSE(not_object.has_value());
  // As with library edits, "not an object" comes back without a file name, while the typed read of
  // the same text below is wrapped and names the file.
  EXPECT_EQ(not_object.error().message(), "config.json is not an object");
  EXPECT_EQ(named_file(not_object.error()), "");
  EXPECT_EQ(slurp(p), "[]");
  auto wrong = AppConfig::read();
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(json_error(wrong.error())->text, "invalid type: sequence, expected struct AppConfig");
  EXPECT_EQ(named_file(wrong.error()), "config.json");

  // Cut off, followed by a second value, and a library of the wrong type: the first two fail as
  // text, the third as a record, and a caller sees the same kind for all.
  for (const char* text : {"{\"library\":", R"({"library":"/a"} {})", R"({"library":1})"}) {
    SCOPED_TRACE(text);
    spill(p, text);
    auto r = AppConfig::read();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(core::io::Kind::other));
    EXPECT_EQ(named_file(r.error()), "config.json");
  }
  spill(p, "{\"library\":");
  auto broken = AppConfig::set("library", Json("/x"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().is(core::io::Kind::other));
  EXPECT_EQ(named_file(broken.error()), "config.json");
  // A file that cannot be parsed is left as it was, not replaced by a new object holding only the
  // key being set.
  EXPECT_EQ(slurp(p), "{\"library\":");

  // Neither key is required; null reads as nothing.
  spill(p, R"({"library":null,"other":true})");
  EXPECT_EQ(AppConfig::read().value(), AppConfig{});
}

// ---- key references ----

TEST(KeyRefParse, FormsOfAReference) {
  struct Case {
    const char* text;
    std::optional<KeyRef> ref;
  };
  using K = KeyRef::Kind;
  // The text is trimmed, split at the first colon and the name trimmed again, so
  // "keychain:host:8443" keeps its port in the name. The word before the colon must match exactly:
  // capitals or a space before the colon give nothing, and so does a name that is empty after
  // trimming.
  for (const auto& [text, ref] : std::vector<Case>{
           {"env:OPENAI_API_KEY", KeyRef{K::env, "OPENAI_API_KEY"}},
           {"  keychain:api.example.com \n", KeyRef{K::keychain, "api.example.com"}},
           {"keychain:host:8443", KeyRef{K::keychain, "host:8443"}},
           {"env:  KEY  ", KeyRef{K::env, "KEY"}},
           {"env :KEY", std::nullopt},
           {"ENV:KEY", std::nullopt},
           {"Keychain:x", std::nullopt},
           {"env:", std::nullopt},
           {"keychain:   ", std::nullopt},
           {"sk-live-1234567890", std::nullopt},
           {"file:/tmp/key", std::nullopt},
           {"", std::nullopt},
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(KeyRef::parse(text), ref);
  }
}

}  // namespace
