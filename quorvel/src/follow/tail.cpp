#include "follow/tail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "contract/session/queries.hpp"
#include "contract/session/record.hpp"
#include "io/file.hpp"
#include "text/utf8.hpp"

namespace quorvel::follow {

namespace {

// Every byte from `at` to the end of the open file; nothing when a read fails.
std::optional<std::string> read_from(int fd, std::uint64_t at) {
  std::string text;
  char buf[65536];
  auto pos = static_cast<off_t>(at);
  for (;;) {
    const ssize_t got = ::pread(fd, buf, sizeof buf, pos);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(buf, static_cast<std::size_t>(got));
    pos += got;
  }
  return text;
}

double t0_of(const Json& op) {
  auto it = op.find("t0");
  if (it == op.end() || !it->is_number()) return 0;
  return it->get<double>();
}

// A total order of doubles: -0 before +0, NaN after everything.
bool t0_before(double a, double b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return !na && nb;
  if (a == b) return std::signbit(a) && !std::signbit(b);
  return a < b;
}

std::vector<Json> difference(const Applied& before, const Applied& after) {
  std::vector<Json> out;
  for (const auto& [id, op] : before.lines) {
    if (after.lines.contains(id)) continue;
    Json hide = Json::object();
    hide["op"] = "hide";
    hide["id"] = id;
    out.push_back(std::move(hide));
  }
  std::vector<const Json*> shows;
  for (const auto& [id, op] : after.lines) {
    auto it = before.lines.find(id);
    if (it == before.lines.end() || it->second != op) shows.push_back(&op.json());
  }
  std::stable_sort(shows.begin(), shows.end(), [](const Json* a, const Json* b) { return t0_before(t0_of(*a), t0_of(*b)); });
  for (const Json* op : shows) out.push_back(*op);
  for (const auto& [id, op] : after.summaries) {
    auto it = before.summaries.find(id);
    if (it == before.summaries.end() || it->second != op) out.push_back(op.json());
  }
  for (const auto& [lang, op] : after.minutes) {
    auto it = before.minutes.find(lang);
    if (it == before.minutes.end() || it->second != op) out.push_back(op.json());
  }
  if (after.meta && (!before.meta || *before.meta != *after.meta)) out.push_back(after.meta->json());
  return out;
}

}  // namespace

std::vector<Json> operations_of(std::string_view text) {
  std::vector<Json> ops;
  for (auto line : core::contract::view::complete_lines(text)) {
    if (core::contract::session::is_blank(line)) continue;
    auto parsed = core::contract::session::parse_text(line);
    if (!parsed) continue;
    ops.push_back(std::move(*parsed));
  }
  return ops;
}

std::vector<Json> ViewTail::changes() {
  struct ::stat st{};
  if (::stat(path_.c_str(), &st) != 0) return {};
  auto opened = core::io::open_regular(path_, O_RDONLY);
  if (!opened) return {};
  core::io::Fd fd = std::move(*opened);
  struct ::stat held{};
  if (::fstat(fd.get(), &held) != 0) return {};
  const std::pair<dev_t, ino_t> identity{held.st_dev, held.st_ino};
  if (!identity_ || *identity_ != identity || static_cast<std::uint64_t>(held.st_size) < offset_)
    return read_whole(std::move(fd), identity);

  auto text = read_from(fd.get(), offset_);
  if (!text || !core::text::utf8::valid(*text)) return {};
  const auto last = text->rfind('\n');
  if (last == std::string::npos) return {};
  offset_ += last + 1;
  auto ops = operations_of(std::string_view(*text).substr(0, last + 1));
  for (const auto& op : ops) applied_.apply(op);
  return ops;
}

std::vector<Json> ViewTail::read_whole(core::io::Fd fd, std::pair<dev_t, ino_t> identity) {
  auto text = read_from(fd.get(), 0);
  if (!text || !core::text::utf8::valid(*text)) return {};
  const auto last = text->rfind('\n');
  const std::string_view complete =
      last == std::string::npos ? std::string_view() : std::string_view(*text).substr(0, last + 1);
  auto ops = operations_of(complete);
  Applied fresh;
  for (const auto& op : ops) fresh.apply(op);
  const bool first = !identity_.has_value();
  offset_ = complete.size();
  identity_ = identity;
  held_ = std::move(fd);
  if (first) {
    applied_ = std::move(fresh);
    return ops;
  }
  auto diff = difference(applied_, fresh);
  applied_ = std::move(fresh);
  return diff;
}

}  // namespace quorvel::follow
