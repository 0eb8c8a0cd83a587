/*
 * Checks the session record layer from the bottom up: stored enumeration words, number text,
 * objects with optional fields, whole JSON texts, and finally files on disk. A small sample
 * record, Probe, is written through session::Writer and read back through session::Object, so the
 * object and file tests share one set of field rules. Expected texts are spelled out byte for
 * byte, because they fix the stored format as well as the round trip. Failures are compared by
 * error class, text and position, down to the JSON error found inside a file error. The file tests
 * work in a fresh temporary directory that their fixture builds first.
 */
#include "contract/session/record.hpp"

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "contract/caps.hpp"
#include "contract/session/enums.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace session = core::contract::session;
using session::Json;
using test_support::named_file;
using test_support::slurp;
using test_support::spill;

// The JSON error an I/O error carries, through its file wrapper.
const core::json::Error* json_error(const core::io::Error& err) {
  // The JSON error may sit in the wrapped source or in the error itself, so the source is
  // preferred when there is one. get_if gives null when the payload holds another kind of error,
  // which is why callers assert on the pointer before using its fields.
  const core::io::Error* e = err.source() ? err.source() : &err;
  return std::get_if<core::json::Error>(&e->payload());
}

// Goes through Json::parse and not session::parse_text, so tests of read_value and read_enum get
// their input without depending on the text rules checked further down.
Json j(std::string_view text) { return Json::parse(text); }

// A small record that uses every kind of field and skip rule.
struct Probe {
  std::string id{};
  std::optional<double> at = std::nullopt;
  session::Track track = session::Track::mic;
  std::optional<session::Detail> detail = std::nullopt;
  bool echo = false;
  std::vector<std::string> tags{};
  std::uint32_t count = 0;

  bool operator==(const Probe&) const = default;
  // Call order here is key order in the written text. The id, track and count fields are written
  // even at their defaults, while the others vanish when unset, false or empty; from_json has to
  // accept each key that can vanish as missing.
  Json to_json() const {
    return session::Writer()
        .always("id", id)
        .when_present("at", at)
        .always("track", track)
        .when_present("detail", detail)
        .when_true("echo", echo)
        .when_not_empty("tags", tags)
        .always("count", count)
        .done();
  }
  // Reads field by field and returns the first error it meets, so the order of reads decides which
  // fault is reported when a value has several. A default Probe is filled only from reads that
  // succeeded.
  static session::Parsed<Probe> from_json(const Json& v) {
    // The name given here ends up in the message for a value that is not an object, as in
    // "expected struct Probe".
    auto o = session::Object::of(v, "Probe");
    if (!o) return std::unexpected(o.error());
    Probe p;
    auto id = o->required<std::string>("id");
    if (!id) return std::unexpected(id.error());
    p.id = *id;
    // Two layers come back: the outer one says whether the read worked, the inner optional whether
    // the key had a value. A missing or null "at" succeeds with an empty optional, while
    // "at":"soon" fails.
    auto at = o->optional<double>("at");
    if (!at) return std::unexpected(at.error());
    p.at = *at;
    auto track = o->required<session::Track>("track");
    if (!track) return std::unexpected(track.error());
    p.track = *track;
    auto detail = o->optional<session::Detail>("detail");
    if (!detail) return std::unexpected(detail.error());
    p.detail = *detail;
    // Counterpart of when_true and when_not_empty: a missing key gives false or an empty list,
    // which is just the value the writer leaves out. Without it a plain Probe would not survive
    // its own round trip.
    auto echo = o->or_empty<bool>("echo");
    if (!echo) return std::unexpected(echo.error());
    p.echo = *echo;
    auto tags = o->or_empty<std::vector<std::string>>("tags");
    if (!tags) return std::unexpected(tags.error());
    p.tags = *tags;
    auto count = o->required<std::uint32_t>("count");
    if (!count) return std::unexpected(count.error());
    p.count = *count;
    return p;
  }
};

// ---- enumerations ----

template <class E>
std::vector<std::string_view> words_of() {
  // The returned views point into the static word table, so no text is copied and the vector may
  // outlive this call.
  const auto& w = session::Words<E>::words;
  return {w.begin(), w.end()};
}

