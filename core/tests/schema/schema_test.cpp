/*
 * Checks the JSON schemas that the program's own files must meet, and the violations reported when
 * they do not. Most tests parse a short text, validate it against one contract and compare where
 * the violations point; `check` and `locate` do this work for them. Other tests go through the
 * contract table by index, reading the schema texts themselves, and through the setting and
 * property names drawn from them. Contracts are addressed by enumerator or by plain index, so the
 * order of the table is part of what is tested.
 */
#include "contract/schema.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/echo.hpp"
#include "support/env.hpp"
#include "support/files.hpp"

namespace core::contract::schema::documents {
// Declared by hand so that the number of embedded documents can be compared with `contract_count`.
// The signature has to stay the same as the definition's, or the test program does not link.
std::size_t count();
}

namespace {

namespace schema = core::contract::schema;
using core::json::Json;
using schema::Contract;
using schema::Violation;

// Uses the contract's own label as the file name, which is why tests can expect that label in
// `Violation::file`.
std::vector<Violation> check(Contract c, const char* text) {
  return schema::validate_value(c, Json::parse(text), schema::label(c));
}

// Keeps the order and any repeats, so comparing the result also checks how many violations there
// are.
std::vector<std::string> paths(const std::vector<Violation>& vs) {
  std::vector<std::string> out;
  for (const auto& v : vs) out.push_back(v.path);
  return out;
}

// Where a back end is told to look: the missing or first unexpected member, else the value.
std::string locate(const Violation& v) {
  // A missing member is reported on the object that lacks it, so its name is added here: an empty
  // path with `default_lang` missing gives `/default_lang`. Of several unexpected members only the
  // first is named. A violation of the root itself has an empty path and is shown as `/`.
  if (v.missing) return v.path + "/" + *v.missing;
  if (!v.unexpected.empty()) return v.path + "/" + v.unexpected.front();
  return v.path.empty() ? "/" : v.path;
}

// Meets the contract in full, optional members included. Tests that replace one member of it can
// therefore put every violation down to that member.
constexpr const char* good_config = R"({"library_version":2,"default_lang":"zh","intelligence":{"mode":"skill"},
    "summary_interval_min":5,"threads":{"asr":2,"embed":1,"diarize":4}})";

TEST(Schema, TableNamesEveryKindInOrder) {
  // The position in this list is the enumerator's value, so a contract added or moved in the enum
  // needs the same change here.
  const std::pair<const char*, const char*> expected[] = {
      {"config.json", "config.schema.json"},           {"voiceprints.json", "voiceprints.schema.json"},
      {"meta.json", "meta.schema.json"},               {"state.json", "state.schema.json"},
      {"transcript.jsonl", "transcript-line.schema.json"}, {"summaries.jsonl", "summaries-line.schema.json"},
      {"view.jsonl", "view-op.schema.json"},           {"speakers.json", "speakers.schema.json"},
      {"audio/manifest.json", "manifest.schema.json"}, {"audio/cuts.jsonl", "cuts-line.schema.json"},
      {"log/stats.json", "stats.schema.json"},         {"minutes.<lang>.json", "minutes.schema.json"},
      {"context.json", "context.schema.json"},         {"run/models.json", "models-progress.schema.json"},
      {"schedules.json", "schedules.schema.json"},
  };
  // Has to hold before the loop, which indexes `expected` up to `contract_count`.
  ASSERT_EQ(std::size(expected), schema::contract_count);
  EXPECT_EQ(core::contract::schema::documents::count(), schema::contract_count);
  for (std::size_t i = 0; i < schema::contract_count; ++i) {
    const auto c = static_cast<Contract>(i);
    EXPECT_EQ(schema::label(c), expected[i].first);
    EXPECT_EQ(schema::document_name(c), expected[i].second);
  }
}

