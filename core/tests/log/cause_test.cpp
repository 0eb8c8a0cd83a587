/*
 * Checks how a failure becomes a dotted chain of codes with a few typed fields for the log. Causes
 * are built by hand, from I/O errors, from JSON errors and from the wait status of a child, and
 * mostly compared as the text a log line would hold. The last group uses real files in a temporary
 * folder: an error tagged with a known file brings that file's name, size and age into the cause,
 * while its kind and message stay as they were.
 */
#include "log/cause.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include "io/error.hpp"
#include "models/known_names.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using core::io::Error;
using core::io::Kind;
using core::log::Cause;
using core::log::Fields;
using core::log::Value;
using core::models::known_names::file_value;
using core::models::known_names::model_value;

namespace {

// key=value pairs as a log line would carry them, for comparison.
std::string rendered(const Fields& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out += ' ';
    out += std::string(key) + "=" + value.render();
  }
  return out;
}

// For fields such as age_s, whose values depend on when the test runs, only the names and their
// order are compared.
std::vector<std::string> keys(const Fields& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.emplace_back(f.first);
  return out;
}

// Expected errno and signal numbers come from the platform's headers through this, and are not
// written out as digits.
std::string e(int n) { return std::to_string(n); }

}  // namespace

TEST(Cause, StepsGoInFront) {
  Cause c = Cause::make("x");
  // Steps are added from the inside out, as an error travels up through its callers, and the chain
  // reads from the outside in.
  c.within("read").within("save");
  EXPECT_EQ(c.codes(), (std::vector<std::string_view>{"save", "read", "x"}));
  EXPECT_EQ(c.chain(), "save.read.x");
  // The last code is compared whole and with its case: `read` is in the chain but not at its end.
  EXPECT_TRUE(c.ends_in("x"));
  EXPECT_FALSE(c.ends_in("read"));
  EXPECT_FALSE(c.ends_in("X"));
  EXPECT_EQ(rendered(c.fields()), "cause=save.read.x");
}

TEST(Cause, FirstValueOfAKeyStays) {
  Cause c = Cause::make("spawn");
  // The builder and the plain with() share the key `pid`, so 10 stays whichever way the later
  // values come. own_fields() leaves out the cause, which fields() puts first.
  c.pid(10).pid(20).with("pid", Value::count(30)).http(404).with("root", Value::code("library"));
  EXPECT_EQ(keys(c.own_fields()), (std::vector<std::string>{"pid", "http", "root"}));
  EXPECT_EQ(rendered(c.fields()), "cause=spawn pid=10 http=404 root=library");
}

TEST(Cause, FieldsOfABareCauseAreOnlyTheCause) {
  auto fields = Cause::make("disk_low").fields();
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].first, "cause");
  EXPECT_EQ(fields[0].second.render(), "disk_low");
}

TEST(Cause, TypedBuilders) {
  Cause c = Cause::make("x");
  // 4294967295 is 2^32 - 1 and must not turn negative on the way, while sig and errno keep their
  // minus signs.
  c.pid(4294967295u).sig(-1).exit(255).http(65535).errno_code(-2).proxied();
  // A name the helpers do not know, such as `nope` here or `notes.txt` below, is logged as
  // `other`, so the name itself does not reach the line.
  c.with("file", file_value("state.json")).with("model", model_value("nope"));
  EXPECT_EQ(rendered(c.fields()),
            "cause=x pid=4294967295 sig=-1 child_exit=255 http=65535 errno=-2 proxy=1 file=state.json model=other");
  EXPECT_EQ(rendered(Cause::make("x").with("file", file_value("notes.txt")).fields()), "cause=x file=other");
}

TEST(CauseIo, OperatingSystemFailures) {
  struct Case {
    int err;
    std::string chain;
  };
  // Several codes share a chain: EACCES and EPERM are both permission_denied, and ENAMETOOLONG,
  // EIO and even 0 are `other`. The errno field is what still tells them apart.
  const std::vector<Case> cases = {
      {ENOENT, "not_found"},       {EACCES, "permission_denied"}, {EPERM, "permission_denied"},
      {ENAMETOOLONG, "other"},     {EIO, "other"},                {ENOSPC, "storage_full"},
      {EROFS, "read_only"},        {ENOSYS, "unsupported"},   {0, "other"},
  };
  for (const auto& c : cases) {
    auto cause = Cause::io(Error::os(c.err, "reading"));
    EXPECT_EQ(cause.chain(), c.chain) << c.err;
    EXPECT_EQ(rendered(cause.own_fields()), "errno=" + e(c.err)) << c.err;
  }
}

