// Reading what agent tools print, format by format.
#include <gtest/gtest.h>

#include "intelligence/printed.hpp"

namespace p = core::intelligence::printed;
using F = p::PrintedForm;

namespace {
p::Reading rd(F f, std::string_view out, std::string_view err = {}) { return p::read(f, {out, err}); }
}  // namespace

TEST(Printed, ResultRecords) {
  // Output without any result record. The plain form still counts this as ended well, though it
  // finds no final text, while the codebuddy form needs a record.
  const std::string progress = "thinking...\nworking\n";
  EXPECT_TRUE(p::ended_well(F::result_json, {progress, ""}));
  EXPECT_FALSE(rd(F::result_json, progress).final_text);
  EXPECT_FALSE(p::ended_well(F::result_json_codebuddy, {progress, ""}));
  // The traceback's heading and its indented frame are passed over, and the line that names the
  // error is taken alone, without the "more" after it.
  EXPECT_EQ(p::said(F::result_json_codebuddy,
                    {progress, "\nTraceback (most recent call last)\n  File \"x.py\", line 3, in y\nError: token expired\nmore"}),
            "Error: token expired");

  // An error subtype outweighs `is_error` being false. The result text then becomes the error and
  // must not appear as a final answer; if there is no result, the subtype itself is the error, as
  // in the next case.
  auto r = rd(F::result_json, R"({"type":"result","is_error":false,"subtype":"error_max_turns","result":"half"})");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.error, "half");
  EXPECT_FALSE(r.final_text);
  r = rd(F::result_json, R"({"type":"result","subtype":"error_during_execution"})");
  EXPECT_EQ(r.error, "error_during_execution");

  // The record is found after a line of noise, and its text is trimmed. A denied tool is named by
  // "tool_name" or by "name".
  r = rd(F::result_json,
         "noise\n{\"type\":\"result\",\"result\":\" ok \",\"stop_reason\":\"max_tokens\",\"permission_denials\":[{\"tool_name\":\"Bash\"},{\"name\":\"Edit\"}],"
         "\"usage\":{\"input_tokens\":10,\"cache_read_input_tokens\":5,\"output_tokens\":7,\"outputTokens\":-3}}\n");
  EXPECT_EQ(r.final_text, "ok");
  EXPECT_EQ(r.notes, (std::vector<std::string>{"stop_reason: max_tokens", "denied: Bash, Edit"}));
  // Input is 10 plus the 5 read from the cache, which makes 15. Output is 7, because the negative
  // count under the other spelling is ignored.
  EXPECT_EQ(r.usage, (std::pair<std::uint64_t, std::uint64_t>{15, 7}));
  EXPECT_TRUE(r.parsed && r.finished);
  // An ordinary end of the turn is not worth a note, unlike the token limit above.
  EXPECT_TRUE(rd(F::result_json, R"({"type":"result","result":"x","stop_reason":"end_turn"})").notes.empty());

  // The same records printed line by line or as one array must read the same.
  const std::string last_line = "{\"type\":\"system\"}\n{\"type\":\"result\",\"result\":\"done\"}\n";
  const std::string as_array = R"([{"type":"system"},{"type":"result","result":"done"}])";
  EXPECT_EQ(rd(F::result_json, last_line).final_text, rd(F::result_json, as_array).final_text);
  // A record printed over several lines is found from its first line.
  EXPECT_EQ(rd(F::result_json, "{\n\"type\": \"result\",\n\"result\": \"multi\"\n}\ntrailer").final_text, "multi");
}

TEST(Printed, EventStreams) {
  auto r = rd(F::codex_events,
              "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"hi\"}}\n"
              "{\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":3,\"output_tokens\":4}}\n"
              "{\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":5,\"output_tokens\":6}}\n");
  EXPECT_EQ(r.final_text, "hi");
  // Each finished turn reports its own tokens, so they are added up: 3 + 5 in and 4 + 6 out.
  EXPECT_EQ(r.usage, (std::pair<std::uint64_t, std::uint64_t>{8, 10}));
  EXPECT_TRUE(r.finished);
  EXPECT_FALSE(r.is_error);
  r = rd(F::codex_events,
         "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"hi\"}}\n"
         "{\"type\":\"turn.failed\",\"error\":{\"message\":\"quota\"}}\n");
  // The message that came before the failure does not save the run.
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.error, "quota");

  const std::string copilot_ok = "{\"type\":\"assistant.message\",\"data\":{\"content\":\"A\"}}\n"
                                 "{\"type\":\"assistant.usage\",\"data\":{\"inputTokens\":2,\"outputTokens\":1}}\n"
                                 "{\"type\":\"result\",\"exitCode\":0}\n";
  // The exit code inside the result record decides: 0 is a good end and 2 is not. Without that
  // record the stream is unfinished, even if a message was already complete.
  EXPECT_TRUE(p::ended_well(F::copilot, {copilot_ok, ""}));
  EXPECT_TRUE(rd(F::copilot, copilot_ok).finished);
  EXPECT_FALSE(p::ended_well(F::copilot, {"{\"type\":\"result\",\"exitCode\":2}\n", ""}));
  EXPECT_FALSE(rd(F::copilot, "{\"type\":\"assistant.message\",\"data\":{\"content\":\"A\"}}\n").finished);
  // Output that holds no events at all is taken as the answer itself.
  EXPECT_EQ(rd(F::copilot, "plain words").final_text, "plain words");

  r = rd(F::opencode, "{\"type\":\"text\",\"part\":{\"text\":\"a\"}}\n{\"type\":\"error\",\"error\":{}}\n"
                      "{\"type\":\"step_finish\",\"part\":{\"tokens\":{\"input\":1,\"output\":2,\"reasoning\":3,\"cache\":{\"read\":4,\"write\":5}}}}\n");
  // An error event without a message still marks the run as failed, and gets the plain word
  // "error" as its text.
  EXPECT_EQ(r.error, "error");
  EXPECT_TRUE(r.is_error);
  // Cache reads and writes count as input, 1 + 4 + 5 = 10, and reasoning counts as output, 2 + 3 =
  // 5.
  EXPECT_EQ(r.usage, (std::pair<std::uint64_t, std::uint64_t>{10, 5}));
  EXPECT_FALSE(r.finished);

  r = rd(F::pi, "{\"type\":\"agent_end\",\"messages\":[{\"role\":\"assistant\",\"stopReason\":\"error\",\"content\":[{\"type\":\"text\",\"text\":\"x\"}]}]}\n");
  EXPECT_EQ(r.error, "stopReason: error");
  // Failed and finished are separate marks: the closing event came, but it reports an error.
  EXPECT_TRUE(r.is_error && r.finished);
  EXPECT_EQ(rd(F::pi, "{\"type\":\"turn_end\",\"message\":{\"role\":\"assistant\",\"content\":\"c\",\"usage\":{\"input\":1,\"output\":2}}}\n").final_text,
            "c");
}

