#pragma once
// Enrolled voices: the embedding model a voiceprint store belongs to, the
// transcript lines fit for voice work, and the averaging of embeddings into
// one unit-length voiceprint.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/session/enums.hpp"
#include "contract/session/transcript.hpp"
#include "contract/session/voiceprints.hpp"
#include "models/roles.hpp"

namespace core::pipeline::enroll {

// The embedding model's file name and its SHA-256 in the resolved set.
StoreModel store_model_of(const models::roles::ModelSet& models);

// The pinned speaker-embedding model of a manifest: the file name of its model
// file and that file's pin; nothing when the manifest lacks it.
std::optional<StoreModel> pinned_store_model(const models::manifest::Models& models);

// Longest line used for voice work, and the least confidence.
inline constexpr double MOST_LINE_S = 20.0;
inline constexpr double LEAST_CONF = 0.55;

struct Candidate {
  std::string id;
  double t0 = 0.0;
  double t1 = 0.0;
  contract::session::Track track = contract::session::Track::mic;
  bool operator==(const Candidate&) const = default;
};

// The speaker's lines with words, from `min_s` to 20 s long, of confidence
// 0.55 or more, and not microphone lines mostly covered by the system track.
std::vector<Candidate> candidates(std::span<const contract::session::TranscriptLine> lines, std::string_view speaker,
                                  double min_s);

// The unit-length mean of the vectors of length `dim`; nothing without one.
std::optional<std::vector<float>> mean_voice(std::span<const std::vector<float>> vectors, std::size_t dim);

// Each source's mean weighing the same, whatever its number of clips.
using SourcedVoice = std::pair<std::optional<contract::session::Source>, std::vector<float>>;
std::optional<std::vector<float>> mean_by_source(std::span<const SourcedVoice> clips, std::size_t dim);

}  // namespace core::pipeline::enroll

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <variant>

#include "contract/session/session.hpp"
#include "io/error.hpp"
#include "speech/embedder.hpp"
#include "speech/error.hpp"

namespace core::pipeline::enroll {

// A person's name as one folder name: the rule of every plain folder name of the library.
bool is_folder_name(std::string_view name);
// LIBRARY/.quorvel/enroll/NAME; no file-system access.
std::filesystem::path person_dir(const std::filesystem::path& library, std::string_view name);
// Two different spellings that the file system resolves to one real folder
// (never through a link).
bool one_folder(const std::filesystem::path& library, std::string_view a, std::string_view b);
// Another spelling of the same folder already in the store.
std::optional<std::string> spelling_on_file(const std::filesystem::path& library, std::string_view name);
// Renames the folder of `from` to that of `to` through a temporary name.
[[nodiscard]]
std::expected<void, io::Error> respell(const std::filesystem::path& library, std::string_view from, std::string_view to);

// Clip names: "<meeting>-<line>-<source>.wav"; line ids are "u" and six or more digits.
bool is_line_id(std::string_view id);
std::vector<std::string> clip_names(std::string_view meeting, std::string_view line);

// What a clip's recording is known to be, per meeting, for one recomputation.
struct MeetingFacts {
  bool readable = false;
  bool file_only = false;
  std::map<std::string, contract::session::Track, std::less<>> tracks;
};
using ClipCache = std::map<std::string, MeetingFacts, std::less<>>;
std::optional<contract::session::Source> clip_source(const std::filesystem::path& clip,
                                                     const std::filesystem::path& library, ClipCache& cache);

// The regular files directly in a person's folder, no link followed.
std::vector<std::filesystem::path> clips_in(const std::filesystem::path& folder);
// The person of these clips of the library, taken in file-name order; nothing when no clip gives a vector.
std::optional<contract::session::Person> rebuild_from(std::vector<std::filesystem::path> files,
                                                      const std::filesystem::path& library,
                                                      const speech::embedder::Embedder& embedder,
                                                      std::string_view updated_at,
                                                      const std::filesystem::path& scratch);
// The person of every clip in one folder; nothing when no clip gives a vector.
std::optional<contract::session::Person> rebuild_one(const std::filesystem::path& folder,
                                                     const speech::embedder::Embedder& embedder,
                                                     std::string_view updated_at, const std::filesystem::path& scratch);

using Progress = std::function<void(std::string_view name, std::size_t at, std::size_t of)>;
// The store brought up to date with the running model; the caller holds `file`.
[[nodiscard]]
std::expected<contract::session::Voiceprints, io::Error> ensure_current(
    const contract::session::VoiceprintsFile& file, const speech::embedder::Embedder& embedder,
    const StoreModel& model, std::string_view updated_at, const std::filesystem::path& scratch,
    const Progress& progress);
// The same under the store's own lock.
[[nodiscard]]
std::expected<contract::session::Voiceprints, io::Error> ensure_current(
    const std::filesystem::path& library, const speech::embedder::Embedder& embedder, const StoreModel& model,
    std::string_view updated_at, const std::filesystem::path& scratch, const Progress& progress);

// Withdraws one meeting's clips of the given lines from a person; the caller holds `file`.
[[nodiscard]]
std::expected<void, io::Error> forget(const contract::session::VoiceprintsFile& file, std::string_view person,
                                      std::string_view meeting, std::span<const std::string> line_ids,
                                      const speech::embedder::Embedder* embedder, std::string_view updated_at,
                                      const std::filesystem::path& scratch);

// ---- enrolment from a meeting ----

enum class Reason : std::uint8_t { too_little, no_audio, audio_cleared };
std::string_view word(Reason r);

struct Enrolment {
  std::optional<double> on_file_s;
  std::optional<std::string> close_to;
  double seconds = 0.0;
  std::uint32_t clips = 0;
  std::uint64_t no_cut_lines = 0;
  std::optional<Reason> reason;
};

// Enrolment needs this much usable speech of the meeting.
inline constexpr double ENOUGH_S = 30.0;

class EnrolError {
 public:
  struct NothingReadable {
    std::string name;
  };
  using Kind = std::variant<io::Error, speech::SpeechError, NothingReadable>;
  EnrolError(Kind k) : kind_(std::move(k)) {}  // NOLINT(google-explicit-constructor)
  const Kind& kind() const { return kind_; }
  std::string message() const;
  log::Cause cause() const;

 private:
  Kind kind_;
};

// Takes the speaker's voice from the meeting into the person's folder and
// voiceprint; `previous` is the name the speaker had before.
[[nodiscard]]
std::expected<Enrolment, EnrolError> enrol(const std::filesystem::path& library,
                                           const contract::session::Session& meeting, std::string_view speaker,
                                           std::string_view name, std::optional<std::string_view> previous,
                                           const speech::embedder::Embedder& embedder, const StoreModel& model,
                                           std::string_view updated_at, const std::filesystem::path& scratch,
                                           const Progress& progress = {});
// The same for a caller that already holds the store's lock (and made the data folder).
[[nodiscard]]
std::expected<Enrolment, EnrolError> enrol(const contract::session::VoiceprintsFile& file,
                                           const contract::session::Session& meeting, std::string_view speaker,
                                           std::string_view name, std::optional<std::string_view> previous,
                                           const speech::embedder::Embedder& embedder, const StoreModel& model,
                                           std::string_view updated_at, const std::filesystem::path& scratch,
                                           const Progress& progress = {});

}  // namespace core::pipeline::enroll