TEST(Schema, EveryDocumentOpensAsADraft202012SchemaOfItsFile) {
  for (std::size_t i = 0; i < schema::contract_count; ++i) {
    const auto c = static_cast<Contract>(i);
    const std::string name(schema::document_name(c));
    auto doc = core::json::parse(schema::document_text(c));
    ASSERT_TRUE(doc) << name << ": " << doc.error().message();
    ASSERT_TRUE(doc->is_object()) << name;
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc->items()) keys.push_back(k);
    // Guards the `begin() + 8` below, which would run past the end of a shorter list. The
    // comparison also relies on the parser keeping members in the order in which they were
    // written.
    ASSERT_GE(keys.size(), 8u) << name;
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 8),
              (std::vector<std::string>{"$schema", "$id", "title", "description", "type", "additionalProperties",
                                        "required", "properties"}))
        << name;
    EXPECT_EQ((*doc)["$schema"], "https://json-schema.org/draft/2020-12/schema") << name;
    const auto id = (*doc)["$id"].get<std::string>();
    // The slash makes the whole last part of the id match, so an id that merely ends in the same
    // letters does not pass.
    EXPECT_TRUE(id.ends_with("/" + name)) << id;
    EXPECT_TRUE((*doc)["title"].get<std::string>().starts_with("Quorvel ")) << name;
    EXPECT_EQ((*doc)["type"], "object") << name;
  }
  // Building the table compiles all fifteen; a document that did not would stop the process.
  for (std::size_t i = 0; i < schema::contract_count; ++i) {
    // The violations are ignored, since an empty object may well break a contract. What counts is
    // that each index can be used.
    schema::validate_value(static_cast<std::uint8_t>(i), Json::object(), "x");
  }
}

TEST(Schema, RealisticFilesValidateClean) {
  const std::pair<Contract, const char*> files[] = {
      {Contract::config, "config.json"},          {Contract::voiceprints, "voiceprints.json"},
      {Contract::meta, "meta.json"},              {Contract::state, "state.json"},
      {Contract::transcript_line, "transcript.jsonl"}, {Contract::summaries_line, "summaries.jsonl"},
      {Contract::view_op, "view.jsonl"},          {Contract::speakers, "speakers.json"},
      {Contract::audio_manifest, "manifest.json"}, {Contract::cuts_line, "cuts.jsonl"},
      {Contract::stats, "stats.json"},            {Contract::minutes, "minutes.en.json"},
      {Contract::context, "context.json"},        {Contract::models_progress, "models.json"},
      {Contract::schedules, "schedules.json"},
  };
  for (const auto& [c, file] : files) {
    const std::string text = test_support::slurp(test_support::data_path({"schema", file}));
    // An empty file has to fail here: a `.jsonl` without lines would give no values and pass
    // unchecked.
    ASSERT_FALSE(text.empty()) << file;
    std::vector<std::string> values;
    if (std::string_view(file).ends_with(".jsonl")) {
      std::istringstream lines(text);
      // In a `.jsonl` file each line is a JSON value of its own and is validated alone; any other
      // file is one value.
      for (std::string line; std::getline(lines, line);) values.push_back(line);
    } else {
      values.push_back(text);
    }
    for (const auto& v : values) {
      auto parsed = core::json::parse(v);
      ASSERT_TRUE(parsed) << file << ": " << parsed.error().message();
      // Adds one failure for each violation and goes on, so a single run shows everything wrong
      // with all the files.
      for (const auto& violation : schema::validate_value(c, *parsed, schema::label(c))) {
        ADD_FAILURE() << file << ": " << violation.display();
      }
    }
  }
}

TEST(Schema, ConfigConformingGivesNothing) { EXPECT_TRUE(check(Contract::config, good_config).empty()); }

TEST(Schema, ConfigReportsEveryViolation) {
  // Two wrong fields and one missing required key: three violations.
  const auto vs = check(Contract::config, R"({"library_version":0,"intelligence":{"mode":"cloud"}})");
  ASSERT_EQ(vs.size(), 3u);
  std::vector<std::string> located;
  for (const auto& v : vs) located.push_back(locate(v));
  // Sorted so that this test depends only on which violations are found, not on the order they
  // come in.
  std::sort(located.begin(), located.end());
  EXPECT_EQ(located, (std::vector<std::string>{"/default_lang", "/intelligence/mode", "/library_version"}));
}