// These words are what stored files contain, so renaming, reordering or adding one has to show up
// here as a deliberate change. Order matters too, since the table is indexed by the enumerator's
// number.
TEST(RecordEnums, WordsAreTheStoredOnesInDeclarationOrder) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(words_of<session::Track>(), (V{"mic", "system"}));
  EXPECT_EQ(words_of<session::Source>(), (V{"mic", "system", "file"}));
  EXPECT_EQ(words_of<session::RunState>(), (V{"idle", "recording", "finalizing", "done", "failed"}));
  EXPECT_EQ(words_of<session::Detail>(), (V{"preparing", "capturing", "paused", "interrupted", "behind", "sealing",
                                            "separating", "recognising", "enrolling", "writing", "stopping"}));
  EXPECT_EQ(words_of<session::StopReason>(), (V{"user", "agent", "scheduled", "disk", "crash", "capture_lost"}));
  EXPECT_EQ(words_of<session::RecordedAt>(), (V{"filename", "mtime", "now"}));
  EXPECT_EQ(words_of<session::Kind>(), (V{"summary", "minutes", "translate", "names"}));
  EXPECT_EQ(words_of<session::TranscriptionGap>(), (V{"model_missing", "model_broken"}));
  EXPECT_EQ(words_of<session::Src>(), (V{"live", "teams", "final", "corrected"}));
  EXPECT_EQ(words_of<session::GeneratedBy>(), (V{"hosted", "byok", "harness", "skill", "local"}));
  EXPECT_EQ(words_of<session::IntelligenceMode>(), (V{"hosted", "byok", "harness", "skill", "local"}));
  EXPECT_EQ(words_of<session::Retention>(), (V{"1m", "3m", "6m", "forever"}));
  EXPECT_EQ(words_of<session::NameSource>(), (V{"person", "voice"}));
  EXPECT_EQ(words_of<session::ManifestRoot>(), (V{"local", "inline", "source"}));
  EXPECT_EQ(words_of<session::Output>(), (V{"headphones", "speakers"}));
  // Declaration order is the order of strength for Src.
  EXPECT_LT(session::Src::teams, session::Src::final);
  // Enumerator names and stored words may differ: a C++ name cannot start with a digit, and inline
  // is a keyword, hence six_months for "6m" and inline_ for "inline".
  EXPECT_EQ(session::word(session::Retention::six_months), "6m");
  EXPECT_EQ(session::word(session::ManifestRoot::inline_), "inline");
}

TEST(RecordEnums, EveryWordReadsBackAsItsValue) {
  // The argument serves only to deduce the enumeration type; its value is ignored.
  auto round = []<class E>(E) {
    const auto& w = session::Words<E>::words;
    for (std::size_t i = 0; i < w.size(); ++i) {
      auto r = session::read_enum<E>(Json(std::string(w[i])));
      ASSERT_TRUE(r.has_value()) << w[i];
      // Holds the table and the enumeration together: the word at index i must read as the
      // enumerator with number i. For RunState, "done" stands at index 3 and has to give the value
      // 3, so enumerators must count up from zero without gaps.
      EXPECT_EQ(static_cast<std::size_t>(*r), i);
      EXPECT_EQ(session::to_json_value(*r), Json(std::string(w[i])));
    }
  };
  round(session::Track{});
  round(session::Source{});
  round(session::RunState{});
  round(session::Detail{});
  round(session::StopReason{});
  round(session::RecordedAt{});
  round(session::Kind{});
  round(session::TranscriptionGap{});
  round(session::Src{});
  round(session::GeneratedBy{});
  round(session::IntelligenceMode{});
  round(session::Retention{});
  round(session::NameSource{});
  round(session::ManifestRoot{});
  round(session::Output{});
}

