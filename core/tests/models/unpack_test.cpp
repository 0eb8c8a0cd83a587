/*
 * Builds small gzip-compressed tar archives on disk and runs unpack::unpack on them, then checks
 * what landed in the model folder, which error kind came back and whether staging folders stayed
 * behind. All but the digest test take the same path: entry() pins the wanted files, packed()
 * writes a member list through write_tar and pins the result, and unpack gets that entry with the
 * archive and the models folder. Since that pin is taken from the bytes just written, a refusal
 * there comes from the members, not from the archive's digest. The fixture keeps its paths under
 * one temporary folder.
 */
#include "models/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "support/files.hpp"
#include "support/rename_trap.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace unpack = core::models::unpack;
using core::models::manifest::ModelEntry;
using core::models::manifest::ModelFile;
using Kind = unpack::UnpackError::Kind;

// Initialised by position, so a link or hard link passes {} for data to reach target. The writer
// reads data for regular files and target for the two link types.
struct Member {
  enum Type { file, dir, link, hardlink, device, fifo } type = file;
  std::string name;
  std::string data = {};    // a file's bytes
  std::string target = {};  // a link's target
};

// A gzip-compressed tar of exactly these members, written as given.
void write_tar(const fs::path& to, const std::vector<Member>& members) {
  // The ASSERT macros return from the function they stand in, so this helper must return void, and
  // a failure here does not stop its caller.
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, to.c_str()), ARCHIVE_OK);
  for (const auto& m : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, 0644);
    switch (m.type) {
      case Member::file:
        archive_entry_set_filetype(e, AE_IFREG);
        // A tar header carries the size and goes out before the bytes, so the size has to be set
        // before archive_write_header.
        archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
        break;
      case Member::dir: archive_entry_set_filetype(e, AE_IFDIR); break;
      case Member::link:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.target.c_str());
        break;
      case Member::hardlink:
        // Setting the hard link target is what turns this regular entry into a hard link; it gets
        // no size and no data.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.target.c_str());
        break;
      case Member::device:
        archive_entry_set_filetype(e, AE_IFCHR);
        // The device exists just as an archive header, so writing it needs no privileges.
        archive_entry_set_rdev(e, makedev(1, 3));
        break;
      case Member::fifo: archive_entry_set_filetype(e, AE_IFIFO); break;
    }
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << m.name;
    if (m.type == Member::file) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and flushes the gzip stream. packed() hashes the file
  // right after this function, so the close must come first.
  archive_write_close(a);
  archive_write_free(a);
}

// The members initialise in declaration order: models_ and archive_ are built from tmp_, so tmp_
// has to stay first. The archive sits in the model's own folder, "asr-1" for name "asr" and
// version "1", so that folder exists even when unpacking fails.
class Unpack : public ::testing::Test {
 protected:
  test_support::TempDir tmp_{"unpack"};
  fs::path models_ = tmp_ / "models";
  fs::path archive_ = models_ / "asr-1" / "asr.tar.gz";

  // The scratch file is overwritten on each call and lies beside models_, not in it, so
  // staging_left() never sees it.
  std::string sha(const std::string& text) {
    test_support::spill(tmp_ / "scratch", text);
    return *core::models::manifest::sha256_file(tmp_ / "scratch");
  }

