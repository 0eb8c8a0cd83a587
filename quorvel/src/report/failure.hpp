#pragma once
// The one value a failed command step is: its machine code, the thing at
// fault, the sentence for the person, what the machine log keeps of its cause,
// and the exit code the process ends with. Helpers return it; the command's
// one exit hands it to `cli::emit`, which prints it, records its cause and
// gives its exit code. Background jobs receive it as it is.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/error.hpp"
#include "json/strict.hpp"
#include "log/cause.hpp"

namespace core::contract::lock {
class LockError;
}

namespace quorvel::cli {

using Json = core::json::Json;

// The exit codes every command shares.
enum class Exit : std::uint8_t {
  done = 0,
  failed = 1,      // something else went wrong, or the user interrupted
  usage = 2,       // the command line or a setting was wrong
  not_now = 3,     // not allowed right now
  permission = 4,  // a permission is missing
  model = 5,       // a model is missing or damaged
  service = 6,     // minutes not written, a service unreachable, a key wrong, a report unsent
  meeting = 7,     // the meeting's folder is damaged or in use elsewhere
};
constexpr int code_of(Exit exit) { return static_cast<int>(exit); }

// Text a failure owns, taken from any text where the words are made.
struct Text : std::string {
  Text() = default;
  Text(std::string text) : std::string(std::move(text)) {}
  Text(std::string_view text) : std::string(text) {}
  Text(const char* text) : std::string(text) {}
};

// Extra JSON fields of a failure, in order.
using Fields = std::vector<std::pair<std::string_view, Json>>;

struct [[nodiscard]] Failure {
  Text code;
  std::optional<Text> which = std::nullopt;
  // Printed in place of the code; in JSON the "fix".
  std::optional<Text> sentence = std::nullopt;
  // In JSON only.
  std::optional<Text> detail = std::nullopt;
  // A line naming `which` after the sentence, unless the sentence names it already.
  bool print_which = false;
  Fields fields = {};
  // The sentence on standard output instead of standard error.
  bool to_stdout = false;
  Exit exit = Exit::failed;
  // Recorded in the command trail when the failure is emitted.
  std::optional<core::log::Cause> cause = std::nullopt;
  // Further sentences after the first, printed without --json only.
  std::vector<std::string> more = {};
  // Lines of the command's answer on standard output after the failure (what a
  // crashed run still kept), printed without --json only.
  std::vector<std::string> then = {};

  // The error's text as detail and its cause, replacing earlier ones.
  Failure with_io(const core::io::Error& err) &&;
  // The lock error's text as detail; the holder, a corrupt lock or the io
  // error as cause, within "lock".
  Failure with_lock(const core::contract::lock::LockError& err) &&;
  // A field appended after the others.
  Failure with_field(std::string_view key, Json value) &&;

  // The field of that name when it holds a JSON string ("why", "track").
  std::optional<std::string_view> text_field(std::string_view key) const;
  // The field of that name when it holds a whole number of at least 0 ("needs_bytes").
  std::optional<std::uint64_t> count_field(std::string_view key) const;
};

}  // namespace quorvel::cli
