/*
 * Collects notes about the running command in one process-wide record and turns them into a
 * closing log line. start_machine_log stores the grammar's words, the start time and the command's
 * names before opening the log; which_value and end_line depend on them. While the command runs,
 * failures, causes and fields go into separate slots, each under its own mutex. log_end has
 * end_line assemble the record, then writes it. Scope sets the notes aside for a nested command
 * and brings them back.
 */
#include "trail/trail.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <string>
#include <utility>

#include "contract/schema.hpp"
#include "contract/session/config.hpp"
#include "contract/session/enums.hpp"
#include "contract/session/queries.hpp"
#include "log/machine/rotate.hpp"
#include "log/value_lookup.hpp"
#include "platform.hpp"
#include "platform/lasting.hpp"

namespace quorvel::trail {

namespace {

using core::log::Fields;

// One slot of the trail with its own mutex. A note that fails half-way marks
// the slot broken: it then ignores notes and reads as empty.
template <typename T>
class Slot {
 public:
  // Runs `change` under the lock. The mutex isn't recursive, so `change` must not use the same
  // slot again; an exception from it ends here and doesn't reach the caller.
  template <typename F>
  void note(F&& change) {
    std::lock_guard lock(mutex_);
    if (broken_) return;
    try {
      change(value_);
    } catch (...) {
      broken_ = true;
    }
  }

  T read() {
    std::lock_guard lock(mutex_);
    if (broken_) return T{};
    return value_;
  }

  // The crash path may run while this thread holds the mutex: it never waits.
  template <typename F>
  bool try_note(F&& change) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    if (broken_) return false;
    try {
      change(value_);
    } catch (...) {
      broken_ = true;
    }
    return true;
  }

  // The value, the slot left empty and whole.
  T take() {
    std::lock_guard lock(mutex_);
    T out = broken_ ? T{} : std::exchange(value_, T{});
    broken_ = false;
    return out;
  }

