/*
 * Fetches a model's file from a list of sources, tried in order, into a ".part" file beside its
 * target, and puts it in place once a check accepts it. download_file_watched supplies the
 * addresses and the digest check, fetch_first walks the sources, and copy_body streams one reply
 * to disk. The length of the partial file is the resume point, so a later source or a later run
 * carries on from it. Each failed source is kept as a Tried, from which DownloadError works out
 * its cause and message.
 */
#include "models/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "io/fd.hpp"
#include "log/machine.hpp"
#include "models/known_names.hpp"
#include "platform.hpp"

namespace core::models::download {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t BUFFER = 65'536;

// Drops trailing slashes so that address can join with exactly one: "host/x//" becomes "host/x".
std::string trimmed(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string folder_name(const manifest::ModelEntry& entry) { return entry.name + "-" + entry.version; }

// Takes the errno of the error itself, else that of its direct source. Once a number is found it
// alone decides; the error's kind counts only when there is none.
bool storage_full(const io::Error& err) {
  auto errno_of = [](const io::Error& e) { return e.os_errno(); };
  auto n = errno_of(err);
  if (!n && err.source()) n = errno_of(*err.source());
  if (n) return *n == ENOSPC || *n == EDQUOT;
  return err.is(io::Kind::storage_full) || err.is(io::Kind::quota);
}

// The log line and the record of one failed source.
Tried record(std::string url, SourceFailure failure, log::Cause cause, std::string detail,
             const log::Fields& fields) {
  // A proxy fault overrides the caller's verdict, except for a hash mismatch, where a whole body
  // did arrive.
  if (failure != SourceFailure::hash_mismatch && at_the_proxy(cause)) failure = SourceFailure::proxy;
  log::Fields line;
  line.emplace_back("why", log::Value::code(word(failure)));
  line.emplace_back("host", known_names::host_value(manifest::host_of(url)));
  for (const auto& f : fields) line.push_back(f);
  // The "download" scope goes on a copy, because DownloadError::why adds it to the stored cause
  // later and it would otherwise appear twice.
  log::Cause logged = cause;
  logged.within("download");
  for (auto& f : logged.fields()) line.push_back(std::move(f));
  log::machine::warn("models", "source_failed", line);
  return Tried{std::move(url), std::move(detail), std::move(cause), failure};
}

DownloadError::Interrupted interrupted(const fs::path& partial) { return {arrived(partial)}; }

template <class C>
std::unexpected<DownloadError> fail(C c) {
  return std::unexpected(DownloadError(DownloadError::Case(std::move(c))));
}

// write may take fewer bytes than asked, so the loop goes on with the rest and repeats a call
// broken by a signal. After a failure some of the data may already be in the file, which is why
// callers read the length from disk again.
std::expected<void, io::Error> write_all(int fd, const std::byte* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io::Error::last_os("cannot write the download"));
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

enum class End { stopped, write_failed, read_failed, stalled, complete };

// error is set for write_failed and read_failed, and fetch_first dereferences it in those two
// cases without a test.
struct Attempt {
  End end = End::complete;
  std::optional<io::Error> error;
};

// Copies the body into the open partial file, `written` bytes of it already there.
Attempt copy_body(Reader& reader, int fd, std::uint64_t written, std::uint64_t cap, std::chrono::nanoseconds stall,
                  const Progress& progress, const Stop& stop) {
  std::vector<std::byte> buf(BUFFER, std::byte{0});
  auto last = Clock::now();
  for (;;) {
    if (stop()) return {End::stopped, {}};
    auto got = reader.read(buf);
    if (!got) {
      // An interrupted read means nothing has come yet. It gives the loop a chance to look at stop
      // and at the time since the last bytes, so both are noticed only as often as the reader
      // returns.
      if (got.error().is(io::Kind::interrupted)) {
        if (Clock::now() - last >= stall) return {End::stalled, {}};
        continue;
      }
      return {End::read_failed, got.error()};
    }
    // A body that ends early also counts as complete here; the check on the whole file tells the
    // difference.
    if (*got == 0) return {End::complete, {}};
    last = Clock::now();
    std::size_t keep = std::min(*got, buf.size());
    // Nothing is kept past the pin: the body ends there and the check decides.
    const bool cut = cap != 0 && written + keep >= cap;
    // With cap 100, 90 bytes written and 20 read, 10 are kept and the copy ends. The subtraction
    // needs written to be below cap on entry, which fetch_first ensures by dealing with a full
    // partial file first. A cap of 0 means no limit.
    if (cut) keep = static_cast<std::size_t>(cap - written);
    if (auto w = write_all(fd, buf.data(), keep); !w) return {End::write_failed, w.error()};
    written += keep;
    progress(true, written);
    if (cut) return {End::complete, {}};
  }
}

}  // namespace

std::string_view word(SourceFailure failure) {
  switch (failure) {
    case SourceFailure::proxy: return "proxy";
    case SourceFailure::network: return "network";
    case SourceFailure::source_failed: return "source_failed";
    case SourceFailure::hash_mismatch: return "hash_mismatch";
  }
  return "network";
}

std::string_view word(Cause cause) {
  switch (cause) {
    case Cause::network: return "network";
    case Cause::source_failed: return "source_failed";
    case Cause::hash_mismatch: return "hash_mismatch";
    case Cause::disk_low: return "disk_low";
    case Cause::cannot_write: return "cannot_write";
  }
  return "network";
}

Cause of_local(const io::Error& err) { return storage_full(err) ? Cause::disk_low : Cause::cannot_write; }

namespace {

// The Tried that speaks for a failed download.
const Tried* chosen(const std::vector<Tried>& tried) {
  // The same precedence as DownloadError::cause, so the logged reason and the reported cause
  // agree: a wrong hash first, then a source that answered with a failure, else the first one
  // tried. The pointer is valid only as long as the vector is.
  for (SourceFailure f : {SourceFailure::hash_mismatch, SourceFailure::source_failed}) {
    auto it = std::find_if(tried.begin(), tried.end(), [f](const Tried& t) { return t.failure == f; });
    if (it != tried.end()) return &*it;
  }
  return tried.empty() ? nullptr : &tried.front();
}

}  // namespace

log::Cause DownloadError::why() const {
  return std::visit(
      [](const auto& c) -> log::Cause {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, NoSource>) {
          return log::Cause::make("no_source").within("download");
        } else if constexpr (std::is_same_v<T, Failed>) {
          const Tried* t = chosen(c.tried);
          log::Cause out = t ? t->cause : log::Cause::make("network");
          return out.within("download");
        } else if constexpr (std::is_same_v<T, Write>) {
          return log::Cause::io(c.error).within("write").within("download");
        } else {
          return log::Cause::make("interrupted").within("download");
        }
      },
      case_);
}