TEST(CauseIo, ProgramFailuresAndPayloads) {
  // Errors the program makes itself have no operating-system number, so there is no errno field
  // and the message text is not logged either.
  EXPECT_EQ(rendered(Cause::io(Error::make(Kind::unexpected_eof, "short")).fields()), "cause=unexpected_eof");
  EXPECT_EQ(rendered(Cause::io(Error::make(Kind::invalid_data, "not UTF-8")).fields()), "cause=invalid_data");
  // Logged as plain read_only: neither the path /lib nor the number 3 gets into the fields.
  EXPECT_EQ(rendered(Cause::io(Error::too_new({"/lib", 3})).fields()), "cause=read_only");

  // The JSON error travels inside the I/O error, and the cause is taken from the inner one: its
  // class and position are logged, its text `bad` is not.
  core::json::Error syntax{core::json::Class::syntax, 4, 2, "bad"};
  EXPECT_EQ(rendered(Cause::io(Error::from_json(syntax)).fields()), "cause=json.syntax line=4 col=2");
  // With no position, line and col are left out instead of being logged as 0.
  EXPECT_EQ(rendered(Cause::io(Error::from_json(core::json::data_error("missing"))).fields()), "cause=json.data");
}

TEST(CauseJson, ClassesAndPositions) {
  auto missing_comma = core::json::parse("{\n\"a\": 1,\n\"b\":2 \"c\": 3\n}");
  ASSERT_FALSE(missing_comma);
  EXPECT_EQ(rendered(Cause::json(missing_comma.error()).fields()), "cause=json.syntax line=3 col=7");

  auto cut = core::json::parse("{\"a\": [1, 2");
  ASSERT_FALSE(cut);
  auto c = Cause::json(cut.error());
  EXPECT_EQ(c.chain(), "json.eof");
  EXPECT_EQ(keys(c.own_fields()), (std::vector<std::string>{"line", "col"}));

  auto data = Cause::json(core::json::data_error("missing field `id`"));
  EXPECT_EQ(data.chain(), "json.data");
  EXPECT_TRUE(data.own_fields().empty());
  EXPECT_EQ(Cause::json({core::json::Class::io, 0, 0, "read"}).chain(), "json.io");
}

TEST(CauseEnded, WaitStatuses) {
  // Raw statuses as Linux lays them out. The exit code is in the second byte, so 0xff00 is exit
  // 255; the signal is in the low seven bits, so 0x0089 is signal 9 with the 0x80 core flag. A low
  // byte of 0x7f means stopped and not ended, which gives no field at all.
  const std::vector<std::pair<int, std::string>> cases = {
      {0x0100, "child_exit=1"}, {0x0000, "child_exit=0"}, {0xff00, "child_exit=255"},
      {0x000f, "sig=15"},       {0x0089, "sig=9"},  // core dumped: the flag bit is not the signal
      {0x137f, ""},             {0x7f, ""},
  };
  for (const auto& [status, text] : cases) {
    EXPECT_EQ(rendered(core::log::cause::ended(status)), text) << status;
    EXPECT_EQ(rendered(Cause::make("x").ended(status).own_fields()), text) << status;
  }
}

TEST(CauseEnded, RealChildren) {
  pid_t exits = ::fork();
  // _exit and not exit: the child is a copy of the test runner and must not run its exit handlers
  // or write out buffers it inherited.
  if (exits == 0) _exit(3);
  pid_t killed = ::fork();
  if (killed == 0) {
    ::pause();
    // pause() returns only after a signal handler has run. Should that happen, the child still
    // leaves here and does not go on as a second test run.
    _exit(0);
  }
  ::kill(killed, SIGKILL);
  int s1 = 0, s2 = 0;
  // Waiting by pid keeps each status with its own child, whichever ends first.
  ASSERT_EQ(::waitpid(exits, &s1, 0), exits);
  ASSERT_EQ(::waitpid(killed, &s2, 0), killed);
  EXPECT_EQ(rendered(core::log::cause::ended(s1)), "child_exit=3");
  EXPECT_EQ(rendered(core::log::cause::ended(s2)), "sig=" + e(SIGKILL));
}

class CauseFiles : public ::testing::Test {
 protected:
  // Parent folders come first because a stream does not create them. The stream is a temporary, so
  // it is closed, and the text is in the file, before the path is returned.
  fs::path write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p;
  }
  // Must stay above dir_, which is initialised from it: members are set up in the order of their
  // declaration.
  test_support::TempDir tmp_{"cause-files"};
  fs::path dir_ = tmp_.path();
};