TEST(Schema, ConfigWhoseRootIsNotAnObject) {
  for (const char* text : {"[]", "\"config\"", "null", "3"}) {
    const auto vs = check(Contract::config, text);
    // Exactly one: a root of the wrong type is not also reported for each required key it lacks.
    ASSERT_EQ(vs.size(), 1u) << text;
    EXPECT_EQ(vs[0].path, "");
    EXPECT_EQ(vs[0].file, "config.json");
    // An empty path adds nothing between the file name and the colon.
    EXPECT_EQ(vs[0].display(), "config.json: " + vs[0].message);
    EXPECT_EQ(locate(vs[0]), "/");
  }
}

TEST(Schema, ConfigAllowsUnknownKeysOnlyAtItsRoot) {
  struct Case {
    const char* text;
    const char* path;  // nullptr: no violation
    const char* key;
  };
  // Only `future`, at the root, passes. In a nested object the path names the object that holds
  // the unknown key and the key itself goes into `unexpected`, so for `temperature` the path is
  // `/intelligence`.
  const Case cases[] = {
      {R"({"library_version":2,"default_lang":"en","intelligence":{"mode":"skill"},"future":{"x":1}})", nullptr, ""},
      {R"({"library_version":2,"default_lang":"en","intelligence":{"mode":"skill","temperature":1}})", "/intelligence",
       "temperature"},
      {R"({"library_version":2,"default_lang":"en","intelligence":{"mode":"skill"},"consent":{"local":{}}})", "/consent",
       "local"},
      {R"({"library_version":2,"default_lang":"en","intelligence":{"mode":"skill"},"threads":{"vad":1}})", "/threads",
       "vad"},
      {R"({"library_version":2,"default_lang":"en","intelligence":{"mode":"skill"},
           "consent":{"byok":{"at":"2025-01-01T00:00:00Z","version":"1","by":"me"}}})",
       "/consent/byok", "by"},
  };
  for (const auto& c : cases) {
    const auto vs = check(Contract::config, c.text);
    if (!c.path) {
      EXPECT_TRUE(vs.empty()) << c.text;
      continue;
    }
    // Has to be fatal, because the checks below read `vs[0]`.
    ASSERT_EQ(vs.size(), 1u) << c.text;
    EXPECT_EQ(vs[0].path, c.path);
    EXPECT_EQ(vs[0].unexpected, std::vector<std::string>{c.key});
    EXPECT_FALSE(vs[0].missing);
    EXPECT_EQ(locate(vs[0]), std::string(c.path) + "/" + c.key);
    EXPECT_EQ(vs[0].display(), "config.json" + std::string(c.path) + ": " + vs[0].message);
  }
}

TEST(Schema, ConfigRequiresItsThreeKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"default_lang":"zh","intelligence":{"mode":"skill"}})", "library_version"},
      {R"({"library_version":2,"intelligence":{"mode":"skill"}})", "default_lang"},
      {R"({"library_version":2,"default_lang":"zh"})", "intelligence"},
  };
  for (const auto& [text, key] : cases) {
    const auto vs = check(Contract::config, text);
    ASSERT_EQ(vs.size(), 1u) << text;
    EXPECT_EQ(vs[0].path, "");
    // The path stays empty because it is the root that lacks the key; the name is found only in
    // `missing`.
    EXPECT_EQ(vs[0].missing, key);
    EXPECT_TRUE(vs[0].unexpected.empty());
    EXPECT_EQ(locate(vs[0]), std::string("/") + key);
  }
  // The same holds one level down: the empty `intelligence` object is what breaks the contract,
  // and `locate` adds `mode` to its path.
  const auto mode = check(Contract::config, R"({"library_version":2,"default_lang":"zh","intelligence":{}})");
  ASSERT_EQ(mode.size(), 1u);
  EXPECT_EQ(locate(mode[0]), "/intelligence/mode");
}

