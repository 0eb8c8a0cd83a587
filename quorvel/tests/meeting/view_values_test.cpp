// A view's operations turned into the JSON values the follow screen replays:
// members as view.jsonl writes them, and an operation that cannot be a line
// of the file left out without losing the ones after it.
#include "meeting/view_values.hpp"

#include <gtest/gtest.h>

namespace {

using core::contract::view::Shown;
using core::contract::view::ShownSummary;
using core::contract::view::ViewMeta;
using core::contract::view::ViewOp;
using core::json::Json;

TEST(ViewValues, MembersAreThoseOfTheViewFile) {
  Shown line;
  line.id = "l1";
  line.t1 = 2.5;
  line.speaker = "S1";
  line.text = "hello";
  ShownSummary summary;
  summary.id = "s1";
  summary.lang = "en";
  summary.text = "so far";
  const std::vector<ViewOp> ops{ViewOp::show(line), ViewOp::summary(summary), ViewOp::meta(ViewMeta{}),
                                ViewOp::hide("l0")};
  const auto values = quorvel::cli::ops_as_json(ops);
  ASSERT_EQ(values.size(), ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(values[i].dump(), ops[i].line()) << i;
  // A line without a name says so; a summary without background and a meta without guesses or ETA leave them out.
  ASSERT_TRUE(values[0].contains("name"));
  EXPECT_TRUE(values[0]["name"].is_null());
  EXPECT_FALSE(values[1].contains("background"));
  EXPECT_FALSE(values[2].contains("guesses"));
  EXPECT_FALSE(values[2].contains("eta_s"));
  EXPECT_EQ(values[3], Json::parse(R"({"op":"hide","id":"l0"})"));
}

TEST(ViewValues, AnOperationThatCannotBeALineIsLeftOut) {
  Shown broken;
  broken.id = "l1";
  broken.text = "bad \xff bytes";
  const std::vector<ViewOp> ops{ViewOp::hide("a"), ViewOp::show(broken), ViewOp::hide("b")};
  EXPECT_FALSE(quorvel::cli::records::view_op_value(ops[1]));
  const auto values = quorvel::cli::ops_as_json(ops);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]["id"], "a");
  EXPECT_EQ(values[1]["id"], "b");
}

}  // namespace
