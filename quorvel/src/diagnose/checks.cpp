/*
 * Reduces a doctor check to a row of words that are known beforehand. check_row builds the row
 * field by field and leaves a field out when its value is missing, of the wrong type or not
 * accepted; name, ok and the fields of a failed source are always written, with a fallback. Texts
 * are compared with fixed tables, passed through known_names or held to a narrow form before they
 * are copied.
 */
#include "diagnose/checks.hpp"

#include <algorithm>

#include "intelligence/agents/table.hpp"
#include "models/known_names.hpp"
#include "trail/trail.hpp"

namespace quorvel::diagnose {

namespace {

// Gives nothing for a value that is not an object, so callers can pass any JSON without testing it
// first.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

template <class Table>
bool among(const Table& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

// Accepts parts of a-z and "_" joined by single dots. "io.not_found" passes as "io" and then
// "not_found"; "io..x", "io.", an empty text, digits and capitals are refused.
bool dotted_lowercase(std::string_view cause) {
  while (true) {
    const auto dot = cause.find('.');
    const std::string_view part = cause.substr(0, dot);
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }))
      return false;
    if (dot == std::string_view::npos) return true;
    cause.remove_prefix(dot + 1);
  }
}

}  // namespace

std::string check_name(const Json& name) {
  static constexpr std::array<std::string_view, 15> known{
      "config", "library", "language", "permission", "recognizer", "models.json", "voiceprints", "downloads",
      "hotwords", "disk", "audio", "sources", "harness", "intelligence", "local_model"};
  // A name that is no string becomes empty, matches nothing and ends as "other".
  const std::string text = name.is_string() ? name.get<std::string>() : std::string();
  if (among(known, text)) return text;
  // The 6 is the length of "model:". What follows goes through model_value and is not copied as it
  // stands.
  if (text.starts_with("model:")) return "model:" + core::models::known_names::model_value(text.substr(6)).render();
  return "other";
}

std::optional<std::string_view> code_of(const Json& check) {
  static constexpr std::array<std::string_view, 6> why_words{"missing", "broken", "granted",
                                                             "not_asked", "denied", "cannot_check"};
  static constexpr std::array<std::string_view, 19> doctor_words{
      "low",         "broken",      "denied",      "missing",    "granted",      "invalid",
      "not_asked",   "not_found",   "leftovers",   "is_a_file",  "no_library",   "not_pinned",
      "other_model", "not_written", "cannot_check", "not_writable", "not_a_library", "config_broken",
      "move_unfinished"};
  // The table's own word comes back, so that the code outlives the row.
  const auto listed = [](const auto& table, const std::optional<std::string>& word) -> std::optional<std::string_view> {
    if (!word) return std::nullopt;
    const auto it = std::find(table.begin(), table.end(), *word);
    if (it == table.end()) return std::nullopt;
    return *it;
  };
  // The order sets the precedence: a listed "why" wins over any code in the details, and the
  // doctor's own words come before the trail's codes. An unlisted "why" does not end the search.
  if (auto why = listed(why_words, text_member(check, "why"))) return why;
  const Json* details = member(check, "_diagnose");
  const auto code = details ? text_member(*details, "code") : std::nullopt;
  if (auto word = listed(doctor_words, code)) return word;
  return listed(trail::known_codes(), code);
}

std::string one_of_or_other(std::string_view text, const std::array<std::string_view, 4>& words) {
  return among(words, text) ? std::string(text) : std::string("other");
}

Json failed_source_row(const Json& source) {
  Json row = Json::object();
  auto host = text_member(source, "host");
  // A missing host is written as an empty text, so the row has both fields in every case.
  row["host"] = host ? core::models::known_names::host_value(*host).render() : std::string();
  // A missing reason becomes an empty text, which is not among the four words and so gives
  // "other".
  row["why"] = one_of_or_other(text_member(source, "why").value_or(""),
                               {"proxy", "network", "source_failed", "hash_mismatch"});
  return row;
}

Json check_row(const Json& check) {
  Json row = Json::object();
  const Json* name = member(check, "name");
  row["name"] = check_name(name ? *name : Json());
  const Json* ok = member(check, "ok");
  // A missing "ok", or one that is not a boolean, counts as failed.
  row["ok"] = ok && ok->is_boolean() && ok->get<bool>();
  if (auto code = code_of(check)) row["code"] = std::string(*code);
  if (auto source = text_member(check, "source")) row["source"] = core::models::known_names::host_value(*source).render();
  if (const Json* failed = member(check, "failed_sources"); failed && failed->is_array()) {
    Json rows = Json::array();
    for (const auto& f : *failed) rows.push_back(failed_source_row(f));
    row["failed_sources"] = std::move(rows);
  }
  if (const Json* details = member(check, "_diagnose")) {
    if (auto cause = text_member(*details, "cause"); cause && dotted_lowercase(*cause)) row["cause"] = *cause;
    if (const Json* free = member(*details, "free_bytes")) {
      // The JSON type keeps unsigned and signed integers apart, so both are tried. Negative
      // numbers, fractions and texts leave the field out.
      if (free->is_number_unsigned()) row["free_bytes"] = free->get<std::uint64_t>();
      else if (free->is_number_integer() && free->get<std::int64_t>() >= 0) row["free_bytes"] = free->get<std::int64_t>();
    }
    if (auto root = text_member(*details, "root"); root && (*root == "app_data" || *root == "audio")) row["root"] = *root;
  }
  // Besides the two fixed words, an id is accepted if the agents table has a row for it.
  if (auto which = text_member(check, "which");
      which && (*which == "system" || *which == "mic" || core::intelligence::agents::row(*which)))
    row["which"] = *which;
  return row;
}

}  // namespace quorvel::diagnose
