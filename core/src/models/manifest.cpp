#include "models/manifest.hpp"

#include <array>
#include <span>

#include <fmt/format.h>

namespace core::models {

namespace {

using json::Json;

// The fields of each record in declared order, which the array form follows.
constexpr std::array<std::string_view, 2> manifest_fields{"default_recognizer", "models"};
constexpr std::array<std::string_view, 10> entry_fields{"name",    "version", "kind",         "platform", "files",
                                                        "sources", "archive", "archive_size", "note",     "label"};
constexpr std::array<std::string_view, 4> file_fields{"path", "sha256", "size", "optional"};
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

  const Json& v_;
  std::string_view what_;
  std::span<const std::string_view> fields_;
};

#define TRY(expr)                                        \
  if (auto r_ = (expr); !r_) return std::unexpected(r_.error())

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

std::expected<void, json::Error> check_file(const Json& v) {
  auto rec = Record::of(v, "a model file", file_fields);
  if (!rec) return std::unexpected(rec.error());
  TRY(rec->text("path"));
  TRY(rec->text("sha256"));
  TRY(rec->optional_count("size"));
  if (const Json* o = rec->get("optional"); o && !o->is_boolean()) return std::unexpected(rec->wrong("optional", "true or false"));
  return {};
}

std::expected<void, json::Error> check_source(const Json& v) {
  auto rec = Record::of(v, "a model source", source_fields);
  if (!rec) return std::unexpected(rec.error());
  TRY(rec->text("region"));
  TRY(rec->text("url"));
  return {};
}

std::expected<void, json::Error> check_label(const Json* v) {
  if (!v) return {};
  auto rec = Record::of(*v, "a model label", label_fields);
  if (!rec) return std::unexpected(rec.error());
  TRY(rec->text("zh"));
  TRY(rec->text("en"));
  return {};
}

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
  auto kind = kind_of(rec->optional("kind"));
  if (!kind) return std::unexpected(kind.error());
  out.kind = *kind;
  auto platform = rec->optional_text("platform");
  if (!platform) return std::unexpected(platform.error());
  out.platform = std::move(*platform);

  auto files = rec->list("files");
  if (!files) return std::unexpected(files.error());
  for (const Json& f : **files) TRY(check_file(f));
  auto sources = rec->list("sources");
  if (!sources) return std::unexpected(sources.error());
  for (const Json& s : **sources) TRY(check_source(s));
  TRY(rec->optional_text("archive"));
  TRY(rec->optional_count("archive_size"));
  TRY(rec->optional_text("note"));
  TRY(check_label(rec->optional("label")));
  return out;
}

#undef TRY

}  // namespace

// Form only: names need not be unique and the default recogniser need not
// name an entry; keys the manifest does not define are read over.
std::expected<Models, json::Error> Models::parse(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  auto rec = Record::of(*doc, "the model manifest", manifest_fields);
  if (!rec) return std::unexpected(rec.error());

  Models out;
  if (const Json* d = rec->get("default_recognizer")) {
    if (!d->is_string()) return std::unexpected(rec->wrong("default_recognizer", "a string"));
    out.default_recognizer_ = d->get<std::string>();
  }
  auto models = rec->list("models");
  if (!models) return std::unexpected(models.error());
  for (const Json& v : **models) {
    auto entry = entry_of(v);
    if (!entry) return std::unexpected(entry.error());
    out.entries_.push_back(std::move(*entry));
  }
  return out;
}

std::optional<std::string_view> Models::default_recognizer() const {
  if (default_recognizer_.empty()) return std::nullopt;
  return std::string_view(default_recognizer_);
}

}  // namespace core::models
