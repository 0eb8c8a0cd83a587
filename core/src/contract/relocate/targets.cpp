/*
 * Picks out the entries that belong to a library, walks them, compares copies and reads and writes
 * the journal a move keeps in its target. own_names chooses the entries for walk_own, and through
 * it for survey, and also for judge_target, so the size shown and the clash test cover the same
 * names. The journal is read leniently but replaced whole by a rename. judge_target relies on its
 * list of names to tell what an unfinished move left behind from entries that were there on their
 * own.
 */
#include "contract/relocate/targets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "contract/gate.hpp"
#include "contract/layout.hpp"
#include "io/fd.hpp"
#include "io/file.hpp"
#include "json/strict.hpp"
#include "text/utf8.hpp"

namespace core::contract::relocate {

namespace fs = std::filesystem;

namespace {

// Uses lstat, so a dangling link counts as existing and its name as taken.
bool exists_own(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// A folder that cannot be opened gives an empty list; sorting makes the walk order independent of
// the file system.
std::vector<fs::path> sorted_entries(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (auto i = fs::begin(it); i != fs::end(it); i.increment(ec)) {
    if (ec) break;
    out.push_back(i->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Falls back to the path as given when it cannot be resolved.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// The nearest ancestor that exists, resolved, with the rest joined back on.
fs::path resolved_maybe_missing(const fs::path& p) {
  fs::path abs = p.is_absolute() ? p : fs::absolute(p);
  fs::path tail;
  fs::path head = abs;
  while (!exists_own(head)) {
    if (!head.has_relative_path()) break;
    // Joining onto the empty tail leaves a trailing separator: for /a/b/c/d with only /a/b
    // present, tail grows from d/ to c/d/ and the result is /a/b/c/d/.
    tail = head.filename() / tail;
    head = head.parent_path();
  }
  fs::path out = resolved(head);
  if (!tail.empty()) out /= tail;
  return out.lexically_normal();
}

// Compares whole components, so /data/lib is a prefix of /data/lib/x but not of /data/library.
bool starts_with(const fs::path& whole, const fs::path& prefix) {
  auto w = whole.begin();
  for (auto p = prefix.begin(); p != prefix.end(); ++p, ++w) {
    if (p->empty()) continue;  // a trailing separator
    if (w == whole.end() || *w != *p) return false;
  }
  return true;
}

// Nanoseconds since the epoch: 5 s and 20 ns give 5000000020.
std::optional<std::int64_t> mtime_of(const struct stat& st) {
  return std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::optional<fs::path> link_target(const fs::path& p) {
  std::error_code ec;
  fs::path t = fs::read_symlink(p, ec);
  if (ec) return std::nullopt;
  return t;
}

// Journal names are joined onto a folder path, so a name with a slash, or one that is a dot entry,
// could lead outside that folder.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

std::vector<std::string> own_names(const fs::path& library) {
  // In a flat library the data lies directly in the library folder, so its file names have to be
  // recognised one by one below.
  const bool flat = layout::library_data(library) == library;
  std::vector<std::string> out;
  for (const fs::path& e : sorted_entries(library)) {
    const std::string name = e.filename().string();
    if (name == layout::data_folder || name == "glossary.md" || layout::is_session(e) ||
        (flat && layout::is_library_data(name)))
      out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<fs::path> sessions(const fs::path& library) {
  std::vector<fs::path> out;
  for (const fs::path& e : sorted_entries(library))
    if (layout::is_session(e)) out.push_back(e);
  return out;
}

Survey survey(const fs::path& library) {
  Survey s;
  s.meetings = sessions(library).size();
  // Only regular files add bytes; folders and links count as nothing.
  walk_own(library, [&](const Walked& w) {
    if (auto* f = std::get_if<File>(&w.kind)) s.bytes += f->size;
  });
  return s;
}

void walk_own(const fs::path& library, const Visitor& visit) {
  for (const std::string& name : own_names(library)) walk(library, library / name, visit);
}

void walk(const fs::path& library, const fs::path& path, const Visitor& visit) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return;
  const fs::path rel = path.lexically_relative(library);
  // Drops a path that does not lie under the library, since its relative form would lead out of
  // any folder it is joined to.
  if (rel.empty() || *rel.begin() == "..") return;
  if (S_ISDIR(st.st_mode)) {
    visit(Walked{rel, Folder{}});
    for (const fs::path& e : sorted_entries(path)) walk(library, e, visit);
  } else if (S_ISREG(st.st_mode)) {
    visit(Walked{rel, File{static_cast<std::uint64_t>(st.st_size), mtime_of(st)}});
  } else if (S_ISLNK(st.st_mode)) {
    // An unreadable link is not visited, nor is a socket, pipe or device.
    if (auto t = link_target(path)) visit(Walked{rel, Link{*t}});
  }
}

// Gives size and time in the same File form the walk reports, so the two can be compared with ==.
EntryState state_of(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return Unreadable{};
  if (S_ISLNK(st.st_mode)) {
    if (auto t = link_target(p)) return Link{*t};
    return Unreadable{};
  }
  return File{static_cast<std::uint64_t>(st.st_size), mtime_of(st)};
}

std::expected<bool, io::Error> same_contents(const fs::path& a, const fs::path& b) {
  auto open = [](const fs::path& p) -> std::expected<io::Fd, io::Error> {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(io::Error::last_os("open " + p.string()));
    return io::Fd(fd);
  };
  auto fa = open(a);
  if (!fa) return std::unexpected(fa.error());
  auto fb = open(b);
  if (!fb) return std::unexpected(fb.error());
  struct stat sa{}, sb{};
  if (::fstat(fa->get(), &sa) != 0) return std::unexpected(io::Error::last_os("stat " + a.string()));
  if (::fstat(fb->get(), &sb) != 0) return std::unexpected(io::Error::last_os("stat " + b.string()));
  // Different sizes settle the answer without reading any contents.
  if (sa.st_size != sb.st_size) return false;
  constexpr std::size_t block = 65536;
  std::vector<char> ba(block), bb(block);
  // Fills the whole buffer unless the file ends, because read may return less than asked;
  // otherwise blocks of the two files could differ in length while their contents match.
  auto fill = [&](int fd, std::vector<char>& buf, const fs::path& p) -> std::expected<std::size_t, io::Error> {
    std::size_t got = 0;
    while (got < buf.size()) {
      const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io::Error::last_os("read " + p.string()));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  };
  for (;;) {
    auto na = fill(fa->get(), ba, a);
    if (!na) return std::unexpected(na.error());
    auto nb = fill(fb->get(), bb, b);
    if (!nb) return std::unexpected(nb.error());
    if (*na != *nb || !std::equal(ba.begin(), ba.begin() + static_cast<std::ptrdiff_t>(*na), bb.begin())) return false;
    // Both files ended in the same round with no difference before it; two empty files get here in
    // the first round.
    if (*na == 0) return true;
  }
}

std::optional<JournalRead> read_journal(const fs::path& target) {
  const fs::path file = target / journal_name;
  std::error_code ec;
  // The status of the name itself is taken, so a link under the journal's name does not count as a
  // journal.
  if (!fs::is_regular_file(fs::symlink_status(file, ec)) || ec) return std::nullopt;
  JournalRead out;
  auto text = io::read_all(file, 1 << 20);
  // From here on a journal exists, so damaged or oversized text gives a result with empty fields,
  // not nullopt; callers still learn that a move was here.
  if (!text) return out;
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return out;
  if (auto f = parsed->find("from"); f != parsed->end() && f->is_string()) out.from = f->get<std::string>();
  // A negative, fractional or too large pid is left unset, which also keeps the cast below from
  // cutting it short.
  if (auto p = parsed->find("pid"); p != parsed->end() && p->is_number_unsigned() && p->get<std::uint64_t>() <= 0x7FFFFFFF)
    out.pid = static_cast<std::uint32_t>(p->get<std::uint64_t>());
  if (auto sw = parsed->find("switched"); sw != parsed->end() && sw->is_boolean()) out.switched = sw->get<bool>();
  auto made = parsed->find("made");
  if (made == parsed->end() || !made->is_array()) return out;
  for (const auto& m : *made)
    if (m.is_string() && plain_name(m.get<std::string>())) out.made.push_back(m.get<std::string>());
  return out;
}

// Nullopt means no journal, while an empty list means a journal that names nothing or could not be
// parsed; judge_target treats the two differently.
std::optional<std::vector<std::string>> journal_made(const fs::path& target) {
  auto read = read_journal(target);
  if (!read) return std::nullopt;
  return std::move(read->made);
}

std::expected<void, io::Error> write_journal(const Journal& journal) {
  json::Json made = json::Json::array();
  for (const auto& m : journal.made) made.push_back(m);
  json::Json doc = json::Json::object();
  doc["from"] = text::utf8::replaced(journal.from.string());
  doc["pid"] = journal.pid;
  doc["made"] = std::move(made);
  if (journal.switched) doc["switched"] = true;
  // The replace handler keeps dump from throwing when a file name is not valid UTF-8.
  const std::string text = doc.dump(-1, ' ', false, json::Json::error_handler_t::replace);
  const fs::path file = journal.target / journal_name;
  // Whole or not at all: a journal cut off half written would hide what the move made.
  fs::path tmp = file;
  tmp += ".quorvel-copy";
  // The temporary file sits beside the journal, so the rename stays within one file system; O_EXCL
  // makes sure the file is a new one.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0 && errno == EEXIST) {
    ::unlink(tmp.c_str());  // a write cut off earlier; only a move into this folder makes the name
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  }
  if (fd < 0) return std::unexpected(io::Error::last_os("create " + tmp.string()));
  io::Fd owned(fd);
  auto discard = [&](io::Error e) -> std::expected<void, io::Error> {
    owned.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto written = io::write_all(owned.get(), text); !written) return discard(written.error());
  // Synced before the rename, so that after a crash the journal's name does not point at contents
  // that never reached the disk.
  if (::fsync(owned.get()) != 0) return discard(io::Error::last_os("sync " + tmp.string()));
  owned.reset();
  if (::rename(tmp.c_str(), file.c_str()) != 0) return discard(io::Error::last_os("rename " + file.string()));
  return {};
}

bool lies_within(const fs::path& outer, const fs::path& inner) {
  // Both sides are resolved, so a link on the way to either folder cannot hide that one contains
  // the other.
  return starts_with(resolved_maybe_missing(inner), resolved(fs::absolute(outer)).lexically_normal());
}

Judgement judge_target(const fs::path& library, const fs::path& target) {
  // Comes before the existence test, because a target that is yet to be created inside the library
  // must be refused too.
  if (lies_within(library, target)) return InsideLibrary{};
  struct stat st{};
  // Follows links, so a link to a folder passes as a folder; a target that cannot be looked up
  // counts as free.
  if (::stat(target.c_str(), &st) != 0) return Free{};
  if (!S_ISDIR(st.st_mode)) return NotADirectory{};
  auto made = journal_made(target);
  // Asked only without a journal, since an unfinished move may itself have copied the config file
  // that marks a library.
  if (!made) {
    std::error_code ec;
    if (fs::is_regular_file(target / layout::data_folder / layout::config_file, ec) || gate::version(target))
      return HoldsLibrary{};
  }
  const std::vector<std::string> none;
  const auto& listed = made ? *made : none;
  for (const std::string& name : own_names(library)) {
    // If the journal lists A, and both A and B are in the library and the target, A is passed over
    // as the move's own and B is reported as the clash.
    if (std::find(listed.begin(), listed.end(), name) != listed.end()) continue;
    if (exists_own(target / name)) return Holds{text::utf8::replaced(name)};
  }
  if (made) return Unfinished{};
  return Free{};
}

}  // namespace core::contract::relocate