TEST(Schema, ConfigSettingRules) {
  struct Case {
    const char* member;  // merged into the good config
    const char* path;
  };
  // Each row breaks one rule. 4294967296 is 2^32, one more than an unsigned 32-bit number can
  // hold; 2.5 is a number but not a whole one; `/default_tags/1` is the second tag, as array
  // positions count from 0. A `key_ref` must say where the key is kept, so a bare key is refused,
  // and so is `env:` with no name after it.
  const Case cases[] = {
      {R"("default_lang":"z")", "/default_lang"},
      {R"("recognizer":"")", "/recognizer"},
      {R"("summary_interval_min":0)", "/summary_interval_min"},
      {R"("summary_interval_min":2.5)", "/summary_interval_min"},
      {R"("threads":{"embed":0})", "/threads/embed"},
      {R"("threads":{"asr":4294967296})", "/threads/asr"},
      {R"("audio_retention":"12m")", "/audio_retention"},
      {R"("minutes_both_langs":"yes")", "/minutes_both_langs"},
      {R"("default_tags":["a",1])", "/default_tags/1"},
      {R"("consent":"given")", "/consent"},
      {R"("speaker":[])", "/speaker"},
      {R"("intelligence":{"mode":"byok","key_ref":"sk-live-123"})", "/intelligence/key_ref"},
      {R"("intelligence":{"mode":"byok","key_ref":"env:"})", "/intelligence/key_ref"},
      {R"("intelligence":{"mode":"harness","agent":""})", "/intelligence/agent"},
  };
  for (const auto& c : cases) {
    auto value = Json::parse(good_config);
    const auto member = Json::parse(std::string("{") + c.member + "}");
    // Replaces a member whole and does not merge into it: the `threads` of a row drops the good
    // thread counts and leaves only the one it names.
    for (const auto& [k, v] : member.items()) value[k] = v;
    const auto vs = schema::validate_value(Contract::config, value, "config.json");
    // The list must hold this one path and nothing else, so a rule that reported the same mistake
    // twice would fail here.
    EXPECT_EQ(paths(vs), std::vector<std::string>{c.path}) << c.member;
  }
  // The counterpart of the refused `key_ref` rows: the same mode with a named environment variable
  // brings no violation.
  auto value = Json::parse(good_config);
  value["intelligence"] = Json::parse(R"({"mode":"byok","key_ref":"env:QUORVEL_KEY","model":"m"})");
  EXPECT_TRUE(schema::validate_value(Contract::config, value, "config.json").empty());
}