// Proxy faults are folded into network here, and an interruption has no cause, since a stop is not
// a failure.
std::optional<Cause> DownloadError::cause() const {
  return std::visit(
      [](const auto& c) -> std::optional<Cause> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, NoSource>) {
          return Cause::source_failed;
        } else if constexpr (std::is_same_v<T, Failed>) {
          auto any = [&](SourceFailure f) {
            return std::any_of(c.tried.begin(), c.tried.end(), [f](const Tried& t) { return t.failure == f; });
          };
          if (any(SourceFailure::hash_mismatch)) return Cause::hash_mismatch;
          if (any(SourceFailure::source_failed)) return Cause::source_failed;
          return Cause::network;
        } else if constexpr (std::is_same_v<T, Write>) {
          return of_local(c.error);
        } else {
          return std::nullopt;
        }
      },
      case_);
}

std::string DownloadError::message() const {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, NoSource>) {
          return fmt::format("no source is configured for {}", c.label);
        } else if constexpr (std::is_same_v<T, Failed>) {
          std::string all;
          for (const Tried& t : c.tried) {
            if (!all.empty()) all += "; ";
            all += fmt::format("{}: {} ({})", t.url, word(t.failure), t.detail);
          }
          return fmt::format("could not fetch {}: {}", c.name, all);
        } else if constexpr (std::is_same_v<T, Write>) {
          return c.error.message();
        } else {
          return "stopped";
        }
      },
      case_);
}