  // enc.onnx and a library with its short-name link, all pinned; bpe.model optional.
  ModelEntry entry() {
    ModelEntry e;
    // The sizes are the text lengths: 7 for "encoder" and "library", 3 for "bpe". The link
    // lib.1.so has the same pin as lib.1.2.so because reading through it yields the same bytes.
    // The archive's digest stays unset here; packed() fills it in, and the digest test relies on
    // it being absent.
    e.name = "asr";
    e.version = "1";
    e.files = {ModelFile{"enc.onnx", sha("encoder"), 7, false, {}}, ModelFile{"lib.1.2.so", sha("library"), 7, false, {}},
               ModelFile{"lib.1.so", sha("library"), 7, false, {}}, ModelFile{"bpe.model", sha("bpe"), 3, true, {}}};
    e.archive = "asr.tar.gz";
    return e;
  }
  std::vector<Member> good() {
    // Beyond the pinned files this list holds a "./" prefix on one name, a file in a folder that
    // has no member of its own, and lib.so, an unpinned link to another link. It leaves out the
    // optional bpe.model, so a successful unpack also shows that an optional file may be absent.
    return {{Member::dir, "asr-1/"},
            {Member::file, "asr-1/enc.onnx", "encoder"},
            {Member::file, "./asr-1/lib.1.2.so", "library"},
            {Member::link, "asr-1/lib.1.so", {}, "lib.1.2.so"},
            {Member::file, "asr-1/test_wavs/0.wav", std::string(100, 'w')},
            {Member::link, "asr-1/lib.so", {}, "lib.1.so"}};
  }
  // Writes the archive and pins the entry to it.
  ModelEntry packed(const std::vector<Member>& members, ModelEntry e) {
    fs::create_directories(archive_.parent_path());
    write_tar(archive_, members);
    e.archive_sha256 = *core::models::manifest::sha256_file(archive_);
    e.archive_size = fs::file_size(archive_);
    return e;
  }
  bool staging_left() {
    // Looks at the direct children of models_ and does not descend. The folder must exist, or the
    // iterator throws.
    for (const auto& d : fs::directory_iterator(models_)) {
      const std::string name = d.path().filename().string();
      if (name.find(".unpack-") != std::string::npos || name.find(".tmp-") != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(Unpack, OnlyThePinnedFilesAreTakenOutAndPlaced) {
  const ModelEntry e = packed(good(), entry());
  auto r = unpack::unpack(e, archive_, models_);
  ASSERT_TRUE(r) << r.error().message();
  const fs::path dir = e.dir(models_);
  EXPECT_EQ(test_support::slurp(dir / "enc.onnx"), "encoder");
  // is_symlink looks at the link itself; the next check shows that the target text was kept as the
  // archive gave it.
  EXPECT_TRUE(fs::is_symlink(dir / "lib.1.so"));
  EXPECT_EQ(fs::read_symlink(dir / "lib.1.so"), "lib.1.2.so");
  EXPECT_FALSE(fs::exists(dir / "test_wavs")) << "files the manifest does not name stay in the archive";
  // symlink_status does not follow links, so a leftover lib.so would be noticed even if it pointed
  // nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "lib.so")));
  EXPECT_TRUE(core::models::manifest::usable(e.check(models_)));
  EXPECT_FALSE(staging_left());
  EXPECT_TRUE(fs::exists(archive_));
}

TEST_F(Unpack, MembersThatCouldReachOutsideRefuseTheWholeArchive) {
  // The hard link points at a member of the same archive and is refused all the same. The last two
  // cases reuse the pinned name lib.1.so: their targets stay inside the model folder, but neither
  // is a pinned file.
  const std::vector<std::pair<std::string, Member>> cases{
      {"absolute name", {Member::file, "/tmp/enc.onnx", "encoder"}},
      {"climbing name", {Member::file, "asr-1/../../enc.onnx", "encoder"}},
      {"device file", {Member::device, "asr-1/null"}},
      {"fifo", {Member::fifo, "asr-1/pipe"}},
      {"hard link", {Member::hardlink, "asr-1/copy", {}, "asr-1/enc.onnx"}},
      {"link out of the archive", {Member::link, "asr-1/etc", {}, "/etc"}},
      {"link climbing out", {Member::link, "asr-1/up", {}, "../../.."}},
      {"pinned link to no pinned file", {Member::link, "asr-1/lib.1.so", {}, "test_wavs/0.wav"}},
      {"pinned link to an unpinned sibling", {Member::link, "asr-1/lib.1.so", {}, "README"}},
  };
  for (const auto& [what, bad] : cases) {
    auto members = good();
    // Index 2 is just after the folder and enc.onnx, so a wanted file has been listed before the
    // bad member turns up. A forged lib.1.so also comes ahead of the real one from good().
    members.insert(members.begin() + 2, bad);
    const ModelEntry e = packed(members, entry());
    auto r = unpack::unpack(e, archive_, models_);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().kind(), Kind::refused) << what << ": " << r.error().message();
    EXPECT_FALSE(fs::exists(e.dir(models_) / "enc.onnx")) << what;
    EXPECT_FALSE(staging_left()) << what;
  }
  // This is where "asr-1/../../enc.onnx" would land if it were joined to models_: one step up
  // leaves asr-1, the next leaves models_.
  EXPECT_FALSE(fs::exists(tmp_ / "enc.onnx"));
}

TEST_F(Unpack, TheArchivesDigestIsCheckedBeforeItIsRead) {
  fs::create_directories(archive_.parent_path());
  // One file of plain text serves all the steps below; only the pin changes, and with it the error
  // goes from not_pinned to digest to unreadable.
  test_support::spill(archive_, "not an archive at all");
  ModelEntry e = entry();
  auto unpinned = unpack::unpack(e, archive_, models_);
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(unpinned.error().kind(), Kind::not_pinned);

  e.archive_sha256 = sha("something else");
  auto wrong = unpack::unpack(e, archive_, models_);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), Kind::digest);
  EXPECT_EQ(wrong.error().cause().chain(), "unpack.hash");

  e.archive_sha256 = sha("not an archive at all");
  auto garbage = unpack::unpack(e, archive_, models_);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind(), Kind::unreadable) << "only bytes that match the pin are parsed";

