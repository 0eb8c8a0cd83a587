/*
 * Edits the list of owed jobs held in a session's state and works out which of them are due. The
 * function as_now is the pure core: it maps the stored list, the main language and what the
 * meeting has written to the list as it stands now. Reading calls go through it without writing,
 * while retarget stores its result, which add, claim and, given a main language, not_run do before
 * they look for an entry. A claim puts a running mark with this process's pid on one entry, and
 * the Claim object later finds that entry again by job and pid to report progress or end it.
 */
#include "intelligence/queue.hpp"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "contract/layout.hpp"
#include "contract/lock_wait.hpp"
#include "contract/session/queries.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/transcript.hpp"
#include "intelligence/render.hpp"
#include "platform.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace core::intelligence::queue {

namespace {

namespace fs = std::filesystem;

// The error_code overload keeps a missing or unreadable path from throwing; it simply counts as no
// file.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool same_text_range(const Range& a, const Range& b) { return a == b; }

// Ranges are compared as exact text here, while same_job also parses them, so "0:300" and
// "0.0:300" differ for this check.
bool same_idle_job(const Pending& a, const Pending& b) {
  return a.kind == b.kind && a.lang == b.lang && same_text_range(a.range, b.range);
}

std::uint32_t my_pid() { return static_cast<std::uint32_t>(::getpid()); }

// An entry with no running mark belongs to nobody, so the mark is tested before its pid is read.
bool ours(const Pending& entry) { return entry.running && entry.running->pid == my_pid(); }

// The pointer goes into the vector itself, so a push_back may leave it dangling; callers that
// append must take the address again.
Pending* find_job(State& state, Kind kind, std::string_view lang, const Range& range) {
  for (auto& entry : state.pending_intelligence)
    if (same_job(entry, kind, lang, range)) return &entry;
  return nullptr;
}

// Tab and newline pass, because quote_line splits at newlines later. A carriage return is removed,
// which turns "\r\n" into a plain newline.
bool control(char32_t c) { return (c < 32 && c != 9 && c != 10) || (c >= 127 && c <= 159); }

std::u32string trimmed(std::u32string s) {
  while (!s.empty() && text::is_white_space(s.back())) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && text::is_white_space(s[start])) ++start;
  return s.substr(start);
}

}  // namespace

namespace {

// What a caller hands over instead of having it read again.
struct Given {
  // Null means the transcript has to be read from the session.
  const std::vector<contract::session::TranscriptLine>* standing = nullptr;
  const contract::session::Speakers* speakers = nullptr;
  bool speakers_given = false;  // a null table then means it does not read
};

// The minutes on disk, and whether everyone heard is named when a names job
// is waiting; the standing transcript and speakers are read only then, unless given.
Written written_with(const fs::path& meeting_folder, const Given& given) {
  // Each early return below hands back the minutes flags with everyone_named left as it started,
  // so a failed read never reports that everyone is named.
  Written w;
  w.minutes_zh = is_file(contract::minutes::path(meeting_folder, "zh"));
  w.minutes_en = is_file(contract::minutes::path(meeting_folder, "en"));
  auto session = Session::new_from_path(meeting_folder);
  if (!session) return w;
  auto state = session->read_state();
  if (!state || std::none_of(state->pending_intelligence.begin(), state->pending_intelligence.end(),
                             [](const Pending& p) { return p.kind == Kind::names; }))
    return w;
  // Declared outside the branch so that the table outlives it: `speakers` points into this object
  // until the end of the function. `read` does the same for the transcript.
  std::expected<contract::session::Speakers, io::Error> speakers_read;
  const contract::session::Speakers* speakers = given.speakers;
  if (!given.speakers_given) {
    speakers_read = session->read_speakers();
    if (speakers_read) speakers = &*speakers_read;
  }
  // Reached with null either because the caller said the table does not read or because reading it
  // here failed.
  if (!speakers) return w;
  std::expected<std::vector<contract::session::TranscriptLine>, io::Error> read;
  const std::vector<contract::session::TranscriptLine>* standing = given.standing;
  if (!standing) {
    read = session->transcript_view();
    if (!read) return w;
    standing = &*read;
  }
  w.everyone_named = contract::session::unnamed_in(speakers->speakers, contract::session::heard_in(*standing)) == 0;
  return w;
}

}  // namespace

Written written_of(const fs::path& meeting_folder) { return written_with(meeting_folder, {}); }

