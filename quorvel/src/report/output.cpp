/*
 * Turns a command's result into printed lines, an exit code and notes in the command trail. emit
 * and emit_done take the same path: they note the outcome, then print one JSON value or sentences
 * made harmless by terminal_safe, and a background context prints nothing. Whole lines for
 * standard output share one mutex, and an atomic keeps the errno of the first failed write there.
 * Progress goes to standard error: the Progress object holds the throttle and the width of the
 * line on screen, which progress_line needs to overwrite it, so an in-place line must be ended
 * with clear before other output.
 */
#include "report/output.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cwctype>
#include <mutex>

#include <fmt/format.h>

#include "contract/session/queries.hpp"
#include "io/file.hpp"
#include "platform/env.hpp"
#include "report/bytes.hpp"
#include "report/signals.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "strings/words.hpp"
#include "text/decimal.hpp"
#include "text/utf8.hpp"
#include "trail/trail.hpp"

namespace quorvel::cli {

namespace {

namespace say = strings::table::say;
namespace utf8 = core::text::utf8;

// Made on first use, so it is ready whatever order static objects are built in. Taken by out_line
// only; it is not recursive, so nothing called under it may call out_line again.
std::mutex& stdout_mutex() {
  static std::mutex m;
  return m;
}

// 0 means no write has failed. Once set it is not reset, so a later write that succeeds does not
// hide an earlier loss.
std::atomic<int> g_stdout_errno{0};

// Failed writes to standard error are ignored: the command carries on.
void write_to(std::FILE* stream, std::string_view text) {
  if (!text.empty()) (void)std::fwrite(text.data(), 1, text.size(), stream);
  (void)std::fflush(stream);
}

// Text and line feed go out as one write under the lock, so lines from two threads do not mix.
// write_stdout takes no lock of its own, so a direct caller is not kept apart from these lines.
void out_line(std::string_view text) {
  std::lock_guard lock(stdout_mutex());
  std::string line(text);
  line += '\n';
  write_stdout(line);
}

// The line feed is joined first so that the line is a single fwrite call; no mutex is held here.
void err_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  write_to(stderr, line);
}

// Compact JSON; broken UTF-8 in a value is replaced, so the object always
// serialises. An empty line only if it still cannot.
std::string compact(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return {};
  }
}

void note_failure_outcome(const Failure& f) {
  note_outcome(f.code, f.which ? std::optional<std::string_view>(*f.which) : std::nullopt, f.text_field("why"),
               f.text_field("track"), f.to_stdout);
}

// Full lower-casing of each character, by the C library's Unicode tables.
std::string lowered(std::string_view text) {
  // Made once and kept for the life of the process. When the C library has no such locale this is
  // null, and then only A to Z are lowered and other characters stay as they are.
  static locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t cp = utf8::next_or_replacement(text, at);
    if (cp < 0x80) {
      // ASCII skips the locale: 'A' is 65, and 65 + 32 = 97 is 'a'.
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
      continue;
    }
    if (utf8_locale) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8_locale));
    utf8::append(out, cp);
  }
  return out;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The sentence holds the value on its own, not as a piece of a longer word or
// number: the "." of a sentence's full stop does not name the value ".".
bool names(std::string_view sentence, std::string_view value) {
  // A glued hit does not end the search. For "12" in "112 and 12", the hit at 1 follows a '1' and
  // is passed over; the hit at 8 has a space before it and the end after it, so the value counts
  // as named. Only ASCII letters and digits glue, so a value set directly against Japanese text
  // still counts.
  for (auto at = sentence.find(value); at != std::string_view::npos; at = sentence.find(value, at + 1)) {
    const std::size_t end = at + value.size();
    const bool glued_before = at > 0 && ascii_alnum(sentence[at - 1]);
    const bool glued_after = end < sentence.size() && ascii_alnum(sentence[end]);
    if (!glued_before && !glued_after) return true;
  }
  return false;
}

}  // namespace

namespace {
std::atomic<int> g_echo_fd{STDERR_FILENO};
}  // namespace

void write_echo(std::string_view text) noexcept {
  // The descriptor is loaded once, so the test and the write see the same value even if an
  // EchoInto changes it in between.
  if (const int fd = g_echo_fd.load(std::memory_order_acquire); fd >= 0) (void)core::io::write_all_raw(fd, text);
}

// Swaps in `fd` and keeps the old target in one atomic step. Nested objects must end in reverse
// order: targets 2, then 5, then 7 go back to 5 and then 2. The descriptor is not closed here, so
// its owner must keep it open while this object lives.
EchoInto::EchoInto(int fd) noexcept : previous_(g_echo_fd.exchange(fd, std::memory_order_acq_rel)) {}

