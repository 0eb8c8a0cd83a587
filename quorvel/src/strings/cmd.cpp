#include "strings/cmd.hpp"

#include <system_error>

#include <fmt/format.h>

#include "contract/session/config.hpp"
#include "strings/words.hpp"
#include "text/utf8.hpp"

namespace quorvel::strings {

namespace fs = std::filesystem;

namespace {

// The canonical absolute folder, or the folder unchanged when it cannot be
// resolved (it does not exist, say).
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::canonical(p, ec);
  return ec ? p : out;
}

// The folder as people read it: bytes that are not UTF-8 become U+FFFD.
std::string display(const fs::path& p) { return core::text::utf8::replaced(p.native()); }

}  // namespace

Cmd Cmd::of(const fs::path& library) {
  // An unreadable app config names the library: longer, but always right.
  if (auto app = core::contract::session::AppConfig::read(); app && app->library) {
    if (resolved(library) == resolved(fs::path(*app->library))) return Cmd{};
  }
  Cmd cmd;
  cmd.library_ = as_typed(display(library));
  return cmd;
}

std::string Cmd::say(std::string_view rest) const {
  if (!library_) return fmt::format("quorvel {0}", rest);
  return fmt::format("quorvel --library {0} {1}", *library_, rest);
}

std::string status_of(const std::optional<fs::path>& library, std::string_view meeting) {
  const Cmd cmd = library ? Cmd::of(*library) : Cmd{};
  return cmd.say(fmt::format("status {0}", as_typed(meeting)));
}

}  // namespace quorvel::strings
