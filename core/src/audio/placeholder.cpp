/*
 * Waits until a cloud-drive file's bytes are local, by reading it on a detached thread while the
 * calling thread watches for progress. ask_first tests the file's status and starts a wait only
 * for a placeholder; the materialise functions start the reader and hand over to turns, which
 * polls the reader's counter, the allocated blocks and the Client until the file arrives, the stop
 * flag is set or progress stalls. The limit therefore measures time without progress, not total
 * time. Platform supplies status, clock and sleep, so the loop can run against substitutes.
 * Arrived means that the reader ended or the status changed, not that the read succeeded.
 */
#include "audio/placeholder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "audio/placeholder/progress.hpp"
#include "io/file.hpp"
#include "log/machine.hpp"
#include "platform/env.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::audio::placeholder {

namespace fs = std::filesystem;
namespace utf8 = text::utf8;

namespace {

// The Unicode White_Space property.
bool is_space(char32_t c) { return text::is_white_space(c); }

// Works on whole code points from both ends. Bytes that do not decode stop the trimming, and text
// of nothing but white space comes out empty.
std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    auto d = utf8::decode(s, start);
    if (!d || !is_space(d->cp)) break;
    start += d->length;
  }
  std::size_t end = s.size();
  while (end > start) {
    auto d = utf8::last(s.substr(start, end - start));
    if (!d || !is_space(d->cp)) break;
    end -= d->length;
  }
  return s.substr(start, end - start);
}

Status of_stat(const struct stat& st) {
  return Status{0, static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_blocks)};
}

// Linux: no st_flags, no provider behind the files; the status test never applies.
class SystemPlatform final : public Platform {
 public:
  // With this, ask_first returns before it starts a reader, and a wait begun directly with a limit
  // above 0 ends as Arrived on its first turn.
  bool dataless(const Status&) const override { return false; }
};

// Shared by a wait and its reader thread; whichever lets go last frees it.
struct Shared {
  std::atomic<std::uint64_t> got{0};
  std::atomic<bool> done{false};
};

// Detached because a read from a cloud drive may block for as long as it likes, and a wait that
// gives up must not hang on a join. `work` may outlive the caller, so it must own whatever it
// uses.
std::shared_ptr<Shared> start_reader(std::function<void(std::atomic<std::uint64_t>&)> work) {
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, work = std::move(work)] {
      try {
        work(shared->got);
      } catch (...) {
        // Whatever the reader's end, the wait hears that it is over.
      }
      // Set after a throw as well; otherwise the wait would go on until its stall limit.
      shared->done.store(true);
    }).detach();
  } catch (const std::system_error&) {
    log::machine::panic("failed to spawn thread");
  }
  return shared;
}

// Whole seconds decide: the limit has no fraction.
bool reached(Duration since, Limit limit) {
  // Rounded down: 119.9 s does not reach a limit of 120, and 120.0 s does. The negative case is
  // turned away first, since the cast would make it a huge count.
  if (since.count() < 0) return false;
  return static_cast<std::uint64_t>(since.count() / 1'000'000'000) >= limit.count();
}

// The turns of one wait. Without a client (an open file) nothing is fetched and time passes by sleeping.
Outcome turns(const Watched& watched, std::uint64_t len, Limit limit, Duration poll, const StopFlag& stop,
              const OnWaiting& progress, Client* client, const Platform& pf, const Shared& shared) {
  const Instant start = pf.now();
  // `last` is the time of the latest progress, `best` the highest count so far, and `download`
  // whether the system reported a download on the turn before.
  Instant last = start;
  std::uint64_t best = 0;
  bool download = false;
  auto pause = [&] {
    if (client)
      client->pause(poll);
    else
      pf.sleep(poll);
  };
  for (;;) {
    // The done flag before the counter, so a finished reader's whole count is seen.
    bool done = shared.done.load();
    Fetch answer = client ? client->fetch() : Fetch{Silent{}};
    // Either the reader's bytes or newly allocated blocks count as progress, whichever is further
    // along.
    std::uint64_t local = std::max(shared.got.load(), watched.allocated());
    std::uint64_t seen = local;
    if (auto counted = std::get_if<Counted>(&answer)) seen = std::max(local, std::min(counted->bytes, len));
    bool active = !std::holds_alternative<Silent>(answer);
    Instant now = pf.now();
    // The stall clock restarts on new bytes and also when a download begins or ends. If a download
    // without counts runs for ten minutes and then falls silent, the full limit starts from that
    // moment.
    if (download != active || seen > best) {
      last = now;
      best = std::max(best, seen);
    }
    Duration elapsed = now - start;
    if (progress) progress(Waiting{best, len, elapsed, limit});
    // Tested before the stop flag and the limit, so a file that arrives on the last turn is not
    // reported as stalled.
    if (done || !watched.is_placeholder()) return Arrived{};
    if (stop && stop->load()) return Stalled{best, len, elapsed};
    if (std::holds_alternative<Started>(answer)) {
      // A download without counts: no stall limit while it lasts.
      pause();
      download = true;
      continue;
    }
    if (reached(now - last, limit)) return Stalled{best, len, elapsed};
    pause();
    download = active;
  }
}

}  // namespace

