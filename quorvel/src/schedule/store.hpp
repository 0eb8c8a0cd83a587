#pragma once
// The recording schedules of this computer: schedules.json in the app-data
// folder (never in a library, which may be shared between computers), read
// whole and replaced whole. Changes to it go under its sibling lock.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "contract/atomic.hpp"
#include "contract/session/record.hpp"
#include "io/error.hpp"
#include "schedule/spec.hpp"

namespace quorvel::schedule {

using core::contract::session::Json;
using core::contract::session::Parsed;

struct Entry {
  std::uint32_t id = 0;
  std::string at;                     // "HH:MM"
  std::vector<std::string> weekdays;  // day words, Monday first; empty: every day
  std::int64_t seconds = 0;
  std::optional<std::string> title;
  std::string library;
  std::string created_at;

  // The working form; nothing when `at` does not read. Unknown day words are dropped.
  std::optional<Schedule> schedule() const;

  Json to_json() const;
  static Parsed<Entry> from_json(const Json& v);
  bool operator==(const Entry&) const = default;
};

struct Stored {
  std::uint32_t next_id = 1;
  std::vector<Entry> schedules;

  Json to_json() const;
  static Parsed<Stored> from_json(const Json& v);
  bool operator==(const Stored&) const = default;
};

std::filesystem::path store_path(const std::filesystem::path& app_data);

// A missing file is the empty store (next_id 1); any other failure, a file
// that does not parse included, is an error.
[[nodiscard]] std::expected<Stored, core::io::Error> read_store(const std::filesystem::path& app_data);
// Creates the app-data folder and replaces schedules.json atomically.
[[nodiscard]]
std::expected<void, core::io::Error> write_store(const std::filesystem::path& app_data, const Stored& stored);

// Held while a command reads, changes and writes the store, so that two
// commands at once lose neither's change.
[[nodiscard]]
std::expected<core::contract::atomic::FileLock, core::io::Error> lock_store(const std::filesystem::path& app_data);

// The entry made of a parsed schedule: "HH:MM", the day words, the rest as given.
Entry entry_of(std::uint32_t id, const Schedule& schedule, std::optional<std::string> title, std::string library,
               std::string created_at);
// The id the next schedule takes (1 when the store says 0).
std::uint32_t new_id(const Stored& stored);

// The library of schedule `id`; nothing when it is not stored or the store does not read.
std::optional<std::filesystem::path> library_of(const std::filesystem::path& app_data, std::uint32_t id);

}  // namespace quorvel::schedule
