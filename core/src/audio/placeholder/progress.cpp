/*
 * Pairs publishers and subscribers of a path through one process-wide registry under a single
 * mutex. Whichever side comes second does the matching: subscribe walks the progresses already
 * posted, publish walks the handlers already registered, and both keep the undo a handler returns
 * with the posted entry. Ending a publication calls those undos and drops the entry, while
 * unsubscribing drops the subscriber's undos without calling them.
 */
#include "audio/placeholder/progress.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <system_error>
#include <vector>

namespace core::audio::placeholder::progress {

namespace fs = std::filesystem;

namespace {

// Both sides compare this key, so "/a/./b" and "/a/x/../b" meet as "/a/b". Symbolic links are not
// resolved, and a path that cannot be made absolute is normalised as given.
fs::path key_of(const fs::path& file) {
  std::error_code ec;
  fs::path abs = fs::absolute(file, ec);
  return (ec ? file : abs).lexically_normal();
}

struct Subscriber {
  fs::path file;
  Handler handler;
};

struct Posted {
  fs::path file;
  std::shared_ptr<Progress> progress;
  std::map<Token, Unpublish> taken;  // by subscriber
};

struct Registry {
  std::mutex mutex;
  // Tokens and publication ids share this counter. It starts at 1 because an id of 0 marks a
  // Publication that holds nothing.
  std::uint64_t next = 1;
  std::map<Token, Subscriber> subscribers;
  std::map<std::uint64_t, Posted> posted;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

// Handlers run under the registry's mutex; they must not call back into it.
Token subscribe(const fs::path& file, Handler handler) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  Token token = r.next++;
  fs::path key = key_of(file);
  for (auto& [id, post] : r.posted) {
    if (post.file != key) continue;
    if (auto undo = handler(post.progress)) post.taken.emplace(token, std::move(undo));
  }
  // The handler is moved away only here, since the loop above still calls it.
  r.subscribers.emplace(token, Subscriber{std::move(key), std::move(handler)});
  return token;
}

void unsubscribe(Token token) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.subscribers.erase(token);
  for (auto& [id, post] : r.posted) post.taken.erase(token);
}

Publication publish(const fs::path& file, std::shared_ptr<Progress> progress) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::uint64_t id = r.next++;
  Posted post{key_of(file), std::move(progress), {}};
  for (auto& [token, sub] : r.subscribers) {
    if (sub.file != post.file) continue;
    if (auto undo = sub.handler(post.progress)) post.taken.emplace(token, std::move(undo));
  }
  r.posted.emplace(id, std::move(post));
  return Publication(id);
}

Publication& Publication::operator=(Publication&& other) noexcept {
  if (this != &other) {
    // What this object held ends first; otherwise its entry would stay posted with no owner left
    // to end it.
    end();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Publication::end() {
  if (id_ == 0) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.posted.find(id_); it != r.posted.end()) {
    // The undos also run with the mutex held, so they must not subscribe, unsubscribe or end a
    // publication.
    for (auto& [token, undo] : it->second.taken) undo();
    r.posted.erase(it);
  }
  // With the id cleared, a second call, such as the destructor's after an explicit end(), returns
  // at once.
  id_ = 0;
}

// On Linux the main thread's id equals the process id.
bool is_main_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

std::chrono::nanoseconds run_for(std::chrono::nanoseconds) { return std::chrono::nanoseconds{0}; }

}  // namespace core::audio::placeholder::progress
