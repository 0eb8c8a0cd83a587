/*
 * Turns manifest JSON into model entries and checks the files on disk against the sizes and
 * digests those entries pin. Parsing goes down from the manifest to its entries, files, sources
 * and labels, reading each through a Record and passing the first error straight up, so a caller
 * gets a complete Models or none. The built-in text is parsed once and shared unchanged, while the
 * checks look at the disk anew on each call.
 */
#include "models/manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "io/fd.hpp"
#include "json/fast.hpp"
#include "platform/sha256.hpp"

namespace core::models::manifest {

namespace {

using json::Json;

// The fields of each record in declared order, which the array form follows.
constexpr std::array<std::string_view, 2> manifest_fields{"default_recognizer", "models"};
// The order is part of the format, because array records find their values by position. A new
// field belongs at the end: one put in the middle would shift the meaning of arrays already
// written.
constexpr std::array<std::string_view, 11> entry_fields{"name",    "version", "kind",         "platform", "files",
                                                        "sources", "archive", "archive_size", "note",     "label",
                                                        "archive_sha256"};
constexpr std::array<std::string_view, 5> file_fields{"path", "sha256", "size", "optional", "remote"};
constexpr std::array<std::string_view, 2> source_fields{"region", "url"};
constexpr std::array<std::string_view, 2> label_fields{"zh", "en"};

// One record read either as an object by key or as an array of its values in
// declared order (trailing optional values may be left off).
class Record {
 public:
  // Refused when `v` is neither an object nor an array, or an array holds more
  // values than the record has fields. `fields` must outlive the record.
  static std::expected<Record, json::Error> of(const Json& v, std::string_view what,
                                               std::span<const std::string_view> fields) {
    if (!v.is_object() && !v.is_array())
      return std::unexpected(json::data_error(fmt::format("{} must be an object", what)));
    // Too few values pass here. A field the array does not reach reads as absent, and text() or
    // list() then refuses it if it is required.
    if (v.is_array() && v.size() > fields.size())
      return std::unexpected(
          json::data_error(fmt::format("{} takes at most {} values, not {}", what, fields.size(), v.size())));
    return Record(v, what, fields);
  }

  // The value of a field, or nullptr when it is absent.
  const Json* get(std::string_view field) const {
    if (v_.is_object()) {
      auto it = v_.find(field);
      return it == v_.end() ? nullptr : &*it;
    }
    // The field's position in fields_ is its index in the array. In the file record ["a.bin",
    // "ab12"], "sha256" is index 1 and found, while "size" is index 2, past the end, and so
    // absent.
    std::size_t i = 0;
    for (auto f : fields_) {
      if (f == field) return i < v_.size() ? &v_[i] : nullptr;
      ++i;
    }
    return nullptr;
  }

  std::expected<std::string, json::Error> text(std::string_view field) const {
    const Json* x = get(field);
    if (!x) return std::unexpected(missing(field));
    if (!x->is_string()) return std::unexpected(wrong(field, "a string"));
    return x->get<std::string>();
  }

  // An optional value: absent and null read alike.
  const Json* optional(std::string_view field) const {
    // Null matters for the array form, where it holds the place of a value left out before a later
    // one.
    const Json* x = get(field);
    return x && !x->is_null() ? x : nullptr;
  }

  std::expected<std::optional<std::string>, json::Error> optional_text(std::string_view field) const {
    const Json* x = optional(field);
    if (!x) return std::nullopt;
    if (!x->is_string()) return std::unexpected(wrong(field, "a string"));
    return x->get<std::string>();
  }

  std::expected<void, json::Error> optional_count(std::string_view field) const {
    const Json* x = optional(field);
    // A whole number may be held as signed or unsigned, so both are tried: 5 passes in either
    // form, -1 and 2.5 are refused. The signed value is read only once the number is known to be
    // an integer.
    if (x && !x->is_number_unsigned() && !(x->is_number_integer() && x->get<std::int64_t>() >= 0))
      return std::unexpected(wrong(field, "a whole number of 0 or more"));
    return {};
  }

  std::expected<const Json*, json::Error> list(std::string_view field) const {
    const Json* x = get(field);
    if (!x) return std::unexpected(missing(field));
    if (!x->is_array()) return std::unexpected(wrong(field, "a list"));
    return x;
  }

