// Which runs dispatch marks read-only and which it guards against a library
// made by a newer version.
#include "cli/dispatch.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/grammar/matches.hpp"

using quorvel::cli::Matches;

namespace {

// The matches of a command line such as "people forget --confirm": the command,
// an optional sub-command, and the flags given (on the last of the two).
Matches matches_of(const std::string& command, const std::string& sub = "", const std::vector<std::string>& flags = {}) {
  Matches top(command);
  if (sub.empty()) {
    for (const auto& f : flags) top.add(f, 1);
  } else {
    Matches s(sub);
    for (const auto& f : flags) s.add(f, 2);
    // The flags are on s before this line because s is moved into top here, and a flag added to s
    // afterwards would not reach the matches that are returned.
    top.set_subcommand(std::move(s));
  }
  return top;
}

// One command form and the two answers expected for it. Flags are written without their dashes.
// The answers are independent: "audio gc" expects both to be true, and "export" expects both to be
// false.
struct Case {
  std::string command;
  std::string sub;
  std::vector<std::string> flags;
  bool read_only;
  bool may_write;
};

TEST(Dispatch, ReadOnlyAndWritingForms) {
  // Several commands appear once per form because the answer depends on the flags as well as the
  // name. "people forget" is expected to be read-only until "confirm" is added, when it becomes a
  // writing form. "models remove" with "confirm" stops being read-only, yet still isn't expected
  // to answer true to may_write.
  const std::vector<Case> cases = {
      {"status", "", {"all"}, true, false},
      {"_hear-tone", "", {}, true, false},
      {"start", "", {}, false, true},
      {"stop", "", {}, false, true},
      {"prompt", "", {}, true, false},
      {"prompt", "", {"out"}, false, false},
      {"context", "", {}, true, false},
      {"context", "", {"set"}, false, true},
      {"glossary", "", {}, true, false},
      {"glossary", "add", {}, false, true},
      {"glossary", "remove", {}, false, true},
      {"config", "", {}, true, false},
      {"config", "get", {}, true, false},
      {"config", "set", {}, false, true},
      {"people", "", {}, true, false},
      {"people", "list", {}, true, false},
      {"people", "forget", {}, true, false},
      {"people", "forget", {"confirm"}, false, true},
      {"people", "rename", {"confirm"}, false, true},
      {"agents", "", {}, true, false},
      {"agents", "", {"fresh"}, false, false},
      {"agents", "", {"try"}, false, false},
      {"schedule", "list", {}, true, false},
      {"schedule", "add", {}, false, true},
      {"models", "plan", {}, true, false},
      {"models", "remove", {}, true, false},
      {"models", "remove", {"confirm"}, false, false},
      {"models", "get", {}, false, true},
      {"permissions", "", {}, true, false},
      {"permissions", "ask", {}, false, false},
      {"_permission", "", {}, true, false},
      {"_permission", "", {"ask"}, false, false},
      {"audio", "gc", {}, true, true},
      {"audio", "clear", {}, true, false},
      {"audio", "clear", {"confirm"}, false, true},
      {"delete", "", {}, true, false},
      {"delete", "", {"confirm"}, false, true},
      {"diagnose", "", {"confirm"}, false, false},
      {"feedback", "", {}, true, false},
      {"export", "", {}, false, false},
      {"logs", "on", {}, false, false},
      {"setup", "", {}, false, true},
      {"_run", "", {}, false, true},
      {"_summary", "", {}, false, true},
      {"_try", "", {}, false, false},
      {"_place", "", {}, false, false},
      {"_trial", "", {}, false, false},
  };
  for (const auto& c : cases) {
    const Matches m = matches_of(c.command, c.sub, c.flags);
    // Builds the label that a failed row prints, such as "people forget --confirm". A row without
    // a sub-command shows two spaces before its first flag, which affects only the message.
    std::string shown = c.command + " " + c.sub;
    for (const auto& f : c.flags) shown += " --" + f;
    // Both checks are non-fatal, so one wrong row doesn't hide the results of the rows after it.
    EXPECT_EQ(quorvel::cli::is_read_only(m), c.read_only) << shown;
    EXPECT_EQ(quorvel::cli::may_write(m), c.may_write) << shown;
  }
}

}  // namespace