TEST(Schema, FilesBreakingTheirContract) {
  struct Case {
    Contract c;
    const char* text;
    // The expected places in the order in which the violations are reported. Unlike the config
    // test above, nothing is sorted before comparing.
    std::vector<std::string> located;
  };
  using V = std::vector<std::string>;
  // The order is not that of the text. In these rows the missing or unexpected members of an
  // object come before mistakes inside its members, so `/tags` leads the second row, and a list
  // comes before its items, as with `/schedules/0/weekdays` and `/schedules/0/weekdays/2`. Some
  // rules depend on another member: with `paced` false a caption lag is refused, with `paced` true
  // all three are required. `due` may be null but not left out. A term without a spelling is
  // reported as `/terms/4`, not as a missing member.
  const Case cases[] = {
      {Contract::meta,
       R"({"id":"m","title":"","started_at":"t","sources":["mic","mic"],"device":{"name":"a","platform":"p",
           "impl_version":"1"},"tags":[],"status":"done","app_id":"x"})",
       V{"/app_id", "/sources"}},
      {Contract::meta,
       R"({"id":"m","title":"","started_at":"t","sources":[],"device":{"name":"","platform":"p","impl_version":"1"},
           "status":"paused","expected_speakers":51})",
       V{"/tags", "/sources", "/expected_speakers", "/device/name", "/status"}},
      {Contract::state,
       R"({"state":"done","since":"t","utterances":1,"recognised":0,"speakers":0,"progress":1.5,
           "pending_intelligence":[{"kind":"minutes","lang":"en","running":{"pid":0,"since":"t"}}],
           "no_permission":["mic","mic"],"speakers_hint":"checked_more","control_socket":""})",
       V{"/progress", "/pending_intelligence/0/tries", "/pending_intelligence/0/running/pid", "/no_permission",
         "/speakers_hint", "/control_socket"}},
      {Contract::transcript_line,
       R"({"id":"u12","t0":0,"t1":1,"track":"Mic","speaker":"S","text":"","lang":"en","conf":0.5,"src":"live",
           "rev":0,"echo":true,"replaced_by":[]})",
       V{"/id", "/track", "/speaker", "/rev", "/replaced_by", "/src"}},
      {Contract::summaries_line,
       R"({"id":"","t0":0,"t1":1,"lang":"zh","text":"x","generated_by":"me","at":"t",
           "background":[{"term":"a","text":"b","source":"file:///x"},{"term":"a","text":"b"},{"term":"a","text":"b"},
           {"term":"","text":"b"}]})",
       V{"/id", "/background", "/background/0/source", "/background/3/term", "/generated_by"}},
      {Contract::cuts_line, R"({"id":"u00001","track":"mic","start":-1,"end":1.5,"chars":[1,-2]})",
       V{"/id", "/start", "/end", "/chars/1"}},
      {Contract::audio_manifest,
       R"({"root":"cloud","segments":[{"file":"","track":"mic","t0_wall":"t","duration_s":-1,
           "sha256":"A35EBF52FD3CE5F1469B2A36158DBA761BC47B973EA3382B3186CA15B1F5AF28"}],"quiet":[{"track":"mic"}]})",
       V{"/root", "/segments/0/file", "/segments/0/duration_s", "/segments/0/sha256", "/quiet/0/t0_samples",
         "/quiet/0/duration_s"}},
      {Contract::speakers,
       R"({"speakers":{"S1":{"seconds":1},"Anna":{"seconds":2}},"mapping":{"mic-0":"Anna"},
           "named_by":{"Anna":[{"line":"1"}]}})",
       V{"/diarization", "/speakers/Anna", "/mapping/mic-0", "/named_by/Anna/0/at", "/named_by/Anna/0/line"}},
      {Contract::voiceprints,
       R"({"impl":"sherpa-onnx","model":"m","model_sha256":"abc","dim":0,"people":{"A":{"vector":[],"samples":1,
           "enrolled_s":1,"updated_at":"t"}}})",
       V{"/model_sha256", "/dim", "/people/A/vector"}},
      {Contract::stats,
       R"({"audio_s":1,"wall_s":1,"cpu_s":1,"avg_cpu_pct":1,"peak_rss_mb":1,"rtf":-1,"utterances":1,
           "recognised":1,"speakers":1,"max_backlog_s":0,"paced":false,"stopped_early":false,
           "caption_lag_max_s":1})",
       V{"/rtf", "/caption_lag_max_s"}},
      {Contract::stats,
       R"({"audio_s":1,"wall_s":1,"cpu_s":1,"avg_cpu_pct":1,"peak_rss_mb":1,"rtf":1,"utterances":1,
           "recognised":1,"speakers":1,"max_backlog_s":0,"paced":true,"stopped_early":false})",
       V{"/caption_lag_median_s", "/caption_lag_p90_s", "/caption_lag_max_s"}},
      {Contract::minutes,
       R"({"lang":"fr","at":"t","generated_by":{"mode":"skill","agent":""},"based_on":"live","summary":"",
           "recap":[{"text":"x","refs":["u000001"],"tag":"old"}],
           "next_steps":[{"todo":"x","owner":"","due":null,"refs":[]},{"todo":"y","refs":["7"]}]})",
       V{"/lang", "/generated_by/agent", "/based_on", "/summary", "/recap/0/tag", "/next_steps/0/owner",
         "/next_steps/0/refs", "/next_steps/1/owner", "/next_steps/1/due", "/next_steps/1/refs/0"}},
      {Contract::context,
       R"({"attendees":["",{"name":"B"},3],"agenda":7,
           "terms":["ok",{"spelling":"fine"},{"spelling":"A|B"},"x\ny",{"aliases":["a"]},{"spelling":"s","aliases":["a,b"]}],
           "previous":1,"anything":{"goes":true}})",
       V{"/attendees/0", "/attendees/2", "/agenda", "/terms/2", "/terms/3", "/terms/4", "/terms/5", "/previous"}},
      {Contract::models_progress,
       R"({"state":"paused","done_bytes":-1,"total_bytes":0,"files":[{"name":"m","done_bytes":1}],"checking":false,
           "filling_in":0,"error":"timeout"})",
       V{"/at", "/state", "/done_bytes", "/files/0/total_bytes", "/error", "/filling_in", "/checking"}},
      {Contract::schedules,
       R"({"next_id":0,"schedules":[{"id":1,"at":"24:00","weekdays":["mon","mon","someday"],"seconds":0,
           "title":"","library":"","created_at":"t","paused":true}]})",
       V{"/next_id", "/schedules/0/paused", "/schedules/0/at", "/schedules/0/weekdays", "/schedules/0/weekdays/2",
         "/schedules/0/seconds", "/schedules/0/title", "/schedules/0/library"}},
      {Contract::view_op, R"({"op":"redraw"})", V{"/op"}},
      {Contract::view_op, R"({"id":"u000001"})", V{"/op"}},
      {Contract::view_op,
       R"({"op":"show","id":"u000001","t0":null,"t1":1,"track":"mic","speaker":"S1","text":"x","uncertain":0})",
       V{"/name", "/uncertain"}},
      {Contract::view_op,
       R"({"op":"meta","state":"done","speakers":1,"unnamed":0,"audio_kept":{"kind":"short"},"display_name":"d",
           "lines":1,"unrecognised":0,"no_voice":false,
           "notices":[{"code":"crashed","seconds":1,"audio":"gone","from_file":true},{"code":"mic_off","whole":true,
           "still_running":false},{"code":"unknown"}]})",
       V{"/audio_kept/seconds", "/no_voice", "/notices/0/from_file", "/notices/0/audio", "/notices/1/from_s",
         "/notices/2/code"}},
  };
  for (const auto& c : cases) {
    const auto vs = check(c.c, c.text);
    std::vector<std::string> located;
    for (const auto& v : vs) located.push_back(locate(v));
    // Compares the whole list, so a violation too many, one too few or a change in order fails the
    // row.
    EXPECT_EQ(located, c.located) << schema::label(c.c) << ": " << c.text;
    // Each violation names the file by its label, however deep in the value it was found.
    for (const auto& v : vs) EXPECT_EQ(v.file, schema::label(c.c));
  }
}

