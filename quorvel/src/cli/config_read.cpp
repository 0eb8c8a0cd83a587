/*
 * Reads the two settings files strictly, by checking the text against a description of the allowed
 * keys before making a record from it. The small builders put together Shape values, the two shape
 * functions hold one finished description each, and read() runs the check and the conversion. A
 * new key has to be described here for its type and presence to be checked.
 */
#include "cli/config_read.hpp"

#include <string>
#include <vector>

namespace quorvel::cli {

namespace {

namespace session = core::contract::session;
using core::json::Error;
using core::json::Shape;
using core::json::ShapeField;
using Kind = Shape::Kind;

Shape scalar(Kind kind, bool nullable = false) {
  Shape s;
  s.kind = kind;
  s.nullable = nullable;
  return s;
}

// Takes the accepted words from the enum's own Words table, so a word added there is accepted here
// without a change. The name goes along in the shape.
template <class E>
Shape word(bool nullable) {
  Shape s = scalar(Kind::word, nullable);
  s.name = std::string(session::Words<E>::name);
  for (auto w : session::Words<E>::words) s.words.emplace_back(w);
  return s;
}

Shape record(std::string name, std::vector<ShapeField> fields, bool nullable = false) {
  Shape s = scalar(Kind::record, nullable);
  s.name = std::move(name);
  s.fields = std::move(fields);
  return s;
}

// Required fields refuse null; optional ones read null as absent; the flag and
// the tags may be left out but never given as null.
ShapeField required(std::string key, Shape shape) { return {std::move(key), true, std::move(shape)}; }
// Sets `nullable` on its own copy of the shape, so a shape shared by several fields stays as it
// was for the required ones.
ShapeField optional(std::string key, Shape shape) {
  shape.nullable = true;
  return {std::move(key), false, std::move(shape)};
}
// Leaves the shape as given. With `minutes_both_langs`, a missing key passes, but null is refused
// because the boolean shape is not nullable.
ShapeField defaulted(std::string key, Shape shape) { return {std::move(key), false, std::move(shape)}; }

// Built on the first call and kept for the life of the program; the language makes that first
// initialisation sound even when threads meet in it. Callers hold a reference to it.
const Shape& library_config_shape() {
  static const Shape shape = [] {
    Shape tags = scalar(Kind::list);
    // A list's shape carries the shape of its elements in `element`; here one entry says that each
    // tag is a string.
    tags.element.push_back(scalar(Kind::string));
    const Shape text = scalar(Kind::string);
    const Shape count = scalar(Kind::u32);
    return record("Config",
                  {
                      required("library_version", count),
                      required("default_lang", text),
                      required("intelligence", record("Intelligence", {
                                                                          required("mode", word<session::IntelligenceMode>(false)),
                                                                          optional("endpoint", text),
                                                                          optional("key_ref", text),
                                                                          optional("model", text),
                                                                          optional("agent", text),
                                                                          optional("effort", text),
                                                                      })),
                      optional("recognizer", text),
                      optional("consent", scalar(Kind::any)),
                      optional("summary_interval_min", count),
                      defaulted("minutes_both_langs", scalar(Kind::boolean)),
                      defaulted("default_tags", tags),
                      optional("audio_retention", word<session::Retention>(true)),
                      optional("threads", record("Threads", {
                                                                optional("asr", count),
                                                                optional("embed", count),
                                                                optional("diarize", count),
                                                            })),
                  });
  }();
  return shape;
}

// Both keys are optional, so an empty object is a valid file, and a null library reads as none
// named.
const Shape& app_config_shape() {
  static const Shape shape = record("AppConfig", {
                                                     optional("library", scalar(Kind::string)),
                                                     optional("terms_accepted", scalar(Kind::string)),
                                                 });
  return shape;
}

// The text read against the shape, then made into the record: a text that
// passed the shape always makes one.
template <class R>
std::expected<R, Error> read(std::string_view text, const Shape& shape) {
  // The depth limit and the shape are applied while parsing, and a failure leaves with the
  // parser's error unchanged. from_json must be given just a value that got through here, since
  // its result is returned without a further check.
  auto value = core::json::parse_settings(text, shape, config_max_depth);
  if (!value) return std::unexpected(std::move(value.error()));
  return R::from_json(*value);
}

}  // namespace

std::expected<session::Config, Error> parse_library_config(std::string_view text) {
  return read<session::Config>(text, library_config_shape());
}

std::expected<session::AppConfig, Error> parse_app_config(std::string_view text) {
  return read<session::AppConfig>(text, app_config_shape());
}

}  // namespace quorvel::cli