EchoInto::~EchoInto() { g_echo_fd.store(previous_, std::memory_order_release); }

void write_stdout(std::string_view text) {
  // Cleared so that a leftover errno from earlier work is not taken for the cause of this write.
  errno = 0;
  bool written = text.empty() || std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  // fwrite may only fill the buffer, so a full disk can show first at the flush. The flush stands
  // before `&& written` so that it also runs after a short write.
  written = std::fflush(stdout) == 0 && written;
  if (!written) {
    int expected = 0;
    // The exchange succeeds only while the stored value is 0, which keeps the first error. EIO
    // stands in when the library set no errno, as storing 0 would read as no failure.
    g_stdout_errno.compare_exchange_strong(expected, errno != 0 ? errno : EIO);
  }
}

std::optional<int> stdout_failure() {
  const int err = g_stdout_errno.load();
  if (err == 0) return std::nullopt;
  return err;
}

// Backslashes already in the text are not escaped, so the result cannot be turned back for
// certain. Escapes are plain ASCII, so a second pass changes nothing.
std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t from = at;
    auto decoded = utf8::decode(text, at);
    if (!decoded) {
      // A stray byte such as 0x9B may act as a control on some terminals.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[at]));
      // Only one byte is given up, so a good character right after a broken sequence is still
      // decoded and kept.
      ++at;
      continue;
    }
    at += decoded->length;
    const char32_t cp = decoded->cp;
    if (cp == '\n' || cp == '\t') {
      out += static_cast<char>(cp);
    } else if (cp < 0x20 || cp == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else if (strings::is_terminal_control(cp)) {
      out += fmt::format("\\u{{{:04x}}}", static_cast<unsigned>(cp));
    } else {
      out.append(text.substr(from, decoded->length));
    }
  }
  return out;
}

bool is_wide(char32_t cp) {
  // Most text is below the first wide block.
  if (cp < 0x1100) return false;
  // Both ends of each range are included.
  return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) || (cp >= 0x3041 && cp <= 0x33FF) ||
         (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xA000 && cp <= 0xA4CF) ||
         (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
         (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
         (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD);
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t cp = utf8::next_or_replacement(text, at);
    // These characters add no column: "e" followed by U+0301 counts 1. A joiner does not merge its
    // neighbours, so two wide emoji joined by U+200D count 4.
    if ((cp >= 0x300 && cp <= 0x36F) || cp == 0x200B || cp == 0x200D || (cp >= 0xFE00 && cp <= 0xFE0F)) continue;
    width += is_wide(cp) ? 2 : 1;
  }
  return width;
}

std::string fitted(std::string_view text, std::size_t width) {
  if (display_width(text) <= width) return std::string(text);
  // Must come before the subtraction below, which would wrap round to a huge unsigned number for
  // 0.
  if (width == 0) return {};
  const std::size_t room = width - 1;  // for the "…"
  std::string out;
  std::size_t used = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t from = at;
    (void)utf8::next_or_replacement(text, at);
    const std::size_t w = display_width(text.substr(from, at - from));
    // The result can be narrower than `width`, as a wide character is not split. For "漢字かな" (8
    // columns) in 4, room is 3: the first character takes 2, the second would make 4, so "漢…" with
    // 3 columns comes out. Zero-width marks after the last character that fits are still kept.
    if (used + w > room) break;
    used += w;
    out.append(text.substr(from, at - from));
  }
  return out + "…";
}

std::optional<std::size_t> terminal_columns(int fd) {
  winsize ws{};
  // A terminal may report 0 columns when it does not know its size; COLUMNS is then asked, as it
  // is when `fd` is no terminal. A width given back is therefore above 0, which progress_line
  // needs to subtract 1.
  if (::isatty(fd) == 1 && ::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col != 0) return ws.ws_col;
  if (auto typed = core::platform::env_text("COLUMNS"))
    if (auto n = core::text::decimal_u32(*typed, false); n && *n > 0) return *n;
  return std::nullopt;
}

// --- Failures ---------------------------------------------------------------

namespace {

// The line `emit` adds after a failure's sentences to name the thing at fault.
std::optional<std::string> blame_of(strings::Lang lang, const Failure& f) {
  if (!f.which || !f.print_which) return std::nullopt;
  // Without a sentence emit prints the code, so the code is what gets searched for the name.
  std::vector<std::string> written{f.sentence ? std::string(*f.sentence) : std::string(f.code)};
  written.insert(written.end(), f.more.begin(), f.more.end());
  return blame_line(lang, written, *f.which);
}

}  // namespace

