/*
 * Sorts an endpoint's host and a library's folder into a few fixed words, working on the text
 * alone: no name is looked up and no folder is opened. endpoint_class cuts the host out of the
 * address and tries it as IPv4, as IPv6 and then as a name. library_class compares whole path
 * components, cloud folders first and the home folder last.
 */
#include "setup/classes.hpp"
#include "platform/env.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace quorvel::setup {

namespace {

bool ends_with(std::string_view s, std::string_view tail) { return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail; }

// The root and the empty part that a trailing slash leaves are dropped, so "/data/lib/" and
// "/data/lib" give the same list.
std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string text = part.string();
    if (text.empty() || text == "/") continue;
    out.push_back(text);
  }
  return out;
}

bool adjacent(const std::vector<std::string>& parts, std::string_view a, std::string_view b) {
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i] == a && parts[i + 1] == b) return true;
  return false;
}

}  // namespace

std::string_view endpoint_class(std::string_view url) {
  std::string_view rest = url;
  if (auto at = rest.find("://"); at != std::string_view::npos) rest = rest.substr(at + 3);
  // The path is cut off before the search for "@", so an "@" in a path or query is not taken for
  // the end of the user name.
  rest = rest.substr(0, rest.find_first_of("#/?"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host;
  // An IPv6 address has colons of its own, so in brackets it ends at "]" and not at the port's
  // colon.
  if (!rest.empty() && rest.front() == '[') {
    rest.remove_prefix(1);
    host = rest.substr(0, rest.find(']'));
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return "other";
  std::string name(host);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

  unsigned char v4[4];
  if (::inet_pton(AF_INET, name.c_str(), v4) == 1) {
    if (v4[0] == 127) return "loopback";
    if (v4[0] == 10 || (v4[0] == 192 && v4[1] == 168) || (v4[0] == 172 && v4[1] >= 16 && v4[1] <= 31) ||
        (v4[0] == 169 && v4[1] == 254))
      return "private";
    return "public";
  }
  unsigned char v6[16];
  if (::inet_pton(AF_INET6, name.c_str(), v6) == 1) {
    static constexpr unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(v6, v6 + 16, loopback)) return "loopback";
    // The first 16 bits hold both prefixes: fd12 masked with fe00 is fc00 (unique local), and febf
    // masked with ffc0 is fe80 (link-local).
    const unsigned first = (static_cast<unsigned>(v6[0]) << 8) | v6[1];
    if ((first & 0xfe00) == 0xfc00 || (first & 0xffc0) == 0xfe80) return "private";
    return "public";
  }
  if (name == "localhost" || ends_with(name, ".localhost")) return "loopback";
  // A name without a dot, such as "nas", can only be a local one; "localhost" was answered above.
  if (name.find('.') == std::string::npos) return "private";
  for (std::string_view tail : {".local", ".lan", ".internal", ".home.arpa"})
    if (ends_with(name, tail)) return "private";
  return "public";
}

std::string_view library_class(const std::filesystem::path& library) {
  const auto parts = components(library);
  // The cloud folders are tested before the home folder because they usually lie inside it and
  // would come out as "local". OneDrive goes before CloudStorage for the same reason:
  // "Library/CloudStorage/OneDrive-Work" is "onedrive".
  if (adjacent(parts, "Library", "Mobile Documents")) return "icloud";
  for (const auto& p : parts)
    if (p.starts_with("OneDrive")) return "onedrive";
  if (adjacent(parts, "Library", "CloudStorage")) return "other";
  if (const auto home = core::platform::env_text("HOME")) {
    const auto base = components(*home);
    // Comparing components keeps "/home/ab" from counting as inside "/home/a". The size test comes
    // first so that std::equal does not run past the end of `parts`.
    if (base.size() <= parts.size() && std::equal(base.begin(), base.end(), parts.begin())) return "local";
  }
  return "other";
}

}  // namespace quorvel::setup
