#pragma once
// Runs the program with text on its standard input: a wrapper script in the
// scratch folder stands in for the program and hands it the text's file.
#include <string>
#include <vector>

#include "../support/program.hpp"
#include "support/env.hpp"
#include "support/stand_in.hpp"

namespace setup_test {

// `program`: the program to run; the one QUORVEL_BIN names when empty.
inline program_test::Outcome run_fed(program_test::Scratch& s, const std::string& input,
                                     const std::vector<std::string>& args, std::vector<std::string> env = {},
                                     std::string program = {}) {
  const auto text = s.root() / "stdin";
  test_support::spill(text, input);
  const auto wrapper = test_support::stand_in(s.root() / "fed", "quorvel", "exec \"$QUORVEL_FED_BIN\" \"$@\" < \"$QUORVEL_FED_INPUT\"");
  if (program.empty()) program = std::getenv("QUORVEL_BIN");
  env.push_back("QUORVEL_FED_BIN=" + program);
  env.push_back("QUORVEL_FED_INPUT=" + text.string());
  test_support::Env bin;
  bin.set("QUORVEL_BIN", wrapper.string());
  return s.run(args, env);
}

}  // namespace setup_test
