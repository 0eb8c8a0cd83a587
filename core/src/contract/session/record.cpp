#include "contract/session/record.hpp"
#include "contract/session/appender.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "audio/placeholder.hpp"
#include "contract/atomic.hpp"
#include "contract/caps.hpp"
#include "contract/gate.hpp"
#include "io/fd.hpp"
#include "json/fast.hpp"
#include "io/file.hpp"
#include "io/settings.hpp"
#include "log/cause.hpp"
#include "log/machine.hpp"
#include "log/value_lookup.hpp"
#include "text/utf8.hpp"

namespace core::contract::session {

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string: return fmt::format("string {}", v.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

namespace {

// The value the last data failure of this thread was marked at.
struct Mark {
  const Json* at = nullptr;
  bool before = false;
  std::string text;
};
thread_local Mark last_mark;

}  // namespace

json::Error failed_at(const Json& at, json::Error err) {
  last_mark = Mark{&at, false, err.text};
  return err;
}

json::Error invalid_type(const Json& found, std::string_view expected) {
  json::Error err = json::data_error(fmt::format("invalid type: {}, expected {}", describe(found), expected));
  last_mark = Mark{&found, found.is_structured(), err.text};
  return err;
}

json::Error missing_field(std::string_view key) { return json::data_error(fmt::format("missing field `{}`", key)); }

json::Error missing_field_in(const Json& object, std::string_view key) { return failed_at(object, missing_field(key)); }

namespace {

// Walks a well-formed text beside the tree read from it, to the byte range
// of the value that is `target` (the last one, where a permitted repeat
// replaced an earlier value).
class Locator {
 public:
  Locator(std::string_view text, const Json* target) : text_(text), target_(target) {}

  // [begin, end) of the target's text, when found.
  std::optional<std::pair<std::size_t, std::size_t>> find(const Json& root) {
    std::size_t at = 0;
    value(at, &root);
    return found_;
  }

 private:
  void space(std::size_t& at) const {
    while (at < text_.size() && (text_[at] == ' ' || text_[at] == '\t' || text_[at] == '\n' || text_[at] == '\r')) ++at;
  }

  // The end of the string opening at `at`.
  std::size_t string_end(std::size_t at) const {
    for (++at; at < text_.size(); ++at) {
      if (text_[at] == '\\') ++at;
      else if (text_[at] == '"') return at + 1;
    }
    return text_.size();
  }

  void value(std::size_t& at, const Json* node) {
    space(at);
    const std::size_t begin = at;
    if (at >= text_.size()) return;
    const char c = text_[at];
    if (c == '{') {
      ++at;
      for (;;) {
        space(at);
        if (at >= text_.size() || text_[at] == '}') break;
        if (text_[at] == ',') {
          ++at;
          continue;
        }
        const std::size_t key_end = string_end(at);
        std::string_view raw = text_.substr(at + 1, key_end - at - 2);
        std::string key(raw);
        if (raw.find('\\') != std::string_view::npos) {
          auto unescaped = json::parse(text_.substr(at, key_end - at));
          if (unescaped && unescaped->is_string()) key = unescaped->get<std::string>();
        }
        at = key_end;
        space(at);
        if (at < text_.size() && text_[at] == ':') ++at;
        const Json* child = nullptr;
        if (node && node->is_object()) {
          auto it = node->find(key);
          if (it != node->end()) child = &*it;
        }
        value(at, child);
      }
      if (at < text_.size()) ++at;
    } else if (c == '[') {
      ++at;
      std::size_t index = 0;
      for (;;) {
        space(at);
        if (at >= text_.size() || text_[at] == ']') break;
        if (text_[at] == ',') {
          ++at;
          continue;
        }
        const Json* child = node && node->is_array() && index < node->size() ? &(*node)[index] : nullptr;
        value(at, child);
        ++index;
      }
      if (at < text_.size()) ++at;
    } else if (c == '"') {
      at = string_end(at);
    } else {
      while (at < text_.size() && std::string_view(",]} \t\n\r").find(text_[at]) == std::string_view::npos) ++at;
    }
    if (node && node == target_) found_ = std::pair{begin, at};
  }

  std::string_view text_;
  const Json* target_;
  std::optional<std::pair<std::size_t, std::size_t>> found_;
};

// Where reading stands after `consumed` bytes: the line from 1, the column
// counting the bytes read on that line.
void place(std::string_view text, std::size_t consumed, json::Error& err) {
  consumed = std::min(consumed, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  err.line = line;
  err.col = consumed - line_start;
}

}  // namespace

json::Error place_failure(std::string_view text, json::Error err, const json::ParseOptions& options,
                          const std::function<std::optional<json::Error>(const Json&)>& convert) {
  if (err.cls != json::Class::data || err.line != 0) return err;
  auto tree = parse_text(text, options);
  if (!tree) return err;
  last_mark = Mark{};
  auto again = convert(*tree);
  if (!again || again->text != err.text) return err;
  const Mark mark = last_mark;
  std::optional<std::pair<std::size_t, std::size_t>> range;
  if (mark.at && mark.text == err.text) range = Locator(text, mark.at).find(*tree);
  if (!range) {
    // Nothing marked: the failure stands at the end of the whole value.
    range = Locator(text, &*tree).find(*tree);
    if (!range) return err;
    place(text, range->second, err);
    return err;
  }
  place(text, mark.before ? range->first : range->second, err);
  return err;
}

json::Error unknown_variant(std::string_view found, std::span<const std::string_view> accepted) {
  std::string list;
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (i) list += i + 1 == accepted.size() ? " or " : ", ";
    list += fmt::format("`{}`", accepted[i]);
  }
  return json::data_error(fmt::format("unknown variant `{}`, expected {}{}", found,
                                      accepted.size() == 1 ? "" : "one of ", list));
}

Parsed<Object> Object::of(const Json& v, std::string_view struct_name) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, fmt::format("struct {}", struct_name)));
  return Object(&v);
}