Written written_of(const fs::path& meeting_folder, const std::vector<contract::session::TranscriptLine>& standing,
                   const contract::session::Speakers* speakers) {
  // The last field makes a null `speakers` final, so the table is not read from disk a second
  // time.
  return written_with(meeting_folder, {&standing, speakers, true});
}

std::string other_language(std::string_view lang) { return lang == "en" ? "zh" : "en"; }

// A job without a range matches only another without one. Two ranges match when their text is
// equal or when they parse to the same bounds, so "0:300" equals "0.0:300"; two different texts
// that both fail to parse also match, while one that parses never equals one that does not.
bool same_job(const Pending& entry, Kind kind, std::string_view lang, const Range& range) {
  if (entry.kind != kind || entry.lang != lang) return false;
  if (!entry.range || !range) return !entry.range && !range;
  if (*entry.range == *range) return true;
  auto a = render::Range::parse(*entry.range);
  auto b = render::Range::parse(*range);
  if (!a && !b) return true;
  return a && b && *a == *b;
}

// Running entries pass through with kind and language untouched, which lets their Claim find them
// again; idle ones are redirected and then merged with equals. With main language "en", nothing
// written and idle minutes jobs for "zh" and "en", the first becomes a translation into "zh" and
// the second stays as minutes in "en".
std::vector<Pending> as_now(const std::vector<Pending>& list, std::string_view main_lang, const Written& written) {
  auto idle_minutes = [&](std::string_view lang) {
    return std::any_of(list.begin(), list.end(), [&](const Pending& p) {
      return p.kind == Kind::minutes && p.lang == lang && !p.is_running();
    });
  };
  // Taken from the stored list before the loop, so the answer is the same for each entry whatever
  // has been redirected so far.
  const bool both_owed = idle_minutes("zh") && idle_minutes("en");
  const std::string main_other = other_language(main_lang);
  std::vector<Pending> out;
  for (const auto& entry : list) {
    Pending due = entry;
    const bool running = entry.is_running();
    if (!running) {
      if (entry.kind == Kind::names) {
        // A names job has nothing left to do once everyone heard is named; until then it follows
        // the main language.
        if (written.everyone_named) continue;
        due.lang = std::string(main_lang);
      } else if (entry.kind == Kind::minutes) {
        // With some minutes already on disk, minutes_job picks the kind from the entry's own
        // language, which is kept; if it gives nothing, the job stays a minutes job.
        if (written.minutes_zh || written.minutes_en) {
          due.kind = minutes_job(entry.lang, main_lang, written).value_or(Kind::minutes);
        } else if (both_owed && entry.lang != main_lang) {
          due.kind = Kind::translate;
          due.lang = main_other;
        } else {
          due.kind = Kind::minutes;
          due.lang = std::string(main_lang);
        }
      } else if (entry.kind == Kind::translate) {
        // A translation needs the minutes of the other language as its source. If those exist the
        // entry stands; if only the target itself is written, the direction flips, so a
        // translation into "en" beside existing "en" minutes becomes one into "zh". With neither
        // written it aims away from the main language, whose minutes are to come first.
        if (written.has(other_language(entry.lang))) {
        } else if (written.has(entry.lang)) {
          due.lang = other_language(entry.lang);
        } else {
          due.lang = main_other;
        }
      }
    }
    // Redirecting can make two entries equal, and only one is kept. A running entry takes the
    // place of an earlier idle one so that its mark is not lost; otherwise the earlier entry
    // stays.
    auto same = std::find_if(out.begin(), out.end(), [&](const Pending& p) { return same_idle_job(p, due); });
    if (same == out.end()) {
      out.push_back(std::move(due));
    } else if (running && !same->is_running()) {
      *same = std::move(due);
    }
  }
  return out;
}

// The redirected list is only returned, not stored, so asking what is due leaves the state
// unchanged.
std::expected<std::vector<Pending>, io::Error> now(const Session& session, std::string_view main_lang) {
  auto state = session.read_state();
  if (!state) return std::unexpected(state.error());
  return as_now(state->pending_intelligence, main_lang, written_of(session.dir()));
}

// A running entry counts as waiting too, since as_now keeps it and same_job does not look at the
// mark.
std::expected<bool, io::Error> still_waiting(const Session& session, Kind kind, std::string_view lang,
                                             const Range& range, std::string_view main_lang) {
  auto due = now(session, main_lang);
  if (!due) return std::unexpected(due.error());
  return std::any_of(due->begin(), due->end(), [&](const Pending& p) { return same_job(p, kind, lang, range); });
}

