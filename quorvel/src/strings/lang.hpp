#pragma once
// The person's language: Chinese or English, chosen once per command from the
// library's setting, the locale variables and the system's preferences.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/child.hpp"

namespace quorvel::strings {

// One byte: 0 Chinese, 1 English. Where an optional language is packed into
// the byte, 2 stands for none. Every message operation tests only for 0, so
// any other byte reads as English.
struct Lang {
  std::uint8_t byte = 1;

  static const Lang zh;
  static const Lang en;
  static constexpr std::uint8_t none_byte = 2;

  // A language code that must be exactly "zh" or "en" (after trimming white
  // space and lower-casing ASCII letters).
  static std::optional<Lang> exactly(std::string_view text);
  // A locale name or language tag read by its first two letters.
  static std::optional<Lang> from_locale(std::string_view text);

  constexpr bool is_zh() const { return byte == 0; }
  // "zh" or "en".
  std::string_view code() const;

  static constexpr std::uint8_t pack(std::optional<Lang> lang) { return lang ? lang->byte : none_byte; }
  static constexpr std::optional<Lang> unpack(std::uint8_t byte) {
    if (byte == 0 || byte == 1) return Lang{byte};
    return std::nullopt;
  }

  friend constexpr bool operator==(Lang a, Lang b) { return a.is_zh() == b.is_zh(); }
};

inline constexpr Lang Lang::zh{0};
inline constexpr Lang Lang::en{1};

// A lookup by name: an environment variable or a global preference.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// The language a library's config.json asks for, read as any JSON document (no
// check against the settings' schema).
std::optional<Lang> of_library(const std::filesystem::path& library);

// The system's language: LC_ALL, LC_MESSAGES and LANG, then the AppleLanguages
// and AppleLocale preferences, else English.
Lang system_with(const Lookup& env, const Lookup& prefs);

// The process environment: a variable's value when it is set, not empty and valid UTF-8.
std::optional<std::string> process_env(std::string_view name);

// A global preference as `defaults read -g NAME` prints it, decoded as UTF-8
// with broken sequences replaced; nothing when the program cannot be started or
// fails. `program` is the preferences tool; machines without it (Linux) answer
// nothing.
std::optional<std::string> global_default(std::string_view name);
// At most two seconds and 64 KiB of answer, by default; a run past either gives nothing.
std::optional<std::string> global_default_with(const std::filesystem::path& program, std::string_view name,
                                               const core::platform::child::Limits& limits = {});

// The system's language over the process environment and the preferences.
Lang system_language();

// When no code was given or it is not a language: the app config's library
// setting, else the system's language.
Lang fallback();
// A library's language: the `default_lang` its settings store when that is a
// language, else the fallback.
Lang of_setting(std::string_view default_lang);

// The language of a command, chosen at start-up. `given` is the library named
// with --library in the raw arguments, `app_library` the app config's library.
// The command's library is `given`, else `app_library`. When its config.json
// exists but the settings reader refuses it, the system decides; otherwise the
// command's library, then the app config's library, then the system.
Lang for_command(const std::optional<std::filesystem::path>& given,
                 const std::optional<std::filesystem::path>& app_library, const Lookup& env, const Lookup& prefs);
// The same with the app config read from the app-data folder, the process
// environment and the system's preferences.
Lang for_command(const std::optional<std::filesystem::path>& given);

}  // namespace quorvel::strings