// Unset, empty or blank means the default. " +90 " gives 90, while "-5", "1.5" and a lone sign
// come back as rejected text.
std::variant<Limit, std::string> parse_wait(std::optional<std::string_view> value) {
  if (!value) return default_limit;
  std::string_view text = trim(*value);
  if (text.empty()) return default_limit;
  if (text == "+" || text == "-") return std::string(text);
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::string(text);
    auto d = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying that n * 10 + d fits in 64 bits: 18446744073709551615 is accepted,
    // and the same number ending in 6 is rejected.
    if (n > (UINT64_MAX - d) / 10) return std::string(text);
    n = n * 10 + d;
  }
  return Limit{n};
}

std::variant<Limit, std::string> wait_limit() {
  const auto raw = platform::env_text("QUORVEL_CLOUD_WAIT_S");
  // A value that is not valid UTF-8 counts as unset and is not reported as rejected.
  if (!raw || !utf8::valid(*raw)) return default_limit;
  return parse_wait(std::string_view(*raw));
}

Limit reader_limit() {
  auto limit = wait_limit();
  if (auto l = std::get_if<Limit>(&limit)) return *l;
  return default_limit;
}

// A file of 5000 bytes with 0 blocks counts as dataless even without the flag; an empty file needs
// the flag.
bool is_dataless(const Status& s) { return (s.flags & dataless_flag) != 0 || (s.size != 0 && s.blocks == 0); }

void Plain::pause(Duration d) { std::this_thread::sleep_for(d); }

// Shared with the subscription's callbacks, which may still hold it after the Published is gone.
// The mutex guards `held`.
struct Published::Slot {
  std::mutex mutex;
  std::shared_ptr<progress::Progress> held;
};

Published::Published(const fs::path& p, std::uint64_t size) : slot_(std::make_shared<Slot>()), size_(size) {
  token_ = progress::subscribe(p, [slot = slot_](const std::shared_ptr<progress::Progress>& pr) -> progress::Unpublish {
    // Progress of another kind is ignored, but progress that names no kind is accepted.
    if (pr->kind && *pr->kind != progress::downloading) return {};
    {
      std::lock_guard lock(slot->mutex);
      slot->held = pr;
    }
    return [slot, pr] {
      std::lock_guard lock(slot->mutex);
      // Clears only its own progress: if a newer one has taken the slot, the late end of the old
      // one must not remove it.
      if (slot->held == pr) slot->held.reset();
    };
  });
}

Published::~Published() { progress::unsubscribe(token_); }

Fetch Published::fetch() {
  std::lock_guard lock(slot_->mutex);
  const auto& pr = slot_->held;
  if (!pr || pr->cancelled.load()) return Silent{};
  std::int64_t completed = pr->completed.load();
  std::int64_t total = pr->total.load();
  // Scales the provider's units to the file's size: 30 of 120 for a file of 1000 bytes gives 250.
  // The 128-bit product cannot overflow, and the min keeps the result within the size. Without a
  // usable total, the answer is Started, which suspends the stall limit in turns.
  if (completed >= 0 && total >= 1) {
    auto part = static_cast<unsigned __int128>(std::min(completed, total));
    auto bytes = static_cast<unsigned __int128>(size_) * part / static_cast<unsigned __int128>(total);
    return Counted{static_cast<std::uint64_t>(bytes)};
  }
  return Started{};
}

void Published::pause(Duration d) {
  auto start = std::chrono::steady_clock::now();
  // What run_for leaves of the time is slept, so that an early return does not turn the polling
  // into a busy loop.
  progress::run_for(d);
  auto left = d - (std::chrono::steady_clock::now() - start);
  if (left > Duration::zero()) std::this_thread::sleep_for(left);
}

std::optional<Status> Platform::status(const fs::path& p) const {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return of_stat(st);
}

std::optional<Status> Platform::status(int fd) const {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return of_stat(st);
}

std::unique_ptr<Client> Platform::client_for(const fs::path& p) const { return placeholder::client_for(p); }

Instant Platform::now() const { return std::chrono::steady_clock::now(); }

void Platform::sleep(Duration d) const { std::this_thread::sleep_for(d); }

const Platform& system_platform() {
  static const SystemPlatform platform;
  return platform;
}

// Keeps the address of `p`, so the path must outlive the Watched. Exactly one of path and
// descriptor is set, and status() picks by the null path.
Watched Watched::by_path(const fs::path& p, const Platform& pf) { return Watched(&p, -1, pf); }

Watched Watched::by_open(const Opened& file, const Platform& pf) { return Watched(nullptr, file.fd.get(), pf); }

std::optional<Status> Watched::status() const { return path_ ? pf_->status(*path_) : pf_->status(fd_); }

bool Watched::is_placeholder() const {
  auto s = status();
  return s && pf_->dataless(*s);
}

std::uint64_t Watched::len() const {
  auto s = status();
  return s ? s->size : 0;
}

std::uint64_t Watched::allocated() const {
  auto s = status();
  // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
  // bytes. A failed status counts as 0 and so never looks like progress.
  return s ? s->blocks * 512 : 0;
}

