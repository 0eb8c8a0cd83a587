/*
 * Finds the manifest entries and files that serve each part of the speech stack and turns them
 * into paths, or into a RoleError for the first thing that fails. Small lookups find an entry by
 * id and a file by the look of its path; the public functions chain them and hand the first error
 * up. Those that also look at the disk settle presence before length, because the length check
 * passes over an absent file. Entries are returned as pointers into the Models passed in, which
 * must outlive them.
 */
#include "models/roles.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "models/known_names.hpp"
#include "text/utf8.hpp"

namespace core::models::roles {

using manifest::ModelEntry;
using manifest::ModelFile;
using manifest::ModelKind;
using manifest::Models;
namespace fs = std::filesystem;

// Each of these factories fills just the fields its case carries and leaves the others empty. The
// constructor is private, so a new case needs a factory here and a branch in both message and
// cause.
RoleError RoleError::no_such_model(std::string_view id) {
  RoleError e(Case::NoSuchModel);
  e.model_ = id;
  return e;
}

RoleError RoleError::no_such_file(std::string_view id, std::string_view looked_for) {
  RoleError e(Case::NoSuchFile);
  e.model_ = id;
  e.looked_for_ = looked_for;
  return e;
}

RoleError RoleError::not_a_recognizer(std::string_view id) {
  RoleError e(Case::NotARecognizer);
  e.model_ = id;
  return e;
}

RoleError RoleError::no_default_recognizer() { return RoleError(Case::NoDefaultRecognizer); }

RoleError RoleError::not_downloaded(fs::path path) {
  RoleError e(Case::NotDownloaded);
  e.path_ = std::move(path);
  return e;
}

RoleError RoleError::damaged(std::string_view id, std::string_view file, fs::path path) {
  RoleError e(Case::Damaged);
  e.model_ = id;
  e.file_ = file;
  e.path_ = std::move(path);
  return e;
}

RoleError RoleError::not_pinned(std::string_view id, std::string_view file) {
  RoleError e(Case::NotPinned);
  e.model_ = id;
  e.file_ = file;
  return e;
}

std::string RoleError::message() const {
  switch (case_) {
    case Case::NoSuchModel:
      return fmt::format("models.json has no entry named {}", model_);
    case Case::NoSuchFile:
      return fmt::format("{} has no file that looks like {}", model_, looked_for_);
    case Case::NotARecognizer:
      return fmt::format("{} is pinned but is not a recogniser (models.json gives it no kind)", model_);
    case Case::NoDefaultRecognizer:
      return "models.json names no default_recognizer";
    case Case::NotDownloaded:
      return fmt::format("{} is not downloaded yet", path_.string());
    case Case::Damaged:
      return fmt::format("{}'s {} is not the pinned file (a broken download)", model_, file_);
    case Case::NotPinned:
      return fmt::format("{}'s {} has no pinned digest, so it is never run", model_, file_);
  }
  // Every named case returns above; this is reached only by a value outside the enum.
  return {};
}

namespace {

// The last component of a path when it is valid UTF-8; empty otherwise.
std::string last_component(const fs::path& p) {
  // Only the file name is kept, so the folders above it do not reach the cause's file field.
  std::string name = p.filename().string();
  return text::utf8::valid(name) ? name : std::string();
}

}  // namespace

// The lambda lets each case return its own chain of fields, and the shared "models" is then added
// in one place. Model and file names pass through known_names first. The looked-for text of
// NoSuchFile appears in message but not here.
log::Cause RoleError::cause() const {
  log::Cause c = [&] {
    switch (case_) {
      case Case::NoSuchModel:
        return log::Cause::make("no_such_model").with("model", known_names::model_value(model_));
      case Case::NoSuchFile:
        return log::Cause::make("no_such_file").with("model", known_names::model_value(model_));
      case Case::NotARecognizer:
        return log::Cause::make("not_a_recognizer").with("model", known_names::model_value(model_));
      case Case::NoDefaultRecognizer:
        return log::Cause::make("no_default_recognizer");
      case Case::NotDownloaded:
        return log::Cause::make("not_downloaded").with("file", known_names::file_value(last_component(path_)));
      case Case::Damaged:
        // Besides the two names, this case hands over the full path for the state of the file on
        // disk.
        return log::Cause::make("damaged")
            .with("model", known_names::model_value(model_))
            .with("file", known_names::file_value(file_))
            .file_state(path_);
      case Case::NotPinned:
        return log::Cause::make("not_pinned")
            .with("model", known_names::model_value(model_))
            .with("file", known_names::file_value(file_));
    }
    return log::Cause::make("unknown");
  }();
  c.within("models");
  return c;
}

namespace {

// stat follows symbolic links, so a link to nothing counts as absent. So does a path that cannot
// be examined, for instance for lack of permission on a folder. A directory counts as present.
bool present(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// The first file whose path looks like the word: an ONNX file naming it.
const ModelFile* looks_like(const ModelEntry& e, std::string_view word) {
  // The word may stand anywhere in the path, folders included, and case matters: "encoder" matches
  // "encoder-a.onnx" but not "Encoder.onnx". When several files match, the manifest's order
  // decides.
  for (const auto& f : e.files)
    if (f.path.size() >= 5 && ends_with(f.path, ".onnx") && f.path.find(word) != std::string::npos) return &f;
  return nullptr;
}

// The suffix is compared with the whole path, so "tokens.txt" also matches "sub/tokens.txt". The
// first match in manifest order wins, whether or not the file is optional.
const ModelFile* ending_in(const ModelEntry& e, std::string_view suffix) {
  for (const auto& f : e.files)
    if (ends_with(f.path, suffix)) return &f;
  return nullptr;
}

// Only a file marked optional is taken; a required ".model" file is passed over.
const ModelFile* bpe_model(const ModelEntry& e) {
  for (const auto& f : e.files)
    if (f.optional && f.path.size() >= 6 && ends_with(f.path, ".model")) return &f;
  return nullptr;
}

// The whole path must be equal, unlike the looser lookups above.
const ModelFile* named(const ModelEntry& e, std::string_view path) {
  for (const auto& f : e.files)
    if (f.path == path) return &f;
  return nullptr;
}

// A choice is passed on without being looked up, and an empty string is a choice too;
// recognizer_entry finds out whether it exists. The default is copied, so the result does not
// depend on the Models.
std::expected<std::string, RoleError> recognizer_id(const Models& models, const std::optional<std::string>& recognizer) {
  if (recognizer) return *recognizer;
  if (auto d = models.default_recognizer()) return std::string(*d);
  return std::unexpected(RoleError::no_default_recognizer());
}

// The lookup is limited to the running build's platform, so an entry that serves only another
// platform is also reported as no such model.
std::expected<const ModelEntry*, RoleError> entry(const Models& models, std::string_view id) {
  if (const ModelEntry* e = models.get(id)) return e;
  return std::unexpected(RoleError::no_such_model(id));
}

std::expected<const ModelEntry*, RoleError> recognizer_entry(const Models& models, std::string_view id) {
  auto e = entry(models, id);
  if (!e) return e;
  // An entry without a kind fails here as well, since an empty optional never equals a value.
  if ((*e)->kind != ModelKind::transducer) return std::unexpected(RoleError::not_a_recognizer(id));
  return e;
}

// The first ".onnx" file of a fixed-role entry, as a path under the models folder.
std::expected<std::pair<const ModelEntry*, const ModelFile*>, RoleError> onnx_of(const Models& models,
                                                                                 std::string_view id) {
  auto e = entry(models, id);
  if (!e) return std::unexpected(e.error());
  // With several ".onnx" files, the first in the manifest is the one used.
  const ModelFile* f = ending_in(**e, ".onnx");
  if (!f) return std::unexpected(RoleError::no_such_file(id, ".onnx"));
  return std::pair{*e, f};
}

// Every non-optional file of the entry present, else the first missing one.
std::expected<void, RoleError> all_present(const ModelEntry& e, const fs::path& models_dir) {
  // Stops at the first gap. Optional files are skipped, so a caller that needs one must test it
  // itself.
  for (const auto& f : e.files) {
    if (f.optional) continue;
    fs::path p = e.path_of(models_dir, f);
    if (!present(p)) return std::unexpected(RoleError::not_downloaded(std::move(p)));
  }
  return {};
}

// Compares lengths only, and a file that is absent passes; callers therefore run all_present
// first.
std::expected<void, RoleError> not_damaged(const ModelEntry& e, const fs::path& models_dir) {
  if (auto file = e.damaged(models_dir)) {
    // The path came from this entry's own files, so looking it up again finds the file.
    const ModelFile* f = named(e, *file);
    return std::unexpected(RoleError::damaged(e.name, *file, e.path_of(models_dir, *f)));
  }
  return {};
}

}  // namespace

std::optional<std::string> recognizer_named(const std::optional<std::string>& chosen) {
  if (chosen) return chosen;
  const Models* models = manifest::builtin();
  if (!models) return std::nullopt;
  // The choice was dealt with above, so only the default is asked for; a manifest that names none
  // gives nothing rather than an error.
  auto id = recognizer_id(*models, std::nullopt);
  return id ? std::optional<std::string>(std::move(*id)) : std::nullopt;
}

std::expected<RecognizerFiles, RoleError> recognizer_files(const Models& models, const fs::path& models_dir,
                                                           std::string_view id) {
  auto e = recognizer_entry(models, id);
  if (!e) return std::unexpected(e.error());
  const ModelEntry& r = **e;
  RecognizerFiles out;
  const ModelFile* tokens = ending_in(r, "tokens.txt");
  // Tokens are looked up first, so an entry lacking both tokens and an encoder is reported for its
  // tokens.
  if (!tokens) return std::unexpected(RoleError::no_such_file(id, "tokens.txt"));
  out.tokens = r.path_of(models_dir, *tokens);
  // Each slot points at a field of the result, which keeps a word and its destination together.
  // The first pair is spelled out so that the type of the list can be deduced.
  for (auto [word, slot] : {std::pair{"encoder", &out.encoder}, {"decoder", &out.decoder}, {"joiner", &out.joiner}}) {
    const ModelFile* f = looks_like(r, word);
    if (!f) return std::unexpected(RoleError::no_such_file(id, word));
    *slot = r.path_of(models_dir, *f);
  }
  // Having no such file is not an error; the field stays empty. Being listed does not mean it is
  // on disk.
  if (const ModelFile* bpe = bpe_model(r)) out.bpe = Bpe{r.path_of(models_dir, *bpe), bpe->sha256};
  return out;
}

std::expected<Entries, RoleError> required(const Models& models, const std::optional<std::string>& recognizer) {
  auto id = recognizer_id(models, recognizer);
  if (!id) return std::unexpected(id.error());
  auto r = recognizer_entry(models, *id);
  if (!r) return std::unexpected(r.error());
  // The recogniser goes first, then the fixed roles in the order of the loop. resolve checks the
  // disk in this order, so it also decides which failure is reported first.
  Entries out{*r};
  for (std::string_view fixed : {VAD_ID, SPEAKER_ID, DIARIZER_ID}) {
    auto e = entry(models, fixed);
    if (!e) return std::unexpected(e.error());
    out.push_back(*e);
  }
  return out;
}

std::expected<Entries, RoleError> needed(const Models& models, const std::optional<std::string>& recognizer) {
  auto out = required(models, recognizer);
  if (!out) return out;
  auto p = entry(models, PREVIEW_ID);
  if (!p) return std::unexpected(p.error());
  out->push_back(*p);
  // required gives recogniser, voice detector, speaker, diarizer, and the preview is added last:
  // keys 1, 0, 3, 2, 4. Sorted, that is voice detector, recogniser, diarizer, speaker, preview.
  std::stable_sort(out->begin(), out->end(),
                   [](const ModelEntry* a, const ModelEntry* b) { return in_order_of_use(*a) < in_order_of_use(*b); });
  return out;
}

std::expected<ModelSet, RoleError> ModelSet::resolve(const Models& models, const fs::path& models_dir,
                                                     const std::optional<std::string>& recognizer) {
  auto id = recognizer_id(models, recognizer);
  if (!id) return std::unexpected(id.error());
  // All names are resolved before the disk is touched, so a manifest that lacks an entry or a file
  // is reported ahead of a missing download.
  auto files = recognizer_files(models, models_dir, *id);
  if (!files) return std::unexpected(files.error());
  ModelSet set;
  set.encoder = std::move(files->encoder);
  set.decoder = std::move(files->decoder);
  set.joiner = std::move(files->joiner);
  set.tokens = std::move(files->tokens);
  set.bpe = std::move(files->bpe);
  set.recognizer = *id;

  auto vad = onnx_of(models, VAD_ID);
  if (!vad) return std::unexpected(vad.error());
  set.vad = vad->first->path_of(models_dir, *vad->second);
  auto speaker = onnx_of(models, SPEAKER_ID);
  if (!speaker) return std::unexpected(speaker.error());
  set.speaker = speaker->first->path_of(models_dir, *speaker->second);
  // Copied as it stands in the manifest, so it may be NOT_PINNED instead of a digest.
  set.speaker_sha256 = speaker->second->sha256;
  auto diarizer = onnx_of(models, DIARIZER_ID);
  if (!diarizer) return std::unexpected(diarizer.error());
  set.diarizer = diarizer->first->path_of(models_dir, *diarizer->second);

  // The files chosen by name are tested here even if the manifest marks them optional, which
  // all_present would skip.
  for (auto& p : set.paths())
    if (!present(p)) return std::unexpected(RoleError::not_downloaded(std::move(p)));
  auto entries = required(models, recognizer);
  if (!entries) return std::unexpected(entries.error());
  for (const ModelEntry* e : *entries)
    if (auto ok = all_present(*e, models_dir); !ok) return std::unexpected(ok.error());
  // A separate pass after the one for presence: with a damaged recogniser and an absent diarizer
  // file, the error is NotDownloaded, not Damaged.
  for (const ModelEntry* e : *entries)
    if (auto ok = not_damaged(*e, models_dir); !ok) return std::unexpected(ok.error());
  return set;
}

// The bpe file is left out, so resolve does not fail when it is absent from the disk.
std::vector<fs::path> ModelSet::paths() const { return {encoder, decoder, joiner, tokens, vad, speaker, diarizer}; }

std::expected<PreviewFiles, RoleError> preview(const Models& models, const fs::path& models_dir) {
  // Looked up by id alone; unlike a recogniser, the entry's kind is not tested.
  auto e = entry(models, PREVIEW_ID);
  if (!e) return std::unexpected(e.error());
  const ModelEntry& p = **e;
  PreviewFiles out;
  for (auto [word, slot] : {std::pair{"encoder", &out.encoder}, {"decoder", &out.decoder}, {"joiner", &out.joiner}}) {
    const ModelFile* f = looks_like(p, word);
    if (!f) return std::unexpected(RoleError::no_such_file(PREVIEW_ID, word));
    *slot = p.path_of(models_dir, *f);
  }
  const ModelFile* tokens = ending_in(p, "tokens.txt");
  if (!tokens) return std::unexpected(RoleError::no_such_file(PREVIEW_ID, "tokens.txt"));
  out.tokens = p.path_of(models_dir, *tokens);
  // Reached once every name is settled. Presence comes first, since not_damaged says nothing about
  // an absent file.
  if (auto ok = all_present(p, models_dir); !ok) return std::unexpected(ok.error());
  if (auto ok = not_damaged(p, models_dir); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<std::pair<const ModelEntry*, const ModelEntry*>, RoleError> local_on(const Models& models,
                                                                                   std::string_view platform) {
  const ModelEntry* llm = nullptr;
  // The language model is found by its kind, not by a fixed id, so the first fitting entry in the
  // manifest is the one used.
  for (const auto& e : models.entries())
    if (manifest::serves(e, platform) && e.kind == ModelKind::llm) {
      llm = &e;
      break;
    }
  // There is no id to report here, so the word "llm" fills the model field.
  if (!llm) return std::unexpected(RoleError::no_such_model("llm"));
  // Asks for the given platform; the entry helper would look only at the running build's.
  const ModelEntry* server = models.get_on(SERVER_ID, platform);
  if (!server) return std::unexpected(RoleError::no_such_model(SERVER_ID));
  return std::pair{llm, server};
}

std::expected<std::pair<const ModelEntry*, const ModelEntry*>, RoleError> local(const Models& models) {
  return local_on(models, manifest::build_platform());
}

std::expected<LocalFiles, RoleError> local_files_on(const Models& models, const fs::path& models_dir,
                                                    std::string_view platform) {
  auto pair = local_on(models, platform);
  if (!pair) return std::unexpected(pair.error());
  const auto [llm, server] = *pair;
  // Here one entry is checked completely before the next, unlike in resolve: a damaged language
  // model is reported even when the server is absent.
  for (const ModelEntry* e : {llm, server}) {
    if (auto ok = all_present(*e, models_dir); !ok) return std::unexpected(ok.error());
    if (auto ok = not_damaged(*e, models_dir); !ok) return std::unexpected(ok.error());
  }
  // The server and its libraries are run: a file whose content was never
  // compared with a measured digest must not be.
  for (const auto& f : server->files)
    if (!f.optional && !f.pinned()) return std::unexpected(RoleError::not_pinned(server->name, f.path));
  LocalFiles out;
  const ModelFile* gguf = ending_in(*llm, ".gguf");
  if (!gguf) return std::unexpected(RoleError::no_such_file(llm->name, ".gguf"));
  out.model = llm->path_of(models_dir, *gguf);
  // The path must be exactly SERVER_FILE; "bin/llama-server" would not be found.
  const ModelFile* program = named(*server, SERVER_FILE);
  if (!program) return std::unexpected(RoleError::no_such_file(SERVER_ID, SERVER_FILE));
  out.server = server->path_of(models_dir, *program);
  // The same "<name>-<version>" form as the entry's folder, so a new version gives a new id.
  out.id = llm->name + "-" + llm->version;
  return out;
}

std::expected<LocalFiles, RoleError> local_files(const Models& models, const fs::path& models_dir) {
  return local_files_on(models, models_dir, manifest::build_platform());
}

// Names are tested before kinds, so a preview entry of kind transducer gets 4, not the
// recogniser's 1. The server and the language model share 5 and keep their relative order under a
// stable sort. An entry that fits no role goes last with 255.
std::uint8_t in_order_of_use(const ModelEntry& entry) {
  if (entry.name == VAD_ID) return 0;
  if (entry.name == DIARIZER_ID) return 2;
  if (entry.name == SPEAKER_ID) return 3;
  if (entry.name == PREVIEW_ID) return 4;
  if (entry.name == SERVER_ID) return 5;
  if (entry.kind == ModelKind::transducer) return 1;
  if (entry.kind == ModelKind::llm) return 5;
  return 255;
}

}  // namespace core::models::roles