TEST(RecordEnums, MatchingIsExactAndTheErrorListsTheAcceptedWords) {
  // Neither case nor surrounding blanks are forgiven, and the empty string is an unknown word like
  // the others. The refused text is quoted back unchanged, so " mic" keeps its blank in the
  // message.
  for (const char* text : {"Mic", "MIC", " mic", "mic ", ""}) {
    auto r = session::read_enum<session::Track>(Json(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().cls, core::json::Class::data);
    EXPECT_EQ(r.error().text, fmt::format("unknown variant `{}`, expected one of `mic` or `system`", text));
  }
  auto detail = session::read_enum<session::Detail>(Json("waiting"));
  ASSERT_FALSE(detail.has_value());
  // The list of accepted words has twelve entries although the table for Detail has eleven:
  // "catching_up" is accepted on reading and therefore named here, placed just before
  // "recognising".
  EXPECT_EQ(detail.error().text,
            "unknown variant `waiting`, expected one of `preparing`, `capturing`, `paused`, `interrupted`, `behind`, "
            "`sealing`, `separating`, `catching_up`, `recognising`, `enrolling`, `writing` or `stopping`");
  auto retention = session::read_enum<session::Retention>(Json("12m"));
  ASSERT_FALSE(retention.has_value());
  EXPECT_NE(retention.error().text.find("unknown variant `12m`"), std::string::npos);
}

TEST(RecordEnums, CatchingUpReadsAsRecognisingAndIsNeverWritten) {
  // The alias works in one direction. A record holding "catching_up" becomes Detail::recognising
  // in memory, and writing it again stores "recognising", so the old word disappears on the first
  // rewrite.
  auto r = session::read_enum<session::Detail>(Json("catching_up"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, session::Detail::recognising);
  EXPECT_EQ(session::to_json_value(*r), Json("recognising"));
  // The alias belongs to Detail alone.
  EXPECT_FALSE(session::read_enum<session::RunState>(Json("catching_up")).has_value());
}

TEST(RecordEnums, OneKeyObjectWithNullReadsAsItsWordAndNothingElseDoes) {
  // An enumeration value may also arrive as an object whose single key is the word and whose value
  // is null. The alias is honoured in that form as well.
  auto done = session::read_enum<session::RunState>(j(R"({"done":null})"));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, session::RunState::done);
  EXPECT_EQ(session::read_enum<session::Detail>(j(R"({"catching_up":null})")).value(), session::Detail::recognising);

  struct Case {
    const char* json;
    const char* lead;
  };
  // The shape is judged before the word. A non-null value, two keys, no keys or an array give
  // "invalid type", while {"Done":null} has the right shape and fails only on the exact match of
  // its key.
  for (auto [text, lead] : {Case{R"({"done":true})", "invalid type"}, Case{"3", "invalid type"},
                            Case{R"({"done":null,"idle":null})", "invalid type"}, Case{"{}", "invalid type"},
                            Case{"null", "invalid type"}, Case{R"(["done"])", "invalid type"},
                            Case{R"({"Done":null})", "unknown variant"}}) {
    SCOPED_TRACE(text);
    auto r = session::read_enum<session::RunState>(j(text));
    ASSERT_FALSE(r.has_value());
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with the lead. The same test is used below wherever only the start of a message is fixed.
    EXPECT_EQ(r.error().text.rfind(lead, 0), 0u) << r.error().text;
  }
}

// ---- numbers ----

TEST(RecordNumbers, FloatsAreWrittenWithAFractionAndReadBackTheSame) {
  // A whole float keeps its ".0", since "2" would read back as an integer. The float 0.1f must
  // come out as "0.1" and not as the longer digits of its double value.
  EXPECT_EQ(session::compact(session::to_json_value(2.0)), "2.0");
  EXPECT_EQ(session::compact(session::to_json_value(2.0f)), "2.0");
  EXPECT_EQ(session::compact(session::to_json_value(0.1f)), "0.1");
  // The list takes in both zeros, the smallest subnormal, the largest double and a literal just
  // above 2^53, which the compiler has already rounded to 9007199254740992.
  for (double d : {2.0, 0.0, -0.0, 0.1, 1.0 / 3.0, 1e300, -2.5e-300, 5e-324, 123456789.0, 9007199254740993.0,
                   std::numeric_limits<double>::max()}) {
    SCOPED_TRACE(d);
    const std::string text = session::compact(session::to_json_value(d));
    EXPECT_NE(text.find_first_of(".e"), std::string::npos) << text;
    auto back = session::read_value<double>(session::parse_text(text).value());
    ASSERT_TRUE(back.has_value());
    // Compares bytes because == treats 0.0 and -0.0 as equal, so a lost sign would go unnoticed.
    EXPECT_EQ(std::memcmp(&*back, &d, sizeof d), 0) << text;
  }
  for (float f : {2.0f, 0.1f, 1.0f / 3.0f, 16000.5f, 1e-45f, std::numeric_limits<float>::max(), -7.25f}) {
    SCOPED_TRACE(f);
    const std::string text = session::compact(session::to_json_value(f));
    EXPECT_NE(text.find_first_of(".e"), std::string::npos) << text;
    // Guards against widening to double before printing: 0.1f would then become
    // 0.10000000149011612, which is 19 characters, whereas the shortest text that restores a float
    // fits in 16.
    EXPECT_LE(text.size(), 16u) << "shortest form: " << text;
    auto back = session::read_value<float>(session::parse_text(text).value());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, f) << text;
  }
}

