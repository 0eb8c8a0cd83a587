// The built program run as a process, with its own home and app-data folders.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int code = -1;
  std::string out;
};

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("quorvel-program-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_ / "home");
  }
  void TearDown() override { fs::remove_all(root_); }

  Outcome run(const std::string& args) {
    const char* bin = std::getenv("QUORVEL_BIN");
    std::string cmd = "env -i PATH=/usr/bin:/bin HOME='" + (root_ / "home").string() + "' QUORVEL_APP_DATA='" +
                      (root_ / "app").string() + "' TZ=UTC '" + (bin ? bin : "quorvel") + "' " + args + " 2>&1";
    Outcome r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int status = pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

  fs::path root_;
};

TEST_F(Program, ReportsItsFoldersAndKeepsOneDeviceId) {
  auto first = run("Weekly sync");
  ASSERT_EQ(first.code, 0) << first.out;
  EXPECT_NE(first.out.find("app data:    " + (root_ / "app").string()), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("-weekly-sync-"), std::string::npos) << first.out;
  ASSERT_TRUE(fs::exists(root_ / "app" / "device.json"));
  ASSERT_TRUE(fs::exists(root_ / "app" / "logs" / "quorvel.log"));

  auto second = run("");
  ASSERT_EQ(second.code, 0);
  auto id_line = [](const std::string& out) { return out.substr(out.find("device id:"), 49); };
  EXPECT_EQ(id_line(first.out), id_line(second.out));
  EXPECT_NE(second.out.find("-untitled-"), std::string::npos) << second.out;
}

}  // namespace