// 0 means the size is unknown. An archive without a size of its own is given the sum of its files'
// sizes, with unsized files counted as 0.
std::uint64_t Unit::pinned_size() const {
  if (file) return file->size.value_or(0);
  if (entry->archive_size) return *entry->archive_size;
  std::uint64_t sum = 0;
  for (const auto& f : entry->files) sum += f.size.value_or(0);
  return sum;
}

std::string Unit::address(const manifest::ModelSource& source) const {
  return trimmed(source.url) + "/" + (file ? file->at_source() : name);
}

std::vector<std::string> Unit::urls(std::span<const std::string> regions) const {
  std::vector<std::string> out;
  for (const manifest::ModelSource* s : entry->sources_for(regions)) out.push_back(address(*s));
  return out;
}

std::string Unit::label() const { return folder_name(*entry) + "/" + name; }

// For model "silero_vad", version "1", this gives silero_vad-1/silero_vad.onnx.part under
// models_dir.
std::filesystem::path Unit::partial(const std::filesystem::path& models_dir) const {
  return partial_path(models_dir / folder_name(*entry) / name);
}

// Held to the pin so that an overlong partial file cannot count for more than the unit's total; an
// unknown pin leaves the length as it is.
std::uint64_t Unit::arrived(const std::filesystem::path& models_dir) const {
  const std::uint64_t have = download::arrived(partial(models_dir));
  const std::uint64_t pin = pinned_size();
  return pin != 0 && pin < have ? pin : have;
}

// An archive is a single unit with a null file. The units point into entry, so it must outlive
// them and its files must not be moved meanwhile.
std::vector<Unit> units(const manifest::ModelEntry& entry) {
  if (entry.archive) return {Unit{*entry.archive, &entry, nullptr}};
  std::vector<Unit> out;
  for (const auto& f : entry.files) out.push_back(Unit{f.path, &entry, &f});
  return out;
}

std::uint64_t download_bytes(const manifest::ModelEntry& entry) {
  std::uint64_t sum = 0;
  for (const Unit& unit : units(entry)) sum += unit.pinned_size();
  return sum;
}

// The first source that tells a size wins and failures are passed over silently. A stop, or no
// answer at all, falls back to the pinned size.
std::uint64_t size_of(const Unit& unit, std::span<const std::string> regions, Fetcher& fetcher, const Stop& stop) {
  for (const auto& url : unit.urls(regions)) {
    if (stop()) break;
    if (auto n = fetcher.size(url, stop)) return *n;
  }
  return unit.pinned_size();
}

// The suffix is appended rather than swapped in, so stem() gives the full file name back. A path
// without a file name, such as "a/b/", becomes "a/b/model.part".
std::filesystem::path partial_path(const std::filesystem::path& path) {
  const std::string name = path.has_filename() ? path.filename().string() : std::string("model");
  return path.parent_path() / (name + ".part");
}

