/*
 * Turns crash report files into short JSON summaries. crash_files picks reports by name and
 * modification time, crash_entries reads each one, and crash_summary rebuilds a new object from
 * chosen fields instead of deleting from the old one, so an unknown field does not get through.
 * Words, image names and symbols pass through their own reducers on the way. A report that cannot
 * be read or parsed is skipped without an error. Records are appended in directory order, so a
 * caller that wants them sorted must do it before crash_entries.
 */
#include "diagnose/crashes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "io/file.hpp"
#include "log/machine.hpp"
#include "log/value.hpp"
#include "text/utf8.hpp"

namespace quorvel::diagnose {

namespace fs = std::filesystem;

namespace {

bool crash_digit(char c) { return c >= '0' && c <= '9'; }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The pointer refers into the object and holds only while that object lives unchanged. A value
// that is not an object counts as lacking the key, so callers can chain lookups without checking
// types first.
const Json* crash_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// JSON integers may be held as signed or unsigned, so both are tried. Negative numbers, fractions
// and other types give nothing.
std::optional<std::uint64_t> non_negative(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// Takes the part after the process name and its dash: "Quorvel-2026-01-05-101112.ips" gives
// "2026-01-05-101112". If other characters than digits, dashes and dots remain, the position
// stands in, so "Quorvel-abc.ips" as third record gives "3" and its free text stays out of the
// zip's names.
std::string stamp_of(std::string name, const std::string& process, std::size_t position) {
  while (name.ends_with(".ips")) name.resize(name.size() - 4);
  std::string rest = name.size() > process.size() ? name.substr(process.size() + 1) : std::string();
  const bool plain = std::all_of(rest.begin(), rest.end(), [](char c) { return crash_digit(c) || c == '-' || c == '.'; });
  return plain ? rest : std::to_string(position);
}

}  // namespace

std::vector<std::pair<std::string, fs::path>> report_folders(const fs::path& app_data) {
  return {{"user", app_data / "crashes"}};
}

void crash_files(const fs::path& folder, core::clock::Time since, std::vector<CrashRecord>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that is missing or cannot be opened adds no records and is not an error.
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Both accepted process names are 7 bytes long, so the dash must be at index 7. The length
    // test has to come before that index is read.
    if (!core::text::utf8::valid(name) || name.size() < 8 || name[7] != '-') continue;
    const std::string process = name.substr(0, 7);
    if (process != "Quorvel" && process != "quorvel") continue;
    struct ::stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    if (!name.ends_with(".ips")) continue;
    // Seconds and nanoseconds are joined, so a report from the same second as the cut-off is still
    // compared exactly.
    const core::clock::Time modified{std::chrono::seconds(st.st_mtim.tv_sec) +
                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
    if (modified < since) continue;
    out.push_back({modified, it->path(), name, process});
  }
}

std::vector<File> crash_entries(const std::vector<CrashRecord>& sorted, const std::optional<std::string>& home) {
  std::vector<File> out;
  std::size_t position = 0;
  for (const auto& r : sorted) {
    // Counted before reading, so skipped records use up a number too: if the first cannot be read,
    // the second is still 2.
    ++position;
    auto bytes = core::io::read_all(r.path, core::log::machine::read_max_bytes);
    if (!bytes) continue;
    auto summary = crash_summary(core::text::utf8::replaced(*bytes), home);
    if (!summary) continue;
    out.push_back(File{std::move(*summary), "crashes/" + r.process + "-" + stamp_of(r.file_name, r.process, position) + ".json",
                       Kind::crashes});
  }
  return out;
}

std::optional<std::string> safe_word(const Json& value, std::string_view extra) {
  if (!value.is_string()) return std::nullopt;
  const auto& s = value.get_ref<const std::string&>();
  // The test works on bytes, so the limit is 64 bytes and one accented letter turns the whole word
  // into "?".
  const bool ok = !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [&](char c) {
    return letter(c) || crash_digit(c) || c == '_' || c == ' ' || extra.find(c) != std::string_view::npos;
  });
  return ok ? s : std::string("?");
}

std::string image_name(const Json& image) {
  std::string candidate;
  const Json* name = crash_member(image, "name");
  const Json* path = crash_member(image, "path");
  // A non-empty name wins over the path, of which only the last part is used: "/usr/lib/libfoo.so"
  // gives "libfoo.so". Backslashes are not cut at; they fail the character test below and give
  // "?".
  if (name && name->is_string() && !name->get_ref<const std::string&>().empty()) {
    candidate = name->get<std::string>();
  } else if (path && path->is_string()) {
    const auto& p = path->get_ref<const std::string&>();
    const auto slash = p.rfind('/');
    candidate = slash == std::string::npos ? p : p.substr(slash + 1);
  } else {
    return "?";
  }
  if (candidate.size() > 128) return "?";
  const bool ok = std::all_of(candidate.begin(), candidate.end(), [](char c) {
    return letter(c) || crash_digit(c) || c == ' ' || c == '.' || c == '_' || c == '+' || c == '-';
  });
  return ok ? candidate : "?";
}

std::string safe_symbol(std::string_view symbol, const std::optional<std::string>& home) {
  // The home folder is shortened before the checks, so the length limit applies to the shortened
  // text. A slash that is still there rejects the whole symbol, which also turns a name like
  // "operator/" into "?".
  const std::string s = home ? core::log::home_as_tilde(symbol, *home) : std::string(symbol);
  if (s.empty() || s.size() > 512 || s.find_first_of("/\\") != std::string::npos) return "?";
  // Controls: below U+0020, and U+007F to U+009F.
  for (char32_t cp : core::text::utf8::code_points(s))
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return "?";
  return s;
}

Json frame_summary(const Json& frame, const std::vector<std::string>& images, const std::optional<std::string>& home) {
  Json out = Json::object();
  if (const Json* symbol = crash_member(frame, "symbol"); symbol && symbol->is_string())
    out["symbol"] = safe_symbol(symbol->get_ref<const std::string&>(), home);
  // An index past the list leaves "image" out: with 3 images, 2 is looked up and 3 is not.
  if (auto index = non_negative(crash_member(frame, "imageIndex")); index && *index < images.size())
    out["image"] = images[*index];
  if (auto offset = non_negative(crash_member(frame, "imageOffset"))) out["offset"] = *offset;
  return out;
}

Json thread_summary(const Json& thread, const std::vector<std::string>& images,
                    const std::optional<std::string>& home) {
  // The array is written even when the thread has no frames, so a reader can rely on the key.
  Json frames = Json::array();
  if (const Json* f = crash_member(thread, "frames"); f && f->is_array())
    for (const auto& frame : *f) frames.push_back(frame_summary(frame, images, home));
  Json out = Json::object();
  out["frames"] = std::move(frames);
  if (const Json* t = crash_member(thread, "triggered"); t && t->is_boolean() && t->get<bool>()) out["crashed"] = true;
  return out;
}

std::optional<std::string> crash_summary(std::string_view text, const std::optional<std::string>& home) {
  // The first line is skipped unread and the rest is parsed as one JSON document. A text without a
  // line break therefore has no body and gives nothing.
  const auto nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  auto parsed = core::json::parse(text.substr(nl + 1));
  if (!parsed) return std::nullopt;
  const Json& body = *parsed;

  // Must be filled before the threads, whose frames refer to images by index. Each entry of the
  // list adds a name, "?" if need be, since leaving one out would shift the later indexes.
  std::vector<std::string> images;
  if (const Json* used = crash_member(body, "usedImages"); used && used->is_array())
    for (const auto& image : *used) images.push_back(image_name(image));
  Json threads = Json::array();
  if (const Json* t = crash_member(body, "threads"); t && t->is_array())
    for (const auto& thread : *t) threads.push_back(thread_summary(thread, images, home));

  Json out = Json::object();
  if (const Json* exception = crash_member(body, "exception")) {
    const Json* type = crash_member(*exception, "type");
    // A type that is missing or not a string drops the whole exception, its signal included.
    if (auto word = type ? safe_word(*type, "") : std::nullopt) {
      Json e = Json::object();
      e["type"] = *word;
      const Json* signal = crash_member(*exception, "signal");
      if (auto sig = signal ? safe_word(*signal, "()-") : std::nullopt) e["signal"] = *sig;
      out["exception"] = std::move(e);
    }
  }
  if (const Json* termination = crash_member(body, "termination")) {
    const Json* ns = crash_member(*termination, "namespace");
    if (auto word = ns ? safe_word(*ns, "") : std::nullopt) {
      Json t = Json::object();
      t["namespace"] = *word;
      const Json* code = crash_member(*termination, "code");
      // is_number_integer is also true for unsigned values, so those are excluded here and get
      // their own range check below.
      if (code && code->is_number_integer() && !code->is_number_unsigned()) {
        t["code"] = code->get<std::int64_t>();
      } else if (code && code->is_number_unsigned() &&
                 code->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        // Reached only up to the signed maximum. A code of 9223372036854775808 is left out, as the
        // conversion would make it negative.
        t["code"] = code->get<std::int64_t>();
      }
      out["termination"] = std::move(t);
    }
  }
  out["threads"] = std::move(threads);
  Json names = Json::array();
  // The names can be moved out only now, after the thread summaries have copied from them.
  for (auto& n : images) names.push_back(std::move(n));
  out["images"] = std::move(names);
  return pretty(out);
}

}  // namespace quorvel::diagnose