TEST(RecordNumbers, NonFiniteFloatsAreNeverWritten) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (double d : {nan, inf, -inf}) {
    // JSON has no text for NaN or infinity, so the value becomes 0.0 and the record stays
    // readable. The original value is lost: reading it back gives zero.
    EXPECT_EQ(session::compact(session::to_json_value(d)), "0.0");
    EXPECT_EQ(session::compact(session::to_json_value(static_cast<float>(d))), "0.0");
  }
  // Also when a record puts the number into its JSON value directly.
  Json v = Json::object();
  // These numbers are stored in the tree without passing through to_json_value, so compact and
  // pretty must make the replacement themselves, at whatever depth the number sits.
  v["list"] = Json::array({1.5, nan});
  v["nested"] = Json::object({{"x", -inf}});
  EXPECT_EQ(session::compact(v), R"({"list":[1.5,0.0],"nested":{"x":0.0}})");
  EXPECT_EQ(session::pretty(v), "{\n  \"list\": [\n    1.5,\n    0.0\n  ],\n  \"nested\": {\n    \"x\": 0.0\n  }\n}");
  // Reading never makes one either.
  EXPECT_FALSE(session::parse_text("1e400").has_value());
  // 1e39 is an ordinary double but lies above the largest float, about 3.4e38. It therefore
  // parses, and the refusal has to come from read_value<float>; 1e400 exceeds even a double and is
  // stopped in parse_text.
  auto too_big = session::read_value<float>(j("1e39"));
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().text.rfind("invalid value", 0), 0u) << too_big.error().text;
}