// An entry that is already running also blocks a second one for the same kind, language and range
// text.
bool owe(State& state, Kind kind, std::string_view lang, const Range& range) {
  for (const auto& entry : state.pending_intelligence)
    if (entry.kind == kind && entry.lang == lang && same_text_range(entry.range, range)) return false;
  state.pending_intelligence.push_back(Pending::new_(kind, std::string(lang), range));
  return true;
}

// Comparing position by position is enough because as_now keeps the order and changes only kind
// and language; an entry it drops or merges shows in the size. The list is replaced only when
// something differs.
bool retarget(State& state, std::string_view main_lang, const Written& written) {
  auto due = as_now(state.pending_intelligence, main_lang, written);
  const auto& list = state.pending_intelligence;
  bool same = due.size() == list.size();
  for (std::size_t i = 0; same && i < due.size(); ++i) same = same_idle_job(due[i], list[i]);
  if (same) return false;
  state.pending_intelligence = std::move(due);
  return true;
}

// Only idle summaries without a range go. One with a fixed range still names a stretch to cover,
// and a running one belongs to its claim.
bool meeting_over(State& state) {
  const auto before = state.pending_intelligence.size();
  std::erase_if(state.pending_intelligence,
                [](const Pending& p) { return p.kind == Kind::summary && !p.range && !p.is_running(); });
  return state.pending_intelligence.size() != before;
}

// What is written is gathered before the update because written_of may read the state itself. The
// result tells whether the job was newly queued; a change made by retarget alone does not count.
std::expected<bool, io::Error> add(const Session& session, Kind kind, std::string_view lang, const Range& range,
                                   std::string_view main_lang) {
  const Written written = written_of(session.dir());
  return session.update_state([&](State& state) {
    retarget(state, main_lang, written);
    return owe(state, kind, lang, range);
  });
}

// Removes at most one entry. A summary with a range first looks for that range and then settles
// for an unranged summary in the same language, so finishing "0:300" also settles a general
// request. For the other kinds the range is ignored and only an unranged entry is looked for.
std::expected<bool, io::Error> clear(const Session& session, Kind kind, std::string_view lang, const Range& range) {
  return session.update_state([&](State& state) {
    auto& list = state.pending_intelligence;
    auto first = [&](auto pred) { return std::find_if(list.begin(), list.end(), pred); };
    auto unranged = [&](const Pending& p) { return p.kind == kind && p.lang == lang && !p.range; };
    auto it = list.end();
    if (kind == Kind::summary && range) {
      it = first([&](const Pending& p) { return p.range && same_job(p, kind, lang, range); });
      if (it == list.end()) it = first(unranged);
    } else {
      it = first(unranged);
    }
    if (it == list.end()) return false;
    list.erase(it);
    return true;
  });
}

std::expected<bool, io::Error> not_run(const Session& session, const NotRun& job) {
  const Written written = written_of(session.dir());
  return session.update_state([&](State& state) {
    // Retargeting has to come before the search, since it can change the kind or language under
    // which the job is stored.
    if (job.main_lang) retarget(state, *job.main_lang, written);
    Pending* entry = find_job(state, job.kind, job.lang, job.range);
    if (!entry) {
      if (!job.append_if_missing) return false;
      state.pending_intelligence.push_back(Pending::new_(job.kind, std::string(job.lang), job.range));
      // The address is taken after the push_back, which may have moved the vector's elements.
      entry = &state.pending_intelligence.back();
    }
    // A running entry is left to whoever holds it, with neither an error nor a try added.
    if (entry->is_running()) return false;
    record_failure(*entry, job.code, std::nullopt, std::nullopt, job.who);
    // The count stops at its maximum instead of wrapping round to zero.
    if (job.count_the_try && entry->tries < UINT32_MAX) ++entry->tries;
    return true;
  });
}

