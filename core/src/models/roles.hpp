#pragma once
// Model roles: which manifest entry and which of its files serve each part of
// the speech stack, and whether those files are on disk with their pinned
// lengths. Metadata only: digests are checked by the verified-models cache.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/cause.hpp"
#include "models/manifest.hpp"

namespace core::models::roles {

// The manifest entries of the fixed roles.
inline constexpr std::string_view VAD_ID = "silero_vad";
inline constexpr std::string_view SPEAKER_ID = "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced";
inline constexpr std::string_view DIARIZER_ID = "nemotron-3-diarization-onnx-quantized";
inline constexpr std::string_view PREVIEW_ID = "sherpa-onnx-streaming-zipformer-bilingual-zh-en";
inline constexpr std::string_view SERVER_ID = "llama";
// The file of the server entry that is the program itself.
inline constexpr std::string_view SERVER_FILE = "llama-server";

class RoleError {
 public:
  enum class Case : std::uint8_t {
    NoSuchModel,          // model
    NoSuchFile,           // model, looked_for
    NotARecognizer,       // model
    NoDefaultRecognizer,  //
    NotDownloaded,        // path
    Damaged,              // model, file, path
    NotPinned,            // model, file: a program file whose digest was never measured
  };

  static RoleError no_such_model(std::string_view id);
  static RoleError no_such_file(std::string_view id, std::string_view looked_for);
  static RoleError not_a_recognizer(std::string_view id);
  static RoleError no_default_recognizer();
  static RoleError not_downloaded(std::filesystem::path path);
  static RoleError damaged(std::string_view id, std::string_view file, std::filesystem::path path);
  static RoleError not_pinned(std::string_view id, std::string_view file);

  Case which() const { return case_; }
  const std::string& model() const { return model_; }
  const std::string& looked_for() const { return looked_for_; }
  // The manifest path of the file (Damaged, NotPinned).
  const std::string& file() const { return file_; }
  // The full path on disk (NotDownloaded, Damaged).
  const std::filesystem::path& path() const { return path_; }

  // Damaged is a broken model; every other case a missing one.
  bool broken() const { return case_ == Case::Damaged; }
  std::string message() const;
  // "models" then the case's code, with its fields.
  log::Cause cause() const;

 private:
  explicit RoleError(Case c) : case_(c) {}
  Case case_;
  std::string model_;
  std::string looked_for_;
  std::string file_;
  std::filesystem::path path_;
};

struct Bpe {
  std::filesystem::path path;
  std::string sha256;  // the pin of the file
};

struct RecognizerFiles {
  std::filesystem::path encoder;
  std::filesystem::path decoder;
  std::filesystem::path joiner;
  std::filesystem::path tokens;
  std::optional<Bpe> bpe;
};

struct PreviewFiles {
  std::filesystem::path encoder;
  std::filesystem::path decoder;
  std::filesystem::path joiner;
  std::filesystem::path tokens;
};

struct LocalFiles {
  std::filesystem::path model;   // the ".gguf" file
  std::filesystem::path server;  // the "llama-server" program
  std::string id;                // "<name>-<version>" of the language model
};

// The resolved model files of one run.
struct ModelSet {
  std::filesystem::path encoder;
  std::filesystem::path decoder;
  std::filesystem::path joiner;
  std::filesystem::path tokens;
  std::optional<Bpe> bpe;
  std::string recognizer;
  std::filesystem::path vad;
  std::filesystem::path speaker;
  std::string speaker_sha256;
  std::filesystem::path diarizer;

  // `recognizer` is the library config's choice, absent when it names none.
  // Every required file present with its pinned length, or the first failure.
  [[nodiscard]]
  static std::expected<ModelSet, RoleError> resolve(const manifest::Models& models,
                                                    const std::filesystem::path& models_dir,
                                                    const std::optional<std::string>& recognizer);

  // encoder, decoder, joiner, tokens, vad, speaker, diarizer.
  std::vector<std::filesystem::path> paths() const;
};

// The recogniser a library's choice comes to: the choice, else the built-in
// manifest's default; none without either.
std::optional<std::string> recognizer_named(const std::optional<std::string>& chosen);

// A recogniser's files by name; the disk is not looked at.
[[nodiscard]]
std::expected<RecognizerFiles, RoleError> recognizer_files(const manifest::Models& models,
                                                           const std::filesystem::path& models_dir,
                                                           std::string_view id);

using Entries = std::vector<const manifest::ModelEntry*>;

// What every transcription needs: recogniser, voice detector, speaker
// embedding, diarization.
[[nodiscard]]
std::expected<Entries, RoleError> required(const manifest::Models& models, const std::optional<std::string>& recognizer);
// What a setup downloads for a library, in order of use.
[[nodiscard]]
std::expected<Entries, RoleError> needed(const manifest::Models& models, const std::optional<std::string>& recognizer);
// The caption model's files, present with their pinned lengths.
[[nodiscard]]
std::expected<PreviewFiles, RoleError> preview(const manifest::Models& models, const std::filesystem::path& models_dir);
// The language model entry of this platform and its server entry.
[[nodiscard]]
std::expected<std::pair<const manifest::ModelEntry*, const manifest::ModelEntry*>, RoleError> local(
    const manifest::Models& models);
// The local model's files, present with their pinned lengths; the server runs
// only when every one of its files has a measured digest.
[[nodiscard]]
std::expected<LocalFiles, RoleError> local_files(const manifest::Models& models,
                                                 const std::filesystem::path& models_dir);
// The same as `local` and `local_files`, on a given platform text.
[[nodiscard]]
std::expected<std::pair<const manifest::ModelEntry*, const manifest::ModelEntry*>, RoleError> local_on(
    const manifest::Models& models, std::string_view platform);
[[nodiscard]]
std::expected<LocalFiles, RoleError> local_files_on(const manifest::Models& models,
                                                    const std::filesystem::path& models_dir,
                                                    std::string_view platform);

// The sort key of an entry in the order a setup uses models.
std::uint8_t in_order_of_use(const manifest::ModelEntry& entry);

}  // namespace core::models::roles