std::unique_ptr<Client> client_for(const fs::path& p) {
  struct stat st {};
  std::uint64_t size = ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (!progress::is_main_thread() || !utf8::valid(p.native())) return std::make_unique<Plain>();
  return std::make_unique<Published>(p, size);
}

bool is_placeholder(const fs::path& p) { return Watched::by_path(p).is_placeholder(); }

bool is_placeholder_open(const Opened& file) { return Watched::by_open(file).is_placeholder(); }

void read_to_the_end(const fs::path& p, std::atomic<std::uint64_t>& got) {
  auto fd = io::open_regular(p, O_RDONLY);
  if (!fd) return;
  std::vector<char> buf(read_chunk);
  for (;;) {
    ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n <= 0) return;  // the end, a failure, or an interruption
    got.fetch_add(static_cast<std::uint64_t>(n));
  }
}

// Reads by pread through its own duplicate, so the caller's file position does not move and the
// caller may close its descriptor once the duplicate exists.
void read_open(int fd, std::atomic<std::uint64_t>& got) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  io::Fd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own) return;
  std::vector<char> buf(read_chunk);
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(own.get(), buf.data(), buf.size(), at);
    if (n <= 0) return;
    at += n;
    got.fetch_add(static_cast<std::uint64_t>(n));
  }
}

Outcome materialise(const fs::path& p, Limit limit, Duration poll, const StopFlag& stop, const OnWaiting& progress) {
  return materialise_with(p, limit, poll, stop, progress, read_to_the_end);
}

Outcome materialise_with(const fs::path& p, Limit limit, Duration poll, const StopFlag& stop,
                         const OnWaiting& progress, const Reader& reader, const Platform& pf) {
  std::unique_ptr<Client> client = pf.client_for(p);
  if (!client) client = std::make_unique<Plain>();
  Watched watched = Watched::by_path(p, pf);
  std::uint64_t len = watched.len();
  // A limit of 0 means no waiting at all: no reader is started, and the result still carries the
  // length.
  if (limit.count() == 0) return Stalled{0, len, Duration::zero()};
  // Path and reader are copied into the job, since the thread may run on after this call has
  // returned.
  auto shared = start_reader([path = p, reader](std::atomic<std::uint64_t>& got) { reader(path, got); });
  return turns(watched, len, limit, poll, stop, progress, client.get(), pf, *shared);
  // The client ends here, and with it the subscription; the reader may read on.
}

Outcome materialise_open(const Opened& file, Limit limit, Duration poll, const StopFlag& stop,
                         const OnWaiting& progress, const Platform& pf) {
  return materialise_open_with(file, limit, poll, stop, progress, read_open, pf);
}

Outcome materialise_open_with(const Opened& file, Limit limit, Duration poll, const StopFlag& stop,
                              const OnWaiting& progress, const OpenReader& reader, const Platform& pf) {
  // The reader's own descriptor: the caller's stays where it is and open.
  auto dup = std::make_shared<io::Fd>(::fcntl(file.fd.get(), F_DUPFD_CLOEXEC, 0));
  Watched watched = Watched::by_open(file, pf);
  std::uint64_t len = watched.len();
  if (limit.count() == 0) return Stalled{0, len, Duration::zero()};
  auto shared = start_reader([dup, reader](std::atomic<std::uint64_t>& got) {
    if (*dup) reader(dup->get(), got);
  });
  return turns(watched, len, limit, poll, stop, progress, nullptr, pf, *shared);
}

io::Error still_in_cloud(const fs::path& p, const Stalled& s) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(s.waited).count();
  return io::Error::make(io::Kind::timed_out,
                         fmt::format("{} is still in the cloud: {} of {} bytes after {} s", p.string(), s.got, s.len, secs));
}

std::expected<void, io::Error> ask_first(const fs::path& p, Limit limit) { return ask_first(p, limit, system_platform()); }

std::expected<void, io::Error> ask_first(const fs::path& p, Limit limit, const Platform& pf) {
  auto status = pf.status(p);
  // An unreadable status is the caller's read's to report.
  if (!status || !pf.dataless(*status)) return {};
  // Never set, so here only the limit can end the wait as Stalled.
  auto never = std::make_shared<std::atomic<bool>>(false);
  Outcome outcome = materialise_with(p, limit, default_poll, never, {}, read_to_the_end, pf);
  if (auto stalled = std::get_if<Stalled>(&outcome)) return std::unexpected(still_in_cloud(p, *stalled));
  return {};
}

std::expected<std::string, io::Error> read_to_string(const fs::path& p, std::size_t max_bytes) {
  // Asked before the read, which would otherwise block on a placeholder with no limit on the wait.
  if (auto asked = ask_first(p, reader_limit()); !asked) return std::unexpected(asked.error());
  auto text = io::read_all(p, max_bytes);
  if (!text) return std::unexpected(text.error());
  if (!utf8::valid(*text)) return std::unexpected(io::Error::make(io::Kind::invalid_data, "stream did not contain valid UTF-8"));
  return text;
}

}  // namespace core::audio::placeholder
