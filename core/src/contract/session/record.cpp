#include "contract/session/record.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "audio/placeholder.hpp"
#include "contract/atomic.hpp"
#include "contract/gate.hpp"
#include "io/fd.hpp"
#include "log/cause.hpp"
#include "log/machine.hpp"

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

json::Error invalid_type(const Json& found, std::string_view expected) {
  return json::data_error(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

json::Error missing_field(std::string_view key) { return json::data_error(fmt::format("missing field `{}`", key)); }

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
    return std::unexpected(json::data_error(fmt::format("invalid value: {}, expected f32", describe(v))));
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

std::expected<Json, io::Error> read_whole(const std::filesystem::path& p, const json::ParseOptions& options) {
  auto text = audio::placeholder::read_to_string(p);
  if (!text) return std::unexpected(log::cause::in_file(p, text.error()));
  auto v = parse_text(*text, options);
  if (!v) return std::unexpected(json_failure(p, std::move(v.error())));
  return std::move(*v);
}

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::expected<std::string, io::Error> read_text_local(const std::filesystem::path& p) {
  int raw;
  do {
    raw = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(io::Error::last_os());
  io::Fd fd(raw);
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io::Error::last_os());
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!valid_utf8(text))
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

  // Find where the unterminated line begins, reading back block by block.
  std::string tail;
  off_t begin = st.st_size;
  constexpr off_t block = 4096;
  while (begin > 0) {
    const off_t from = begin > block ? begin - block : 0;
    std::string chunk(static_cast<std::size_t>(begin - from), '\0');
    const auto got = ::pread(fd, chunk.data(), chunk.size(), from);
    if (got != static_cast<ssize_t>(chunk.size())) return std::unexpected(io::Error::last_os());
    const auto nl = chunk.rfind('\n');
    if (nl != std::string::npos) {
      tail = chunk.substr(nl + 1) + tail;
      begin = from + static_cast<off_t>(nl) + 1;
      break;
    }
    tail = chunk + tail;
    begin = from;
  }

  if (parse_text(tail)) {
    // The record is whole; only its newline is missing.
    const char nl = '\n';
    if (::pwrite(fd, &nl, 1, st.st_size) != 1) return std::unexpected(io::Error::last_os());
    return {};
  }
  if (::ftruncate(fd, begin) != 0) return std::unexpected(io::Error::last_os());
  log::machine::warn("session", "torn_line_dropped",
                     {{"file", log::Value::path(p)}, {"bytes", log::Value::bytes(tail.size())}});
  return {};
}

}  // namespace

std::expected<void, io::Error> append_record(const std::filesystem::path& p, const Json& record) {
  if (auto gate = gate::check(p); !gate) return gate;
  io::Fd fd(::open(p.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return atomic::append_line(p, compact(record));
    return std::unexpected(io::Error::last_os());
  }
  // Appenders of this file take turns here, so that none takes another's
  // line in the middle of its write for a torn one. Readers never wait.
  while (::flock(fd.get(), LOCK_EX) != 0)
    if (errno != EINTR) return std::unexpected(io::Error::last_os());
  if (auto settled = settle_tail(fd.get(), p); !settled) return settled;
  return atomic::append_line(p, compact(record));
}


namespace {

// Whether the file's last byte is a line feed: an append cut short by a crash
// or a full disk leaves its last line without one.
bool ends_with_newline(const std::filesystem::path& p) {
  io::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return true;
  off_t size = ::lseek(fd.get(), 0, SEEK_END);
  if (size <= 0) return true;
  char last = 0;
  if (::pread(fd.get(), &last, 1, size - 1) != 1) return true;
  return last == '\n';
}

}  // namespace

std::expected<std::vector<Json>, io::Error> read_records(const std::filesystem::path& p) {
  auto lines = atomic::read_lines(p);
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
        fields.emplace_back("file", log::Value::path(p));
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