const Json* Object::find(std::string_view key) const {
  auto it = object_->find(key);
  if (it == object_->end() || it->is_null()) return nullptr;
  return &*it;
}

Parsed<std::string> Reader<std::string>::read(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Parsed<bool> Reader<bool>::read(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Parsed<double> Reader<double>::read(const Json& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.get<double>();
}

Parsed<float> Reader<float>::read(const Json& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f32"));
  // Beyond the range of a float the value would become an infinity, which no record may hold.
  const auto f = static_cast<float>(v.get<double>());
  if (!std::isfinite(f))
    return std::unexpected(failed_at(v, json::data_error(fmt::format("invalid value: {}, expected f32", describe(v)))));
  return f;
}

Json to_json_value(const std::string& s) { return Json(s); }
Json to_json_value(std::string_view s) { return Json(std::string(s)); }
Json to_json_value(bool b) { return Json(b); }
// NaN and the infinities have no JSON form; 0.0 keeps the record readable.
Json to_json_value(double d) { return Json(std::isfinite(d) ? d : 0.0); }
// A float is written as the shortest decimal that reads back to the same float.
Json to_json_value(float f) {
  if (!std::isfinite(f)) return Json(0.0);
  for (int digits = 6; digits <= 9; ++digits) {
    auto text = fmt::format("{:.{}g}", f, digits);
    double d = std::strtod(text.c_str(), nullptr);
    if (static_cast<float>(d) == f) return Json(d);
  }
  return Json(static_cast<double>(f));
}

namespace {

bool all_finite(const Json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured())
    for (const auto& item : v)
      if (!all_finite(item)) return false;
  return true;
}

// The JSON form has no value for NaN and the infinities (the library would
// write null, which no float field reads): they become 0.0.
void make_finite(Json& v) {
  if (v.is_number_float()) {
    if (!std::isfinite(v.get<double>())) v = 0.0;
  } else if (v.is_structured()) {
    for (auto& item : v) make_finite(item);
  }
}

std::string dump(const Json& v, int indent) {
  if (all_finite(v)) return v.dump(indent, ' ', false, Json::error_handler_t::replace);
  Json copy = v;
  make_finite(copy);
  return copy.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string pretty(const Json& v) { return dump(v, 2); }
std::string compact(const Json& v) { return dump(v, -1); }

Parsed<Json> parse_text(std::string_view text, const json::ParseOptions& options) {
  // Well-formed records take the fast way; anything it gives up on is read
  // again strictly, for the exact error or the permitted repeats.
  if (auto quick = json::parse_fast(text)) return std::move(*quick);
  // The strict parser already refuses anything but white space after the
  // value; it says so in the words of the record readers.
  auto v = json::parse(text, options);
  if (!v && v.error().text.find("; expected end of input") != std::string::npos) v.error().text = "trailing characters";
  return v;
}

io::Error json_failure(const std::filesystem::path& p, json::Error err) {
  return log::cause::in_file(p, io::Error::from_json(std::move(err), io::Kind::other));
}

std::expected<void, io::Error> write_whole(const std::filesystem::path& p, const Json& record) {
  return atomic::write_atomic_str(p, pretty(record));
}

std::expected<Json, io::Error> read_whole(const std::filesystem::path& p, std::size_t max_bytes,
                                          const json::ParseOptions& options) {
  auto text = audio::placeholder::read_to_string(p, max_bytes);
  if (!text) return std::unexpected(log::cause::in_file(p, text.error()));
  auto v = parse_text(*text, options);
  if (!v) return std::unexpected(json_failure(p, std::move(v.error())));
  return std::move(*v);
}

std::expected<std::string, io::Error> read_text_local(const std::filesystem::path& p) {
  auto text = io::read_settings(p);
  if (!text) return std::unexpected(text.error());
  if (!text::utf8::valid(*text))
    return std::unexpected(io::Error::make(io::Kind::invalid_data, "stream did not contain valid UTF-8"));
  return text;
}

std::expected<Json, io::Error> read_whole_local(const std::filesystem::path& p, const json::ParseOptions& options) {
  auto text = read_text_local(p);
  if (!text) return std::unexpected(log::cause::in_file(p, text.error()));
  auto v = parse_text(*text, options);
  if (!v) return std::unexpected(json_failure(p, std::move(v.error())));
  return std::move(*v);
}

namespace {

// Settles a last line that has no newline, on the file open as `fd`.
std::expected<void, io::Error> settle_tail(int fd, const std::filesystem::path& p) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io::Error::last_os());
  if (st.st_size == 0) return {};
  char last = 0;
  if (::pread(fd, &last, 1, st.st_size - 1) != 1) return std::unexpected(io::Error::last_os());
  if (last == '\n') return {};

  // Find where the unterminated line begins, reading back block by block, no
  // further than a line may be long (a longer tail is the file's damage), and
  // then read that line once.
  off_t begin = st.st_size;
  constexpr off_t block = 4096;
  char chunk[block];
  for (bool found = false; begin > 0 && !found;) {
    if (static_cast<std::uint64_t>(st.st_size - begin) > caps::line)
      return std::unexpected(log::cause::in_file(p, atomic::line_too_long()));
    const off_t from = begin > block ? begin - block : 0;
    const auto n = static_cast<std::size_t>(begin - from);
    if (::pread(fd, chunk, n, from) != static_cast<ssize_t>(n)) return std::unexpected(io::Error::last_os());
    const auto nl = std::string_view(chunk, n).rfind('\n');
    found = nl != std::string_view::npos;
    begin = found ? from + static_cast<off_t>(nl) + 1 : from;
  }
  std::string tail(static_cast<std::size_t>(st.st_size - begin), '\0');
  if (::pread(fd, tail.data(), tail.size(), begin) != static_cast<ssize_t>(tail.size()))
    return std::unexpected(io::Error::last_os());

  if (parse_text(tail)) {
    // The record is whole; only its newline is missing.
    const char nl = '\n';
    if (::pwrite(fd, &nl, 1, st.st_size) != 1) return std::unexpected(io::Error::last_os());
    return {};
  }
  if (::ftruncate(fd, begin) != 0) return std::unexpected(io::Error::last_os());
  log::machine::warn("session", "torn_line_dropped",
                     {{"file", log::path_value(p)}, {"bytes", log::Value::bytes(tail.size())}});
  return {};
}

}  // namespace

// ---- Appender ----

Appender::Appender(std::filesystem::path p, std::optional<std::filesystem::path> folder)
    : path_(std::move(p)), folder_(std::move(folder)) {}

std::expected<int, io::Error> Appender::file() {
  if (fd_) {
    struct stat held {}, named {};
    if (::fstat(fd_->get(), &held) == 0 && ::stat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return fd_->get();
    fd_.reset();  // replaced or gone: what the path names now is the file
  }
  auto opened = io::open_regular(path_, O_RDWR | O_APPEND);
  if (!opened) {
    if (opened.error().is(io::Kind::not_found)) return -1;
    return std::unexpected(opened.error());
  }
  fd_ = std::move(*opened);
  return fd_->get();
}

std::expected<void, io::Error> Appender::append_line(std::string_view line) {
  if (line.find('\n') != std::string_view::npos)
    return std::unexpected(io::Error::make(io::Kind::invalid_input, "a JSONL record cannot contain a newline"));
  if (auto gate = gate::check(path_); !gate) return gate;
  auto fd = file();
  if (!fd) return std::unexpected(fd.error());
  if (*fd < 0) {
    // The first line makes the file; the next one opens it.
    if (folder_)
      if (auto made = gate::create_dir_all(*folder_); !made) return made;
    return atomic::append_line(path_, line);
  }
  while (::flock(*fd, LOCK_EX) != 0)
    if (errno != EINTR) return std::unexpected(io::Error::last_os());
  std::expected<void, io::Error> done = settle_tail(*fd, path_);
  if (done) {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line);
    whole.push_back('\n');
    done = atomic::append_whole_to(*fd, whole);
  }
  (void)::flock(*fd, LOCK_UN);
  return done;
}

std::expected<void, io::Error> append_record(const std::filesystem::path& p, const Json& record) {
  return append_record_line(p, compact(record));
}

std::expected<void, io::Error> append_record_line(const std::filesystem::path& p, std::string_view line) {
  if (auto gate = gate::check(p); !gate) return gate;
  auto opened = io::open_regular(p, O_RDWR);
  if (!opened) {
    if (opened.error().is(io::Kind::not_found)) return atomic::append_line(p, line);
    return std::unexpected(opened.error());
  }
  io::Fd fd = std::move(*opened);
  // Appenders of this file take turns here, so that none takes another's
  // line in the middle of its write for a torn one. Readers never wait.
  while (::flock(fd.get(), LOCK_EX) != 0)
    if (errno != EINTR) return std::unexpected(io::Error::last_os());
  if (auto settled = settle_tail(fd.get(), p); !settled) return settled;
  return atomic::append_line(p, line);
}


namespace {

// Whether the file's last byte is a line feed: an append cut short by a crash
// or a full disk leaves its last line without one.
bool ends_with_newline(const std::filesystem::path& p) {
  auto fd = io::open_regular(p, O_RDONLY);
  if (!fd) return true;
  off_t size = ::lseek(fd->get(), 0, SEEK_END);
  if (size <= 0) return true;
  char last = 0;
  if (::pread(fd->get(), &last, 1, size - 1) != 1) return true;
  return last == '\n';
}

}  // namespace

std::optional<std::string> text_again(const std::filesystem::path& p, std::size_t max_bytes) {
  auto text = audio::placeholder::read_to_string(p, max_bytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> text_again_local(const std::filesystem::path& p) {
  auto text = read_text_local(p);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> line_again(const std::filesystem::path& p, std::size_t max_bytes, std::size_t index) {
  auto lines = atomic::read_lines(p, max_bytes);
  if (!lines || index >= lines->size()) return std::nullopt;
  return std::string((*lines)[index]);
}

std::expected<std::vector<Json>, io::Error> read_records(const std::filesystem::path& p, std::size_t max_bytes) {
  auto lines = atomic::read_lines(p, max_bytes);
  if (!lines) return std::unexpected(log::cause::in_file(p, lines.error()));
  std::vector<Json> out;
  out.reserve(lines->size());
  for (std::size_t i = 0; i < lines->size(); ++i) {
    auto v = parse_text((*lines)[i]);
    if (!v) {
      if (i + 1 == lines->size() && !ends_with_newline(p)) {
        // A torn last line is read over so the lines before it stay readable.
        auto cause = log::Cause::json(v.error());
        auto fields = cause.fields();
        fields.emplace_back("file", log::path_value(p));
        log::machine::warn("session", "torn_line", fields);
        break;
      }
      json::Error err = std::move(v.error());
      err.line = err.line == 0 ? 0 : 1;
      return std::unexpected(json_failure(p, std::move(err)));
    }
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace core::contract::session
