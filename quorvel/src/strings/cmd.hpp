#pragma once
// Commands as the person would type them: the library is named with --library
// only when it is not the one the app config names.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::strings {

class Cmd {
 public:
  // The plain form, for the default library.
  Cmd() = default;

  // The form for a library folder: plain when it is the app config's library,
  // otherwise carrying the folder quoted for a shell. An unreadable app config
  // names the folder, which is always correct if longer.
  static Cmd of(const std::filesystem::path& library);

  // The whole command line: "quorvel" (with --library and the folder when
  // carried) and `rest`, which is inserted unchanged.
  std::string say(std::string_view rest) const;

  // The quoted folder that --library takes, or nothing for the plain form.
  const std::optional<std::string>& library() const { return library_; }

  bool operator==(const Cmd&) const = default;

 private:
  std::optional<std::string> library_;
};

// The command that shows a meeting's status, with the library named when one
// is given and it is not the default one.
std::string status_of(const std::optional<std::filesystem::path>& library, std::string_view meeting);

}  // namespace quorvel::strings
