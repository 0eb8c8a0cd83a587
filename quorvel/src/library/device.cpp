/*
 * Settles what this machine is called, which other names it also goes by, and its id. The sources
 * are functions held in one struct, so the choice in device_name_with runs the same over whichever
 * ones it is handed, and an unset function counts as no answer. The name comes from
 * QUORVEL_DEVICE_NAME, then the machine-info file, then the first host name found, then a fixed
 * phrase. this_device keeps the first result for the life of the process.
 */
#include "library/device.hpp"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "contract/session/queries.hpp"
#include "io/file.hpp"
#include "text/utf8.hpp"

namespace quorvel::cli {

namespace {

using core::contract::session::trim_white_space;
using core::platform::ThisDevice;

constexpr const char* machine_info = "/etc/machine-info";

std::optional<std::string> system_host_name() {
  // The buffer starts zeroed and its last byte is never offered, so a name cut short still ends in
  // a zero.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);  // up to the first zero byte
}

// One shell-style value: quoted with "…" (backslash escapes) or '…', or bare.
std::string unquoted(std::string_view v) {
  std::string out;
  std::size_t i = 0;
  // Pieces that touch are joined, as a shell does: a"b c"d gives ab cd. A quote left open runs to
  // the end of the value.
  while (i < v.size()) {
    char c = v[i];
    if (c == '"') {
      ++i;
      while (i < v.size() && v[i] != '"') {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        out.push_back(v[i++]);
      }
      ++i;
    } else if (c == '\'') {
      ++i;
      while (i < v.size() && v[i] != '\'') out.push_back(v[i++]);
      ++i;
    } else if (c == '\\' && i + 1 < v.size()) {
      out.push_back(v[i + 1]);
      i += 2;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> pretty_host_name_in(std::string_view text) {
  std::optional<std::string> found;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    if (line.starts_with(key)) found = unquoted(line.substr(key.size()));  // the last assignment stands
    if (end == text.size()) break;
  }
  // Only the last assignment is judged, after unquoting: if it is blank or not UTF-8 there is no
  // name, even when an earlier line held a good one.
  if (!found || !core::text::utf8::valid(*found)) return std::nullopt;
  std::string trimmed(trim_white_space(*found));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> computer_name_from_the_service() {
  auto text = core::io::read_all(machine_info, 65536);
  if (!text) return std::nullopt;
  return pretty_host_name_in(*text);
}

DeviceSources DeviceSources::of_this_machine() {
  DeviceSources s;
  s.env = strings::process_env;
  s.service = computer_name_from_the_service;
  s.host_name = system_host_name;
  s.device_id = core::platform::device_id;
  return s;
}

ThisDevice device_name_with(const DeviceSources& sources) {
  std::vector<std::string> hosts;
  // The order matters, since the first entry of hosts may become the name.
  for (std::string_view var : {"HOSTNAME", "COMPUTERNAME"}) {
    auto v = sources.env ? sources.env(var) : std::nullopt;
    if (!v) continue;
    std::string trimmed(trim_white_space(*v));
    if (!trimmed.empty()) hosts.push_back(std::move(trimmed));
  }
  if (auto raw = sources.host_name ? sources.host_name() : std::nullopt; raw && core::text::utf8::valid(*raw)) {
    std::string trimmed(trim_white_space(*raw));
    if (!trimmed.empty() && std::find(hosts.begin(), hosts.end(), trimmed) == hosts.end())
      hosts.push_back(std::move(trimmed));
  }

  std::optional<std::string> name;
  // An empty variable counts as unset, but one holding only spaces is taken as the name.
  if (auto given = sources.env ? sources.env("QUORVEL_DEVICE_NAME") : std::nullopt; given && !given->empty())
    name = std::move(*given);  // as given, spaces and all
  if (!name && sources.service)
    name = answered_within<std::string>(sources.service, sources.service_limit, "computer-name");
  if (!name && !hosts.empty()) name = hosts.front();
  if (!name) name = "this machine";

  ThisDevice device;
  device.name = *name;
  // With no better source, hosts of a and b give the name a and leave b as the other name.
  for (auto& h : hosts)
    if (h != device.name) device.other_names.push_back(std::move(h));
  return device.with_id(sources.device_id ? sources.device_id() : std::nullopt);
}

ThisDevice device_name() { return device_name_with(DeviceSources::of_this_machine()); }

ThisDevice this_device() {
  // Computed on the first call only, so later changes to the environment or host name go unseen.
  static const ThisDevice computed = device_name();
  return computed;
}

std::string this_device_name() { return this_device().name; }

}  // namespace quorvel::cli
