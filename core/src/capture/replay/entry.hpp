#pragma once
// The value of QUORVEL_CAPTURE_REPLAY: one entry per track (the mic's, then
// the system's, separated by ","), each the path of a WAV file followed by
// "#"-separated items that stage what live capture meets: device changes,
// lost capture, stretches that hand over nothing, output changes, slow
// opening and reading, a slow caller, and the permission answers.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/types.hpp"
#include "contract/session/enums.hpp"

namespace core::capture::replay {

inline constexpr std::string_view variable = "QUORVEL_CAPTURE_REPLAY";

struct Entry {
  std::string path;
  std::optional<double> at;               // input_device_changed once the track reaches it
  std::optional<double> capture_lost_at;  // the track is lost for good once it reaches it
  std::optional<double> nothing_from;     // blocks from here on hand out nothing
  std::vector<std::pair<double, double>> nothing;  // [start, end) stretches that hand out nothing
  std::vector<std::pair<double, contract::session::Output>> outputs;
  std::optional<std::string> permission;
  std::optional<std::string> permission_file;
  std::optional<std::chrono::nanoseconds> segment, summary, slow_open, backlog, stall_after_poll, slow_read;
  bool from_first_poll = false;
  bool echo_off = false;

  // Never fails: what cannot be understood is skipped.
  static Entry parse(std::string_view text);

  // The permission file's trimmed text ("denied" when it cannot be read), else the permission item.
  std::optional<std::string> permission_word() const;
};

// The track's entry of the value, trimmed; empty when the field is missing.
std::string_view entry_for(std::string_view value, Which track);

Standing standing(std::string_view value, Which track);
// As `standing`, but the word "no_answer" never returns: nobody answers the prompt.
Standing ask(std::string_view value, Which track);
std::optional<std::chrono::nanoseconds> read_delay(std::string_view value, Which track);
// False as soon as any field's entry turns echo cancellation off.
bool cancels_echo(std::string_view value);

}  // namespace core::capture::replay