TEST(RecordNumbers, IntegersKeepTheirWidthAndSign) {
  struct Case {
    const char* json;
    bool ok;
  };
  // 4294967295 is 2^32 - 1, the last value that fits, and one more is refused, not wrapped. A
  // number written with a fraction is refused even when it is whole, as in 3.0.
  for (auto [text, ok] : {Case{"0", true}, Case{"4294967295", true}, Case{"4294967296", false}, Case{"-1", false},
                          Case{"3.0", false}, Case{"2.5", false}, Case{"\"3\"", false}, Case{"true", false}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(session::read_value<std::uint32_t>(j(text)).has_value(), ok);
  }
  // 2^64 - 1 is beyond a signed 64-bit integer and beyond what a double holds exactly, so it
  // survives only if the number stays an unsigned integer all the way from text to result.
  EXPECT_EQ(session::read_value<std::uint64_t>(j("18446744073709551615")).value(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(session::read_value<std::int32_t>(j("-2147483648")).value(), std::numeric_limits<std::int32_t>::min());
  EXPECT_FALSE(session::read_value<std::int32_t>(j("2147483648")).has_value());
  // Two kinds of refusal are kept apart: 3.0 is the wrong type of number, while -1 is an integer
  // whose value is out of range.
  EXPECT_EQ(session::read_value<std::uint32_t>(j("3.0")).error().text, "invalid type: floating point `3.0`, expected u32");
  EXPECT_EQ(session::read_value<std::uint32_t>(j("-1")).error().text, "invalid value: integer `-1`, expected u32");
}

// ---- objects: required, optional, skip rules ----

TEST(RecordObjects, EmptyOptionalsAreLeftOutAndReadBackTheSame) {
  // With nothing set, the three fixed fields remain, and count appears as 0 because it is written
  // with always.
  Probe p{.id = "a", .tags = {}};
  EXPECT_EQ(session::compact(p.to_json()), R"({"id":"a","track":"mic","count":0})");
  EXPECT_EQ(Probe::from_json(p.to_json()).value(), p);

  Probe full{.id = "b", .at = 2.0, .track = session::Track::system, .detail = session::Detail::writing, .echo = true,
             .tags = {"x"}, .count = 7};
  EXPECT_EQ(session::compact(full.to_json()),
            R"({"id":"b","at":2.0,"track":"system","detail":"writing","echo":true,"tags":["x"],"count":7})");
  EXPECT_EQ(Probe::from_json(full.to_json()).value(), full);
}

TEST(RecordObjects, AnOptionalIsNeverWrittenAsNull) {
  // The optional is engaged but holds a JSON null. It is left out like an empty one, since a
  // reader treats null and missing alike; an empty object is a real value and is kept.
  const std::optional<Json> opaque_null = Json(nullptr);
  EXPECT_EQ(session::compact(session::Writer().when_present("consent", opaque_null).done()), "{}");
  const std::optional<Json> opaque = Json::object();
  EXPECT_EQ(session::compact(session::Writer().when_present("consent", opaque).done()), R"({"consent":{}})");
}

// A record inside another, written by whichever writer holds the outer one.
struct Item {
  std::string term;
  std::optional<std::string> source;
  // Templated on the writer so that one list of calls serves both session::Writer, which builds a
  // tree, and session::LineWriter, which writes text. It returns the writer without calling
  // done(), leaving the caller to close the object.
  template <class W>
  W& fields(W& w) const {
    return w.always("term", term).when_present("source", source);
  }
  Json to_json() const {
    session::Writer w;
    return fields(w).done();
  }
};

// The line writer's text is compact() of the tree the same calls build.
TEST(RecordLines, TheLineIsTheCompactTextOfTheTree) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double at;
    std::int64_t offset;
    std::optional<std::string> name;
    std::vector<Item> items;
    std::optional<std::vector<std::string>> tags;
  };
  // The rows cover values where two writers could drift apart: negative zero, non-finite numbers,
  // the limits of a 64-bit integer, an empty name beside an absent one, a control character, a
  // byte that is not valid UTF-8, and empty and filled lists.
  const Case cases[] = {
      {0.0, 0, std::nullopt, {}, std::nullopt},
      {-0.0, -12, "", {{"a", std::nullopt}}, std::vector<std::string>{}},
      {nan, std::numeric_limits<std::int64_t>::min(), "名字 \x01 \xff", {{"t\"", "s"}, {"", ""}},
       std::vector<std::string>{"x"}},
      {-std::numeric_limits<double>::infinity(), 7, "Ann", {}, std::vector<std::string>{"y", "z"}},
      {1e21, std::numeric_limits<std::int64_t>::max(), std::nullopt, {{"b", "c"}}, std::nullopt},
  };
  // Runs the same calls on either writer and returns it by reference, so the caller can finish
  // with done(). The "echo" key depends on the sign of the offset, which makes it appear in the
  // rows with 7 and the maximum and stay away in the other three.
  auto write = [](auto& w, const Case& c) -> auto& {
    return w.always("at", c.at)
        .always("offset", c.offset)
        .always("track", session::Track::system)
        .or_null("name", c.name)
        .when_not_empty("items", c.items)
        .when_present("tags", c.tags)
        .when_true("echo", c.offset > 0)
        .always("count", std::uint32_t{4294967295u});
  };
  for (const auto& c : cases) {
    session::Writer tree;
    std::string line;
    session::LineWriter w(line);
    // done() has to come before the line is compared, as it ends the object. The string is filled
    // through the writer, so it must live at least as long.
    write(w, c).done();
    EXPECT_EQ(line, session::compact(write(tree, c).done()));
  }

  // The view log's form: a float that is not finite is null.
  std::string line;
  // The same NaN that becomes 0.0 by default is written as null in this mode, while finite numbers
  // such as 1.5 look the same in both.
  session::LineWriter(line, session::LineWriter::NotFinite::null).always("t0", nan).always("t1", 1.5).done();
  EXPECT_EQ(line, R"({"t0":null,"t1":1.5})");
}

TEST(RecordObjects, MissingAndNullOptionalsReadTheSameAndUnknownKeysAreReadOver) {
  // The three texts differ from the bare one by explicit nulls, by defaults spelled out in another
  // key order, and by unknown keys with nested content; all must give an equal Probe.
  const Probe bare = Probe::from_json(j(R"({"id":"a","track":"mic","count":1})")).value();
  for (const char* text : {R"({"id":"a","track":"mic","count":1,"at":null,"detail":null})",
                           R"({"count":1,"echo":false,"tags":[],"track":"mic","id":"a"})",
                           R"({"id":"a","track":"mic","count":1,"app_id":"x","later":{"deep":[1,{"a":null}]}})"}) {
    SCOPED_TRACE(text);
    auto p = Probe::from_json(j(text));
    ASSERT_TRUE(p.has_value()) << p.error().text;
    EXPECT_EQ(*p, bare);
    // Writing again normalises the text: keys return to the order in to_json, spelled-out defaults
    // go away, and unknown keys such as "app_id" are not carried over.
    EXPECT_EQ(session::compact(p->to_json()), R"({"id":"a","track":"mic","count":1})");
  }
}

TEST(RecordObjects, RefusedFormsSayWhy) {
  struct Case {
    const char* json;
    const char* text;
  };
  // Each row carries a single fault, so the result does not hinge on the read order. A null "id"
  // counts as missing because the field is required, whereas an id of 3 is reported as a wrong
  // type.
  for (auto [json, text] : {
           Case{R"({"track":"mic","count":1})", "missing field `id`"},
           Case{R"({"id":null,"track":"mic","count":1})", "missing field `id`"},
           Case{R"({"id":"a","track":"Mic","count":1})", "unknown variant `Mic`, expected one of `mic` or `system`"},
           Case{R"({"id":3,"track":"mic","count":1})", "invalid type: integer `3`, expected a string"},
           Case{R"({"id":"a","track":"mic","count":1,"echo":"yes"})",
                "invalid type: string \"yes\", expected a boolean"},
           Case{R"({"id":"a","track":"mic","count":1,"tags":"x"})", "invalid type: string \"x\", expected a sequence"},
           Case{R"({"id":"a","track":"mic","count":1,"at":"soon"})", "invalid type: string \"soon\", expected f64"},
           Case{R"("probe")", "invalid type: string \"probe\", expected struct Probe"},
           Case{R"([])", "invalid type: sequence, expected struct Probe"},
       }) {
    SCOPED_TRACE(json);
    auto p = Probe::from_json(j(json));
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().text, text);
  }
  // A repeated key is refused while parsing, before a record type is involved; otherwise one of
  // the two values would be dropped silently.
  auto twice = session::parse_text(R"({"id":"a","id":"b"})");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().text, "duplicate field `id`");
}