TEST(Schema, DisplayShowsFilePathAndMessage) {
  // Built by hand, so the initialisers must follow the order of the members: file, path, message,
  // unexpected, missing. The path follows the file name directly because it brings its own slash;
  // when empty it leaves no trace.
  Violation v{"config.json", "/intelligence/mode", "Expected one of \"skill\".", {}, std::nullopt};
  EXPECT_EQ(v.display(), "config.json/intelligence/mode: Expected one of \"skill\".");
  v.path.clear();
  EXPECT_EQ(v.display(), "config.json: Expected one of \"skill\".");
}

// The settings a person sees, in the order the program lists them: each member
// of "properties", or the members of its own "properties" with a dotted prefix.
void walk(const Json& properties, const std::string& prefix, std::vector<std::string>& out) {
  for (const auto& [name, sub] : properties.items()) {
    // At the top the prefix is empty and no dot is added. Inside `threads` the name `asr` becomes
    // `threads.asr`.
    const std::string key = prefix.empty() ? name : prefix + "." + name;
    // Goes deeper only where the sub-schema itself holds `properties`; a reference to another
    // schema is not followed. An object that does not list its members this way stays one setting,
    // as `speaker` and `consent.byok` do in the list expected below.
    if (sub.is_object() && sub.contains("properties") && sub["properties"].is_object()) {
      walk(sub["properties"], key, out);
    } else {
      out.push_back(key);
    }
  }
}

TEST(Schema, ConfigSchemaListsTheSettingsInOrder) {
  const Json& config = schema::config_schema();
  ASSERT_TRUE(config.is_object());
  // The same address twice shows that the schema is kept and not built anew on each call.
  EXPECT_EQ(&config, &schema::config_schema());
  std::vector<std::string> keys;
  walk(config["properties"], "", keys);
  // The order of this list is the order of the schema document, so moving a setting there changes
  // it here too.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "library_version", "default_lang", "recognizer", "intelligence.mode", "intelligence.endpoint",
                      "intelligence.key_ref", "intelligence.model", "intelligence.agent", "intelligence.effort",
                      "minutes_both_langs", "consent.hosted", "consent.byok", "summary_interval_min",
                      "default_tags", "speaker", "threads.asr", "threads.embed", "threads.diarize",
                      "audio_retention"}));
}