// Control characters go first, then each line is trimmed, empty ones are skipped and the rest are
// joined with single spaces: "a\r\n\n b " becomes "a b". Nothing is returned when no text is left.
std::optional<std::string> quote_line(std::string_view text) {
  std::u32string cleaned;
  for (char32_t c : text::utf8::code_points(text))
    if (!control(c)) cleaned.push_back(c);
  std::u32string joined;
  std::size_t start = 0;
  // The bound includes the size itself, because after a trailing newline `start` equals it and
  // substr still gives an empty line there.
  while (start <= cleaned.size()) {
    auto nl = cleaned.find(U'\n', start);
    auto line = trimmed(cleaned.substr(start, nl == std::u32string::npos ? std::u32string::npos : nl - start));
    if (!line.empty()) {
      if (!joined.empty()) joined.push_back(U' ');
      joined += line;
    }
    if (nl == std::u32string::npos) break;
    start = nl + 1;
  }
  if (joined.empty()) return std::nullopt;
  // Counted in code points: the ellipsis and the last 199 make 200. A text of 250 loses its first
  // 51.
  if (joined.size() > 200) joined = U"\u2026" + joined.substr(joined.size() - 199);
  std::string out;
  for (char32_t c : joined) text::utf8::append(out, c);
  return out;
}

// Each call overwrites the whole failure record, so a detail, limit or name from an earlier
// failure does not linger when the new one has none.
void record_failure(Pending& entry, std::string_view code, const std::optional<std::string>& detail,
                    std::optional<std::uint64_t> limit_s, const std::optional<std::string>& who) {
  entry.last_error = std::string(code);
  entry.last_detail = detail ? quote_line(*detail) : std::nullopt;
  if (limit_s) {
    // Rounded up to whole minutes: 90 s gives 2, 120 s gives 2 and 1 s gives 1. Testing the
    // remainder avoids the overflow that adding 59 first could cause.
    const std::uint64_t minutes = *limit_s / 60 + (*limit_s % 60 ? 1 : 0);
    entry.limit_min = static_cast<std::uint32_t>(std::min<std::uint64_t>(minutes, UINT32_MAX));
  } else {
    entry.limit_min.reset();
  }
  entry.who.reset();
  if (who) {
    std::string_view w = contract::session::trim_white_space(*who);
    if (!w.empty()) entry.who = std::string(w);
  }
}

// The last branch catches whatever is not named above it, so a new alternative would be reported
// as "cannot_write" until it gets a branch of its own.
std::string_view ClaimError::code() const {
  return std::visit(
      [](const auto& e) -> std::string_view {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Busy>) return "busy";
        else if constexpr (std::is_same_v<T, Locked>) return "locked";
        else if constexpr (std::is_same_v<T, NotQueued>) return "not_queued";
        else return "cannot_write";
      },
      v_);
}

namespace {

// The session lock, never waited on when this very process left it behind.
std::expected<contract::lock::Lock, contract::lock::LockError> session_lock(const Session& session,
                                                                            const clock::Clock& clock) {
  // Host and pid must both match, since another machine can have a process with the same number. A
  // peek that fails or finds no holder goes on to the ordinary patient acquire.
  if (auto seen = contract::lock::peek(session.lock_path()); seen && *seen) {
    const auto& holder = **seen;
    if (holder.pid == my_pid() && holder.host == contract::lock::host_name())
      return std::unexpected(contract::lock::LockError::Held{holder});
  }
  return contract::lock::acquire_patiently(session, clock);
}

}  // namespace

// Holds the session lock around the edit and returns how many summaries were dropped, with or
// without a range; running ones stay.
std::expected<std::uint32_t, ClaimError> drop_summaries(const Session& session, const clock::Clock& clock) {
  auto lock = session_lock(session, clock);
  if (!lock) return std::unexpected(ClaimError(ClaimError::Locked{lock.error()}));
  auto dropped = session.update_state([](State& state) {
    const auto before = state.pending_intelligence.size();
    std::erase_if(state.pending_intelligence, [](const Pending& p) { return p.kind == Kind::summary && !p.is_running(); });
    return static_cast<std::uint32_t>(before - state.pending_intelligence.size());
  });
  (void)lock->release();
  // Looked at only after the lock has been released, so a failed edit gives the lock back as well.
  if (!dropped) return std::unexpected(ClaimError(ClaimError::Io{dropped.error()}));
  return *dropped;
}