TEST(RecordObjects, MapsKeepTheirKeyOrder) {
  using Map = std::vector<std::pair<std::string, std::uint32_t>>;
  // The keys are chosen so that sorting would show: by text they would be S1, S10, S2 and by
  // number S1, S2, S10. Keeping the map as a vector of pairs preserves the order of the file.
  auto m = session::read_value<Map>(j(R"({"S2":2,"S10":10,"S1":1})"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (Map{{"S2", 2}, {"S10", 10}, {"S1", 1}}));
  EXPECT_EQ(session::compact(session::to_json_value(*m)), R"({"S2":2,"S10":10,"S1":1})");
  EXPECT_FALSE(session::read_value<Map>(j("[]")).has_value());
}

// ---- text forms ----

TEST(RecordText, OnlyWhiteSpaceMayFollowTheValue) {
  for (const char* text : {"{}", "{}\n", "{} \t\r\n  \n", "\n {}"}) EXPECT_TRUE(session::parse_text(text).has_value());
  struct Case {
    const char* text;
    std::size_t col;
  };
  // The column counts from 1 and names the first byte that does not belong, so "{} x" gives 4. It
  // starts again after a line break, hence 1 for the object on the second line. A form feed is
  // refused because it is not JSON white space.
  for (auto [text, col] : {Case{"{}{}", 3}, Case{"{} x", 4}, Case{"{}\f", 3}, Case{"{}\n{\"a\":1}", 1},
                           Case{"[1] 2", 5}, Case{"{},", 3}}) {
    SCOPED_TRACE(text);
    auto r = session::parse_text(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "trailing characters");
    EXPECT_EQ(r.error().col, col);
  }
  // Text cut off inside the value is not a trailing-characters error.
  for (const char* text : {"{\"a\":", "", "  \n"}) {
    // Empty and blank texts fall in the same class as a cut-off object: the input ended before a
    // value was complete.
    auto cut = session::parse_text(text);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().cls, core::json::Class::eof);
    EXPECT_NE(cut.error().text, "trailing characters");
  }
}

TEST(RecordText, PrettyAndCompactForms) {
  Json v = Json::object();
  v["title"] = "周会 \"Q3\"\n\tend\x01";
  v["empty_list"] = Json::array();
  v["empty_map"] = Json::object();
  v["list"] = Json::array({1, Json::object({{"a", true}})});
  // Empty lists and maps stay on one line even in the indented form. Control characters are
  // escaped, while the Chinese text is written as plain UTF-8.
  EXPECT_EQ(session::pretty(v),
            "{\n"
            "  \"title\": \"周会 \\\"Q3\\\"\\n\\tend\\u0001\",\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"a\": true\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(session::compact(v),
            R"({"title":"周会 \"Q3\"\n\tend\u0001","empty_list":[],"empty_map":{},"list":[1,{"a":true}]})");
}

// ---- the four procedures ----

class RecordFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_ / "library" / "20240501-0930-sync-ab12" / ".quorvel";
    fs::create_directories(dir_);
  }
  // Must stay declared before root_, whose initialiser calls tmp_.path(); members are initialised
  // in declaration order.
  test_support::TempHome tmp_{"record"};
  fs::path root_ = tmp_.path();
  fs::path dir_;
};

TEST_F(RecordFiles, WholeFileWriteIsPrettyWithOneFinalNewlineAndReadsBack) {
  const fs::path p = dir_ / "meta.json";
  Probe probe{.id = "会议", .at = 3.0, .tags = {"a", "b"}};
  ASSERT_TRUE(session::write_whole(p, probe.to_json()).has_value());
  const std::string text = slurp(p);
  EXPECT_EQ(text,
            "{\n  \"id\": \"会议\",\n  \"at\": 3.0,\n  \"track\": \"mic\",\n  \"tags\": [\n    \"a\",\n    \"b\"\n  ],\n"
            "  \"count\": 0\n}\n");
  auto back = session::read_record<Probe>(p, std::size_t{1} << 20);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, probe);
  // A second write must replace the first and give the same bytes, so reading and saving an
  // unchanged record leaves the file's content as it was.
  ASSERT_TRUE(session::write_whole(p, back->to_json()).has_value());
  EXPECT_EQ(slurp(p), text);
}

