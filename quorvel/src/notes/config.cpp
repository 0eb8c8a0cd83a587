/*
 * Answers three commands over settings that live in two places, the app config and the library's
 * config.json. Listing and reading share one path: read_library loads the library's JSON, settings
 * merges it with the app config and the defaults into rows, and line_of words a row where it has a
 * sentence for it. Setting a value takes another path: the text is checked and converted first,
 * the library is found next, and session::edit_library_config does the write. A change of
 * audio_retention goes further and sweeps the library's recordings once the new value is stored.
 */
#include "notes/config.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "clock.hpp"
#include "contract/layout.hpp"
#include "contract/render.hpp"
#include "contract/render/zone.hpp"
#include "contract/schema.hpp"
#include "intelligence/agents/table.hpp"
#include "intel/backend.hpp"
#include "intelligence/endpoint/forms.hpp"
#include "intelligence/endpoint/key.hpp"
#include "io/file.hpp"
#include "io/settings.hpp"
#include "library/device.hpp"
#include "models/manifest.hpp"
#include "pipeline/retention.hpp"
#include "report/bytes.hpp"
#include "report/failure_reports.hpp"
#include "strings/card/words.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "text/white_space.hpp"

namespace quorvel::notes {

namespace fs = std::filesystem;
namespace session = core::contract::session;
namespace say = strings::table::say;
namespace sentence = strings::sentence;
using cli::Json;
using strings::table::text_by_id;

namespace {

// Descends only into members that carry a "properties" object of their own, so a group adds no
// name for itself. A group threads with asr inside yields threads.asr, while an object without
// "properties" is recorded as a leaf.
void walk(const Json& properties, const std::string& prefix, std::vector<std::string>& out) {
  for (auto it = properties.begin(); it != properties.end(); ++it) {
    const std::string name = prefix.empty() ? it.key() : prefix + "." + it.key();
    if (it->is_object() && it->contains("properties") && (*it)["properties"].is_object())
      walk((*it)["properties"], name, out);
    else
      out.push_back(name);
  }
}

// The value shown for a key the library config leaves out. Null means there is no default to show,
// which line_of has to cope with for the keys it words.
Json default_of(std::string_view key) {
  if (key == "recognizer") {
    // Either step can come up empty, no built-in manifest or no default recognizer in it, and both
    // end in null.
    if (const auto* m = core::models::manifest::builtin())
      if (auto r = m->default_recognizer()) return std::string(*r);
    return nullptr;
  }
  if (key == "intelligence.mode") return "skill";
  if (key == "minutes_both_langs") return false;
  if (key == "summary_interval_min") return 5;
  if (key == "default_tags") return Json::array();
  if (key == "threads.asr") return 2;
  if (key == "threads.embed") return 1;
  if (key == "threads.diarize") return 4;
  if (key == "audio_retention") return "forever";
  return nullptr;
}

// Follows a dotted key one member at a time: threads.asr is cut at index 7, looks up threads, then
// starts again at 8 for asr and returns it. The pointer leads into root and lives no longer than
// it. A stored null is still found, so only a null pointer means the key is absent.
const Json* lookup(const Json& root, std::string_view key) {
  const Json* at = &root;
  for (std::size_t start = 0;;) {
    const auto dot = key.find('.', start);
    const std::string part(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    // Covers both a missing member and a plain value in the middle of the path, before the line
    // below indexes into it.
    if (!at->is_object() || !at->contains(part)) return nullptr;
    at = &(*at)[part];
    if (dot == std::string_view::npos) return at;
    start = dot + 1;
  }
}

// The pointer is into the caller's vector, so the vector must outlive it and stay unchanged while
// it is used.
const Setting* row_of(const std::vector<Setting>& all, std::string_view key) {
  auto it = std::find_if(all.begin(), all.end(), [&](const Setting& s) { return s.key == key; });
  return it == all.end() ? nullptr : &*it;
}

// Strings come back bare, because dump would wrap them in quotes: forever, not "forever".
std::string text_of(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

std::string change_hint(strings::Lang lang, std::string_view key, strings::table::Sentence placeholder,
                        const strings::Cmd& prefix) {
  return say::change_it(lang,
                        prefix.say("config set " + std::string(key) + " " + std::string(text_by_id(lang, placeholder))));
}

// Gives nothing for a missing row, a value that is not a string, or one of white space alone, so
// callers can add the text to a sentence without further checks.
std::optional<std::string> non_blank_text(const std::vector<Setting>& all, std::string_view key) {
  const auto* row = row_of(all, key);
  if (!row || !row->value.is_string()) return std::nullopt;
  const std::string t(core::text::trim_white_space(row->value.get<std::string>()));
  if (t.empty()) return std::nullopt;
  return t;
}

// Names who writes the notes. A mode that is not a string, or that no branch knows, gets the
// wording of skill, which is also what default_of gives for this key.
std::string mode_text(strings::Lang lang, const Json& mode, const std::vector<Setting>& all) {
  const std::string m = mode.is_string() ? mode.get<std::string>() : "";
  if (m == "byok") {
    std::string said(text_by_id(lang, sentence::writer_byok));
    // Only the host is taken from the endpoint for the sentence, and a blank endpoint leaves the
    // plain wording.
    if (auto endpoint = non_blank_text(all, "intelligence.endpoint")) said = say::note_with_note(lang, said, core::intelligence::endpoint::host(*endpoint));
    return said;
  }
  if (m == "harness") {
    std::string said(text_by_id(lang, sentence::writer_harness));
    // An agent the table has no name for is shown by its stored text.
    if (auto agent = non_blank_text(all, "intelligence.agent"))
      said = say::note_with_note(lang, said, std::string(core::intelligence::agents::name_of(*agent).value_or(*agent)));
    return said;
  }
  if (m == "local") return std::string(text_by_id(lang, sentence::writer_local));
  if (m == "hosted") return std::string(text_by_id(lang, sentence::mode_account));
  return std::string(text_by_id(lang, sentence::writer_skill));
}

// Both tests are needed because a non-negative number can be held as signed: the 5 from default_of
// is built from an int and fails the first test, then passes the second.
bool whole_number(const Json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0); }

// After a successful read_library the two go together: config is filled exactly when library is.
// cmd_config_get relies on this when it checks only library before looking up a row.
struct Read {
  std::optional<fs::path> library;
  std::optional<Json> config;
};

// The library in use and its config.json as one JSON value, or why it cannot be read.
[[nodiscard]]
std::expected<Read, cli::Failure> read_library(const cli::LibraryOption& option, strings::Lang lang) {
  // Two layers of answer: an error is a failure to report, while a success holding nothing means
  // no library is in use, which is returned as an empty Read and not as a failure.
  auto library = cli::library_in_use(option, lang);
  if (!library) return std::unexpected(std::move(library.error()));
  Read out;
  out.library = *library;
  if (!*library) return out;
  auto text = core::io::read_all(session::Config::path(**library), core::io::settings_max_bytes);
  std::optional<Json> value;
  // Using the file's own JSON lets settings tell a key that was left out from one that was set.
  // Nothing here checks the types of the values, so code that reads the rows tests them before
  // use.
  if (text) {
    auto parsed = core::json::parse(*text);
    if (parsed) value = std::move(*parsed);
  }
  // Reached when the file could not be read or parsed. Opening the library then either supplies
  // the failure to report or, if it succeeds, a config to turn back into JSON.
  if (!value) {
    auto opened = cli::open_library(**library, lang);
    if (!opened) return std::unexpected(std::move(opened.error()));
    value = opened->to_json();
  }
  out.config = std::move(value);
  return out;
}

}  // namespace

// A schema without a "properties" object gives an empty list, which leaves cmd_config_get with
// just the two app config keys it adds itself.
std::vector<std::string> schema_keys() {
  std::vector<std::string> out;
  const Json& schema = core::contract::schema::config_schema();
  if (schema.is_object() && schema.contains("properties")) walk(schema["properties"], "", out);
  return out;
}

// Builds the rows in a fixed order: library, terms_accepted, then one row for each schema key. The
// first two exist even without an app config or a library, so a lookup of them finds a row in
// every case.
std::vector<Setting> settings(const std::optional<session::AppConfig>& app, const std::optional<Json>& library) {
  std::vector<Setting> rows;
  // An absent value becomes null with the source "default"; a present one is marked "machine".
  auto machine = [&](std::string_view key, const std::optional<std::string>& v) {
    rows.push_back(v ? Setting{std::string(key), Json(*v), "machine"} : Setting{std::string(key), nullptr, "default"});
  };
  machine("library", app ? app->library : std::nullopt);
  machine("terms_accepted", app ? app->terms_accepted : std::nullopt);
  if (!library) return rows;
  for (const auto& key : schema_keys()) {
    const Json* v = lookup(*library, key);
    // Only an absent key takes the default. A key the file sets to null keeps that null and counts
    // as the library's own.
    if (!v) {
      rows.push_back({key, default_of(key), "default"});
      continue;
    }
    Json shown = *v;
    // The row carries the interval in force, which need not be the number in the file.
    // whole_number has already ruled out negatives, so the cast from signed loses nothing.
    if (key == "summary_interval_min" && whole_number(*v))
      shown = session::Config::summary_interval_in_force(
          true, v->is_number_unsigned() ? v->get<std::uint64_t>() : static_cast<std::uint64_t>(v->get<std::int64_t>()));
    rows.push_back({key, std::move(shown), "library"});
  }
  return rows;
}

// The rest of the rows come in as `all` because the sentence for intelligence.mode also draws on
// the endpoint and agent rows. The prefix goes into the hints that tell how to change a value.
std::optional<std::string> line_of(strings::Lang lang, const Setting& row, const std::vector<Setting>& all,
                                   const strings::Cmd& prefix) {
  const auto& v = row.value;
  auto line = [&](strings::table::Sentence label, const std::string& value, const std::string& hint) {
    return say::config_line(lang, text_by_id(lang, label), value, hint);
  };
  if (row.key == "library") {
    if (!v.is_string()) return std::nullopt;
    return line(sentence::setting_library, v.get<std::string>(), say::change_it(lang, prefix.say("setup")));
  }
  // Any value other than "en" is worded as Chinese, including the null default_of gives when the
  // key is absent.
  if (row.key == "default_lang")
    return line(sentence::setting_language,
                std::string(text_by_id(lang, v == Json("en") ? sentence::language_english : sentence::language_chinese)),
                say::change_it(lang, prefix.say("setup")));
  if (row.key == "intelligence.mode")
    return line(sentence::setup_choose_writer, mode_text(lang, v, all), say::change_it(lang, prefix.say("setup")));
  // The hint names the opposite of the current state, so a person who sees "on" is told how to
  // turn it off. A value that is not a boolean counts as off.
  if (row.key == "minutes_both_langs") {
    const bool on = v.is_boolean() && v.get<bool>();
    return line(sentence::setting_minutes_both_languages, std::string(text_by_id(lang, on ? sentence::value_on : sentence::value_off)),
                on ? say::turn_it_off(lang, prefix.say("config set minutes_both_langs off"))
                   : say::turn_it_on(lang, prefix.say("config set minutes_both_langs on")));
  }
  if (row.key == "summary_interval_min") {
    // Must come before the read as an unsigned number below, since the file may hold a negative
    // number or another type here.
    if (!whole_number(v)) return std::nullopt;
    return line(sentence::setting_summary_interval, say::dur_minutes(lang, v.get<std::uint64_t>()),
                change_hint(lang, row.key, sentence::placeholder_summary_interval, prefix));
  }
  if (row.key == "default_tags") {
    std::string tags;
    // Entries that are not strings are skipped. Testing the joined text afterwards covers a value
    // that is no array, an empty array and an array without strings in one go.
    if (v.is_array())
      for (const auto& t : v)
        if (t.is_string()) {
          if (!tags.empty()) tags += text_by_id(lang, sentence::list_separator);
          tags += t.get<std::string>();
        }
    if (tags.empty()) tags = text_by_id(lang, sentence::value_none);
    return line(sentence::setting_note_tags, tags, change_hint(lang, row.key, sentence::placeholder_tags, prefix));
  }
  // Whatever is not 1m, 3m or 6m is worded as forever, the same fallback cmd_config_set uses when
  // it picks a Retention.
  if (row.key == "audio_retention") {
    const auto s = v.is_string() ? v.get<std::string>() : "";
    const auto said = s == "1m" ? sentence::value_1_month
                      : s == "3m" ? sentence::value_3_months
                      : s == "6m" ? sentence::value_6_months
                                  : sentence::value_forever;
    return line(sentence::setting_retention, std::string(text_by_id(lang, said)),
                change_hint(lang, row.key, sentence::placeholder_retention, prefix));
  }
  return std::nullopt;
}

cli::Ended cmd_config(const cli::LibraryOption& option, const cli::OutputContext& ctx) {
  auto app = cli::app_config_or_failure();
  if (!app) return std::unexpected(std::move(app.error()));
  auto read = read_library(option, ctx.lang);
  if (!read) return std::unexpected(std::move(read.error()));
  const auto rows = settings(*app, read->config);
  Json out = Json::object();
  out["files"] = Json::object();
  out["files"]["machine"] = session::AppConfig::path().string();
  out["files"]["library"] = read->library ? Json(session::Config::path(*read->library).string()) : Json(nullptr);
  out["settings"] = Json::array();
  // The JSON carries each row, including those line_of has no sentence for, so it can hold more
  // settings than the printed text.
  for (const auto& r : rows) out["settings"].push_back(Json{{"key", r.key}, {"value", r.value}, {"source", r.source}});
  std::vector<std::string> said;
  // Having no library is an answer and not a failure: the JSON still lists the two app config
  // rows, and the text points to setup.
  if (!read->library) {
    said.push_back(say::config_no_library(ctx.lang, "quorvel setup"));
    return cli::emit_done(ctx, out, said);
  }
  const auto prefix = strings::Cmd::of(*read->library);
  // This line is made from the folder read_library settled on, not from the app config's row. The
  // loop below skips that row so the library is named once.
  if (auto l = line_of(ctx.lang, Setting{"library", read->library->string(), "machine"}, rows, prefix))
    said.push_back(*l);
  for (const auto& r : rows)
    if (r.key != "library")
      if (auto l = line_of(ctx.lang, r, rows, prefix)) said.push_back(*l);
  return cli::emit_done(ctx, out, said);
}

// Checks run from the general to the particular: an unknown key is a usage error whether or not a
// library exists, and only then does a library key without a library fail.
cli::Ended cmd_config_get(const cli::LibraryOption& option, const std::string& key, const cli::OutputContext& ctx) {
  auto app = cli::app_config_or_failure();
  if (!app) return std::unexpected(std::move(app.error()));
  auto read = read_library(option, ctx.lang);
  if (!read) return std::unexpected(std::move(read.error()));
  auto accepted = schema_keys();
  accepted.push_back("library");
  accepted.push_back("terms_accepted");
  if (std::find(accepted.begin(), accepted.end(), key) == accepted.end()) {
    std::string all;
    for (const auto& k : accepted) {
      if (!all.empty()) all += text_by_id(ctx.lang, sentence::list_separator);
      all += k;
    }
    return std::unexpected(cli::usage(key, say::config_no_such_key(ctx.lang, key, all), true));
  }
  // These two come from the app config, so they can be answered with no library in use.
  const bool machine = key == "library" || key == "terms_accepted";
  if (!machine && !read->library) return std::unexpected(cli::no_library(ctx.lang));
  const auto rows = settings(*app, read->config);
  // The pointer is used unchecked below. That holds because the key was found in the accepted
  // list, and settings makes a row for each of those keys once a library's config is there.
  const auto* row = row_of(rows, key);
  const strings::Cmd prefix = read->library ? strings::Cmd::of(*read->library) : strings::Cmd{};
  // Keys without a sentence of their own, such as terms_accepted, fall back to the key beside its
  // plain value.
  const std::string said = line_of(ctx.lang, *row, rows, prefix).value_or(say::check_note(ctx.lang, key, text_of(row->value)));
  const Json out{{"key", row->key}, {"value", row->value}, {"source", row->source}};
  return cli::emit_done(ctx, out, std::vector<std::string>{said});
}

namespace {

// Takes either a JSON array of strings or a list split at commas. Text that starts with a bracket
// but is no such array is split at commas like any other.
std::vector<std::string> tags_of(std::string_view text) {
  std::vector<std::string> candidates;
  bool from_array = false;
  if (!text.empty() && text.front() == '[')
    if (auto parsed = core::json::parse(text); parsed && parsed->is_array() &&
                                               std::all_of(parsed->begin(), parsed->end(), [](const Json& j) { return j.is_string(); })) {
      for (const auto& j : *parsed) candidates.push_back(j.get<std::string>());
      from_array = true;
    }
  if (!from_array) {
    std::string rest(text);
    // The other two separators are turned into plain commas first, so the split below has one
    // character to look for. Each replacement removes one occurrence, which ends the inner loop.
    for (std::string_view comma : {"\xef\xbc\x8c", "\xe3\x80\x81"})
      for (std::size_t at; (at = rest.find(comma)) != std::string::npos;) rest.replace(at, comma.size(), ",");
    for (std::size_t start = 0;;) {
      const auto end = rest.find(',', start);
      candidates.push_back(rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  // Keeps the order of first appearance. Trimming comes before the comparison, so "a, b,,a" gives
  // a and b: the empty piece is dropped and the second a is a duplicate. Empty text gives an empty
  // list, which cmd_config_set takes as a request to clear the tags.
  std::vector<std::string> tags;
  for (const auto& c : candidates) {
    std::string t(core::text::trim_white_space(c));
    if (!t.empty() && std::find(tags.begin(), tags.end(), t) == tags.end()) tags.push_back(std::move(t));
  }
  return tags;
}

}  // namespace

cli::Ended cmd_config_set(const cli::LibraryOption& option, const std::string& key, const std::string& typed,
                          const cli::OutputContext& ctx) {
  // The checks use the trimmed text, while a refused value is reported as it was typed.
  const std::string value(core::text::trim_white_space(typed));
  static const std::vector<std::string> settable = {"default_tags", "summary_interval_min", "minutes_both_langs",
                                                    "audio_retention"};
  auto refuse_value = [&](std::string_view code, strings::table::Sentence said) {
    return std::unexpected(
        cli::Failure{.code = code, .which = typed, .sentence = text_by_id(ctx.lang, said), .exit = cli::Exit::usage});
  };
  // Every check of the key and the value comes before the library is looked at.
  Json parsed;
  if (key == "default_tags") {
    parsed = tags_of(value);
  } else if (key == "summary_interval_min") {
    static constexpr std::string_view allowed[] = {"2", "3", "5", "10", "15"};
    // Besides limiting the choice, this guarantees that std::stoi below sees a short run of digits
    // and cannot throw.
    if (std::find(std::begin(allowed), std::end(allowed), value) == std::end(allowed))
      return refuse_value("bad_interval", sentence::summary_interval_bad_value);
    parsed = std::stoi(value);
  } else if (key == "minutes_both_langs") {
    if (value == "on" || value == "true")
      parsed = true;
    else if (value == "off" || value == "false")
      parsed = false;
    else
      return refuse_value("usage", sentence::minutes_both_langs_bad_value);
  } else if (key == "audio_retention") {
    // "off" is accepted as another way to say forever and is stored as forever, so it never
    // reaches the file.
    if (value == "off") parsed = "forever";
    else if (value == "1m" || value == "3m" || value == "6m" || value == "forever") parsed = value;
    else return refuse_value("bad_retention", sentence::retention_bad_value);
  } else if (key == "library" || key == "default_lang" || key.starts_with("intelligence.") || key.starts_with("consent.")) {
    std::optional<fs::path> given;
    if (option) given = fs::path(*option);
    // The folder given on the command line is made absolute, so the suggested command names the
    // same library from any working directory.
    const strings::Cmd prefix = given ? strings::Cmd::of(fs::absolute(*given)) : strings::Cmd{};
    std::string how = prefix.say("setup");
    if (key == "intelligence.key_ref") {
      // The one command that sets a key's place, with the variable this value names.
      namespace ep = core::intelligence::endpoint;
      const auto ref = ep::KeyRef::parse(value);
      std::optional<std::string> env;
      // The variable's name is passed on only if the value parses as a reference of the env kind;
      // otherwise the command is built without one.
      if (ref && ref->kind == ep::KeyRef::Kind::env) env = ref->name;
      how = intel::byok_setup_command(prefix, ctx.lang, std::nullopt, std::nullopt, env);
    }
    return std::unexpected(cli::usage(key, say::config_set_by_setup(ctx.lang, key, how), true));
  } else {
    std::string all;
    for (const auto& k : settable) {
      if (!all.empty()) all += text_by_id(ctx.lang, sentence::list_separator);
      all += k;
    }
    return std::unexpected(cli::usage(key, say::config_set_cannot(ctx.lang, key, all), true));
  }

  auto library = cli::library_or_report(option, ctx.lang);
  if (!library) return std::unexpected(std::move(library.error()));
  const fs::path config_path = session::Config::path(*library);

  if (key != "audio_retention") {
    // Empty tags are passed on as nullopt and not as an empty array, and the answer then says the
    // tags were cleared.
    const bool remove = key == "default_tags" && parsed.empty();
    if (auto r = session::edit_library_config(*library, key, remove ? std::nullopt : std::optional<Json>(parsed)); !r)
      return std::unexpected(cli::write_failed(ctx.lang, config_path, r.error()));
    std::string said;
    if (key == "default_tags") {
      std::string tags;
      for (const auto& t : parsed) {
        if (!tags.empty()) tags += text_by_id(ctx.lang, sentence::list_separator);
        tags += t.get<std::string>();
      }
      said = remove ? std::string(text_by_id(ctx.lang, sentence::note_tags_cleared)) : say::tags_set(ctx.lang, tags);
    } else if (key == "summary_interval_min") {
      said = say::summary_interval_set(ctx.lang, parsed.get<std::uint32_t>());
    } else {
      said = text_by_id(ctx.lang, parsed.get<bool>() ? sentence::minutes_both_languages_on : sentence::minutes_both_languages_off);
    }
    return cli::emit_done(ctx, Json{{"key", key}, {"value", parsed}}, std::vector<std::string>{said});
  }

  // Read before the edit, so a config that cannot be read is reported with nothing written and no
  // audio touched. The sweep also needs its default_lang.
  auto config = session::Config::read(*library);
  if (!config)
    return std::unexpected(cli::library_broken(*library, cli::ConfigReadError::of(config.error())));
  // The setting is stored before the sweep. If this write fails the command returns here, and no
  // recording is removed for a retention that was not saved.
  if (auto r = session::edit_library_config(*library, key, parsed); !r)
    return std::unexpected(cli::write_failed(ctx.lang, config_path, r.error()));
  const std::string stored = parsed.get<std::string>();
  const auto retention = stored == "1m"   ? session::Retention::one_month
                         : stored == "3m" ? session::Retention::three_months
                         : stored == "6m" ? session::Retention::six_months
                                          : session::Retention::forever;
  // Applied at once: the meetings now too old lose their audio.
  std::pair<std::uint64_t, std::uint64_t> swept{0, 0};
  // With forever there is nothing to expire, so the counts stay at zero and the answer says no
  // recordings expired.
  if (retention != session::Retention::forever) {
    // The sweep is given the library's own language, while the answer to the person uses ctx.lang;
    // the two can differ.
    const strings::Lang lang = strings::of_setting(config->default_lang);
    const auto device = cli::this_device();
    const core::audio::segments::ThisMachine me{device.name, device.other_names, device.id};
    const core::contract::render::View view{&strings::card::in_language(lang),
                                            core::contract::render::Zone::of_process(),
                                            core::contract::render::Liveness::none};
    swept = core::pipeline::retention::sweep(*library, retention, core::clock::system(), me, view,
                                             lang.code());
  }
  const auto wording = stored == "1m"   ? sentence::kept_for_a_month
                       : stored == "3m" ? sentence::kept_for_3_months
                       : stored == "6m" ? sentence::kept_for_6_months
                                        : sentence::kept_for_good;
  // swept.first counts meetings and swept.second bytes. Zero meetings, exactly one and several
  // each have their own wording.
  const std::string freed =
      swept.first == 0
          ? std::string(text_by_id(ctx.lang, sentence::no_recordings_expired))
          : say::retention_freed(ctx.lang,
                                 swept.first == 1 ? say::meetings_counted_one(ctx.lang, 1)
                                                  : say::meetings_counted(ctx.lang, swept.first),
                                 cli::human_bytes(swept.second));
  // Reports the stored value, so a typed "off" comes back as forever.
  const Json out{{"key", key}, {"value", stored}, {"removed_sessions", swept.first}, {"freed_bytes", swept.second}};
  return cli::emit_done(ctx, out, std::vector<std::string>{say::retention_set(ctx.lang, text_by_id(ctx.lang, wording), freed)});
}

}  // namespace quorvel::notes