  // As a download check: length first, then digest.
  e.archive_size = 3;
  // The digest is right by now, so the mismatch comes from the length: the text has 21 bytes
  // against a pin of 3. A mismatch is a value of the result and not its error, which is why
  // ASSERT_TRUE passes.
  auto short_check = unpack::check_archive(e, archive_);
  ASSERT_TRUE(short_check);
  EXPECT_EQ(std::get<core::models::download::Mismatch>(*short_check).text,
            "asr.tar.gz has 21 bytes, not the pinned 3");
  e.archive_size = 21;
  EXPECT_TRUE(std::holds_alternative<core::models::download::Accepted>(*unpack::check_archive(e, archive_)));
}

TEST_F(Unpack, NothingMovesUnlessEveryFileMatchesItsPin) {
  // A good copy already in place stays as it is.
  const ModelEntry e0 = entry();
  test_support::spill(e0.path_of(models_, e0.files[0]), "encoder");
  // "ENCODER" has the pinned length of 7, so just the digest can tell it apart. The second case
  // has 1 << 20 = 1048576 bytes where 7 are pinned. The third lacks the link lib.1.so, which is
  // not optional.
  const std::vector<std::pair<std::string, std::vector<Member>>> cases{
      {"wrong bytes", {{Member::file, "asr-1/enc.onnx", "ENCODER"}, {Member::file, "asr-1/lib.1.2.so", "library"},
                       {Member::link, "asr-1/lib.1.so", {}, "lib.1.2.so"}}},
      {"longer than the pin", {{Member::file, "asr-1/enc.onnx", std::string(1 << 20, 'e')},
                               {Member::file, "asr-1/lib.1.2.so", "library"},
                               {Member::link, "asr-1/lib.1.so", {}, "lib.1.2.so"}}},
      {"a file missing", {{Member::file, "asr-1/enc.onnx", "encoder"}, {Member::file, "asr-1/lib.1.2.so", "library"}}},
  };
  for (const auto& [what, members] : cases) {
    const ModelEntry e = packed(members, entry());
    auto r = unpack::unpack(e, archive_, models_);
    ASSERT_FALSE(r) << what;
    // The label picks the expected kind, so renaming the "a file missing" case must be done here
    // too.
    EXPECT_EQ(r.error().kind(), what == "a file missing" ? Kind::missing : Kind::wrong_file) << what;
    // lib.1.2.so is correct in each case, so its absence shows that good members are held back
    // along with the bad one.
    EXPECT_FALSE(fs::exists(e.dir(models_) / "lib.1.2.so")) << what;
    EXPECT_EQ(test_support::slurp(e.path_of(models_, e.files[0])), "encoder") << what;
    EXPECT_FALSE(staging_left()) << what;
  }
}

