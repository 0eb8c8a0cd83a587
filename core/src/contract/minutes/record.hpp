#pragma once
// minutes.<lang>.json: a meeting's minutes in one language. A summary
// paragraph, the key points and the next steps, each point tied to the
// transcript lines it rests on; people written as "{S3}". Written whole by the
// minutes jobs, read by everything that shows a meeting.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/layout.hpp"
#include "contract/session/enums.hpp"
#include "contract/session/record.hpp"
#include "io/error.hpp"

namespace core::contract::minutes {

using session::Json;
using session::Parsed;

// Which transcript the minutes were written from.
enum class BasedOn { corrected, final };

}  // namespace core::contract::minutes

namespace core::contract::session {
template <>
struct Words<minutes::BasedOn> {
  static constexpr std::string_view name = "BasedOn";
  static constexpr std::array<std::string_view, 2> words{"corrected", "final"};
};
}  // namespace core::contract::session

namespace core::contract::minutes {

struct Generator {
  session::GeneratedBy mode = session::GeneratedBy::hosted;
  std::optional<std::string> agent;
  std::optional<std::string> model;

  bool operator==(const Generator&) const = default;
  Json to_json() const;
  [[nodiscard]] static Parsed<Generator> from_json(const Json& v);
};

// One key point.
struct Recap {
  std::string text;
  std::vector<std::string> refs;  // line ids

  bool operator==(const Recap&) const = default;
  Json to_json() const;
  [[nodiscard]] static Parsed<Recap> from_json(const Json& v);
};

// One to-do. Owner and due are written as null when absent; the notes are left out.
struct NextStep {
  std::string todo;
  std::optional<std::string> owner;
  std::optional<std::string> owner_note;
  std::optional<std::string> due;
  std::optional<std::string> due_note;
  std::vector<std::string> refs;

  bool operator==(const NextStep&) const = default;
  Json to_json() const;
  [[nodiscard]] static Parsed<NextStep> from_json(const Json& v);
};

struct Minutes {
  std::string lang;  // as stored; a caller that needs it to match the file's name checks that
  std::string at;    // RFC 3339
  Generator generated_by;
  BasedOn based_on = BasedOn::final;
  std::string summary;
  std::vector<Recap> recap;
  std::vector<NextStep> next_steps;

  bool operator==(const Minutes&) const = default;
  Json to_json() const;
  [[nodiscard]] static Parsed<Minutes> from_json(const Json& v);
};

// The file's text: pretty-printed, ending with one newline.
std::string file_text(const Minutes& m);
// The file's text read back; only white space may follow the object.
[[nodiscard]] Parsed<Minutes> parse(std::string_view text);

// The minutes of one language: none when the file does not exist; any other
// failure to read or parse it is an error (the file is left as it is).
[[nodiscard]]
std::expected<std::optional<Minutes>, io::Error> read(const std::filesystem::path& meeting_folder,
                                                      std::string_view lang);
// Replaces the file of the record's language ("zh" or "en"; any other is refused) as a whole.
[[nodiscard]] std::expected<void, io::Error> write(const std::filesystem::path& meeting_folder, const Minutes& m);

}  // namespace core::contract::minutes
