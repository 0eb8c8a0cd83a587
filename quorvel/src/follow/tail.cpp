/*
 * Turns a growing view log into operations, poll by poll. ViewTail::changes() reads just the bytes
 * after offset_ while the path still names the same inode and the file is no shorter than that;
 * otherwise read_whole() replays the file into a fresh Applied and, except on the first read,
 * returns the difference from the old one. Both pass their text through operations_of(), which
 * applies the lines and makes an Op of each. A read that fails leaves the offset, the identity and
 * the applied state untouched, so the next poll tries again.
 */
#include "follow/tail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <simdjson.h>

#include "contract/caps.hpp"
#include "contract/session/queries.hpp"
#include "contract/session/record.hpp"
#include "io/file.hpp"
#include "json/fast.hpp"
#include "json/write.hpp"
#include "text/utf8.hpp"

namespace quorvel::follow {

namespace {

namespace dom = simdjson::dom;

// Every byte from `at` to the end of the open file, `size` of them expected,
// with room for simdjson's padding; nothing when a read fails or the file is
// past a view log's cap (it is never read then).
std::optional<std::shared_ptr<std::string>> read_from(int fd, std::uint64_t at, std::uint64_t size) {
  if (size > core::contract::caps::view_log) return std::nullopt;
  auto text = std::make_shared<std::string>();
  text->reserve((size > at ? static_cast<std::size_t>(size - at) : 0) + simdjson::SIMDJSON_PADDING);
  char buf[65536];
  auto pos = static_cast<off_t>(at);
  for (;;) {
    // The position is passed in, so the descriptor's own offset plays no part and read_whole() can
    // start at 0 on the same descriptor.
    const ssize_t got = ::pread(fd, buf, sizeof buf, pos);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    pos += got;
    // Reading goes on to the real end of the file, which may have grown past `size` since it was
    // measured, so the cap is checked again here.
    if (static_cast<std::uint64_t>(pos) > core::contract::caps::view_log) return std::nullopt;
    text->append(buf, static_cast<std::size_t>(got));
  }
  return text;
}

// simdjson carries a missing key's error through get_string, so an absent key and a value of
// another type both give none. The view points into the parsed document; callers copy it before
// the next parse.
std::optional<std::string_view> string_at(const dom::object& o, std::string_view key) {
  std::string_view v;
  if (o.at_key(key).get_string().get(v) != simdjson::SUCCESS) return std::nullopt;
  return v;
}

// simdjson keeps integers and fractions apart: 12 arrives as INT64 and 12.5 as DOUBLE, and both
// have to read as a time.
double number_at(const dom::object& o, std::string_view key) {
  dom::element v;
  if (o.at_key(key).get(v) != simdjson::SUCCESS) return 0;
  switch (v.type()) {
    case dom::element_type::INT64: return static_cast<double>(v.get_int64().value_unsafe());
    case dom::element_type::UINT64: return static_cast<double>(v.get_uint64().value_unsafe());
    case dom::element_type::DOUBLE: return v.get_double().value_unsafe();
    default: return 0;
  }
}

// All or nothing: one note without a term or a text drops the whole list. notes_of() follows the
// same rules on a tree, and the two must stay alike because a line may be read either way.
std::optional<std::vector<Note>> notes_at(const dom::object& o) {
  dom::array list;
  if (o.at_key("background").get_array().get(list) != simdjson::SUCCESS || list.size() == 0) return std::nullopt;
  std::vector<Note> out;
  for (auto item : list) {
    dom::object note;
    if (item.get_object().get(note) != simdjson::SUCCESS) return std::nullopt;
    auto term = string_at(note, "term");
    auto text = string_at(note, "text");
    if (!term || !text) return std::nullopt;
    Note n{std::string(*term), std::string(*text), std::nullopt};
    dom::element source;
    // A missing or null source leaves the note without one; a source of another type, such as a
    // number, refuses the list.
    if (note.at_key("source").get(source) == simdjson::SUCCESS) {
      if (auto s = string_at(note, "source"))
        n.source = std::string(*s);
      else if (!source.is_null())
        return std::nullopt;
    }
    out.push_back(std::move(n));
  }
  return out;
}

// The line is stored before the type check, so a root that is not an object still gives an Op that
// carries its line, with the other fields at their defaults.
Op of_element(const dom::element& root, AppliedLine line) {
  Op out;
  out.line = std::move(line);
  dom::object o;
  if (root.get_object().get(o) != simdjson::SUCCESS) return out;
  const auto text = [&](std::string_view key) { return std::string(string_at(o, key).value_or("")); };
  out.op = text("op");
  out.id = text("id");
  out.t0 = number_at(o, "t0");
  out.t1 = number_at(o, "t1");
  out.speaker = text("speaker");
  if (auto name = string_at(o, "name")) out.name = std::string(*name);
  out.text = text("text");
  out.background = notes_at(o);
  return out;
}

// With number_of(), the counterpart for trees of the simdjson readers above: a missing key or a
// wrong type gives the same empty text or 0.
std::string text_of(const Json& op, const char* key) {
  auto it = op.find(key);
  if (it == op.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

double number_of(const Json& op, const char* key) {
  auto it = op.find(key);
  if (it == op.end() || !it->is_number()) return 0;
  return it->get<double>();
}

std::optional<std::vector<Note>> notes_of(const Json& op) {
  auto it = op.find("background");
  if (it == op.end() || !it->is_array() || it->empty()) return std::nullopt;
  std::vector<Note> out;
  for (const auto& note : *it) {
    if (!note.is_object()) return std::nullopt;
    auto term = note.find("term");
    auto text = note.find("text");
    if (term == note.end() || !term->is_string() || text == note.end() || !text->is_string()) return std::nullopt;
    Note n{term->get<std::string>(), text->get<std::string>(), std::nullopt};
    if (auto s = note.find("source"); s != note.end()) {
      if (s->is_string())
        n.source = s->get<std::string>();
      else if (!s->is_null())
        return std::nullopt;
    }
    out.push_back(std::move(n));
  }
  return out;
}

// A total order of doubles: -0 before +0, NaN after everything.
bool t0_before(double a, double b) {
  // A plain < breaks the ordering std::stable_sort requires once a NaN is among the values. Here
  // two NaNs tie, and 5.0 comes before either.
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return !na && nb;
  if (a == b) return std::signbit(a) && !std::signbit(b);
  return a < b;
}

// Gives hides first, then new or changed lines by start time, then summaries, minutes and meta.
// With lines a and b before, and a changed b and a new c after, it gives a hide of a and shows of
// b and c. Only lines get a hide: a summary or minutes missing from `after` give nothing.
std::vector<Op> difference(const Applied& before, const Applied& after) {
  std::vector<Op> out;
  for (const auto& [id, op] : before.lines) {
    if (after.lines.contains(id)) continue;
    // Built by hand, as the new file has no line that says the old one is gone.
    Json hide = Json::object();
    hide["op"] = "hide";
    hide["id"] = id;
    out.emplace_back(std::move(hide));
  }
  std::vector<Op> shows;
  for (const auto& [id, op] : after.lines) {
    auto it = before.lines.find(id);
    if (it == before.lines.end() || it->second != op) shows.push_back(Op::of(op));
  }
  std::stable_sort(shows.begin(), shows.end(), [](const Op& a, const Op& b) { return t0_before(a.t0, b.t0); });
  for (auto& op : shows) out.push_back(std::move(op));
  for (const auto& [id, op] : after.summaries) {
    auto it = before.summaries.find(id);
    if (it == before.summaries.end() || it->second != op) out.push_back(Op::of(op));
  }
  for (const auto& [lang, op] : after.minutes) {
    auto it = before.minutes.find(lang);
    if (it == before.minutes.end() || it->second != op) out.push_back(Op::of(op));
  }
  if (after.meta && (!before.meta || *before.meta != *after.meta)) out.push_back(Op::of(*after.meta));
  return out;
}

}  // namespace

Op::Op(Json tree) {
  if (tree.is_object()) {
    op = text_of(tree, "op");
    id = text_of(tree, "id");
    t0 = number_of(tree, "t0");
    t1 = number_of(tree, "t1");
    speaker = text_of(tree, "speaker");
    if (auto it = tree.find("name"); it != tree.end() && it->is_string()) name = it->get<std::string>();
    text = text_of(tree, "text");
    background = notes_of(tree);
  }
  // Last, because the move empties the tree the fields above are read from.
  line = AppliedLine(std::move(tree));
}

// Reads the line's own text when it has one and it parses, and its tree otherwise.
Op Op::of(const AppliedLine& line) {
  if (!line.text().empty())
    if (auto root = core::json::parse_dom(line.text())) return of_element(*root, line);
  Op out(line.json());
  // The constructor wrapped the tree in a new line; the given one takes its place and keeps its
  // text.
  out.line = line;
  return out;
}

std::string Op::value(std::string_view key, const std::string& fallback) const {
  const Json& tree = json();
  auto it = tree.find(key);
  if (it == tree.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

std::string Op::json_text() const {
  if (!line.text().empty()) {
    if (auto root = core::json::parse_dom(line.text())) {
      std::string out;
      core::json::write::element(out, *root);
      return out;
    }
  }
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; nlohmann's default
  // would throw.
  return json().dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::vector<Op> operations_of(std::shared_ptr<const std::string> block, Applied& into) {
  std::vector<Op> ops;
  // `quick` is null when there is no simdjson element for the line; its operation is then read
  // from the tree.
  into.apply_block(std::move(block), [&](const dom::element* quick, const AppliedLine& line) {
    if (quick)
      ops.push_back(of_element(*quick, line));
    else
      ops.emplace_back(line.json());
  });
  return ops;
}

std::vector<Op> ViewTail::changes() {
  struct ::stat st{};
  // While the file is not there, identity_ stays unset, so the first read that succeeds still
  // returns everything.
  if (::stat(path_.c_str(), &st) != 0) return {};
  auto opened = core::io::open_regular(path_, O_RDONLY);
  if (!opened) return {};
  core::io::Fd fd = std::move(*opened);
  struct ::stat held{};
  if (::fstat(fd.get(), &held) != 0) return {};
  // Taken from the open descriptor, not the path, so identity, size and bytes belong to one file
  // even if the path is replaced meanwhile.
  const std::pair<dev_t, ino_t> identity{held.st_dev, held.st_ino};
  const auto size = static_cast<std::uint64_t>(held.st_size);
  // With offset_ at 900, a size of 400 means the content was replaced and is read whole; a size of
  // 900 goes on below and finds nothing new.
  if (!identity_ || *identity_ != identity || size < offset_) return read_whole(std::move(fd), identity);

  auto text = read_from(fd.get(), offset_, size);
  // A character only half written at the end also fails this check; offset_ stays, and the same
  // bytes are read again on the next poll.
  if (!text || !core::text::utf8::valid(**text)) return {};
  const auto last = (*text)->rfind('\n');
  if (last == std::string::npos) return {};
  // Moves just past the last line end: from 100, with the last newline at index 40 of the new
  // text, to 141. An unfinished line after it is read again next time.
  offset_ += last + 1;
  return operations_of(std::move(*text), applied_);
}

std::vector<Op> ViewTail::read_whole(core::io::Fd fd, std::pair<dev_t, ino_t> identity) {
  struct ::stat st{};
  // Only a reservation and an early cap check depend on this size, so 0 after a failed fstat still
  // reads the whole file.
  const auto size = ::fstat(fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  auto text = read_from(fd.get(), 0, size);
  if (!text || !core::text::utf8::valid(**text)) return {};
  const auto last = (*text)->rfind('\n');
  Applied fresh;
  auto ops = operations_of(std::move(*text), fresh);
  // Must be taken before identity_ is set below, or a first read would pass for a replacement.
  const bool first = !identity_.has_value();
  offset_ = last == std::string::npos ? 0 : last + 1;
  identity_ = identity;
  held_ = std::move(fd);
  if (first) {
    applied_ = std::move(fresh);
    return ops;
  }
  // Compared before applied_ is overwritten: the caller has already seen the old state and needs
  // only what changed.
  auto diff = difference(applied_, fresh);
  applied_ = std::move(fresh);
  return diff;
}

}  // namespace quorvel::follow
