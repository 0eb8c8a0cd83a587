/*
 * Finds the first damaged record of a meeting by reading records in full through the Session
 * readers, dropping their values and keeping only the error. A constant table ties each file name
 * to its reader, and the lookup walks that table in order and stops at the first failure. The
 * table order therefore decides which file is named when several are damaged.
 */
#include "contract/session/record_files.hpp"

#include <array>
#include <expected>

#include "contract/session/session.hpp"

namespace core::contract::session {

namespace {

template <class T>
std::optional<io::Error> error_of(std::expected<T, io::Error> read) {
  if (read) return std::nullopt;
  return std::move(read.error());
}

// A record a meeting may not have yet: its absence is no damage.
template <class T>
std::optional<io::Error> error_unless_absent(std::expected<T, io::Error> read) {
  auto failed = error_of(std::move(read));
  if (failed && failed->is(io::Kind::not_found)) failed.reset();
  return failed;
}

// The absence filter lets a not_found pass for state.json, summaries.jsonl and cuts.jsonl;
// read_speakers already turns a missing file into an empty record, so error_of is enough for it.
constexpr std::array<RecordFile, 7> files{{
    {"meta.json", true, [](const Session& m) { return error_of(m.read_meta()); }},
    {"state.json", true, [](const Session& m) { return error_unless_absent(m.read_state()); }},
    {"summaries.jsonl", true, [](const Session& m) { return error_unless_absent(m.read_summaries()); }},
    {"speakers.json", true, [](const Session& m) { return error_of(m.read_speakers()); }},
    {"audio/manifest.json", true, [](const Session& m) { return error_of(m.read_manifest()); }},
    {"transcript.jsonl", true, [](const Session& m) { return error_of(m.read_transcript()); }},
    {"audio/cuts.jsonl", false, [](const Session& m) { return error_unless_absent(m.read_cuts()); }},
}};

}  // namespace

std::span<const RecordFile> record_files() { return files; }

std::optional<UnreadFile> first_unreadable(const Session& meeting, bool package_only) {
  for (const auto& file : files) {
    if (package_only && !file.in_package) continue;
    if (auto failed = file.read(meeting)) return UnreadFile{file.name, std::move(*failed)};
  }
  return std::nullopt;
}

}  // namespace core::contract::session