TEST_F(CauseFiles, StateOfAFile) {
  auto p = write("state.json", "12345");
  EXPECT_EQ(keys(core::log::cause::file_state_fields(p)), (std::vector<std::string>{"bytes", "age_s"}));
  EXPECT_EQ(core::log::cause::file_state_fields(p)[0].second.render(), "5");

  // Modified an hour ago.
  struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
  // The first entry, the access time, is left alone by UTIME_OMIT; the second sets the
  // modification time, from which the age is counted.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  auto age = std::stoll(core::log::cause::file_state_fields(p)[1].second.render());
  // The time was set back by 3600 s before the age was read, so it cannot be less; the 100 s on
  // top allow for a slow run.
  EXPECT_GE(age, 3600);
  EXPECT_LT(age, 3700);

  // A modification time in the future gives no age.
  times[1] = {::time(nullptr) + 3600, 0};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  EXPECT_EQ(keys(core::log::cause::file_state_fields(p)), (std::vector<std::string>{"bytes"}));

  EXPECT_TRUE(core::log::cause::file_state_fields(dir_ / "missing").empty());
  // The file still has its future time from above, so the builder too adds bytes but no age.
  EXPECT_EQ(keys(Cause::make("x").file_state(p).own_fields()), (std::vector<std::string>{"bytes"}));
}

TEST_F(CauseFiles, StateFollowsLinks) {
  auto target = write("target", "abc");
  fs::create_symlink(target, dir_ / "link");
  // 3 is the size of `abc` in the target; the link's own size would be the length of the path it
  // holds.
  EXPECT_EQ(core::log::cause::file_state_fields(dir_ / "link")[0].second.render(), "3");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  EXPECT_TRUE(core::log::cause::file_state_fields(dir_ / "dangling").empty());
}

TEST_F(CauseFiles, InFileTagsKnownFiles) {
  auto p = write("m/.quorvel/state.json", "{}");
  Error source = Error::os(EACCES, "reading state");
  Error tagged = core::log::cause::in_file(p, source);

  // Callers that look only at the kind see no difference.
  EXPECT_EQ(tagged.kind(), Kind::permission_denied);
  EXPECT_EQ(tagged.message(), source.message());
  // Tagging wraps the error: the original becomes the source, while kind and message are repeated
  // on the outside.
  ASSERT_NE(tagged.source(), nullptr);
  EXPECT_EQ(tagged.source()->message(), source.message());

  auto cause = Cause::io(tagged);
  EXPECT_EQ(cause.chain(), "permission_denied");
  // The error's own field comes first and those of the file follow, an order the index checks
  // below rely on.
  EXPECT_EQ(keys(cause.own_fields()), (std::vector<std::string>{"errno", "file", "bytes", "age_s"}));
  EXPECT_EQ(cause.own_fields()[1].second.render(), "state.json");
  EXPECT_EQ(cause.own_fields()[2].second.render(), "2");
  EXPECT_EQ(core::io::error_value(tagged).render(), e(EACCES));

  // A missing known file is still named, without size or age.
  auto gone = Cause::io(core::log::cause::in_file(dir_ / "meta.json", Error::os(ENOENT)));
  EXPECT_EQ(rendered(gone.fields()), "cause=not_found errno=" + e(ENOENT) + " file=meta.json");
}

TEST_F(CauseFiles, InFileLeavesOtherFilesAlone) {
  // Near misses of known names: another file, a different case, a trailing slash that leaves the
  // file name empty, no path, the root, and bytes that are not UTF-8. An absent source shows that
  // the error came back unwrapped.
  for (fs::path p : {dir_ / "notes.txt", dir_ / "State.json", dir_ / "state.json" / "", fs::path(), fs::path("/"),
                     dir_ / "\xff\xfe"}) {
    Error tagged = core::log::cause::in_file(p, Error::os(ENOENT));
    EXPECT_EQ(tagged.source(), nullptr) << p;
    EXPECT_EQ(keys(Cause::io(tagged).own_fields()), (std::vector<std::string>{"errno"})) << p;
  }
}

TEST_F(CauseFiles, InnerFileWins) {
  // `x` is 1 byte and `long text` is 9, so bytes=1 shows that the size, and not just the name,
  // comes from the file tagged first.
  auto inner = core::log::cause::in_file(write("a/state.json", "x"), Error::make(Kind::invalid_data, "bad"));
  auto outer = core::log::cause::in_file(write("b/meta.json", "long text"), inner);
  auto cause = Cause::io(outer);
  EXPECT_EQ(cause.chain(), "invalid_data");
  auto fields = cause.own_fields();
  EXPECT_EQ(keys(fields), (std::vector<std::string>{"file", "bytes", "age_s"}));
  EXPECT_EQ(fields[0].second.render(), "state.json");
  EXPECT_EQ(fields[1].second.render(), "1");
}

TEST_F(CauseFiles, InFileAroundJsonFailure) {
  auto parsed = core::json::parse("{\"a\": }");
  ASSERT_FALSE(parsed);
  // Two layers lie between the cause and the JSON error, the file tag and the I/O error, and the
  // chain must still be json.syntax, with the position ahead of the file's fields.
  auto tagged = core::log::cause::in_file(write("speakers.json", "{\"a\": }"), Error::from_json(parsed.error()));
  EXPECT_EQ(keys(Cause::io(tagged).own_fields()), (std::vector<std::string>{"line", "col", "file", "bytes", "age_s"}));
  EXPECT_EQ(Cause::io(tagged).chain(), "json.syntax");
}
