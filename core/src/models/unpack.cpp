/*
 * Takes a model's pinned files out of a downloaded tar archive, using libarchive functions looked
 * up at run time. unpack() has check_archive() compare the archive's length and digest, then
 * extract() writes the wanted members into a staging folder, checked() compares the result with
 * the manifest, and place() moves each file to its final path. That order must hold: libarchive is
 * handed the archive only after its digest matched. Failures travel as UnpackError values built by
 * fail(), and cause() turns them into log codes. The table behind lib() is shared by all threads
 * and exists only once loaded() has succeeded.
 */
#include "models/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <map>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "io/fd.hpp"
#include "platform.hpp"
#include "platform/lasting.hpp"
#include "platform/shared_library.hpp"

#ifndef QUORVEL_ARCHIVE_SONAME
#error "the build names the archive library's SONAME"
#endif

namespace core::models::unpack {

namespace {

namespace fs = std::filesystem;
namespace so = platform::shared_library;
using Kind = UnpackError::Kind;

// Each field has the exact type the libarchive header declares and the exact name of its symbol;
// BIND in fill() relies on both.
struct Functions {
  decltype(&::archive_entry_filetype) archive_entry_filetype = nullptr;
  decltype(&::archive_entry_hardlink) archive_entry_hardlink = nullptr;
  decltype(&::archive_entry_pathname) archive_entry_pathname = nullptr;
  decltype(&::archive_entry_perm) archive_entry_perm = nullptr;
  decltype(&::archive_entry_symlink) archive_entry_symlink = nullptr;
  decltype(&::archive_error_string) archive_error_string = nullptr;
  decltype(&::archive_read_data) archive_read_data = nullptr;
  decltype(&::archive_read_free) archive_read_free = nullptr;
  decltype(&::archive_read_new) archive_read_new = nullptr;
  decltype(&::archive_read_next_header) archive_read_next_header = nullptr;
  decltype(&::archive_read_open_filename) archive_read_open_filename = nullptr;
  decltype(&::archive_read_support_filter_all) archive_read_support_filter_all = nullptr;
  decltype(&::archive_read_support_format_gnutar) archive_read_support_format_gnutar = nullptr;
  decltype(&::archive_read_support_format_tar) archive_read_support_format_tar = nullptr;
};

void fill(const so::Binder& bind, Functions& f) {
// One token gives both the field and the symbol string, so the two cannot drift apart. A field
// added to Functions without its line here stays null, and calling it is undefined.
#define BIND(name) bind(f.name, #name)
  BIND(archive_entry_filetype);
  BIND(archive_entry_hardlink);
  BIND(archive_entry_pathname);
  BIND(archive_entry_perm);
  BIND(archive_entry_symlink);
  BIND(archive_error_string);
  BIND(archive_read_data);
  BIND(archive_read_free);
  BIND(archive_read_new);
  BIND(archive_read_next_header);
  BIND(archive_read_open_filename);
  BIND(archive_read_support_filter_all);
  BIND(archive_read_support_format_gnutar);
  BIND(archive_read_support_format_tar);
#undef BIND
}

using Loaded = std::expected<so::Bound<Functions>, so::LoadError>;

// Opened on the first unpack, for every thread, and kept to the end of the
// process: downloads run on threads of their own.
const Loaded& loaded() {
  // The static is initialised once, and threads arriving meanwhile wait for it. A failed load is
  // kept too: later unpacks get the same error without another attempt.
  static platform::Lasting<const Loaded> once(so::open_table<Functions>({{QUORVEL_ARCHIVE_SONAME, fill}}));
  return *once;
}

// Only once extract() has found the library.
const Functions& lib() { return loaded()->table; }

// The deleter may go through lib() because a reader can only have been made after the library
// loaded; unique_ptr does not call it for a null reader.
struct ArchiveFree {
  void operator()(struct archive* a) const { lib().archive_read_free(a); }
};

// The bare std::unexpected converts to an expected of whatever value type, so functions returning
// void and those returning a list share this helper.
std::unexpected<UnpackError> fail(Kind kind, std::string text, std::optional<io::Error> err = std::nullopt) {
  return std::unexpected(UnpackError(kind, std::move(text), std::move(err)));
}

// A member's name as "/"-joined components without "." parts; nothing when it
// is absolute, empty or climbs with "..".
std::optional<std::string> normalised(std::string_view name) {
  // Worked cases: "./a//b/" becomes "a/b", while "/a" gives nothing.
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::string out;
  while (!name.empty()) {
    const auto cut = name.find('/');
    const std::string_view part = name.substr(0, cut);
    // The last part has no slash after it. Without the npos case, cut + 1 would wrap to 0 and the
    // same name would be taken again for ever.
    name = cut == std::string_view::npos ? std::string_view{} : name.substr(cut + 1);
    if (part.empty() || part == ".") continue;
    // Refused even where the path would end up inside again, as in "a/../b".
    if (part == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The pinned file a member stands for: its name as it is, or below one top folder.
const manifest::ModelFile* pinned_as(const std::map<std::string, const manifest::ModelFile*, std::less<>>& files,
                                     const std::string& name) {
  // The full name goes first, so a pinned path that itself starts with a folder is not cut short.
  if (auto it = files.find(name); it != files.end()) return it->second;
  // Only the first component is dropped: "top/data/a.bin" can stand for "data/a.bin", but
  // "x/y/a.bin" never for "a.bin". The lookup by string_view works because the map's comparator is
  // std::less<>.
  if (auto slash = name.find('/'); slash != std::string::npos)
    if (auto it = files.find(std::string_view(name).substr(slash + 1)); it != files.end()) return it->second;
  return nullptr;
}

// Keeps the trailing slash so a file name can be appended directly: "lib/a" gives "lib/", and "a"
// gives an empty string.
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string{} : path.substr(0, slash + 1);
}

// Streams the data of the reader's current member into `to`, so it must run before the next header
// is read. A failure can leave a partial file behind; it goes with the staging folder when
// unpack() returns.
std::expected<void, UnpackError> take_out(struct archive* a, const manifest::ModelFile& file, const fs::path& to,
                                          mode_t mode) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return fail(Kind::write, "cannot make the staging folder", io::Error::os(ec.value(), to.parent_path().string()));
  // O_TRUNC lets a later member for the same path replace an earlier one, and O_NOFOLLOW makes the
  // open fail if the last component is a link. The process umask still narrows `mode`.
  io::Fd fd(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return fail(Kind::write, "cannot unpack " + file.path, io::Error::last_os(to.string()));
  std::array<char, 65'536> buf;
  std::uint64_t written = 0;
  for (;;) {
    // Returns the bytes read, 0 at the end of the member, or a negative code; each negative code
    // ends the unpack here.
    const la_ssize_t n = lib().archive_read_data(a, buf.data(), buf.size());
    if (n < 0) return fail(Kind::unreadable, fmt::format("the archive is damaged: {}", lib().archive_error_string(a)));
    if (n == 0) break;
    // Counted before writing, so the block that crosses the limit is not written. With a pin of
    // 100000 bytes and full blocks, the first 65536 are written and the second block, making
    // 131072, is refused.
    written += static_cast<std::uint64_t>(n);
    // Never more than the pin on disk, whatever the archive claims.
    if (file.size && written > *file.size)
      return fail(Kind::wrong_file, fmt::format("{} in the archive is longer than its pinned {} bytes", file.path, *file.size));
    // write() may take fewer bytes than asked, so the loop goes on from where it stopped until the
    // block is out.
    for (const char* p = buf.data(); p < buf.data() + n;) {
      const ssize_t w = ::write(fd.get(), p, static_cast<std::size_t>(buf.data() + n - p));
      if (w < 0) {
        // A signal arrived before any byte was written; `p` has not moved, so the same range is
        // tried again.
        if (errno == EINTR) continue;
        return fail(Kind::write, "cannot unpack " + file.path, io::Error::last_os(to.string()));
      }
      p += w;
    }
  }
  return {};
}

// Unpacks the pinned members into `staging`, named by their manifest paths.
std::expected<void, UnpackError> extract(const manifest::ModelEntry& entry, const fs::path& archive,
                                         const fs::path& staging) {
  // The values point into entry.files, so the entry must outlive this map. Keys are manifest paths
  // as written, while member names are normalised first: a manifest path with a "." part or a
  // double slash would find no member.
  std::map<std::string, const manifest::ModelFile*, std::less<>> files;
  for (const auto& f : entry.files) files.emplace(f.path, &f);

  // Has to come before the first lib() call, which reads the table without checking that there is
  // one.
  if (const Loaded& l = loaded(); !l) return fail(Kind::library_missing, l.error().message());
  std::unique_ptr<struct archive, ArchiveFree> a(lib().archive_read_new());
  if (!a) return fail(Kind::unreadable, "the archive reader could not be made");
  // Filters and formats must be enabled before the archive is opened. Whatever compression the
  // library supports is accepted, but only tar as the container: a zip ends as unreadable.
  lib().archive_read_support_filter_all(a.get());
  lib().archive_read_support_format_tar(a.get());
  lib().archive_read_support_format_gnutar(a.get());
  if (lib().archive_read_open_filename(a.get(), archive.c_str(), 65'536) != ARCHIVE_OK)
    return fail(Kind::unreadable, fmt::format("cannot read the archive: {}", lib().archive_error_string(a.get())));

  // Links wait here until the regular members are written. No link from the archive is therefore
  // in staging while take_out() writes, and a link may come before its target in the archive.
  std::map<std::string, std::string> links;  // pinned path -> sibling it names
  for (;;) {
    struct archive_entry* member = nullptr;
    const int rc = lib().archive_read_next_header(a.get(), &member);
    if (rc == ARCHIVE_EOF) break;
    // The failed and fatal codes lie below ARCHIVE_WARN. A mere warning still leaves a usable
    // header, so the loop goes on with it.
    if (rc < ARCHIVE_WARN)
      return fail(Kind::unreadable, fmt::format("the archive is damaged: {}", lib().archive_error_string(a.get())));
    // The name can be null, for instance when it cannot be converted; it then counts as empty and
    // is refused below.
    const char* raw = lib().archive_entry_pathname(member);
    const std::string shown = raw ? raw : "";
    auto name = normalised(shown);
    if (!name) return fail(Kind::refused, fmt::format("the archive holds \"{}\", a name outside its folder", shown));
    // Tested before the file type, because a hard link entry can present itself as a regular file.
    if (lib().archive_entry_hardlink(member))
      return fail(Kind::refused, fmt::format("the archive holds a hard link \"{}\"", shown));
    // Null when the manifest does not list the member. Its name and type are still judged, but
    // nothing is written, and the next header call skips its data.
    const manifest::ModelFile* file = pinned_as(files, *name);
    switch (lib().archive_entry_filetype(member)) {
      // Folders are not made here; take_out() and the link loop make the ones they need.
      case AE_IFDIR:
        break;
      case AE_IFREG:
        if (file) {
          // The last member for a path wins: a regular file coming after a link of the same path
          // cancels that link.
          links.erase(file->path);
          // Only executability survives from the archive: 0700 becomes 0755 and 0600 becomes 0644.
          // Bits such as setuid are dropped.
          const mode_t mode = (lib().archive_entry_perm(member) & 0111) ? 0755 : 0644;
          if (auto r = take_out(a.get(), *file, staging / file->path, mode); !r) return r;
        }
        break;
      case AE_IFLNK: {
        const char* t = lib().archive_entry_symlink(member);
        const std::string target = t ? t : "";
        // Applies to links the manifest does not list as well: a target such as "/etc/x" or "../x"
        // refuses the archive either way.
        auto inside = normalised(target);
        if (!inside) return fail(Kind::refused, fmt::format("the link \"{}\" points outside the archive", shown));
        if (file) {
          // For a pinned "lib/a.so" with target "a.so.1", the sibling is "lib/a.so.1", which must
          // itself be a manifest path. A target with a slash, even "./a.so.1", or one naming the
          // link itself is refused.
          const std::string sibling = parent_of(file->path) + target;
          if (target.find('/') != std::string::npos || !files.contains(sibling) || sibling == file->path)
            return fail(Kind::refused,
                        fmt::format("the link \"{}\" points at \"{}\", not at a pinned file beside it", shown, target));
          links[file->path] = target;
        }
        break;
      }
      default:
        return fail(Kind::refused, fmt::format("the archive holds \"{}\", which is not a file, folder or link", shown));
    }
  }
  for (const auto& [path, target] : links) {
    const fs::path at = staging / path;
    // Errors from the next two calls are not looked at, since a folder that is absent or a name
    // still taken makes symlink() fail and is reported there.
    std::error_code ec;
    fs::create_directories(at.parent_path(), ec);
    // An earlier regular member may have been written at this path, and symlink() does not replace
    // an existing name.
    fs::remove(at, ec);
    // The target is a bare file name, so it resolves beside the link, not against the staging
    // path.
    if (::symlink(target.c_str(), at.c_str()) != 0)
      return fail(Kind::write, "cannot unpack " + path, io::Error::last_os(at.string()));
  }
  return {};
}

// Every file the model needs is in the staging folder and matches its pin.
std::expected<std::vector<const manifest::ModelFile*>, UnpackError> checked(const manifest::ModelEntry& entry,
                                                                            const fs::path& staging) {
  // Pointers into entry.files, in manifest order; they are valid only as long as the entry is.
  std::vector<const manifest::ModelFile*> present;
  for (const auto& f : entry.files) {
    const fs::path p = staging / f.path;
    struct ::stat st{};
    // lstat() asks whether the name itself exists, so a link with a broken target is not mistaken
    // for a file the archive lacks.
    if (::lstat(p.c_str(), &st) != 0) {
      if (f.optional) continue;
      return fail(Kind::missing, fmt::format("the archive has no {}", f.path));
    }
    // stat() follows links: one left dangling, or two links naming each other, fails here as
    // wrong_file.
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return fail(Kind::wrong_file, fmt::format("{} in the archive is not a file", f.path));
    // The cheap length test goes before hashing; for a link it is the target's length.
    if (f.size && static_cast<std::uint64_t>(st.st_size) != *f.size)
      return fail(Kind::wrong_file,
                  fmt::format("{} in the archive has {} bytes, not the pinned {}", f.path, st.st_size, *f.size));
    if (f.pinned()) {
      auto digest = manifest::sha256_file(p);
      if (!digest) return fail(Kind::write, "cannot read " + f.path, digest.error());
      if (*digest != f.sha256)
        return fail(Kind::wrong_file,
                    fmt::format("{} in the archive has sha256 {}, not the pinned {}", f.path, *digest, f.sha256));
    }
    present.push_back(&f);
  }
  return present;
}

// The staging folders of the same model left by processes that are gone.
void sweep_dead_staging(const manifest::ModelEntry& entry, const fs::path& models_dir) {
  // Has to match the name staging_dir() builds. For name "m" and version "2" the prefix is
  // "m-2.unpack-", so "m-2.unpack-4711" leaves "4711" as the process id.
  const std::string prefix = fmt::format("{}-{}.unpack-", entry.name, entry.version);
  std::error_code ec;
  fs::directory_iterator it(models_dir, ec), end;
  // The error_code forms keep the sweep from throwing while it walks the folder. A models folder
  // that cannot be opened just ends the loop, and the unpack goes on.
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const auto pid = platform::pid_in_name(std::string_view(name).substr(prefix.size()));
    // A living process may still be filling its folder, so that one stays. This process's own
    // folder is left to unpack(), which clears it itself.
    if (!pid || static_cast<pid_t>(*pid) == ::getpid() || platform::pid_alive(static_cast<std::int32_t>(*pid))) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

// Moves a checked member into the model's folder; where a rename cannot (the
// model folder on another volume), a copy under a temporary name renamed in.
std::expected<void, UnpackError> place(const fs::path& from, const fs::path& to, const std::string& shown) {
  // rename() swaps the target in one step, so a program opening the path finds the old file or the
  // whole new one.
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  // The temporary name is in the target's own folder, hence normally on its volume, so the second
  // rename can succeed where the first could not.
  const fs::path temp = to.parent_path() / fmt::format("{}.tmp-{}", to.filename().string(), ::getpid());
  std::error_code ec;
  // copy_file() and copy_symlink() both fail on an existing destination, so a leftover of the same
  // name has to go first.
  fs::remove(temp, ec);
  // Looks at the link itself. copy_file() would follow it and turn the link into a second copy of
  // its target.
  if (fs::is_symlink(fs::symlink_status(from, ec))) {
    fs::copy_symlink(from, temp, ec);
  } else {
    fs::copy_file(from, temp, ec);
  }
  // Runs only after a good copy, so a copy error is kept for the report below. The source stays in
  // staging and is removed with it.
  if (!ec && ::rename(temp.c_str(), to.c_str()) != 0) ec = std::error_code(errno, std::generic_category());
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail(Kind::write, "cannot put " + shown + " in place", io::Error::os(ec.value(), to.string()));
  }
  return {};
}

}  // namespace

log::Cause UnpackError::cause() const {
  // Indexed by the numeric value of Kind, so the order must follow the enum: missing is 4 and
  // gives "missing". The digest and wrong_file kinds share "hash". A new kind needs its entry
  // here, or the index runs past the end.
  static constexpr std::array<std::string_view, 8> codes{"not_pinned", "hash",  "refused", "unreadable",
                                                         "missing",    "hash",  "write",   "library_missing"};
  // Only the write kind passes its I/O error on to the log. The others, and a write failure
  // without one, give just their code.
  log::Cause c = kind_ == Kind::write && io_ ? log::Cause::io(*io_).within("write")
                                             : log::Cause::make(codes[static_cast<std::size_t>(kind_)]);
  return c.within("unpack");
}

// The process id keeps two processes apart, but not two threads: the same entry must not be
// unpacked twice at once within one process.
fs::path staging_dir(const manifest::ModelEntry& entry, const fs::path& models_dir) {
  return models_dir / fmt::format("{}-{}.unpack-{}", entry.name, entry.version, ::getpid());
}

// Keeps two outcomes apart: an archive that cannot be read is the io::Error, while one that was
// read but is wrong is a Mismatch inside a successful result.
std::expected<download::Verdict, io::Error> check_archive(const manifest::ModelEntry& entry, const fs::path& archive) {
  const std::string name = entry.archive.value_or(archive.filename().string());
  // The length is compared first when pinned, so a truncated archive is turned down without being
  // hashed.
  if (entry.archive_size) {
    std::error_code ec;
    const auto n = fs::file_size(archive, ec);
    if (ec) return std::unexpected(io::Error::os(ec.value(), archive.string()));
    if (n != *entry.archive_size)
      return download::Mismatch{fmt::format("{} has {} bytes, not the pinned {}", name, n, *entry.archive_size)};
  }
  if (!entry.archive_sha256) return download::Mismatch{fmt::format("{} has no pinned sha256", name)};
  auto digest = manifest::sha256_file(archive);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != *entry.archive_sha256)
    return download::Mismatch{fmt::format("{} has sha256 {}, not the pinned {}", name, *digest, *entry.archive_sha256)};
  return download::Accepted{};
}

std::expected<void, UnpackError> unpack(const manifest::ModelEntry& entry, const fs::path& archive,
                                        const fs::path& models_dir) {
  // Tested here as well, because check_archive() would answer with a Mismatch and the caller would
  // see the digest kind instead of not_pinned.
  if (!entry.archive_sha256)
    return fail(Kind::not_pinned, fmt::format("the archive of {}-{} has no pinned sha256", entry.name, entry.version));
  auto verdict = check_archive(entry, archive);
  if (!verdict) return fail(Kind::unreadable, "cannot read the archive", verdict.error());
  if (auto* m = std::get_if<download::Mismatch>(&*verdict)) return fail(Kind::digest, m->text);

  const fs::path staging = staging_dir(entry, models_dir);
  sweep_dead_staging(entry, models_dir);
  std::error_code ec;
  // Clears what an earlier process with the same id may have left; sweep_dead_staging() skips that
  // folder.
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec) return fail(Kind::write, "cannot make the staging folder", io::Error::os(ec.value(), staging.string()));
  // Removes the staging folder on each return below, success included. It uses the error_code form
  // because an exception leaving a destructor would end the program.
  struct Sweep {
    fs::path dir;
    ~Sweep() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } sweep{staging};

  if (auto r = extract(entry, archive, staging); !r) return r;
  auto present = checked(entry, staging);
  if (!present) return std::unexpected(present.error());
  // By now the whole set has passed checked(). Files move one at a time, so an error midway leaves
  // those already moved in place. Links may move before their targets, since rename() acts on the
  // link itself.
  for (const manifest::ModelFile* f : *present) {
    const fs::path to = entry.path_of(models_dir, *f);
    fs::create_directories(to.parent_path(), ec);
    if (ec) return fail(Kind::write, "cannot make the model's folder", io::Error::os(ec.value(), to.parent_path().string()));
    if (auto placed = place(staging / f->path, to, f->path); !placed) return placed;
  }
  return {};
}

}  // namespace core::models::unpack