// A process killed while it moves members in leaves "<model>.unpack-<pid>",
// the name the sweeps know; the next unpack of that model clears it.
TEST_F(Unpack, AKilledUnpackLeavesItsScratchUnderTheNameTheSweepsKnow) {
  const ModelEntry e = packed(good(), entry());
  // The unpack runs in another process, which is killed at the rename onto the final path of
  // enc.onnx. That leaves its staging folder filled but not cleaned up.
  const auto run = test_support::run_killed_at_rename(
      [&] { return unpack::unpack(e, archive_, models_) ? 0 : 1; }, e.path_of(models_, e.files[0]),
      std::chrono::seconds(60));
  ASSERT_TRUE(run.failure.empty()) << run.failure;
  ASSERT_TRUE(run.killed_at_target) << "wait status " << run.status;
  std::vector<std::string> left;
  for (const auto& d : fs::directory_iterator(models_))
    if (d.path().filename() != "asr-1") left.push_back(d.path().filename().string());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("asr-1.unpack-")) << left[0];
  // The suffix is the pid of the killed process; this would fail if the work had run in the test's
  // own process.
  EXPECT_NE(left[0], "asr-1.unpack-" + std::to_string(::getpid()));

  // A live process's scratch of the same model is left alone.
  const fs::path live = models_ / "asr-1.unpack-1";
  fs::create_directories(live);
  auto r = unpack::unpack(e, archive_, models_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(fs::exists(models_ / left[0]));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_EQ(test_support::slurp(e.path_of(models_, e.files[0])), "encoder");
}

// A model folder on another volume cannot take a rename: its members are copied.
TEST_F(Unpack, MembersAreCopiedWhereTheyCannotBeRenamed) {
  const fs::path elsewhere = "/dev/shm";
  struct ::stat here{}, there{};
  fs::create_directories(models_);
  // rename(2) does not work between file systems, and differing st_dev values show there are two.
  // models_ is created first because stat fails on a missing folder.
  if (::stat(elsewhere.c_str(), &there) != 0 || ::stat(models_.c_str(), &here) != 0 || here.st_dev == there.st_dev)
    GTEST_SKIP() << "no second volume here";
  // This folder is outside tmp_, so nothing else removes it. The destructor also runs when an
  // ASSERT returns early, and the error_code overload keeps a failed removal from throwing out of
  // it.
  struct Gone {
    fs::path path;
    ~Gone() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } other{elsewhere / ("quorvel-unpack-" + std::to_string(::getpid()))};
  fs::create_directories(other.path);
  const ModelEntry e = packed(good(), entry());
  const fs::path archive = other.path / "asr.tar.gz";
  fs::copy_file(archive_, archive);
  // packed() wrote the archive into the real asr-1 folder. It is copied out first, then the folder
  // is removed so that its name is free for the link to the other volume.
  fs::remove_all(archive_.parent_path());
  fs::create_directory_symlink(other.path, e.dir(models_));
  auto r = unpack::unpack(e, archive, models_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(test_support::slurp(other.path / "enc.onnx"), "encoder");
  EXPECT_EQ(test_support::slurp(other.path / "lib.1.2.so"), "library");
  EXPECT_EQ(fs::read_symlink(other.path / "lib.1.so"), "lib.1.2.so");
  EXPECT_TRUE(core::models::manifest::usable(e.check(models_)));
  // staging_left() lists models_ without entering the linked folder, so temporary names at the
  // destination are looked for separately.
  for (const auto& d : fs::directory_iterator(other.path))
    EXPECT_EQ(d.path().filename().string().find(".tmp-"), std::string::npos) << d.path();
  EXPECT_FALSE(staging_left());
}

}  // namespace
