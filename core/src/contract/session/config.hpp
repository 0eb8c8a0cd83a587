#pragma once
// The two settings files: the library config (config.json in the library's
// data folder), read by every process that works on the library and changed
// key by key under config.json.lock; and the app config (config.json in the
// app-data folder), which says which library is in use.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/session/enums.hpp"
#include "contract/session/record.hpp"
#include "io/error.hpp"
#include "json/strict.hpp"

namespace core::contract::session {

// How deep objects and arrays may nest in the two settings files.
inline constexpr int config_max_depth = 127;

// The minutes back end.
struct Intelligence {
  IntelligenceMode mode = IntelligenceMode::skill;
  std::optional<std::string> endpoint;
  // "keychain:<account>" or "env:<variable>"; never the key itself.
  std::optional<std::string> key_ref;
  std::optional<std::string> model;
  std::optional<std::string> agent;
  std::optional<std::string> effort;

  bool operator==(const Intelligence&) const = default;
  Json to_json() const;
  [[nodiscard]] static Parsed<Intelligence> from_json(const Json& v);
};

// Thread counts of the speech engines as stored; the *_in_force accessors give
// the counts the engines run with (a stored value raised to 1, else a default).
struct Threads {
  static constexpr std::uint32_t default_asr = 2;
  static constexpr std::uint32_t default_embed = 1;
  static constexpr std::uint32_t default_diarize = 4;

  std::optional<std::uint32_t> asr;
  std::optional<std::uint32_t> embed;
  std::optional<std::uint32_t> diarize;

  std::uint32_t asr_in_force() const;
  std::uint32_t embed_in_force() const;
  std::uint32_t diarize_in_force() const;

  bool operator==(const Threads&) const = default;
  Json to_json() const;
  [[nodiscard]] static Parsed<Threads> from_json(const Json& v);
};

struct Config {
  std::uint32_t library_version = 0;
  std::string default_lang;
  Intelligence intelligence;
  std::optional<std::string> recognizer;
  // Opaque: whatever JSON the file holds, written back unchanged.
  std::optional<Json> consent;
  std::optional<std::uint32_t> summary_interval_min;
  bool minutes_both_langs = false;
  std::vector<std::string> default_tags;
  // Missing means the audio stays, as with "forever".
  std::optional<Retention> audio_retention;
  std::optional<Threads> threads;

  // The library's data folder joined with "config.json".
  static std::filesystem::path path(const std::filesystem::path& library);
  // The whole-file read, waiting for a cloud placeholder first.
  [[nodiscard]] static std::expected<Config, io::Error> read(const std::filesystem::path& library);
  // Replaces the whole file (behind the version gate), creating the data folder
  // first. Only the set-up of a new library writes the record whole.
  [[nodiscard]] std::expected<void, io::Error> write(const std::filesystem::path& library) const;

  // The record a new library starts with.
  static Config for_new_library(std::string_view lang);

  // The stored recogniser when it is present and not empty.
  std::optional<std::string> chosen_recognizer() const;
  // Whether the program itself writes summaries and minutes for this back end.
  bool core_writes() const;
  // The summary interval in seconds: at least 120, 300 when none is stored.
  double summary_every_s() const;
  // The interval in minutes in force: 5 when nothing is stored, else the stored
  // number kept within 2 and 4294967295.
  static std::uint32_t summary_interval_in_force(bool stored, std::uint64_t minutes);
  std::uint32_t summary_interval_in_force() const;
  // The thread counts in force; a missing `threads` counts as all three missing.
  std::uint32_t asr_threads() const;
  std::uint32_t embed_threads() const;
  std::uint32_t diarize_threads() const;

  bool operator==(const Config&) const = default;
  Json to_json() const;
  [[nodiscard]] static Parsed<Config> from_json(const Json& v);
  // The file's text read strictly, as every reader of the file reads it: a key
  // given twice, a missing required key, a value of the wrong type or an
  // unknown mode refuses the whole text; keys this build does not know are
  // read over. The error's text is the settings reader's, with the line and
  // column where reading stopped.
  [[nodiscard]] static std::expected<Config, json::Error> parse(std::string_view text);
};

// The library config read as the command line opens a library: the same
// parsing rules, without the cloud-placeholder wait.
[[nodiscard]] std::expected<Config, io::Error> read_library_config(const std::filesystem::path& library);

// Locked edits of the library config. Both hold config.json.lock from before
// the read to after the write, and work on the file's JSON object, so keys this
// build does not know and the order of the keys survive.
//
// Sets one top-level key (in place when present, else last), or removes it
// when no value is given.
[[nodiscard]]
std::expected<void, io::Error> edit_library_config(const std::filesystem::path& library, std::string_view key,
                                                   const std::optional<Json>& value);
// Replaces `intelligence` whole and, with a consent record, files it under
// `consent` for the new mode; other modes' consents stay.
[[nodiscard]]
std::expected<void, io::Error> write_intelligence(const std::filesystem::path& library, const Json& intelligence,
                                                  const std::optional<Json>& consent);

// The per-user app config. Only read into this form; written key by key, so
// keys the record does not know stay in the file.
struct AppConfig {
  std::optional<std::string> library;
  std::optional<std::string> terms_accepted;

  // The app-data folder joined with "config.json".
  static std::filesystem::path path();
  // Read without waiting for a cloud placeholder: the app-data folder is local.
  [[nodiscard]] static std::expected<AppConfig, io::Error> read();
  // Sets one key of the file (in place when present, else last); no lock is
  // taken and the app-data folder must exist.
  [[nodiscard]] static std::expected<void, io::Error> set(std::string_view key, const Json& value);

  bool operator==(const AppConfig&) const = default;
  Json to_json() const;
  [[nodiscard]] static Parsed<AppConfig> from_json(const Json& v);
  // The file's text read as Config::parse reads the library's.
  [[nodiscard]] static std::expected<AppConfig, json::Error> parse(std::string_view text);
};

}  // namespace core::contract::session
