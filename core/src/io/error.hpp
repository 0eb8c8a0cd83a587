#pragma once
// Input/output failures: a kind (with the errno it came from, when the system
// reported it) and a payload that carries more about the failure.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/strict.hpp"
#include "log/value.hpp"

namespace core::io {

enum class Kind : std::uint8_t {
  not_found,
  permission_denied,
  connection_refused,
  connection_reset,
  host_unreachable,
  network_unreachable,
  connection_aborted,
  not_connected,
  addr_in_use,
  network_down,
  broken_pipe,
  already_exists,
  would_block,
  not_a_directory,
  is_a_directory,
  not_empty,
  read_only,
  stale,
  invalid_input,
  invalid_data,
  timed_out,
  storage_full,
  quota,
  too_large,
  busy,
  deadlock,
  crosses_devices,
  interrupted,
  unsupported,
  unexpected_eof,
  out_of_memory,
  other,
};

// The stable snake_case code of a kind.
std::string_view kind_code(Kind kind);
// The kind an errno stands for, by its symbolic constant.
Kind kind_of_errno(int err);

class Error;

// Names the program's own file that an I/O failure concerns (see cause::in_file).
struct InFile {
  log::Fields state;            // "bytes", "age_s" taken when the wrapper was made
  std::string_view file;        // one of log::KNOWN_FILES
  std::shared_ptr<const Error> source;
};

// The version gate's refusal of a library newer than this build.
struct TooNew {
  std::filesystem::path library;
  std::uint64_t version = 0;
  std::string text() const;
};

class Error {
 public:
  using Payload = std::variant<std::monostate, std::shared_ptr<const InFile>, json::Error, TooNew>;

  // A failure the operating system reported with this errno; `context` is prepended to the text.
  static Error os(int err, std::string context = {});
  // The current errno.
  static Error last_os(std::string context = {});
  // A failure of the program's own making.
  static Error make(Kind kind, std::string message);
  static Error from_json(json::Error err, Kind kind = Kind::invalid_data);
  static Error too_new(TooNew refusal);
  static Error in_file(InFile wrapper);

  Kind kind() const { return kind_; }
  std::optional<int> os_errno() const { return errno_; }
  const Payload& payload() const { return payload_; }
  // The text for people.
  std::string message() const;
  // The wrapped error of an InFile payload, or null.
  const Error* source() const;
  // True when this failure, or the one it wraps, is the gate's refusal.
  const TooNew* as_too_new() const;
  bool is(Kind kind) const { return kind_ == kind; }

 private:
  Kind kind_ = Kind::other;
  std::optional<int> errno_;
  // For a failure of the system's: the context only, the errno's text added
  // by message().
  bool from_os_ = false;
  std::string message_;
  Payload payload_;
};

// The log value of a failure: the errno of the innermost error when it has
// one, else the code of its kind.
log::Value error_value(const Error& err);

}  // namespace core::io
