/*
 * Writes one crash file from inside a failing process, without allocating. At start, prepare()
 * copies the names, the folder and the list of loaded images into static storage, maps the text
 * buffers and a handler stack, installs the signal handlers and sets the ready flag last. A fatal
 * signal or an exiting panic then leads to write_record, which claims the written flag, so that
 * one record at most is made, and builds the file's name and text from those copies. Images loaded
 * after the preparation are not in the list.
 */
#include "log/machine/crash_record.hpp"

#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "log/machine/stack_walk.hpp"

namespace core::log::machine::crash_record {

namespace {

constexpr std::size_t path_cap = 4096;
// Images beyond this number are not listed, and frames in them are written without an image.
constexpr std::size_t max_images = 96;
constexpr int max_frames = 64;

struct Image {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::uintptr_t base = 0;
  std::array<char, 256> path{};
};

// Everything the handler reads, filled before any failure.
// What prepare() writes lies together at the front (the folder's path is
// mostly unused room): fewer pages touched at every start.
struct Prepared {
  std::size_t image_count = 0;
  std::array<char, 64> program{};
  std::array<char, 64> version{};
  std::array<Image, max_images> images{};
  std::array<char, path_cap> folder{};
};

Prepared g_prepared;
std::atomic<bool> g_ready{false};
std::atomic<bool> g_panicked{false};
std::atomic<bool> g_written{false};

constexpr std::array<int, 5> fatal_signals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Cuts the text to cap - 1 bytes and always ends it with a zero byte, so 64 bytes of room keep 63
// of text. `cap` must be at least 1.
void copy_to(char* dst, std::size_t cap, std::string_view src) {
  const std::size_t n = src.size() < cap - 1 ? src.size() : cap - 1;
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// A small buffer of text made without allocating.
struct Out {
  std::array<char, 131072> buf{};
  std::size_t len = 0;
  // What no longer fits is dropped, so `len` stays within the buffer and a long record is cut
  // short.
  void add(std::string_view s) {
    for (char c : s)
      if (len < buf.size()) buf[len++] = c;
  }
  void add_escaped(const char* s) {
    for (; *s; ++s) {
      const char c = *s;
      if (c == '"' || c == '\\') {
        add("\\");
        add(std::string_view(&c, 1));
      } else if (static_cast<unsigned char>(c) < 0x20) {
        // Control bytes may not stand raw in a JSON string, so each becomes a question mark.
        add("?");
      } else {
        add(std::string_view(&c, 1));
      }
    }
  }
  void number(std::uint64_t v, int width = 0) {
    char digits[24];
    int n = 0;
    // The digits come lowest first and are read back in reverse. Running at least once makes 0
    // print as "0"; with a width of 2, 7 gives one digit and one added zero, "07".
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    for (int i = n; i < width; ++i) add("0");
    while (n) add(std::string_view(&digits[--n], 1));
  }
};

// The record's two texts and the handler's own stack, mapped at start and
// touched only by a failure: they cost no memory until then, and the small
// variables of the process are not spread out around them.
constexpr std::size_t out_room = (sizeof(Out) + 63) / 64 * 64;
constexpr std::size_t stack_room = std::size_t{1} << 16;
void* g_spare = nullptr;

// Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm, no allocation).
void civil(std::int64_t days, std::int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 1 March of year 0, so that a leap day ends its year. Day 0 becomes 719468: era 4,
  // day 135080 of it, year 369, day 306 of that year. This gives mp 10, day 1 and month 1, and the
  // year 1969 goes up to 1970 because January belongs to the March year before.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

std::string_view signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "";
  }
}

int image_of(std::uintptr_t pc) {
  for (std::size_t i = 0; i < g_prepared.image_count; ++i) {
    const Image& im = g_prepared.images[i];
    if (pc >= im.start && pc < im.end) return static_cast<int>(i);
  }
  return -1;
}

const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Writes the record; `sig` 0 for an exit without a signal.
void write_record(int sig, int exit_code) noexcept {
  // Readiness is tested first, so a failure before the preparation does not use up the one record.
  // The exchange lets a single caller through; a second failing thread, or a fault while writing,
  // returns here.
  if (!g_ready.load() || g_written.exchange(true)) return;
  const Prepared& p = g_prepared;
  const pid_t pid = ::getpid();
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::int64_t y = 0;
  unsigned mo = 0, d = 0;
  const std::int64_t secs = now.tv_sec;
  civil(secs / 86400, y, mo, d);
  const std::int64_t in_day = secs % 86400;

  // Not on the stack: a failing thread's may be nearly spent.
  auto* spare = static_cast<unsigned char*>(g_spare);
  Out& name = *::new (spare) Out;
  // The folder is made while the buffer holds nothing but its path. The result of mkdir is
  // ignored: the folder often exists, and if it could not be made, the open below fails.
  name.add(p.folder.data());
  ::mkdir(p.folder.data(), 0777);
  name.add("/");
  name.add(p.program.data());
  name.add("-");
  name.number(static_cast<std::uint64_t>(y), 4);
  name.add("-");
  name.number(mo, 2);
  name.add("-");
  name.number(d, 2);
  name.add("-");
  // The time of day is in UTC: 45296 seconds into the day give "123456".
  name.number(static_cast<std::uint64_t>(in_day / 3600), 2);
  name.number(static_cast<std::uint64_t>(in_day / 60 % 60), 2);
  name.number(static_cast<std::uint64_t>(in_day % 60), 2);
  name.add("-");
  name.number(static_cast<std::uint64_t>(pid));
  name.add(".ips");
  // The open needs a zero byte at the end; in a full buffer it takes the last place.
  name.buf[name.len < name.buf.size() ? name.len : name.buf.size() - 1] = '\0';

  std::array<void*, max_frames> frames{};
  const int n = walk_stack(frames.data(), max_frames);

  Out& text = *::new (spare + out_room) Out;
  text.add("{\"app_name\":\"");
  text.add_escaped(p.program.data());
  text.add("\",\"app_version\":\"");
  text.add_escaped(p.version.data());
  text.add("\",\"timestamp\":");
  text.number(static_cast<std::uint64_t>(secs));
  text.add("}\n{\"pid\":");
  text.number(static_cast<std::uint64_t>(pid));
  text.add(",\"procName\":\"");
  text.add_escaped(p.program.data());
  text.add("\",\"exception\":{\"type\":\"");
  // A panic and a signal can both hold: when an abort follows note_panic(), the type is "panic"
  // and the signal is still named.
  const bool panicked = g_panicked.load();
  text.add(panicked ? "panic" : "signal");
  text.add("\"");
  if (sig) {
    text.add(",\"signal\":\"");
    text.add(signal_name(sig));
    text.add("\"");
  }
  text.add("},\"termination\":{\"namespace\":\"");
  text.add(sig ? "SIGNAL" : "EXIT");
  text.add("\",\"code\":");
  text.number(static_cast<std::uint64_t>(sig ? sig : exit_code));
  text.add("},\"threads\":[{\"triggered\":true,\"frames\":[");
  for (int i = 0; i < n; ++i) {
    // A return address: the call lies just before it.
    const auto pc = reinterpret_cast<std::uintptr_t>(frames[static_cast<std::size_t>(i)]) - 1;
    const int im = image_of(pc);
    if (i) text.add(",");
    text.add("{");
    // A frame outside the listed images is written as an empty object, which keeps the depth of
    // the others right.
    if (im >= 0) {
      text.add("\"imageIndex\":");
      text.number(static_cast<std::uint64_t>(im));
      text.add(",\"imageOffset\":");
      // Taken from the load address and not from the first segment, so it matches the addresses in
      // the image's own file. With base 0x7f0000000000 and return address 0x7f0000001234 it is
      // 0x1233, written as 4659.
      text.number(pc - p.images[static_cast<std::size_t>(im)].base);
    }
    text.add("}");
  }
  text.add("]}],\"usedImages\":[");
  for (std::size_t i = 0; i < p.image_count; ++i) {
    if (i) text.add(",");
    text.add("{\"name\":\"");
    text.add_escaped(base_name(p.images[i].path.data()));
    text.add("\",\"path\":\"");
    text.add_escaped(p.images[i].path.data());
    text.add("\"}");
  }
  text.add("]}\n");

  // O_EXCL leaves an existing file of that name untouched; no record is written then.
  const int fd = ::open(name.buf.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::size_t at = 0;
  // A short write goes on from where it stopped; an error ends the loop and leaves what was
  // written.
  while (at < text.len) {
    const ssize_t w = ::write(fd, text.buf.data() + at, text.len - at);
    if (w <= 0) break;
    at += static_cast<std::size_t>(w);
  }
  ::close(fd);
}

void on_fatal_signal(int sig) {
  write_record(sig, 0);
  // End by the same signal, as without this handler.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

int add_image(dl_phdr_info* info, std::size_t, void*) {
  // A result other than 0 ends the walk over the images.
  if (g_prepared.image_count >= max_images) return 1;
  // Spans the loadable segments, gaps included: 0x1000 with size 0x500 and 0x3000 with size 0x200
  // give 0x1000 up to, not including, 0x3200. `hi` stays 0 when there are none, and the image then
  // takes no slot.
  std::uintptr_t lo = UINTPTR_MAX, hi = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    lo = start < lo ? start : lo;
    hi = start + ph.p_memsz > hi ? start + ph.p_memsz : hi;
  }
  if (hi == 0) return 0;
  Image& im = g_prepared.images[g_prepared.image_count++];
  im.start = lo;
  im.end = hi;
  im.base = info->dlpi_addr;
  const char* path = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : "";
  // readlink adds no zero byte; the zeroed array with one byte held back supplies it.
  char self[256] = {};
  if (!*path) {
    // The executable itself is listed without a name.
    const ssize_t got = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (got > 0) path = self;
  }
  copy_to(im.path.data(), im.path.size(), path);
  return 0;
}

}  // namespace

std::filesystem::path folder(const std::filesystem::path& app_data) { return app_data / "crashes"; }

void prepare(const std::filesystem::path& app_data, std::string_view program, std::string_view version) {
  copy_to(g_prepared.folder.data(), g_prepared.folder.size(), folder(app_data).native());
  copy_to(g_prepared.program.data(), g_prepared.program.size(), program);
  copy_to(g_prepared.version.data(), g_prepared.version.size(), version);
  // Starts the list again, so a repeated call does not list images twice.
  g_prepared.image_count = 0;
  ::dl_iterate_phdr(&add_image, nullptr);
  if (!g_spare) {
    // Holds two texts, then the handler's stack. With an 8-byte size_t an Out takes 131080 bytes,
    // rounded up to 131136, so the stack starts at 262272. If the mapping fails, no handler is
    // installed and the ready flag stays unset.
    void* mapped = ::mmap(nullptr, 2 * out_room + stack_room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return;
    g_spare = mapped;
  }
  // An overflowed stack still leaves room for the handler.
  stack_t ss{};
  // The alternate stack is set for the calling thread; other threads do not get it from this call.
  ss.ss_sp = static_cast<unsigned char*>(g_spare) + 2 * out_room;
  ss.ss_size = stack_room;
  ::sigaltstack(&ss, nullptr);
  struct sigaction action {};
  action.sa_handler = &on_fatal_signal;
  // SA_ONSTACK uses the stack set above. SA_NODEFER leaves the signal unblocked, so the raise in
  // the handler ends the process there, and a fault inside the writer enters the handler again,
  // which then skips the record.
  action.sa_flags = SA_ONSTACK | SA_NODEFER;
  ::sigemptyset(&action.sa_mask);
  for (int sig : fatal_signals) ::sigaction(sig, &action, nullptr);
  // Set last, so write_record cannot start on half-filled data or without its buffers.
  g_ready.store(true);
}

void note_panic() noexcept { g_panicked.store(true); }

void write_panic(int exit_code) noexcept {
  g_panicked.store(true);
  // Signal 0 makes the record tell an "EXIT" with this code and leave out the signal's name.
  write_record(0, exit_code);
}

}  // namespace core::log::machine::crash_record