  json::Error missing(std::string_view field) const {
    return json::data_error(fmt::format("{} is missing \"{}\"", what_, field));
  }
  json::Error wrong(std::string_view field, std::string_view should) const {
    return json::data_error(fmt::format("\"{}\" of {} must be {}", field, what_, should));
  }

 private:
  Record(const Json& v, std::string_view what, std::span<const std::string_view> fields)
      : v_(v), what_(what), fields_(fields) {}

  // Only references and views are kept, so the JSON value and the `what` text must outlive the
  // record as well.
  const Json& v_;
  std::string_view what_;
  std::span<const std::string_view> fields_;
};

// Leaves the calling function with the error of `expr` and drops its value on success. r_ lives
// only inside the if, so several uses in one function do not clash.
#define TRY(expr)                                        \
  if (auto r_ = (expr); !r_) return std::unexpected(r_.error())

// Takes the kind either as a word, "llm", or as an object with that word as its single key and
// null as its value, {"llm": null}. An absent kind is not an error, but an unknown word is.
std::expected<std::optional<ModelKind>, json::Error> kind_of(const Json* x) {
  if (!x) return std::nullopt;
  std::string word;
  if (x->is_string()) {
    word = x->get<std::string>();
  } else if (x->is_object() && x->size() == 1 && x->begin().value().is_null()) {
    word = x->begin().key();
  } else {
    return std::unexpected(json::data_error("\"kind\" must be \"transducer\" or \"llm\""));
  }
  if (word == "transducer") return ModelKind::transducer;
  if (word == "llm") return ModelKind::llm;
  return std::unexpected(
      json::data_error(fmt::format("unknown kind \"{}\", expected one of \"transducer\", \"llm\"", word)));
}

std::expected<std::optional<std::uint64_t>, json::Error> count_of(const Record& rec, std::string_view field) {
  // The range must be checked before the conversion below, which would turn -1 into a huge
  // unsigned number.
  TRY(rec.optional_count(field));
  const Json* x = rec.optional(field);
  if (!x) return std::nullopt;
  return x->get<std::uint64_t>();
}

// A file's path is joined under its model's folder, so it must stay there:
// relative, not empty, "/" between non-empty components, none of them "..",
// and no "\" that another system could read as a separator.
bool stays_inside(std::string_view path) {
  if (path.empty() || path.find('\\') != std::string_view::npos) return false;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    // Each round takes the part up to the next "/", or the rest when there is none. "a/b" gives
    // "a" and "b"; "/a" gives an empty first part and "a/" an empty last one, so both are refused.
    // Only a part that is exactly ".." counts, so "..a" passes.
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::expected<ModelFile, json::Error> file_of(const Json& v) {
  auto rec = Record::of(v, "a model file", file_fields);
  if (!rec) return std::unexpected(rec.error());
  ModelFile out;
  auto path = rec->text("path");
  if (!path) return std::unexpected(path.error());
  if (!stays_inside(*path))
    return std::unexpected(json::data_error(fmt::format(
        "model file path \"{}\" must be relative to the model's folder, without \"..\", \"\\\" or empty parts",
        *path)));
  out.path = std::move(*path);
  auto sha = rec->text("sha256");
  if (!sha) return std::unexpected(sha.error());
  out.sha256 = std::move(*sha);
  auto size = count_of(*rec, "size");
  if (!size) return std::unexpected(size.error());
  out.size = *size;
  // Read with get(), not optional(), so null is refused here and only an absent field keeps the
  // default. An array record that gives "remote" must therefore hold true or false in this place.
  if (const Json* o = rec->get("optional")) {
    if (!o->is_boolean()) return std::unexpected(rec->wrong("optional", "true or false"));
    out.optional = o->get<bool>();
  }
  auto remote = rec->optional_text("remote");
  if (!remote) return std::unexpected(remote.error());
  // The remote path is held to the same rule as the local one, and the error names both paths so
  // the record can be found.
  if (*remote && !stays_inside(**remote))
    return std::unexpected(json::data_error(fmt::format(
        "remote path \"{}\" of model file \"{}\" must be relative, without \"..\", \"\\\" or empty parts", **remote,
        out.path)));
  out.remote = std::move(*remote);
  return out;
}

std::expected<ModelSource, json::Error> source_of(const Json& v) {
  auto rec = Record::of(v, "a model source", source_fields);
  if (!rec) return std::unexpected(rec.error());
  auto region = rec->text("region");
  if (!region) return std::unexpected(region.error());
  auto url = rec->text("url");
  if (!url) return std::unexpected(url.error());
  return ModelSource{std::move(*region), std::move(*url)};
}

std::expected<std::optional<Label>, json::Error> label_of(const Json* v) {
  // The label as a whole may be left out, but one that is given needs both languages.
  if (!v) return std::nullopt;
  auto rec = Record::of(*v, "a model label", label_fields);
  if (!rec) return std::unexpected(rec.error());
  auto zh = rec->text("zh");
  if (!zh) return std::unexpected(zh.error());
  auto en = rec->text("en");
  if (!en) return std::unexpected(en.error());
  return Label{std::move(*zh), std::move(*en)};
}

// The name and version make one folder name under the models folder.
bool one_component(std::string_view text) { return text.find_first_of("/\\") == std::string_view::npos; }

std::expected<ModelEntry, json::Error> entry_of(const Json& v) {
  auto rec = Record::of(v, "a model entry", entry_fields);
  if (!rec) return std::unexpected(rec.error());
  ModelEntry out;
  auto name = rec->text("name");
  if (!name) return std::unexpected(name.error());
  out.name = std::move(*name);
  auto version = rec->text("version");
  if (!version) return std::unexpected(version.error());
  out.version = std::move(*version);
  // Checked before anything else is read, since dir() builds the folder name from these two texts
  // and a separator in either would make it more than one folder.
  if (!one_component(out.name) || !one_component(out.version))
    return std::unexpected(json::data_error(
        fmt::format("model \"{}\" version \"{}\" must not hold \"/\" or \"\\\"", out.name, out.version)));
  auto kind = kind_of(rec->optional("kind"));
  if (!kind) return std::unexpected(kind.error());
  out.kind = *kind;
  auto platform = rec->optional_text("platform");
  if (!platform) return std::unexpected(platform.error());
  out.platform = std::move(*platform);

  auto files = rec->list("files");
  if (!files) return std::unexpected(files.error());
  // Manifest order is kept, and check() and damaged() rely on it: they report the first file that
  // fails.
  for (const Json& f : **files) {
    auto file = file_of(f);
    if (!file) return std::unexpected(file.error());
    out.files.push_back(std::move(*file));
  }
  auto sources = rec->list("sources");
  if (!sources) return std::unexpected(sources.error());
  for (const Json& s : **sources) {
    auto source = source_of(s);
    if (!source) return std::unexpected(source.error());
    out.sources.push_back(std::move(*source));
  }
  auto archive = rec->optional_text("archive");
  if (!archive) return std::unexpected(archive.error());
  out.archive = std::move(*archive);
  auto archive_size = count_of(*rec, "archive_size");
  if (!archive_size) return std::unexpected(archive_size.error());
  out.archive_size = *archive_size;
  auto note = rec->optional_text("note");
  if (!note) return std::unexpected(note.error());
  out.note = std::move(*note);
  auto label = label_of(rec->optional("label"));
  if (!label) return std::unexpected(label.error());
  out.label = std::move(*label);
  auto archive_sha256 = rec->optional_text("archive_sha256");
  if (!archive_sha256) return std::unexpected(archive_sha256.error());
  out.archive_sha256 = std::move(*archive_sha256);
  return out;
}

#undef TRY

}  // namespace

// Form only: names need not be unique and the default recogniser need not
// name an entry; keys the manifest does not define are read over.
std::expected<Models, json::Error> Models::parse(std::string_view text) {
  // The built-in manifest is read at every start: the fast reader makes the
  // same tree of any document it takes, the strict one words the error of the rest.
  auto fast = json::parse_fast(text);
  // The strict reader runs only when the fast one refuses the text, and a document it accepts is
  // still used.
  auto doc = fast ? std::expected<Json, json::Error>(std::move(*fast)) : json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  auto rec = Record::of(*doc, "the model manifest", manifest_fields);
  if (!rec) return std::unexpected(rec.error());

  Models out;
  // An absent key leaves the name empty, which default_recognizer() reports as nothing. Null is
  // not a string and is refused.
  if (const Json* d = rec->get("default_recognizer")) {
    if (!d->is_string()) return std::unexpected(rec->wrong("default_recognizer", "a string"));
    out.default_recognizer_ = d->get<std::string>();
  }
  auto models = rec->list("models");
  if (!models) return std::unexpected(models.error());
  for (const Json& v : **models) {
    auto entry = entry_of(v);
    // One bad entry refuses the whole manifest; the entries read before it are discarded.
    if (!entry) return std::unexpected(entry.error());
    out.entries_.push_back(std::move(*entry));
  }
  return out;
}

const ModelEntry* Models::get(std::string_view name) const { return get_on(name, build_platform()); }

const ModelEntry* Models::get_on(std::string_view name, std::string_view platform) const {
  // The first match in manifest order wins. Since an entry without a platform serves all of them,
  // one listed ahead of a platform's own entry of the same name hides it.
  for (const auto& e : entries_)
    if (e.name == name && serves(e, platform)) return &e;
  return nullptr;
}

std::optional<std::string_view> Models::default_recognizer() const {
  if (default_recognizer_.empty()) return std::nullopt;
  return std::string_view(default_recognizer_);
}

// NotPinned is usable because check() gives it only when each required file is there with its
// pinned size, if it has one, and some merely lack a digest to compare.
bool usable(const ModelStatus& s) {
  return std::holds_alternative<status::Ok>(s) || std::holds_alternative<status::NotPinned>(s);
}

bool serves(const ModelEntry& entry, std::string_view platform) {
  return !entry.platform || *entry.platform == platform;
}

// Fixed when the program is built: the two adjacent literals join into one, such as
// "macos-aarch64". serves() compares it letter for letter with the manifest's platform text.
std::string_view build_platform() {
  return
#if defined(__APPLE__)
      "macos-"
#else
      "linux-"
#endif
#if defined(__aarch64__)
      "aarch64";
#else
      "x86_64";
#endif
}

namespace {

// The length the file's metadata gives, links followed; nothing when it cannot be read.
std::optional<std::uint64_t> length_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

std::uint64_t ModelEntry::pinned_bytes() const {
  std::uint64_t sum = 0;
  // A file without a size adds 0, and optional files are counted too: sizes 10, none and 5 give
  // 15.
  for (const auto& f : files) sum += f.size.value_or(0);
  return sum;
}

std::filesystem::path ModelEntry::dir(const std::filesystem::path& models_dir) const {
  // Name "asr" and version "1.2" give the folder "asr-1.2".
  return models_dir / (name + "-" + version);
}

std::filesystem::path ModelEntry::path_of(const std::filesystem::path& models_dir, const ModelFile& file) const {
  // Joining an absolute path would replace the folder on the left altogether; parse() refuses such
  // paths, which keeps the result below dir().
  return dir(models_dir) / file.path;
}

// Goes through the required files in manifest order and returns at the first that fails. Optional
// files are passed over even when they are on disk.
ModelStatus ModelEntry::check(const std::filesystem::path& models_dir) const {
  std::vector<std::string> not_pinned;
  for (const auto& file : files) {
    if (file.optional) continue;
    const auto on_disk = path_of(models_dir, file);
    const auto length = length_of(on_disk);
    // Missing stands for each failure to read the metadata, not only for a file that is absent.
    if (!length) return status::Missing{file.path};
    // The length is compared before the digest, so a partly written file is found out without
    // reading all of it.
    if (file.size && *length != *file.size) return status::WrongSize{file.path, *length};
    if (!file.pinned()) {
      // Only noted for now: a later file that is missing or wrong must take precedence over a lack
      // of pins.
      not_pinned.push_back(file.path);
      continue;
    }
    auto digest = sha256_file(on_disk);
    if (!digest) return status::Unreadable{file.path, digest.error().message()};
    // Compared as text, so a pin has to be written in the same form and letter case that hex()
    // produces.
    if (*digest != file.sha256) return status::WrongHash{file.path, std::move(*digest)};
  }
  if (!not_pinned.empty()) return status::NotPinned{std::move(not_pinned)};
  return status::Ok{};
}

// A quick look that reads lengths but no contents. With 100 bytes pinned, a file of 60 is
// reported, while one of 100 with other contents is not. A missing file does not count as damage
// here, unlike in check().
std::optional<std::string> ModelEntry::damaged(const std::filesystem::path& models_dir) const {
  for (const auto& file : files) {
    if (file.optional || !file.size) continue;
    const auto length = length_of(path_of(models_dir, file));
    if (length && *length != *file.size) return file.path;
  }
  return std::nullopt;
}

std::vector<const ModelSource*> ModelEntry::sources_for(std::span<const std::string> regions) const {
  // The pointers lead into this entry's own sources, so they hold only while the entry lives and
  // its list is unchanged.
  std::vector<const ModelSource*> out;
  for (const auto& s : sources)
    if (!s.url.empty()) out.push_back(&s);
  auto key = [&](const ModelSource* s) {
    // A source's rank is the position of its region in the caller's list, or the list's length
    // when it is not there. With regions {"b", "a"}, "b" ranks 0, "a" 1 and "c" 2, so unlisted
    // regions come last but are still offered.
    return static_cast<std::size_t>(std::find(regions.begin(), regions.end(), s->region) - regions.begin());
  };
  // The sort must be stable so that sources of equal rank keep their manifest order.
  std::stable_sort(out.begin(), out.end(), [&](const ModelSource* a, const ModelSource* b) { return key(a) < key(b); });
  return out;
}

// One region for each source that has a URL, in manifest order; repeats are kept.
std::vector<std::string> ModelEntry::regions() const {
  std::vector<std::string> out;
  for (const auto& s : sources)
    if (!s.url.empty()) out.push_back(s.region);
  return out;
}

namespace {

// When the built-in text does not parse, models is empty and so is hosts.
struct Builtin {
  std::optional<Models> models;
  std::vector<std::string> hosts;
};

const Builtin& builtin_copy() {
  // Runs once, at the first call from any thread, and a failed parse is kept like a good one.
  // builtin() and known_hosts() share this copy, so the pointer and the list they hand out stay
  // valid until the process ends.
  static const Builtin copy = [] {
    Builtin b;
    if (auto parsed = Models::parse(BUILTIN_MANIFEST)) b.models = std::move(*parsed);
    if (b.models) {
      for (const auto& e : b.models->entries())
        for (const auto& s : e.sources) b.hosts.push_back(host_of(s.url));
      std::sort(b.hosts.begin(), b.hosts.end());
      b.hosts.erase(std::unique(b.hosts.begin(), b.hosts.end()), b.hosts.end());
    }
    return b;
  }();
  return copy;
}

}  // namespace

const Models* builtin() {
  const auto& copy = builtin_copy();
  return copy.models ? &*copy.models : nullptr;
}

const std::vector<std::string>& known_hosts() { return builtin_copy().hosts; }

// Hashes the file in pieces of up to 8192 bytes, so memory use does not grow with the size of a
// model. Failures to open or read carry the system's error, and those of the hasher the kind
// `other`.
std::expected<std::string, io::Error> sha256_file(const std::filesystem::path& path) {
  io::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(io::Error::last_os(fmt::format("cannot open {}", path.string())));
  auto hasher = platform::sha256::Hasher::start();
  if (!hasher) return std::unexpected(io::Error::make(io::Kind::other, "SHA-256 is not available: " + hasher.error()));
  std::array<std::byte, 8192> buf;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal arrived before any byte was read; that is no failure of the file, so the read is
      // repeated.
      if (errno == EINTR) continue;
      return std::unexpected(io::Error::last_os(fmt::format("cannot read {}", path.string())));
    }
    if (n == 0) break;
    // A read may return fewer bytes than the buffer holds, so only the n that arrived are hashed;
    // the rest is left over from earlier rounds.
    if (!hasher->update(std::span(buf.data(), static_cast<std::size_t>(n))))
      return std::unexpected(io::Error::make(io::Kind::other, "SHA-256 failed"));
  }
  auto digest = hasher->finish();
  if (!digest) return std::unexpected(io::Error::make(io::Kind::other, digest.error()));
  return hex(*digest);
}

std::string host_of(std::string_view url) {
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The path has to be gone by now, or an "@" inside it would be taken for the end of the user
  // part.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest.empty() ? url : rest);
}

}  // namespace core::models::manifest
