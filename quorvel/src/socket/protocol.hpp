#pragma once
// What both ends of a recorder's control socket agree on: one request per
// connection, one compact JSON object per line each way, the reply record and
// its codes, and where the socket file lives.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "capture/types.hpp"

namespace quorvel::socket {

struct Request {
  enum class Kind : std::uint8_t { Stop, Mic, Pause, Ping, View, Preview };
  Kind kind = Kind::Ping;
  bool on = false;  // mic and pause only

  static Request stop() { return {Kind::Stop, false}; }
  static Request mic(bool on) { return {Kind::Mic, on}; }
  static Request pause(bool on) { return {Kind::Pause, on}; }
  static Request ping() { return {Kind::Ping, false}; }
  static Request view() { return {Kind::View, false}; }
  static Request preview() { return {Kind::Preview, false}; }
  bool operator==(const Request&) const = default;
};

struct Reply {
  bool ok = true;
  std::optional<std::string> error;
  std::optional<std::string> which;
  std::optional<std::string> track;

  static Reply done() { return {}; }
  static Reply refused(std::string_view code) { return {false, std::string(code), std::nullopt, std::nullopt}; }
  static Reply not_permitted(std::optional<std::string_view> which);
  static Reply capture_failed(core::capture::Which track);
  bool operator==(const Reply&) const = default;

  // The reply's line, newline included.
  std::string line() const;
};

inline constexpr std::string_view unreadable_request = "unreadable_request";

// The request's line, newline included.
std::string encode(const Request& request);
// A request, or the reply to send in its place.
std::variant<Request, Reply> parse(std::string_view line);
// A reply line; nothing when it is not one.
std::optional<Reply> parse_reply(std::string_view line);

// Text with Unicode white space trimmed from both ends.
std::string_view trimmed(std::string_view text);

// The socket of meeting `id`: in the run folder of the app-data folder, under
// a hashed name when the plain one is too long, else in the user's private
// runtime folder (XDG_RUNTIME_DIR). None when even that is unavailable: the
// recorder then listens in a private folder of its own making and publishes
// where in state.json.
inline constexpr std::size_t longest_path = 103;
std::optional<std::filesystem::path> path_in(const std::filesystem::path& app_data, std::string_view id);
// 16 lowercase hex digits: the first 8 bytes of the id's SHA-256.
std::string hashed_name(std::string_view id);
// A folder this user alone owns and may enter (lstat: a real folder, owner
// this user, no access for others).
bool private_folder(const std::filesystem::path& folder);

}  // namespace quorvel::socket