// lstat does not follow links, so a link counts as nothing arrived, just like a missing file.
std::uint64_t arrived(const std::filesystem::path& path) {
  struct ::stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

bool is_half_download(std::string_view file_name) {
  const auto at = file_name.rfind(".tmp-");
  // The 5 skips ".tmp-" itself: for "a.tmp-123" the text tested for a process id is "123".
  return at != std::string_view::npos && platform::pid_in_name(file_name.substr(at + 5)).has_value();
}

// When the cause carries a proxy field, a failed name lookup or connection is laid to the proxy;
// failures of other kinds are not.
bool at_the_proxy(const log::Cause& cause) {
  if (cause.ends_in("proxy")) return true;
  const auto& f = cause.own_fields();
  const bool has_proxy = std::any_of(f.begin(), f.end(), [](const log::Field& x) { return x.first == "proxy"; });
  return has_proxy && (cause.ends_in("dns") || cause.ends_in("connect"));
}

std::string duration_text(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  auto trim = [](double v, std::string_view unit) {
    // Nine decimals are printed and the zeros cut back: 1,500,000,000 ns gives "1.5s". The decimal
    // point stops the loop, so 30 seconds keeps its own zero and gives "30s".
    std::string s = fmt::format("{:.9f}", v);
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s + std::string(unit);
  };
  if (ns >= 1'000'000'000) return trim(static_cast<double>(ns) / 1e9, "s");
  if (ns >= 1'000'000) return trim(static_cast<double>(ns) / 1e6, "ms");
  if (ns >= 1'000) return trim(static_cast<double>(ns) / 1e3, "µs");
  return fmt::format("{}ns", ns);
}

// Returns at the first source whose bytes the check accepts. The partial file stays on disk after
// a stop or a failed read or write, and is removed after a verdict. If the check itself fails, the
// whole fetch ends and the file is left alone.
std::expected<Fetched, DownloadError> fetch_first(std::span<const std::string> urls, const fs::path& partial,
                                                  const log::Fields& fields, Fetcher& fetcher,
                                                  const Progress& progress, const Check& check, const Stop& stop,
                                                  std::uint64_t cap) {
  if (urls.empty()) return fail(DownloadError::NoSource{partial.string()});
  // The check's verdict on the partial file, which is removed once judged:
  // an accepted file was moved into place, a refused one is of no use.
  auto judge = [&]() -> std::expected<Verdict, DownloadError> {
    auto verdict = check(partial);
    if (!verdict) return fail(DownloadError::Write{verdict.error()});
    std::error_code ec;
    fs::remove(partial, ec);
    return *verdict;
  };
  std::vector<Tried> tried;
  // The loop has no step of its own: a source is left behind by an explicit ++i, so a plain
  // continue asks the same one again.
  for (std::size_t i = 0; i < urls.size();) {
    const std::string& url = urls[i];
    if (stop()) return fail(interrupted(partial));
    // Read anew each round, since the previous source may have left bytes that this one can
    // continue.
    std::uint64_t have = arrived(partial);

    // A partial file that already holds the pinned size (an earlier run ended
    // before its check) is checked as it is; nothing past the pin is kept.
    if (cap != 0 && have >= cap) {
      if (have > cap && ::truncate(partial.c_str(), static_cast<off_t>(cap)) != 0)
        return fail(DownloadError::Write{io::Error::last_os("cannot shorten the download")});
      // With false the callback is given the expected total, with true the bytes in hand.
      progress(false, cap);
      progress(true, cap);
      auto verdict = judge();
      if (!verdict) return std::unexpected(std::move(verdict.error()));
      if (std::holds_alternative<Accepted>(*verdict)) return Fetched{url, std::move(tried)};
      // Bytes of unknown origin: start this source afresh.
      have = 0;
    }

    Reply reply = have > 0 ? fetcher.get_from(url, have, stop) : fetcher.get(url, stop);
    if (auto* failure = std::get_if<FetchFailure>(&reply)) {
      // Tested before recording, so that a request broken off by the stop is not logged as a
      // failed source.
      if (stop()) return fail(interrupted(partial));
      tried.push_back(record(url, failure->answered ? SourceFailure::source_failed : SourceFailure::network,
                             std::move(failure->cause), std::move(failure->text), fields));
      ++i;
      continue;
    }
    Body& body = std::get<Body>(reply);
    // A source may ignore the requested offset. With 500 bytes on disk and a reply starting at 0,
    // resume becomes 0 and the file is emptied below instead of appended to.
    const std::uint64_t resume = body.start == have ? have : 0;
    if (body.length) {
      // length covers only this reply: 300 bytes to come after 700 already on disk make a whole of
      // 1000.
      std::uint64_t whole = *body.length + resume;
      progress(false, cap != 0 ? std::min(whole, cap) : whole);
    }
    progress(true, resume);

    // The inner block closes the file before its length is read again or the check opens and
    // renames it.
    Attempt attempt;
    {
      const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (resume > 0 ? O_APPEND : O_TRUNC);
      io::Fd fd(::open(partial.c_str(), flags, 0666));
      if (!fd) return fail(DownloadError::Write{io::Error::last_os("cannot open the download")});
      attempt = copy_body(*body.reader, fd.get(), resume, cap, fetcher.stall_limit(), progress, stop);
    }
    body.reader.reset();

    switch (attempt.end) {
      case End::stopped:
        return fail(interrupted(partial));
      case End::write_failed:
        return fail(DownloadError::Write{*attempt.error});
      case End::read_failed: {
        log::Cause cause = log::Cause::io(*attempt.error);
        cause.within("read");
        tried.push_back(record(url, SourceFailure::network, std::move(cause), attempt.error->message(), fields));
        ++i;
        continue;
      }
      // have is the length at the start of this round. A source that brought 4096 bytes from
      // nothing is resumed at 4096; if the next round adds none, the length is no longer greater
      // than have and the source is recorded as failed.
      case End::stalled: {
        // A source that made progress before it fell silent is asked again at once.
        if (arrived(partial) > have) continue;
        log::Cause cause = log::Cause::make("stalled");
        cause.within("read");
        tried.push_back(record(url, SourceFailure::network, std::move(cause),
                               fmt::format("{}: no byte for {}", url, duration_text(fetcher.stall_limit())),
                               fields));
        ++i;
        continue;
      }
      case End::complete:
        break;
    }
    auto verdict = judge();
    if (!verdict) return std::unexpected(std::move(verdict.error()));
    if (std::holds_alternative<Accepted>(*verdict)) return Fetched{url, std::move(tried)};
    // judge has already removed the refused file, so the next source starts from zero instead of
    // adding to wrong bytes.
    tried.push_back(record(url, SourceFailure::hash_mismatch, log::Cause::make("hash"),
                           std::move(std::get<Mismatch>(*verdict).text), fields));
    ++i;
  }
  // Cuts off only ".part": "tokens.txt.part" is reported as "tokens.txt".
  std::string name = partial.stem().string();
  return fail(DownloadError::Failed{std::move(name), std::move(tried)});
}

std::expected<Downloaded, DownloadError> download_file_watched(const manifest::ModelEntry& entry,
                                                               const manifest::ModelFile& file,
                                                               const fs::path& models_dir,
                                                               std::span<const std::string> regions,
                                                               Fetcher& fetcher, const Progress& progress,
                                                               const Stop& stop) {
  const Unit unit{file.path, &entry, &file};
  const auto urls = unit.urls(regions);
  // Tested before the folder is made, so an entry without sources leaves nothing on disk.
  if (urls.empty()) return fail(DownloadError::NoSource{file.path});
  const fs::path target = entry.path_of(models_dir, file);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(DownloadError::Write{io::Error::os(ec.value(), "cannot make the model's folder")});
  // The partial file sits in the target's own folder, so the rename stays within one directory and
  // replaces an older file in a single step.
  const fs::path partial = partial_path(target);
  const log::Fields fields{{"model", known_names::model_value(entry.name)},
                           {"file", known_names::file_value(fs::path(file.path).filename().string())}};
  std::string measured;
  // The digest is taken before the rename, so a mismatch never reaches the target. It is compared
  // only for a pinned file, but measured is handed back either way. After the rename, the removal
  // in judge finds nothing and its error is ignored.
  Check check = [&](const fs::path& p) -> std::expected<Verdict, io::Error> {
    auto digest = manifest::sha256_file(p);
    if (!digest) return std::unexpected(digest.error());
    if (file.pinned() && *digest != file.sha256)
      return Mismatch{fmt::format("{} has sha256 {}, not the pinned {}", file.path, *digest, file.sha256)};
    if (::rename(p.c_str(), target.c_str()) != 0) return std::unexpected(io::Error::last_os("cannot put the model in place"));
    measured = std::move(*digest);
    return Accepted{};
  };
  // A file without a size passes 0, which turns off both the cut at the pin and the early check of
  // a full partial file.
  auto fetched = fetch_first(urls, partial, fields, fetcher, progress, check, stop, file.size.value_or(0));
  if (!fetched) return std::unexpected(fetched.error());
  return Downloaded{target, std::move(fetched->from), std::move(measured), std::move(fetched->tried)};
}

}  // namespace core::models::download
