#pragma once
// meta.json: what a meeting is (id, title, times, sources, device, tags) and
// its run state in one word for readers that look at nothing else.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contract/session/enums.hpp"
#include "contract/session/record.hpp"

namespace core::contract::session {

// The recording schedule that started a meeting.
struct ScheduledBy {
  std::uint32_t id = 0;
  std::string until;

  bool operator==(const ScheduledBy&) const = default;
  Json to_json() const;
  [[nodiscard]] static Parsed<ScheduledBy> from_json(const Json& v);
};

// The machine and build that recorded a meeting.
struct Device {
  std::string name;
  std::string platform;
  std::string impl_version;

  bool operator==(const Device&) const = default;
  Json to_json() const;
  [[nodiscard]] static Parsed<Device> from_json(const Json& v);
};

struct Meta {
  std::string id;
  std::string title;
  std::optional<std::string> created_at;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::optional<RecordedAt> recorded_at_source;
  std::optional<StopReason> stop_reason;
  std::optional<ScheduledBy> schedule;
  std::vector<Source> sources;
  // Present and empty is written as []: a list given with no one in it.
  std::optional<std::vector<std::string>> participants;
  std::optional<std::uint32_t> expected_speakers;
  Device device;
  std::vector<std::string> tags;
  // One of the run-state words by convention; any text reads.
  std::string status;

  bool operator==(const Meta&) const = default;
  Json to_json() const;
  [[nodiscard]] static Parsed<Meta> from_json(const Json& v);
};

// The meeting holds a file the user gave and nothing recorded.
bool only_a_file(const Meta& meta);

}  // namespace core::contract::session