TEST_F(RecordFiles, WholeFileReadFailuresNameTheFile) {
  const fs::path p = dir_ / "meta.json";
  auto missing = session::read_whole(p, std::size_t{1} << 20);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(core::io::Kind::not_found));
  EXPECT_EQ(named_file(missing.error()), "meta.json");

  struct Case {
    const char* text;
    const char* lead;
    std::size_t line;
    std::size_t col = 0;  // checked for the failures of a value
  };
  // Rows without a column leave it at 0, which skips that check, and an empty lead matches every
  // message. In the "Mic" row the value fills columns 19 to 23, so the error stands at its closing
  // quote, 23. The array row is reported at 8, the byte before its opening bracket.
  for (auto [text, lead, line, col] : {
           Case{"{\"id\":\"a\",\"track\":\"mic\",\"count\":1}\n{}\n", "trailing characters", 2},
           Case{"{\"id\":\"a\",\n\"id\":\"b\"}", "duplicate field `id`", 2},
           Case{"{\"id\":\"a\",", "", 1},
           // A value that does not fit stands at its last byte, a missing key at the object's end.
           Case{"{\"id\":\"a\",\"track\":\"Mic\",\"count\":1}", "unknown variant", 1, 23},
           Case{"{\"id\":\"a\",\"count\":1}", "missing field `track`", 1, 20},
           Case{"{\n  \"id\": \"a\",\n  \"track\": \"mic\",\n  \"count\": -1\n}", "invalid value: integer `-1`", 4, 13},
           Case{"{\n  \"id\": [\"a\"],\n  \"count\": 1\n}", "invalid type: sequence", 2, 8},
       }) {
    SCOPED_TRACE(text);
    spill(p, text);
    auto r = session::read_record<Probe>(p, std::size_t{1} << 20);
    ASSERT_FALSE(r.has_value());
    // A JSON failure surfaces as Kind::other with the details in the wrapped error, unlike a
    // missing file (not_found) or the bad bytes below (invalid_data).
    EXPECT_TRUE(r.error().is(core::io::Kind::other));
    EXPECT_EQ(named_file(r.error()), "meta.json");
    const auto* je = json_error(r.error());
    ASSERT_NE(je, nullptr);
    EXPECT_EQ(je->text.rfind(lead, 0), 0u) << je->text;
    EXPECT_EQ(je->line, line);
    if (col) {
      EXPECT_EQ(je->col, col);
    }
  }

  // The byte 0xff never occurs in UTF-8, so the content is refused as invalid data and not as a
  // JSON error.
  spill(p, "{\"id\":\"\xff\"}");
  auto bad = session::read_whole(p, std::size_t{1} << 20);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is(core::io::Kind::invalid_data));
  EXPECT_EQ(named_file(bad.error()), "meta.json");
}

TEST_F(RecordFiles, LocalReadSkipsNoRuleButTheWait) {
  const fs::path p = dir_ / "config.json";
  // This form takes only the path, yet must report a missing file and trailing text just as
  // read_whole does.
  auto missing = session::read_whole_local(p);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(core::io::Kind::not_found));
  EXPECT_EQ(named_file(missing.error()), "config.json");
  spill(p, "{} []");
  auto trailing = session::read_whole_local(p);
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(json_error(trailing.error())->text, "trailing characters");
  spill(p, "{\"a\":[1, 2.0]}\r\n");
  EXPECT_EQ(session::read_whole_local(p).value(), j(R"({"a":[1,2.0]})"));
}

TEST_F(RecordFiles, LinesAreAppendedCompactAndReadInOrder) {
  const fs::path p = dir_ / "transcript.jsonl";
  // Differs from read_whole, where a missing file is an error: a log that was never appended to is
  // simply empty.
  EXPECT_TRUE(session::read_line_records<Probe>(p, std::size_t{1} << 20).value().empty())
      << "a missing file holds no records";
  Probe one{.id = "1", .at = 0.5};
  // The id contains a real line break. It must be stored as the two characters \n, because a raw
  // one would split the record over two lines.
  Probe two{.id = "two\nlines", .track = session::Track::system, .echo = true};
  ASSERT_TRUE(session::append_record(p, one.to_json()).has_value());
  ASSERT_TRUE(session::append_record(p, two.to_json()).has_value());
  EXPECT_EQ(slurp(p), "{\"id\":\"1\",\"at\":0.5,\"track\":\"mic\",\"count\":0}\n"
                      "{\"id\":\"two\\nlines\",\"track\":\"system\",\"echo\":true,\"count\":0}\n");
  auto lines = session::read_line_records<Probe>(p, std::size_t{1} << 20);
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(*lines, (std::vector<Probe>{one, two}));
}