int emit(const OutputContext& ctx, const Failure& f) {
  // Comes before the background and JSON branches, so the cause reaches the trail in every form of
  // report.
  if (f.cause) trail::caused(*f.cause);
  const int exit_code = code_of(f.exit);
  if (ctx.background) {
    if (ctx.log_outcome) note_failure_outcome(f);
    return exit_code;
  }
  note_failure_outcome(f);
  if (ctx.json) {
    Json object = Json::object();
    object["error"] = std::string(f.code);
    if (f.which) object["which"] = std::string(*f.which);
    if (f.sentence) object["fix"] = std::string(*f.sentence);
    if (f.detail) object["detail"] = std::string(*f.detail);
    // Fields are set last, so one with the key "detail" or "fix" replaces the value put there
    // above.
    for (const auto& [key, value] : f.fields) object[std::string(key)] = value;
    out_line(compact(object));
    return exit_code;
  }
  const std::string_view text = f.sentence ? std::string_view(*f.sentence) : std::string_view(f.code);
  if (f.to_stdout) {
    out_line(terminal_safe(text));
    for (const auto& s : f.more) out_line(terminal_safe(s));
  } else {
    err_line(terminal_safe(text));
    for (const auto& s : f.more) err_line(terminal_safe(s));
    if (auto blame = blame_of(ctx.lang, f)) err_line(terminal_safe(*blame));
  }
  // These lines go to standard output even when the sentences above went to standard error.
  for (const auto& line : f.then) out_line(terminal_safe(line));
  return exit_code;
}

// The blame line is moved into `more` and print_which cleared, otherwise emit would add its own in
// the context's language. `which` stays set, so JSON and the trail still carry it. A failure bound
// for standard output is returned unchanged, as emit prints no blame line for it.
Failure in_language(Failure f, strings::Lang lang) {
  if (f.to_stdout) return f;
  if (auto blame = blame_of(lang, f)) f.more.push_back(std::move(*blame));
  f.print_which = false;
  return f;
}

int exit_of(const OutputContext& ctx, const Ended& ended) {
  return ended ? *ended : emit(ctx, ended.error());
}

Failure in_sentences(Exit exit, Text code, std::optional<Text> which, std::span<const std::string> sentences,
                     std::string_view detail, Fields fields) {
  Failure f{.code = std::move(code), .which = std::move(which), .print_which = true, .fields = std::move(fields), .exit = exit};
  // With no sentences `sentence` stays unset, and emit falls back to the code.
  if (!sentences.empty()) {
    f.sentence = sentences.front();
    f.more.assign(sentences.begin() + 1, sentences.end());
  }
  // `more` is printed without --json only, the detail field with it only.
  if (!detail.empty()) f.fields.emplace_back("detail", Json(std::string(detail)));
  return f;
}

std::optional<std::string> blame_line(strings::Lang lang, std::span<const std::string> sentences,
                                      std::string_view which) {
  const auto trimmed = core::contract::session::trim_white_space(which);
  // Both sides are lowered, so "Weekly Sync" counts as named by a sentence that says "weekly
  // sync".
  if (trimmed.empty()) return std::nullopt;
  // Sentences show a value's line feeds escaped.
  const auto needle = lowered(strings::table::one_line(trimmed));
  for (const auto& s : sentences)
    if (names(lowered(s), needle)) return std::nullopt;
  return say::blame(lang, trimmed);
}

// --- Successes ----------------------------------------------------------------

int emit_done(const OutputContext& ctx, const Json& value, std::span<const std::string> sentences) {
  if (ctx.background) {
    // An outcome without a code is how success is noted.
    if (ctx.log_outcome) note_outcome(std::nullopt, std::nullopt, std::nullopt, std::nullopt, false);
    return 0;
  }
  note_outcome(std::nullopt, std::nullopt, std::nullopt, std::nullopt, false);
  if (ctx.json) {
    out_line(compact(value));
  } else {
    for (const auto& s : sentences) out_line(terminal_safe(s));
  }
  return 0;
}

void say_line(const OutputContext& ctx, std::string_view text) {
  if (ctx.json || ctx.background) return;
  out_line(terminal_safe(text));
}

// --- The general error ------------------------------------------------------

std::string Error::message() const {
  std::string text;
  for (const auto& link : links_) {
    // Tests the text so far, not the position, so an empty outermost link leaves no leading ": ".
    if (!text.empty()) text += ": ";
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            text += v;
          } else {
            text += v.message();
          }
        },
        link);
  }
  return text;
}

// Context texts are passed over, and Error::context only adds such texts at the front, so wrapping
// an error does not change its cause.
core::log::Cause Underneath<Error>::cause(const Error& err) {
  for (const auto& link : err.links()) {
    if (const auto* io = std::get_if<core::io::Error>(&link)) return core::log::Cause::io(*io);
    if (const auto* js = std::get_if<core::json::Error>(&link)) return core::log::Cause::json(*js);
  }
  return core::log::Cause::make("other");
}

