#pragma once
// A service manager of the tests' own: it records each systemctl call and
// answers as told, so no real user session is reached.
#include <sys/wait.h>

#include <set>
#include <string>
#include <vector>

#include "schedule/agents.hpp"

namespace schedule_test {

class FakeRunner final : public quorvel::schedule::Runner {
 public:
  quorvel::schedule::Ran systemctl(const std::vector<std::string>& args) override {
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    calls.push_back(line);
    quorvel::schedule::Ran ran;
    ran.started = true;
    const bool refuse = refused.contains(args.empty() ? std::string() : args.front());
    ran.wait_status = refuse ? (1 << 8) : 0;  // exit 1 or 0, as waitpid reports
    if (refuse) ran.said = "Failed to connect to bus: No medium found\n";
    return ran;
  }

  std::vector<std::string> calls;
  std::set<std::string> refused;  // first arguments answered with exit 1
};

}  // namespace schedule_test
