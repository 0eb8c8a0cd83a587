// The program with a test's own pinned manifest in place of the built-in one:
// the file QUORVEL_TEST_MANIFEST names, whose sources are a test server on
// 127.0.0.1. Built for the tests only; the shipped program reads no manifest
// but its own.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/run.hpp"

int main(int argc, char** argv) {
  const char* path = std::getenv("QUORVEL_TEST_MANIFEST");
  if (!path) {
    std::fputs("QUORVEL_TEST_MANIFEST is not set\n", stderr);
    return 70;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  static const std::string manifest = text.str();
  quorvel::cli::Services services;
  services.models.manifest_text = manifest;
  return quorvel::cli::run(argc, argv, services);
}