// Under the session lock it retargets the list, finds or appends the job, and marks it running.
// With `queued_only` a job that is not in the retargeted list is refused instead of appended.
std::expected<Claim, ClaimError> claim(const Session& session, Kind kind, std::string_view lang, const Range& range,
                                       bool queued_only, const std::optional<std::string>& who,
                                       std::string_view main_lang, const clock::Clock& clock) {
  auto lock = session_lock(session, clock);
  if (!lock) return std::unexpected(ClaimError(ClaimError::Locked{lock.error()}));
  const Written written = written_of(session.dir());
  // The callback returns nothing, so a refusal is carried out through this variable and turned
  // into the error once the lock is released.
  std::optional<ClaimError> refused;
  auto edited = session.update_state([&](State& state) {
    retarget(state, main_lang, written);
    Pending* entry = find_job(state, kind, lang, range);
    if (!entry) {
      if (queued_only) {
        refused.emplace(ClaimError::NotQueued{});
        return;
      }
      state.pending_intelligence.push_back(Pending::new_(kind, std::string(lang), range));
      entry = &state.pending_intelligence.back();
    }
    // Only is_running() blocks the claim; an entry for which it is false is taken over, and any
    // mark it still carries is overwritten.
    if (entry->is_running()) {
      refused.emplace(ClaimError::Busy{*entry->running});
      return;
    }
    // Host and process start are stored beside the pid because a pid alone is unique neither
    // across machines nor over time.
    Running mark;
    mark.pid = my_pid();
    mark.since = clock.now_iso();
    mark.who = who;
    mark.host = contract::lock::host_name();
    mark.started = platform::process_start(static_cast<std::int32_t>(mark.pid));
    entry->running = std::move(mark);
    // The try is counted when work begins, so a process that dies midway has still used one; only
    // gave_up takes it back.
    if (entry->tries < UINT32_MAX) ++entry->tries;
  });
  (void)lock->release();
  if (!edited) return std::unexpected(ClaimError(ClaimError::Io{edited.error()}));
  if (refused) return std::unexpected(std::move(*refused));
  return Claim(session, kind, std::string(lang), range);
}

Claim::Claim(Session meeting, Kind kind, std::string lang, Range range)
    : meeting_(std::move(meeting)), kind_(kind), lang_(std::move(lang)), range_(std::move(range)) {}

// The moved-from claim is set as ended, otherwise its destructor would unmark the job that the new
// object now holds.
Claim::Claim(Claim&& other) noexcept
    : meeting_(other.meeting_), kind_(other.kind_), lang_(std::move(other.lang_)), range_(std::move(other.range_)),
      ended_(other.ended_) {
  other.ended_ = true;
}

// Dropping a claim removes the mark, records no error and leaves the try counted.
Claim::~Claim() {
  if (!ended_) end(End::drop);
}

// The flag is set before the update and the update's result is ignored, so an ending is attempted
// once: a later call, or the destructor, does nothing.
void Claim::end(End how, std::string_view code, const std::optional<std::string>& detail,
                std::optional<std::uint64_t> limit_s) {
  if (ended_) return;
  ended_ = true;
  (void)meeting_.update_state([&](State& state) {
    for (auto& entry : state.pending_intelligence) {
      // An entry that another process has since marked is passed over, so this claim cannot clear
      // somebody else's mark.
      if (!same_job(entry, kind_, lang_, range_) || !ours(entry)) continue;
      // Copied before the reset, because the name lives inside the mark that is about to go.
      const std::optional<std::string> who = entry.running->who;
      entry.running.reset();
      if (how == End::failed) record_failure(entry, code, detail, limit_s, who);
      // Guards against wrapping below zero if the count was reset meanwhile.
      if (how == End::gave_up && entry.tries > 0) --entry.tries;
      return;
    }
  });
}

void Claim::failed(std::string_view code, const std::optional<std::string>& detail,
                   std::optional<std::uint64_t> limit_s) {
  end(End::failed, code, detail, limit_s);
}

void Claim::gave_up() { end(End::gave_up); }

// Does nothing after the claim has ended. The search stops at the first entry for the job even
// when another process holds it, and a failed write is ignored so that the work itself goes on.
void Claim::progress(std::uint32_t part, std::uint32_t parts, std::optional<std::uint64_t> eta_s) const {
  if (ended_) return;
  (void)meeting_.update_state([&](State& state) {
    for (auto& entry : state.pending_intelligence) {
      if (!same_job(entry, kind_, lang_, range_)) continue;
      if (ours(entry)) {
        entry.running->part = part;
        entry.running->parts = parts;
        entry.running->eta_s = eta_s;
      }
      return;
    }
  });
}

}  // namespace core::intelligence::queue
