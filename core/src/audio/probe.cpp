/*
 * Judges whether a file holds audio, and describes a file for the logs in a few fixed words and a
 * size. The judgement takes a readable WAV header first, then ffprobe, with afinfo as a second
 * opinion when ffprobe exits badly and as the only judge when there is no ffprobe. Both tools go
 * through run_tool, which bounds and logs the run. The description rests on the extension, the
 * signature in the first bytes and, where that is unknown, on whether the head looks like text.
 */
#include "audio/probe.hpp"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "audio/load.hpp"
#include "audio/opened.hpp"
#include "audio/wav.hpp"
#include "log/machine.hpp"
#include "platform/child.hpp"
#include "platform/env.hpp"
#include "platform/out_of_memory.hpp"
#include "text/utf8.hpp"

namespace core::audio {

// Tries the entries from left to right. An empty entry, which a shell takes as the current folder,
// fails the leading slash test just as other relative ones do.
std::optional<std::filesystem::path> tool_on_path(std::string_view program) {
  const auto path = platform::env_text("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(*path);
  while (true) {
    const auto cut = rest.find(':');
    // When no colon is left, cut is npos and substr gives the whole remainder, so the last entry
    // is still tried before the loop ends.
    const std::string_view dir = rest.substr(0, cut);
    if (dir.starts_with('/')) {
      std::filesystem::path candidate = std::filesystem::path(dir) / program;
      struct ::stat st{};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    }
    if (cut == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(cut + 1);
  }
}

}  // namespace core::audio

namespace core::audio::probe {

namespace {

constexpr std::chrono::milliseconds tool_deadline{30'000};

struct Ran {
  // The raw status of the ended process, not an exit code; exited_zero takes it apart.
  int wait_status = 0;
  std::string out;
  std::string err;
};

// Runs a tool and writes the debug line the probe leaves for every run.
std::expected<Ran, log::Cause> run_tool(std::string_view name, const std::filesystem::path& program,
                                        const std::vector<std::string>& args) {
  const auto began = std::chrono::steady_clock::now();
  auto done = platform::child::run(program, args, {tool_deadline, 64 * 1024});
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  // Fields are gathered on both branches below, so a run that timed out or never started is logged
  // just like one that ended.
  log::Fields fields{{"tool", log::Value::code(name)}};
  std::expected<Ran, log::Cause> answer;
  if (!done) {
    log::Cause c = log::Cause::make(done.error() == platform::child::Failure::timed_out ? "timeout" : "spawn");
    for (auto& f : c.fields()) fields.push_back(std::move(f));
    answer = std::unexpected(std::move(c));
  } else {
    for (auto& f : log::cause::ended(done->wait_status)) fields.push_back(std::move(f));
    // Only the standard output is made valid UTF-8 here; the error text is passed on as it came.
    answer = Ran{done->wait_status, text::utf8::replaced(done->out), done->err};
  }
  fields.emplace_back("took_ms", log::Value::ms(static_cast<std::uint64_t>(took.count())));
  log::machine::debug("audio", "probe", fields);
  return answer;
}

// A process killed by a signal has no exit code, so WIFEXITED must hold before WEXITSTATUS means
// anything.
bool exited_zero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// A tool that is absent or could not be run gives CannotTell, so that its absence is not held
// against the file. Once it has run to an end, anything but exit code zero gives Failed.
Probe ask_afinfo(const std::filesystem::path& path, const Tools& tools) {
  struct ::stat st{};
  if (!tools.afinfo || ::stat(tools.afinfo->c_str(), &st) != 0) return CannotTell{};
  auto ran = run_tool("afinfo", *tools.afinfo, {path.string()});
  if (!ran) return CannotTell{};
  if (exited_zero(ran->wait_status)) return HasAudio{};
  log::Cause c = log::Cause::make("unreadable");
  c.within("afinfo").within("probe").ended(ran->wait_status);
  return Failed{std::move(c)};
}

// Text made of white space alone becomes empty, which is how a bare newline from ffprobe comes to
// count as no answer.
std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// Up to n bytes from the start of the file, or nothing when it cannot be read.
std::optional<std::string> first_bytes(const std::filesystem::path& path, std::size_t n) {
  auto f = opened::open(path);
  if (!f) return std::nullopt;
  auto at = f->at(0);
  if (!at) return std::nullopt;
  std::string buf(n, '\0');
  auto got = at->read(std::as_writable_bytes(std::span(buf)));
  if (!got) return std::nullopt;
  // A file shorter than n leaves the rest of the buffer as filler zeros, which the signature and
  // text checks must not see.
  buf.resize(*got);
  return buf;
}

// The size is checked before the bytes are compared, so a head too short for the tag is just no
// match.
bool at_is(const std::string& b, std::size_t at, std::string_view tag) {
  return b.size() >= at + tag.size() && std::memcmp(b.data() + at, tag.data(), tag.size()) == 0;
}

// Answers only with words fixed in this function, so that a file's own extension never reaches the
// log: "Song.MP3" gives "mp3" and "plan.secretname" gives "other".
std::string_view ext_word(const std::filesystem::path& path) {
  static constexpr std::array<std::string_view, 24> known{
      "wav", "m4a", "mp4", "mp3", "aac", "ogg", "oga", "mov", "mkv", "caf", "aif", "wma",
      "amr", "3gp", "m4v", "avi", "txt", "pdf", "zip", "flac", "opus", "webm", "aiff", "docx"};
  if (!path.has_extension()) return "none";
  std::string ext = path.extension().string().substr(1);
  if (ext.empty() || !text::utf8::valid(ext)) return "none";
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The list's own view is returned, not one of ext, which is gone once the function ends.
  for (auto k : known)
    if (k == ext) return k;
  return "other";
}

// Whether the bytes are the start of a UTF-8 sequence cut short.
bool cut_short(std::string_view tail) {
  // The longest UTF-8 sequence has four bytes, so a cut one has between one and three.
  if (tail.empty() || tail.size() >= 4) return false;
  const auto lead = static_cast<unsigned char>(tail[0]);
  // The lead byte tells the full length: 0xE2 needs three bytes, so 0xE2 0x82 is cut short. A lone
  // 0x80 cannot lead, gets 0 and is refused.
  const std::size_t need = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 && lead < 0xF0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
  if (need == 0 || tail.size() >= need) return false;
  for (std::size_t i = 1; i < tail.size(); ++i)
    if ((static_cast<unsigned char>(tail[i]) & 0xC0) != 0x80) return false;
  return true;
}

// Sorts the first 512 bytes into "zeros", "html", "text" or "other"; a file that is empty or
// cannot be read counts as "other".
std::string_view head_word(const std::filesystem::path& path) {
  auto head = first_bytes(path, 512);
  if (!head || head->empty()) return "other";
  std::string_view b(*head);
  // This comes before the text check, where a NUL is unprintable and would turn the answer into
  // "other".
  if (b.find_first_not_of('\0') == std::string_view::npos) return "zeros";
  // A byte order mark is dropped so that markup behind it is still recognised.
  if (b.size() >= 3 && b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
  std::string_view rest = b;
  while (!rest.empty() && (rest[0] == '\t' || rest[0] == '\n' || rest[0] == '\f' || rest[0] == '\r' || rest[0] == ' '))
    rest.remove_prefix(1);
  // Fifteen bytes cover the longer of the two markers, "<!doctype html", which has fourteen.
  std::string lower(rest.substr(0, 15));
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower.starts_with("<!doctype html") || lower.starts_with("<html")) return "html";
  // A character cut off by the 512-byte window is dropped before judging.
  std::size_t at = 0;
  while (at < b.size()) {
    auto d = text::utf8::decode(b, at);
    if (!d) {
      // Only a full window can have cut a character in two; in a shorter file the same bytes are
      // simply broken text.
      if (head->size() == 512 && cut_short(b.substr(at))) break;
      return "other";
    }
    const char32_t cp = d->cp;
    // Code points 127 to 159, DEL and the C1 controls, are left out along with the other control
    // characters.
    const bool printable = (cp >= 32 && cp <= 126) || cp >= 160 || cp == '\t' || cp == '\n' || cp == '\r';
    if (!printable) return "other";
    at += d->length;
  }
  return "text";
}

}  // namespace

Tools Tools::of_this_machine() { return Tools{tool_on_path("ffprobe"), std::filesystem::path("/usr/bin/afinfo")}; }

Probe probe(const std::filesystem::path& path) { return probe_with(path, Tools::of_this_machine()); }

Probe probe_with(const std::filesystem::path& path, const Tools& tools) {
  // A WAV header that reads settles the matter without starting a tool. If the file does not open
  // or its header does not read, the tools below decide.
  if (has_wav_extension(path)) {
    if (auto f = opened::open(path)) {
      if (auto at = f->at(0)) {
        if (auto h = read_wav_header(*at)) {
          // The division drops an unfinished frame: one sample over two channels gives 0 frames,
          // and so Empty.
          const std::uint64_t frames = h->samples() / h->channels;
          return frames > 0 ? Probe{HasAudio{}} : Probe{Empty{}};
        }
      }
    }
  }
  if (tools.ffprobe) {
    // The file goes in as an absolute "file:" address, so that no name can be
    // read as an option or as another protocol.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) return CannotTell{};
    // The options make ffprobe print a line for each audio stream and nothing else, so a clean
    // exit with blank output means that there is none.
    auto ran = run_tool("ffprobe", *tools.ffprobe,
                        {"-v", "error", "-select_streams", "a", "-show_entries", "stream=codec_type", "-of", "csv=p=0",
                         "file:" + absolute.string()});
    if (!ran) return CannotTell{};
    if (exited_zero(ran->wait_status)) return trimmed(ran->out).empty() ? Probe{NoAudio{}} : Probe{HasAudio{}};
    // A tool that could not get the memory to run says nothing of the file.
    if (platform::memory::says_out_of_memory(ran->err)) throw std::bad_alloc();
    // Only a positive answer from afinfo overrules ffprobe. Anything else leaves ffprobe's own
    // exit as the cause reported.
    if (std::holds_alternative<HasAudio>(ask_afinfo(path, tools))) return HasAudio{};
    log::Cause c = log::Cause::make("unreadable");
    c.within("ffprobe").within("probe").ended(ran->wait_status);
    return Failed{std::move(c)};
  }
  return ask_afinfo(path, tools);
}

// Compares signatures at fixed offsets, the furthest ending at byte 12, which is why 12 bytes are
// read. A file that cannot be read is "unknown", while one that reads as nothing is "empty".
std::string_view container(const std::filesystem::path& path) {
  auto head = first_bytes(path, 12);
  if (!head) return "unknown";
  const std::string& b = *head;
  const std::size_t n = b.size();
  // Where char is signed, 0xFF would come out as -1 and the comparisons with 0xFF and 0xE0 would
  // fail.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (n == 0) return "empty";
  // RIFF is a wrapper that other formats such as AVI share, so the form named at byte 8 must agree
  // too.
  if (n >= 12 && at_is(b, 0, "RIFF") && at_is(b, 8, "WAVE")) return "wav";
  if (n >= 8 && at_is(b, 4, "ftyp")) return "mp4";
  // An MP3 starts with an ID3 tag or directly with a frame, whose first eleven bits are all set:
  // 0xFF, then a byte of at least 0xE0.
  if ((n >= 3 && at_is(b, 0, "ID3")) || (n >= 2 && byte(0) == 0xFF && byte(1) >= 0xE0)) return "mp3";
  if (n >= 4) {
    if (at_is(b, 0, "OggS")) return "ogg";
    if (at_is(b, 0, "fLaC")) return "flac";
    if (at_is(b, 0, "caff")) return "caf";
    if (at_is(b, 0, "FORM") && n >= 12 && (at_is(b, 8, "AIFF") || at_is(b, 8, "AIFC"))) return "aiff";
    if (at_is(b, 0, "\x1A\x45\xDF\xA3")) return "matroska";
  }
  if (n >= 5 && at_is(b, 0, "#!AMR")) return "amr";
  if (n >= 4 && at_is(b, 0, "\x30\x26\xB2\x75")) return "asf";
  return "unknown";
}

log::Fields described(const std::filesystem::path& path) {
  log::Fields out;
  out.emplace_back("ext", log::Value::code(ext_word(path)));
  const auto kind = container(path);
  out.emplace_back("container", log::Value::code(kind));
  // A known signature already says what the file is, so the second read is spent on unknown ones
  // alone. A file that cannot be read lands here too and gets "other".
  if (kind == "unknown") out.emplace_back("head", log::Value::code(head_word(path)));
  struct ::stat st{};
  if (::stat(path.c_str(), &st) == 0) out.emplace_back("bytes", log::Value::bytes(static_cast<std::uint64_t>(st.st_size)));
  return out;
}

}  // namespace core::audio::probe
