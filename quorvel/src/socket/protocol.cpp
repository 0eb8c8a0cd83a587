/*
 * Turns requests and replies into lines of JSON and back, and derives the socket path for an id.
 * encode and parse mirror each other over one set of words; parse answers a bad line with the
 * refusal to send, while parse_reply just gives nothing. path_in tries its places in a fixed
 * order, and both ends must follow the same order and naming to meet at one socket.
 */
#include "socket/protocol.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "capture/types.hpp"
#include "json/strict.hpp"
#include "platform/env.hpp"
#include "platform/sha256.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace quorvel::socket {

namespace fs = std::filesystem;
using core::json::Json;

Reply Reply::not_permitted(std::optional<std::string_view> which) {
  Reply r = refused("permission");
  if (which) r.which = std::string(*which);
  return r;
}

Reply Reply::capture_failed(core::capture::Which track) {
  Reply r = refused("capture_failed");
  r.track = core::capture::word(track);
  return r;
}

std::string Reply::line() const {
  Json j = Json::object();
  j["ok"] = ok;
  // An error set on a reply that is ok is left out of the line.
  if (!ok && error) j["error"] = *error;
  if (which) j["which"] = *which;
  if (track) j["track"] = *track;
  return j.dump() + "\n";
}

std::string encode(const Request& request) {
  // Indexed by the numeric value of Kind, so the order must match the enum: Pause is 2 and
  // words[2] is "pause". A new kind needs an entry here and in the table in parse.
  static constexpr std::string_view words[] = {"stop", "mic", "pause", "ping", "view", "preview"};
  Json j = Json::object();
  j["do"] = words[static_cast<std::size_t>(request.kind)];
  if (request.kind == Request::Kind::Mic || request.kind == Request::Kind::Pause) j["on"] = request.on;
  return j.dump() + "\n";
}

// Gives a view into `text`, which must outlive it. Bytes that don't decode count as content and
// stop the trimming; text that is all white space comes out empty.
std::string_view trimmed(std::string_view text) {
  using core::text::utf8::decode;
  using core::text::is_white_space;
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto d = decode(text, begin);
    if (!d || !is_white_space(d->cp)) break;
    begin += d->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Looks only at what lies after `begin`, so the two ends can't cross.
    auto d = core::text::utf8::last(text.substr(begin, end - begin));
    if (!d || !is_white_space(d->cp)) break;
    end -= d->length;
  }
  return text.substr(begin, end - begin);
}

namespace {

// One JSON object, refusing repeated keys at its top level.
std::optional<Json> object_of(std::string_view line) {
  const std::string_view body = trimmed(line);
  if (body.empty() || body.front() != '{') return std::nullopt;
  core::json::ParseOptions options;
  // Keys repeated deeper inside are skipped with their object.
  options.repeat_allowed = [](const std::vector<std::string>& path) { return !path.empty(); };
  auto parsed = core::json::parse(body, options);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

std::variant<Request, Reply> parse(std::string_view line) {
  const Reply refuse = Reply::refused(unreadable_request);
  auto j = object_of(line);
  if (!j) return refuse;
  auto d = j->find("do");
  if (d == j->end() || !d->is_string()) return refuse;
  const std::string word = d->get<std::string>();
  using K = Request::Kind;
  static constexpr std::pair<std::string_view, K> table[] = {{"stop", K::Stop}, {"mic", K::Mic},   {"pause", K::Pause},
                                                             {"ping", K::Ping}, {"view", K::View}, {"preview", K::Preview}};
  for (const auto& [name, kind] : table) {
    if (word != name) continue;
    Request r{kind, false};
    if (kind == K::Mic || kind == K::Pause) {
      auto on = j->find("on");
      // `on` has no default here: a mic request without it, or with 1 in place of true, is refused
      // rather than read as off.
      if (on == j->end() || !on->is_boolean()) return refuse;
      r.on = on->get<bool>();
    }
    return r;
  }
  return refuse;
}

// Takes two shapes: an object with named keys, or an array in the order ok, error, which, track.
// So [false, "permission", "mic"] gives a refusal with error "permission", which "mic" and no
// track.
std::optional<Reply> parse_reply(std::string_view line) {
  const std::string_view body = trimmed(line);
  auto parsed = core::json::parse(body);
  if (!parsed) return std::nullopt;
  const Json& j = *parsed;
  Reply r;
  // The outer optional is empty for a wrong type, which rejects the reply; the inner one is empty
  // for null, which leaves the field unset.
  auto text_at = [](const Json& v) -> std::optional<std::optional<std::string>> {
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) return std::nullopt;
    return std::optional<std::string>{v.get<std::string>()};
  };
  if (j.is_array()) {
    // The limit of 4 also keeps the slot index in bounds: the last element, 3, goes to slot 2.
    if (j.empty() || j.size() > 4 || !j[0].is_boolean()) return std::nullopt;
    r.ok = j[0].get<bool>();
    std::optional<std::string>* slots[] = {&r.error, &r.which, &r.track};
    for (std::size_t i = 1; i < j.size(); ++i) {
      auto t = text_at(j[i]);
      if (!t) return std::nullopt;
      *slots[i - 1] = *t;
    }
    return r;
  }
  if (!j.is_object()) return std::nullopt;
  auto ok = j.find("ok");
  if (ok == j.end() || !ok->is_boolean()) return std::nullopt;
  r.ok = ok->get<bool>();
  for (auto [key, slot] : {std::pair{"error", &r.error}, std::pair{"which", &r.which}, std::pair{"track", &r.track}}) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    auto t = text_at(*it);
    if (!t) return std::nullopt;
    *slot = *t;
  }
  return r;
}

std::string hashed_name(std::string_view id) {
  // The crypto library is part of the program's installation: without it no
  // socket name can be made, and the command ends as a crash does.
  auto digest = core::platform::sha256::of(id);
  if (!digest) throw std::runtime_error(digest.error());
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high half first: 0xa7 becomes "a7".
  for (int i = 0; i < 8; ++i) {
    out += hex[(*digest)[i] >> 4];
    out += hex[(*digest)[i] & 0xf];
  }
  return out;
}

bool private_folder(const fs::path& folder) {
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  // The mask 077 covers group and others: mode 0700 passes, while 0750 leaves 050 and fails.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::optional<fs::path> path_in(const fs::path& app_data, std::string_view id) {
  fs::path candidate = app_data / "run" / (std::string(id) + ".sock");
  // Lengths are in bytes of the whole path. With an app-data path of 60 bytes, "/run/" and ".sock"
  // leave 33 for the id; the hashed name always needs 16, so it fits up to an app-data path of 77.
  if (candidate.native().size() <= longest_path) return candidate;
  const std::string h = hashed_name(id);
  candidate = app_data / "run" / (h + ".sock");
  if (candidate.native().size() <= longest_path) return candidate;
  // A shared temporary folder is never used: anyone could take the name first.
  if (const auto runtime = core::platform::env_text("XDG_RUNTIME_DIR"); runtime && runtime->starts_with('/')) {
    // The prefix marks the file as this program's in a folder that other programs use too; the
    // sweep in unix.cpp recognises it by this form.
    candidate = fs::path(*runtime) / ("quorvel-" + h + ".sock");
    if (candidate.native().size() <= longest_path && private_folder(*runtime)) return candidate;
  }
  return std::nullopt;
}

}  // namespace quorvel::socket
