#pragma once
// The queue of owed work as state.json stores it: one Pending item per piece
// of intelligence work, with a Running mark while a process works on it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "contract/session/enums.hpp"
#include "contract/session/record.hpp"

namespace core::contract::session {

// The process working on an item.
struct Running {
  std::uint32_t pid = 0;
  std::string since;  // RFC 3339, never parsed
  std::optional<std::string> who;
  // Minutes written in parts: the part at work (from 1), how many in all, seconds left.
  std::optional<std::uint32_t> part;
  std::optional<std::uint32_t> parts;
  std::optional<std::uint64_t> eta_s;
  // Where the claimant runs and when its process started (clock ticks since
  // boot), so that a pid of another machine or of an earlier boot is never
  // taken for a live claimant.
  std::optional<std::string> host;
  std::optional<std::uint64_t> started;

  bool operator==(const Running&) const = default;
  Json to_json() const;
  [[nodiscard]] static Parsed<Running> from_json(const Json& v);
};

struct Pending {
  Kind kind = Kind::summary;
  std::string lang;
  // "start:end" in seconds; absent for the whole meeting.
  std::optional<std::string> range;
  std::uint32_t tries = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> last_detail;
  std::optional<Running> running;
  std::optional<std::uint32_t> limit_min;
  std::optional<std::string> who;

  // A new item: tries 0, nothing else set. (`new` itself is taken by the language.)
  static Pending new_(Kind kind, std::string lang, std::optional<std::string> range);
  // A live process works on it: on this machine, signal 0 succeeds or is
  // refused with EPERM and, when the mark records it, the process started
  // when the mark says; a mark of another machine counts while younger than
  // the session lock's expiry.
  bool is_running() const;

  bool operator==(const Pending&) const = default;
  Json to_json() const;
  [[nodiscard]] static Parsed<Pending> from_json(const Json& v);
};

// Which minutes files a meeting has, and whether everyone heard is named, as
// the queue sees it.
struct Written {
  bool minutes_zh = false;
  bool minutes_en = false;
  bool everyone_named = false;  // a names job is queued and every speaker heard has a name

  bool has(std::string_view lang) const { return (lang == "zh" && minutes_zh) || (lang == "en" && minutes_en); }
};

// Which job writes the minutes of `lang`: minutes, translate, or nothing.
std::optional<Kind> minutes_job(std::string_view lang, std::string_view main_lang, const Written& written);

}  // namespace core::contract::session