TEST_F(RecordFiles, ABadLineFailsTheWholeReadWithItsColumn) {
  const fs::path p = dir_ / "transcript.jsonl";
  const std::string good = R"({"id":"1","track":"mic","count":0})";
  struct Case {
    std::string text;
    std::size_t col;
  };
  // Columns count within the failing line, whose intact form is 34 bytes long. Trailing " x" puts
  // the x at 36, and a line cut after its comma ends at 34, so the error stands one past it at 35.
  // The repeated key is reported at its closing quote, 14.
  for (const auto& [text, col] : {
           Case{good + "\n" + good + "\n{\"id\":\"3\",\"tr\n" + good + "\n", 14},  // a line cut off in the middle
           Case{good + "\n{\"id\":\"2\",\"id\":\"x\"}\n", 14},                    // repeated key
           Case{good + "\n" + good + " x\n", 36},                                 // trailing characters
           Case{good + "\n{\"id\":\"2\",\"track\":\"mic\",\"count\":0,\n", 35},   // a cut last line with its newline
       }) {
    SCOPED_TRACE(text);
    spill(p, text);
    auto r = session::read_records(p, std::size_t{1} << 20);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(core::io::Kind::other));
    EXPECT_EQ(named_file(r.error()), "transcript.jsonl");
    const auto* je = json_error(r.error());
    ASSERT_NE(je, nullptr);
    // Stays 1 although the bad line is the second or third of the file: each line is parsed as a
    // text of its own, so the position does not tell which line failed.
    EXPECT_EQ(je->line, 1u);
    EXPECT_EQ(je->col, col);
  }
  // A line that parses but is not the record fails as well, at the value within its line.
  spill(p, good + "\n{\"id\":\"2\",\"track\":\"speaker\",\"count\":0}\n");
  auto wrong = session::read_line_records<Probe>(p, std::size_t{1} << 20);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(named_file(wrong.error()), "transcript.jsonl");
  const auto* je = json_error(wrong.error());
  ASSERT_NE(je, nullptr);
  EXPECT_EQ(je->line, 1u);
  // In that line "speaker" with its quotes covers columns 19 to 27, and the error stands at the
  // last of them.
  EXPECT_EQ(je->col, 27u);
}

TEST_F(RecordFiles, ATornLastLineWithoutItsNewlineIsReadOver) {
  const fs::path p = dir_ / "transcript.jsonl";
  const std::string good = R"({"id":"1","track":"mic","count":0})";
  // The missing newline makes the difference: the same kind of cut followed by a newline fails the
  // whole read in the test above, while here the fragment is dropped and the two records before it
  // are kept.
  spill(p, good + "\n" + good + "\n{\"id\":\"3\",\"tra");
  auto lines = session::read_line_records<Probe>(p, std::size_t{1} << 20);
  ASSERT_TRUE(lines.has_value()) << lines.error().message();
  EXPECT_EQ(lines->size(), 2u);
  // A whole last line without its newline still counts.
  spill(p, good + "\n" + good);
  EXPECT_EQ(session::read_line_records<Probe>(p, std::size_t{1} << 20).value().size(), 2u);
}

// A last line past a line's cap is never read back whole to be settled: the
// append is refused and the file stays as it was.
TEST_F(RecordFiles, AnAppendAfterAnEndlessLastLineIsRefused) {
  const fs::path p = dir_ / "transcript.jsonl";
  spill(p, R"({"id":"1","track":"mic","count":0})" "\n");
  const auto size = std::uintmax_t{3} * core::contract::caps::line;
  // Growing the file appends zero bytes and no newline, so everything after the first record
  // becomes one unfinished last line, far longer than the cap.
  fs::resize_file(p, size);
  auto appended = session::append_record_line(p, R"({"id":"2","track":"mic","count":0})");
  ASSERT_FALSE(appended);
  EXPECT_TRUE(appended.error().is(core::io::Kind::too_large)) << appended.error().message();
  EXPECT_EQ(named_file(appended.error()), "transcript.jsonl");
  // An unchanged size shows that the refusal came before anything was written or cut away.
  EXPECT_EQ(fs::file_size(p), size);
}

}  // namespace