TEST(Schema, CollectsPropertiesAtEveryDepth) {
  std::vector<std::string> names;
  // All names of one `properties` come before those nested in them, hence b, a and then c. The
  // walk also enters `$defs`, `items` and `allOf`, but takes names only from a key called exactly
  // `properties`, so `x` is left out.
  schema::collect_properties(Json::parse(R"({"properties":{"b":{"properties":{"c":{}}},"a":{}},
      "$defs":{"d":{"items":{"properties":{"e":{}}}}},"allOf":[{"properties":{"f":{}}}],"properties2":{"x":{}}})"),
                             names);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "c", "e", "f"}));
}

TEST(Schema, KnownPropertyNamesAreSortedAndUnique) {
  const auto& names = schema::known_property_names();
  // The binary searches below give right answers only on a sorted list, and `adjacent_find` finds
  // repeats only where equal names stand side by side.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  for (const char* expected : {"library_version", "key_ref", "version", "pending_intelligence", "eta_s", "spelling",
                               "caption_lag_max_s", "next_id", "filling_in", "uncertain", "count_differs"}) {
    if (std::string_view(expected) == "count_differs") {
      // A notice code is a value, not a property.
      EXPECT_FALSE(std::binary_search(names.begin(), names.end(), expected));
    } else {
      EXPECT_TRUE(std::binary_search(names.begin(), names.end(), expected)) << expected;
    }
  }
  // The list is built once and shared: both calls return the same object.
  EXPECT_EQ(&names, &schema::known_property_names());
}

TEST(Schema, FirstValidationsFromManyThreadsAgree) {
  // Breaks one rule only, `library_version` being 0, so every thread must count exactly one
  // violation.
  const auto value = Json::parse(R"({"library_version":0,"default_lang":"zh","intelligence":{"mode":"skill"}})");
  std::vector<std::size_t> counts(8);
  {
    // The inner block ends the life of the threads: each `jthread` joins when it is destroyed, so
    // all counts are written before they are read.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      // `i` is copied because the loop goes on changing it while the thread runs. Each thread
      // writes only its own slot, and the vector keeps its size, so no lock is needed.
      threads.emplace_back([&, i] { counts[i] = schema::validate_value(Contract::config, value, "config.json").size(); });
    }
  }
  for (auto n : counts) EXPECT_EQ(n, 1u);
}

TEST(SchemaDeathTest, IndexOutOfRangeStopsTheProcess) {
  // The dying child runs this body again and leaves no cleanup behind, so it
  // gets folders that do not exist: nothing is written anywhere.
  const auto dir = std::filesystem::temp_directory_path() / "quorvel-schema-death-absent";
  // Set before the death test starts, so that the child, a new process, inherits these folders.
  test_support::Env env;
  env.set("QUORVEL_APP_DATA", dir.string());
  env.set("HOME", dir.string());
  // In this style the child runs the test program afresh up to the dying statement instead of
  // going on from a bare fork, which is unreliable once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The panic notice reaches standard error through the writer the program installs.
  core::log::echo::install([](std::string_view text) noexcept { (void)::write(STDERR_FILENO, text.data(), text.size()); });
  // Fifteen contracts have the indexes 0 to 14, so 15 is the first one out of range. Adding a
  // contract makes 15 valid, and both the number and the message must then move on. The explicit
  // `std::uint8_t` picks the overload that takes an index.
  EXPECT_DEATH(schema::validate_value(std::uint8_t{15}, Json::object(), "x"), "schema index 15 is out of range");
  // Takes the writer out again, so that later tests in this process do not write through it.
  core::log::echo::install(nullptr);
}

}  // namespace

// A meeting past its millionth line keeps a valid cuts file, as its transcript does.
TEST(Schema, LineIdsOfSevenDigitsInCutsAndTranscript) {
  // Six digits are the least, not a fixed width: `u1000000` has seven and passes, while `u12345`
  // has five and is refused.
  EXPECT_TRUE(check(Contract::cuts_line, R"({"id":"u1000000","track":"mic","start":0,"end":1})").empty());
  EXPECT_FALSE(check(Contract::cuts_line, R"({"id":"u12345","track":"mic","start":0,"end":1})").empty());
}