TEST(Printed, JsonObjectsOfOneReply) {
  auto r = rd(F::antigravity, "log line\n{\"status\":\"COMPLETED\",\"response\":\"r\"}\n");
  EXPECT_FALSE(r.is_error);
  // A status other than a completed one is an error and is also noted, even though a response is
  // present.
  r = rd(F::antigravity, "{\"status\":\"paused\",\"response\":\"r\",\"denied_actions\":[{\"display_name\":\"Run\"}]}");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.notes, (std::vector<std::string>{"status: paused", "denied: Run"}));
  // This form has to print an object, so plain words are an error here, unlike in the copilot
  // form.
  EXPECT_TRUE(rd(F::antigravity, "nothing here").is_error);

  // Texts are joined by a line break, and a payload without text leaves no empty line behind.
  r = rd(F::openclaw, R"({"ok":true,"payloads":[{"text":"one"},{"x":1},{"text":"two"}]})");
  EXPECT_EQ(r.final_text, "one\ntwo");
  EXPECT_FALSE(r.is_error);
  // The aborted mark makes this an error although a final text was given.
  EXPECT_TRUE(rd(F::openclaw, R"({"final":"f","meta":{"aborted":true}})").is_error);

  // Strings are found at any of the places shown, in an array or directly in a member, and the
  // last one printed is the final text. `spoken_answer` then cuts the JSON object out of the prose
  // around it.
  const std::string events = "{\"a\":[\"plain\",\"answer: {\\\"x\\\":1}\"]}\n{\"b\":\"late {\\\"y\\\":2} end\"}\n";
  EXPECT_EQ(rd(F::events, events).final_text, "late {\"y\":2} end");
  EXPECT_EQ(p::spoken_answer(F::events, {events, ""}), "{\"y\":2}");
}

TEST(Printed, LastJsonObject) {
  // The last object is meant as a whole: the inner {"z":2} ends later than the first object but is
  // only a part of the second.
  EXPECT_EQ(p::last_json_object(R"(a {"x":1} then prose, and {"y":{"z":2}} end)"), R"({"y":{"z":2}})");
  EXPECT_EQ(p::last_json_object(R"({"outer":{"inner":1}})"), R"({"outer":{"inner":1}})");
  // Neither brace is ever closed, so there is no object to return.
  EXPECT_EQ(p::last_json_object("{ {\"a\":1"), std::nullopt);
  // A brace inside a string does not close the object, so braces cannot simply be counted.
  EXPECT_EQ(p::last_json_object(R"({"s":"a } brace"})"), R"({"s":"a } brace"})");
}

TEST(Printed, FailureClasses) {
  struct Case {
    std::string_view text, want;
  };
  // A status code must stand as a number of its own, so 4011 is not read as 401. Case is ignored.
  // A text that fits two classes takes the one tested first: "credential" wins over "quota".
  for (const auto& c : std::vector<Case>{{"HTTP 401 from server", "auth"},
                                         {"code 4011 happened", "other"},
                                         {"service Unavailable", "overloaded"},
                                         {"model x is not a valid model", "not_found"},
                                         {"credential gone, quota too", "auth"},
                                         {"429", "rate_limited"},
                                         {"oops", "other"}})
    EXPECT_EQ(p::kind_of(c.text), c.want) << c.text;
}

TEST(Printed, TheToolsOwnWords) {
  // No line here names an error, so the last lines are used. With the two stack frames removed,
  // one to four remain, and the last three of those are kept.
  const std::string err = "one\n    at frame (x.js:1)\n  File \"a.py\", line 2, in f\ntwo\nthree\nfour\n";
  EXPECT_EQ(p::said(F::text, {"", err}), "two\nthree\nfour");
  // The reason for stopping is added below the tool's own message, since the message alone may not
  // tell why the run ended.
  EXPECT_EQ(p::said(F::result_json, {R"({"type":"result","is_error":true,"result":"bad key","stop_reason":"refusal"})", ""}),
            "bad key\nstop_reason: refusal");
  EXPECT_EQ(p::said(F::text, {"", ""}), std::nullopt);
}