// Lets the template underneath_why in the header reach the trail without the header including
// trail.hpp.
void record_cause(const core::log::Cause& cause) { trail::caused(cause); }

std::string json_cause(const core::json::Error& err) {
  trail::caused(core::log::Cause::json(err));
  return err.message();
}

// --- Progress -----------------------------------------------------------------

Progress::Progress(const OutputContext& ctx) : Progress(ctx, ::isatty(STDERR_FILENO) == 1, Instant::clock::now()) {}

// The JSON flag does not silence progress, since that goes to standard error and leaves the result
// on standard output intact.
Progress::Progress(const OutputContext& ctx, bool terminal, Instant start, std::optional<std::size_t> columns)
    : start_(start), columns_(columns), silent_(ctx.quiet || ctx.background), terminal_(terminal) {}

std::optional<std::size_t> Progress::columns() const { return columns_ ? columns_ : terminal_columns(STDERR_FILENO); }

// Not throttled, and the draw time is left alone, so it does not delay the next progress text.
void Progress::line(std::string_view text) {
  if (silent_) return;
  clear();
  err_line(terminal_safe(text));
}

// The line feed leaves the last progress text readable and puts the next output on a fresh row.
// Off a terminal progress_line never marks a line as shown, so this does nothing there.
void Progress::clear() {
  if (!shown_) return;
  write_to(stderr, "\n");
  shown_ = false;
  width_ = 0;
}

// On a terminal the first draw is due at once and later ones after 500 ms. Elsewhere work shorter
// than 2 s prints nothing: with calls every second from the start, lines come at 2 s, 12 s and 22
// s.
bool Progress::due(Instant now) const {
  using namespace std::chrono_literals;
  if (terminal_) return !last_draw_ || now - *last_draw_ >= 500ms;
  if (!last_draw_) return now - start_ >= 2s;
  return now - *last_draw_ >= 10s;
}

void progress_line(Progress& record, std::string_view text) {
  if (record.silent()) return;
  const auto now = Progress::Instant::clock::now();
  if (!record.due(now)) return;
  std::string safe = terminal_safe(text);
  if (record.terminal()) {
    // A line wider than the terminal wraps, and each redraw would leave a row
    // behind; the last column stays free so the cursor never wraps either.
    if (const auto columns = record.columns()) safe = fitted(safe, *columns - 1);
    const std::size_t width = display_width(safe);
    // The carriage return is added after terminal_safe, which would have turned it into a visible
    // escape.
    std::string line = "\r" + safe;
    // Spaces cover what is left of a longer line: after 20 columns, a text of 15 gets 5 spaces.
    if (record.width() > width) line.append(record.width() - width, ' ');
    write_to(stderr, line);
    // Stores the width without the padding, as the spaces need no covering at the next draw.
    record.set_shown(width);
  } else {
    err_line(safe);
  }
  record.drew(now);
}

void download_progress(Progress& record, strings::Lang lang, const DownloadSizes& sizes,
                       const std::optional<ModelLabel>& model) {
  if (interrupted() || record.silent()) return;
  // Asked here first so that no sentence is built for a draw that would be dropped. progress_line
  // asks again and records the draw.
  if (!record.due(Progress::Instant::clock::now())) return;
  if (!model) {
    progress_line(record, strings::table::text_by_id(lang, strings::sentence::preparing_download));
  } else {
    progress_line(record, download_sentence(lang, *model, sizes));
  }
}

void json_progress(const OutputContext& ctx, const Json& object) {
  if (ctx.json && !ctx.quiet && !ctx.background) err_line(compact(object));
}

void cloud_wait_progress(const OutputContext& ctx, Progress& record, const CloudWait& wait) {
  // Capped so that the report never shows more than the whole.
  const std::uint64_t got = std::min(wait.arrived, wait.total);
  json_progress(ctx, {{"cloud", {{"got", got}, {"total", wait.total}, {"waited_s", wait.waited_s}, {"limit_s", wait.limit_s}}}});
  // Only the text waits past the first second, so a short wait stays quiet for people; the JSON
  // line above is sent on each call and is not throttled.
  if (wait.waited_s <= 1) return;
  if (got > 0) {
    progress_line(record, say::cloud_arriving(ctx.lang, human_bytes(got), human_bytes(wait.total), wait.waited_s,
                                              wait.limit_s));
  } else {
    progress_line(record, say::cloud_nothing_yet(ctx.lang, human_bytes(wait.total), wait.waited_s, wait.limit_s));
  }
}

}  // namespace quorvel::cli
