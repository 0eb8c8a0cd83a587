/*
 * Decides whether an engine may be created in this process by first trying it in another one.
 * Without a helper, survives forks and runs the given function in the child. With one, it looks
 * for a kept verdict, and failing that starts the helper with the encoded trial and judges its
 * exit status. The helper is shared state behind a mutex, and the kept verdicts are a JSON object
 * in a file, read anew for each lookup.
 */
#include "speech/trial.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

#include "contract/atomic.hpp"
#include "io/file.hpp"
#include "json/strict.hpp"
#include "models/verify.hpp"
#include "platform.hpp"
#include "platform/child.hpp"
#include "platform/out_of_memory.hpp"

namespace core::speech {

namespace {

namespace fs = std::filesystem;

std::mutex helper_mutex;
std::optional<Helper>& helper_slot() {
  static std::optional<Helper> helper;
  return helper;
}

// Returns a copy, so the lock is not held while a trial runs, which may take up to its whole
// limit.
std::optional<Helper> helper_now() {
  std::lock_guard lock(helper_mutex);
  return helper_slot();
}


bool fine(std::optional<int> status) {
  if (!status) return true;  // not judged: the caller's own attempt decides
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == trial_out_of_memory) throw std::bad_alloc();
  // A child ended by a signal, such as SIGABRT, has no exit status and counts as failed.
  return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::optional<int> forked(const std::function<void()>& attempt, std::chrono::milliseconds limit) {
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    // No exception may leave this block: the child would unwind into its copy of the caller's
    // stack and go on as a second instance of the program. It ends through _exit, which skips exit
    // handlers and the flushing of stdio buffers inherited from the parent.
    try {
      attempt();
    } catch (...) {
      ::_exit(platform::memory::ran_out(std::current_exception()) ? trial_out_of_memory : 3);
    }
    ::_exit(0);
  }
  return platform::child::wait_within(child, limit);
}

// The helper started afresh, its output sent to /dev/null.
std::optional<int> spawned(const Helper& helper, const Trial& trial, std::chrono::milliseconds limit) {
  std::vector<std::string> args = helper.args;
  args.push_back(encode(trial));
  const auto child = platform::child::start({.program = helper.program, .args = std::move(args)});
  if (!child) return std::nullopt;
  return platform::child::wait_within(*child, limit);
}

// ---- kept verdicts ----

using Seen = models::verify::Seen;

std::optional<Seen> seen_now(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return Seen{static_cast<std::uint64_t>(st.st_size), models::verify::mtime_ms(st.st_mtim)};
}

// One entry per engine and set of model files.
std::string key_of(const Trial& trial) {
  // The engine name, then each model path on a line of its own: engine E with /m/a and /m/b gives
  // "E\n/m/a\n/m/b". The order of the models therefore matters.
  std::string key = trial.engine;
  for (const auto& m : trial.models) key += "\n" + m.string();
  return key;
}

// The files as they are now; nothing when one cannot be looked at.
std::optional<json::Json> files_now(const Trial& trial) {
  json::Json list = json::Json::array();
  for (const auto& m : trial.models) {
    auto seen = seen_now(m);
    if (!seen) return std::nullopt;
    list.push_back({{"size", seen->size}, {"mtime_ms", seen->mtime_ms}});
  }
  return list;
}

json::Json load_verdicts() {
  // One verdict per recogniser tried: kilobytes.
  auto text = io::read_all(verdicts_path(), std::size_t{16} << 20);
  // A file that is missing, too long, unparsable or not an object counts as holding no verdicts,
  // so the engine is simply tried again.
  if (!text) return json::Json::object();
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return json::Json::object();
  return std::move(*doc);
}

bool kept_good(const Trial& trial) {
  // With no models, two empty lists would compare equal whatever had changed, so such a trial is
  // neither looked up nor kept.
  if (trial.models.empty()) return false;
  auto now = files_now(trial);
  if (!now) return false;
  const json::Json doc = load_verdicts();
  const auto it = doc.find(key_of(trial));
  // Sizes and times must match for every model, in order. After a change the trial runs again, and
  // a good result overwrites the entry under the same key.
  return it != doc.end() && *it == *now;
}

// Only a good verdict is kept: a failure may pass (a busy machine, a file
// still being written), and is tried again next time.
void keep_good(const Trial& trial) {
  if (trial.models.empty()) return;
  auto now = files_now(trial);
  if (!now) return;
  json::Json doc = load_verdicts();
  doc[key_of(trial)] = std::move(*now);
  (void)contract::atomic::write_atomic(verdicts_path(), doc.dump(2, ' ', false, json::Json::error_handler_t::replace));
}

}  // namespace

void use_helper(std::optional<Helper> helper) {
  std::lock_guard lock(helper_mutex);
  helper_slot() = std::move(helper);
}

bool trials_in_helper() { return helper_now().has_value(); }

fs::path verdicts_path() {
  return models::verify::cache_path(platform::models_dir()).parent_path() / "engines-tried.json";
}

void flush_own_output() { std::fflush(nullptr); }

bool survives(const Trial& trial, const std::function<void()>& in_child, std::chrono::milliseconds limit) {
  // Must come before the fork, or the child would start with copies of text still waiting in the
  // stdio buffers.
  flush_own_output();
  const auto helper = helper_now();
  if (!helper) return fine(forked(in_child, limit));
  if (kept_good(trial)) return true;
  const auto status = spawned(*helper, trial, limit);
  // `fine` would also answer true here, but returning early keeps a trial that was never judged
  // from being stored as a good verdict.
  if (!status) return true;
  const bool good = fine(status);
  if (good) keep_good(trial);
  return good;
}

std::string encode(const Trial& trial) {
  json::Json list = json::Json::array();
  list.push_back(trial.engine);
  for (const auto& a : trial.args) list.push_back(a);
  // With `replace`, bytes that are not valid UTF-8 become U+FFFD, where the default handler would
  // throw.
  return list.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

std::optional<Trial> decode(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_array() || doc->empty()) return std::nullopt;
  Trial out;
  for (const auto& item : *doc) {
    if (!item.is_string()) return std::nullopt;
    // The first text names the engine and the others are its args: ["E","m","4"] gives engine E
    // with args m and 4. `models` stays empty, since encode does not send it.
    if (out.engine.empty() && out.args.empty())
      out.engine = item.get<std::string>();
    else
      out.args.push_back(item.get<std::string>());
  }
  if (out.engine.empty()) return std::nullopt;
  return out;
}

std::optional<std::int32_t> threads_of(std::string_view text) {
  std::uint32_t threads = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), threads);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  // "0" becomes 1 and "5000" becomes 1024, while "4x", "-1" and numbers beyond 32 bits were
  // already turned away above.
  return static_cast<std::int32_t>(std::clamp<std::uint32_t>(threads, 1, 1024));
}

}  // namespace core::speech