  void put(T value) {
    std::lock_guard lock(mutex_);
    broken_ = false;
    value_ = std::move(value);
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;
  T value_{};
};

// `code`, `track` and `why` are views that own nothing, so they may only be set from literals or
// the fixed word tables, never from a caller's text.
struct Failure {
  std::string_view code;
  std::optional<Value> which;
  std::optional<std::string_view> track;
  std::optional<std::string_view> why;
  bool quiet = false;
  std::optional<Level> level;
};

struct Command {
  std::optional<std::string> path;
  std::optional<std::string> component;
  std::optional<std::chrono::steady_clock::time_point> start;
  GrammarWords words;
};

struct Trail {
  Slot<std::optional<Failure>> outcome;
  Slot<std::optional<Value>> meeting;
  Slot<std::optional<Cause>> cause;
  Slot<Fields> fields;
  Slot<std::optional<std::filesystem::path>> library;
  std::atomic<bool> read_only{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> ended{false};
  // Set once, before parsing, then only read.
  Command command;
  std::once_flag command_once;
};

Trail& the_trail() {
  // Never destroyed: threads and the crash path may note after main returns.
  static core::platform::Lasting<Trail> trail;
  return *trail;
}

// A code the failure notes store: the table's, the trail's own words, else unknown_code.
std::string_view stored_code(std::string_view code) {
  // Literals are returned in place of the argument, whose storage may be gone when the end line is
  // written.
  if (code == "panic") return "panic";
  if (code == "other") return "other";
  return logged_code(code);
}

// The latest failure wins. It replaces the whole record, so no `which` or `why` of an earlier one
// survives.
void record_failure(Failure failure) {
  the_trail().outcome.note([&](std::optional<Failure>& slot) { slot = std::move(failure); });
}

bool is_absolute_text(std::string_view text) { return !text.empty() && std::filesystem::path(text).is_absolute(); }

}  // namespace

// `which` is reduced before the outcome slot is locked, and the cause goes to a slot of its own.
// With no cause given, one noted earlier stays and end_line puts it beside this failure.
void failed_with(Level level, std::string_view code, std::optional<std::string_view> which,
                 const std::optional<Cause>& cause) {
  Failure failure{stored_code(code), std::nullopt, std::nullopt, std::nullopt, false, level};
  if (which) failure.which = which_value(*which);
  record_failure(std::move(failure));
  if (cause) caused(*cause);
}

void failed(std::string_view code, const std::optional<Cause>& cause) {
  record_failure(Failure{stored_code(code), std::nullopt, std::nullopt, std::nullopt, false, std::nullopt});
  if (cause) caused(*cause);
}

void caused(const Cause& cause) {
  the_trail().cause.note([&](std::optional<Cause>& slot) { slot = cause; });
}

std::optional<Cause> take_caused() {
  std::optional<Cause> taken;
  the_trail().cause.note([&](std::optional<Cause>& slot) { taken = std::exchange(slot, std::nullopt); });
  return taken;
}

// Erasing and appending happen under one lock, so two threads setting the same key can't leave it
// twice. If appending throws, the slot is broken and end_line gets no extra fields.
void field(std::string_view key, Value value) {
  the_trail().fields.note([&](Fields& slot) {
    std::erase_if(slot, [&](const auto& f) { return f.first == key; });
    slot.emplace_back(key, std::move(value));
  });
}

void about_meeting(const std::filesystem::path& path) {
  auto name = path.filename().string();
  if (name.empty()) {
    // "a/b/" names b; a path with no last component at all is taken whole.
    auto parent = path.parent_path();
    name = parent.filename().empty() ? path.string() : parent.filename().string();
  }
  auto value = Value::meeting(name);
  the_trail().meeting.note([&](std::optional<Value>& slot) { slot = std::move(value); });
}

void set_library(const std::optional<std::filesystem::path>& path) {
  // An empty --library names no folder to reduce paths against.
  if (!path || path->empty()) return;
  the_trail().library.note([&](std::optional<std::filesystem::path>& slot) { slot = *path; });
}

void mark_read_only(bool read_only) { the_trail().read_only.store(read_only); }
void mark_stopped() { the_trail().stopped.store(true); }

// The readings are tried in order: a known long option, a setting, a meeting name, then a path.
// When none fits, the end line has no `which`.
std::optional<Value> which_value(std::string_view which) {
  const auto& options = the_trail().command.words.long_options;
  if (auto it = std::find(options.begin(), options.end(), which); it != options.end()) return Value::code(*it);
  if (auto setting = core::contract::schema::setting_value(which)) return setting;
  {
    auto last = std::filesystem::path(which).filename().string();
    if (last.empty()) last = std::string(which);
    auto meeting = Value::meeting(last);
    if (meeting.render() != "other") return meeting;
  }
  // Text that got this far must look like a path: a slash or backslash, a leading "~", or an
  // absolute path. A bare word ends with nothing.
  if (which.find('/') != std::string_view::npos || which.find('\\') != std::string_view::npos ||
      which.starts_with("~") || is_absolute_text(which)) {
    auto root = the_trail().library.read();
    if (!root) {
      if (auto app = core::contract::session::AppConfig::read(); app && app->library) root = *app->library;
    }
    // A path typed with "~" stands for the home folder.
    std::filesystem::path path(which);
    // For "~/a" the first two characters go, leaving "a" under the home folder. For "~" alone the
    // min keeps substr in range, since a start of 2 would throw. "~name" isn't expanded.
    if (which == "~" || which.starts_with("~/")) path = core::platform::home_dir() / std::string(which.substr(std::min<std::size_t>(2, which.size())));
    return core::log::path_value(path, root);
  }
  return std::nullopt;
}

// Splits at commas, trims and joins: "system, mic" becomes "mic+system", the order the track table
// knows. Other names are kept here; track_word turns them away later.
std::string track_for_the_machine_log(std::string_view which) {
  std::vector<std::string_view> tracks;
  std::size_t start = 0;
  while (true) {
    auto comma = which.find(',', start);
    auto track = which.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    tracks.push_back(core::contract::session::trim_white_space(track));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  const std::string_view mic = core::contract::session::word(core::contract::session::Track::mic);
  // Gathering every mic at the front also lets std::unique, which only drops neighbours, remove
  // its repeats: "mic,system,mic" is reordered to mic, mic, system and ends as "mic+system".
  std::stable_partition(tracks.begin(), tracks.end(), [mic](std::string_view p) { return p == mic; });
  tracks.erase(std::unique(tracks.begin(), tracks.end()), tracks.end());
  std::string joined;
  for (auto p : tracks) {
    if (!joined.empty()) joined += '+';
    joined += p;
  }
  return joined;
}

std::string lock_cause(const core::contract::lock::LockError& err) {
  using core::contract::lock::LockError;
  // The last branch needs an `error` member, so a new kind of lock error without one fails to
  // compile here.
  Cause cause = std::visit(
      [](const auto& v) -> Cause {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, LockError::Held>) {
          return Cause::make("held").pid(v.holder.pid);
        } else if constexpr (std::is_same_v<T, LockError::Unreadable>) {
          return Cause::make("corrupt");
        } else {
          return Cause::io(v.error);
        }
      },
      err.value());
  cause.within("lock");
  caused(cause);
  return err.message();
}

// Only reads the trail, so calling it uses nothing up. Each slot is locked on its own: a note made
// meanwhile may show in one field and be missing from another.
EndLine end_line(int exit_code) {
  auto& t = the_trail();
  auto outcome = t.outcome.read();
  auto meeting = t.meeting.read();
  std::optional<Cause> cause;
  Fields extra;
  // A cause may be left from a step the command recovered from, so it is read only when there is a
  // failure or a stop to explain.
  if (outcome || t.stopped.load()) cause = t.cause.read();
  extra = t.fields.read();

  EndLine end;
  Fields& f = end.fields;
  const auto& cmd = t.command.path;
  f.emplace_back("cmd", Value::code(cmd ? std::string_view(*cmd) : std::string_view("-")));
  f.emplace_back("exit", Value::count(exit_code));
  if (outcome) {
    f.emplace_back("code", Value::code(outcome->code));
    if (outcome->why) f.emplace_back("why", Value::code(*outcome->why));
    if (outcome->which) f.emplace_back("which", *outcome->which);
    if (outcome->track) f.emplace_back("track", Value::code(*outcome->track));
  }
  if (cause) {
    auto cf = cause->fields();
    f.insert(f.end(), cf.begin(), cf.end());
  }
  if (meeting) f.emplace_back("mtg", *meeting);
  f.insert(f.end(), extra.begin(), extra.end());
  if (t.command.start) {
    auto took = std::chrono::steady_clock::now() - *t.command.start;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    f.emplace_back("took_ms", Value::ms(ms < 0 ? 0 : static_cast<std::uint64_t>(ms)));
  }
  f.emplace_back("v", Value::version(QUORVEL_VERSION));

  // The first match decides: an explicit level beats quiet, a recorded failure beats a stop, and a
  // stop gives a warning even with exit 0. A non-zero exit without a recorded failure is info, and
  // read_only counts for exit 0 alone.
  if (outcome) {
    end.level = outcome->level ? *outcome->level : (outcome->quiet ? Level::Info : Level::Error);
  } else if (t.stopped.load()) {
    end.level = Level::Warn;
  } else if (exit_code != 0) {
    end.level = Level::Info;
  } else {
    end.level = t.read_only.load() ? Level::Debug : Level::Info;
  }
  end.component = t.command.component.value_or("main");
  return end;
}

void note_crash() {
  auto& t = the_trail();
  // The crashing thread may hold the outcome mutex itself: never wait for it.
  for (int i = 0; i < 50; ++i) {
    if (t.outcome.try_note([](std::optional<Failure>& slot) {
          slot = Failure{"panic", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt};
        }))
      break;
    // Fifty tries with 2 ms between them keep the sleeping to about 100 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  cli::log_end(101);
}

struct Scope::Saved {
  std::optional<Failure> outcome;
  std::optional<Value> meeting;
  std::optional<Cause> cause;
  Fields fields;
  std::optional<std::filesystem::path> library;
  bool read_only = false;
  bool stopped = false;
  bool ended = false;
};

// Setting `ended` to false lets the nested command write its own end line. The command data isn't
// set aside, so the command path, component and start time stay those of the process.
Scope::Scope() {
  auto& t = the_trail();
  saved_ = std::make_unique<Saved>(Saved{t.outcome.take(), t.meeting.take(), t.cause.take(), t.fields.take(),
                                         t.library.take(), t.read_only.exchange(false), t.stopped.exchange(false),
                                         t.ended.exchange(false)});
}

// Notes made inside the scope are dropped here, so its log_end has to run while the scope is
// alive. Nested scopes must end in reverse order, or the wrong notes would come back.
Scope::~Scope() {
  auto& t = the_trail();
  t.outcome.put(std::move(saved_->outcome));
  t.meeting.put(std::move(saved_->meeting));
  t.cause.put(std::move(saved_->cause));
  t.fields.put(std::move(saved_->fields));
  t.library.put(std::move(saved_->library));
  t.read_only.store(saved_->read_only);
  t.stopped.store(saved_->stopped);
  t.ended.store(saved_->ended);
}

namespace detail {

Command& command() { return the_trail().command; }
std::once_flag& command_once() { return the_trail().command_once; }
std::atomic<bool>& ended() { return the_trail().ended; }

}  // namespace detail

}  // namespace quorvel::trail

namespace quorvel::cli {

// Only words the grammar knows are stored. For "library.add" the head "library" becomes the
// component if it is a top-level command, and the full word becomes the path if it is listed. For
// an unknown command both stay unset and the log opens as "cli".
void start_machine_log(trail::GrammarWords words, std::optional<std::string_view> word) {
  std::call_once(trail::detail::command_once(), [&] {
    auto& c = trail::detail::command();
    c.start = std::chrono::steady_clock::now();
    know_grammar(std::move(words));
    std::string process = "cli";
    bool background = false;
    if (word) {
      auto head = word->substr(0, word->find('.'));
      const auto& top = c.words.top_level;
      if (std::find(top.begin(), top.end(), head) != top.end()) {
        c.component = std::string(head);
        // A known command "_job" opens the log as process "job", while the component keeps the
        // underscore.
        if (head.starts_with("_")) process = std::string(head.substr(1));
        const auto& jobs = c.words.background;
        background = std::find(jobs.begin(), jobs.end(), head) != jobs.end();
      }
      const auto& paths = c.words.paths;
      if (std::find(paths.begin(), paths.end(), *word) != paths.end()) {
        c.path = std::string(*word);
        core::log::machine::command(*c.path);
      }
    }
    // The log only makes its own folder; on a machine's very first run the
    // app-data folder is made here so that this process's lines are kept.
    // Not for uninstall: it would make the very folder it removes.
    const auto app_data = core::platform::app_data_dir();
    std::error_code ignored;
    if (c.component != "uninstall") std::filesystem::create_directories(app_data, ignored);
    core::log::machine::open(process, app_data, background, &core::log::machine::rotate::if_full);
  });
}

void know_grammar(trail::GrammarWords words) {
  auto& c = trail::detail::command();
  c.words = std::move(words);
  // The grammar gives them sorted already.
  if (!std::is_sorted(c.words.long_options.begin(), c.words.long_options.end()))
    std::sort(c.words.long_options.begin(), c.words.long_options.end());
  // std::unique only drops neighbouring repeats, so the list has to be sorted by now.
  c.words.long_options.erase(std::unique(c.words.long_options.begin(), c.words.long_options.end()),
                             c.words.long_options.end());
}

bool names_a_command(std::string_view word) {
  const auto& top = trail::detail::command().words.top_level;
  return std::find(top.begin(), top.end(), word) != top.end();
}

void note_outcome(std::optional<std::string_view> code, std::optional<std::string_view> which,
                  std::optional<std::string_view> why, std::optional<std::string_view> track, bool quiet_failure) {
  using trail::Failure;
  if (!code) {
    // Success clears the failure but not the cause, which end_line passes over unless the run was
    // stopped.
    trail::the_trail().outcome.note([](std::optional<Failure>& slot) { slot.reset(); });
    return;
  }
  // This uses logged_code and not stored_code, so "panic" or "other" reported here is logged as
  // unknown_code.
  Failure failure{trail::logged_code(*code), std::nullopt, std::nullopt, std::nullopt, quiet_failure, std::nullopt};
  if (which) failure.which = trail::which_value(*which);
  if (why) failure.why = trail::reason_word(*why);
  std::optional<std::string> track_text;
  // The track comes from `which` for a permission failure and from `track` for a capture failure;
  // other codes carry none. Text outside the track table leaves the field out.
  if (*code == "permission" && which) {
    track_text = trail::track_for_the_machine_log(*which);
  } else if (*code == "capture_failed" && track) {
    track_text = std::string(*track);
  }
  if (track_text) failure.track = trail::track_word(*track_text);
  trail::record_failure(std::move(failure));
}

void log_end(int exit_code) {
  // The exchange is atomic, so of two threads ending at once only one writes.
  if (trail::detail::ended().exchange(true)) return;
  auto end = trail::end_line(exit_code);
  core::log::machine::line(end.level, end.component, "end", end.fields);
}

}  // namespace quorvel::cli
