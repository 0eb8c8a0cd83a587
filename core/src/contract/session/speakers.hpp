#pragma once
// speakers.json: who each speaker label of a meeting is (name, where the name
// came from, a guess, enrolment, seconds spoken), the diarizer's segments and
// cluster mapping, and the lines each name was given from. Edited only under
// the sibling speakers.json.lock.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contract/atomic.hpp"
#include "contract/session/enums.hpp"
#include "contract/session/record.hpp"
#include "contract/session/session.hpp"
#include "io/error.hpp"

namespace core::contract::session {

struct TranscriptLine;

// Who the content suggests a speaker is, until a person confirms it.
struct Guess {
  std::string name;
  std::vector<std::string> refs;  // ids of the lines that suggest it

  bool operator==(const Guess&) const = default;
  Json to_json() const;
  [[nodiscard]] static Parsed<Guess> from_json(const Json& v);
};

struct SpeakerInfo {
  std::optional<std::string> name;
  std::optional<NameSource> source;
  std::optional<Guess> guess;
  std::optional<bool> enrolled;  // false is written too
  double seconds = 0.0;

  bool operator==(const SpeakerInfo&) const = default;
  Json to_json() const;
  [[nodiscard]] static Parsed<SpeakerInfo> from_json(const Json& v);
};

struct DiarizationSegment {
  double t0 = 0.0;
  double t1 = 0.0;
  std::string cluster;  // "mic-3", "system-0": track, dash, diarizer seat

  bool operator==(const DiarizationSegment&) const = default;
  Json to_json() const;
  [[nodiscard]] static Parsed<DiarizationSegment> from_json(const Json& v);
};

// One naming: the line a name was given from, and when.
struct NamedBy {
  std::string line;
  std::string at;
  // The name's enrolment flag while no label shows the name.
  std::optional<bool> enrolled;

  bool operator==(const NamedBy&) const = default;
  Json to_json() const;
  [[nodiscard]] static Parsed<NamedBy> from_json(const Json& v);
};

// A guessed name as shown to users; never stored in speakers.json.
struct GuessShown {
  std::string speaker;
  std::string name;
  std::vector<std::string> refs;
  std::uint64_t count = 0;

  bool operator==(const GuessShown&) const = default;
  Json to_json() const;
};

struct Speakers {
  // std::map orders std::string keys by bytes: S10 before S2, mic-0 before system-0.
  std::map<std::string, SpeakerInfo> speakers;
  std::vector<DiarizationSegment> diarization;
  std::map<std::string, std::string> mapping;  // diarizer cluster to label
  bool slots_full = false;
  std::map<std::string, std::vector<NamedBy>> named_by;

  bool operator==(const Speakers&) const = default;
  Json to_json() const;
  [[nodiscard]] static Parsed<Speakers> from_json(const Json& v);
  // The parse options of the file: inside the three maps a repeated key keeps its last value.
  static json::ParseOptions parse_options();

  // Carries names, sources, enrolment flags and guesses over from the table on disk.
  void adopt_names(const Speakers& on_disk);
  // Rebuilds the speaker table from the lines, keeping what is known of each label still heard.
  void rebuild_from(std::span<const TranscriptLine> lines);
  // The trimmed names of the speakers heard, in order of first speech, each once.
  std::vector<std::string> named_people(std::span<const TranscriptLine> lines) const;
  bool given_by_a_person(std::string_view label) const;
  std::size_t people(std::span<const TranscriptLine> lines) const;
  // The stored name when it is not blank.
  std::optional<std::string_view> name_of(std::string_view label) const;
  // The name as written for a language (Chinese names in Latin letters for "en").
  std::optional<std::string> name_in(std::string_view label, std::string_view lang) const;
};

// speakers.json held for editing: the exclusive flock on speakers.json.lock
// lasts as long as this handle.
class SpeakersFile {
 public:
  SpeakersFile(Session session, atomic::FileLock lock) : session_(std::move(session)), lock_(std::move(lock)) {}

  [[nodiscard]] std::expected<Speakers, io::Error> read() const;
  [[nodiscard]] std::expected<void, io::Error> write(const Speakers& speakers) const;
  const Session& session() const { return session_; }

 private:
  Session session_;
  atomic::FileLock lock_;
};

}  // namespace core::contract::session
