/*
 * Gives speech errors their readable message and their short log cause, and checks model paths
 * before the engine sees them. message and cause each visit the stored case with one overload per
 * case, so a case added to SpeechError::Kind does not compile until both handle it. engine_path is
 * where Missing and BadPath are made here.
 */
#include "speech/error.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace core::speech {

// Compares the text of the name, so a view of another copy of the same words matches too.
std::string_view engine_role(std::string_view engine) {
  if (engine == RECOGNIZER) return "recognizer";
  if (engine == CAPTION_PREVIEW) return "preview";
  if (engine == VOICE_DETECTOR) return "vad";
  if (engine == DIARIZER) return "diarizer";
  if (engine == EMBEDDER) return "embedder";
  return "other";
}

std::string SpeechError::message() const {
  struct Text {
    std::string operator()(const Missing& m) const { return fmt::format("model file missing: {}", m.path.string()); }
    std::string operator()(const CannotLoad& c) const { return fmt::format("could not load the {}", c.engine); }
    std::string operator()(const BadPath& b) const {
      return fmt::format("{} is not a path this platform can pass to sherpa-onnx", b.path.string());
    }
    std::string operator()(const Failed& f) const { return fmt::format("the {} failed: {}", f.engine, f.detail); }
  };
  return std::visit(Text{}, kind_);
}

log::Cause SpeechError::cause() const {
  struct Of {
    log::Cause operator()(const Missing&) const { return log::Cause::make("missing").within("speech"); }
    log::Cause operator()(const CannotLoad& c) const {
      return log::Cause::make("cannot_load").within(engine_role(c.engine)).within("speech");
    }
    log::Cause operator()(const BadPath&) const { return log::Cause::make("bad_path").within("speech"); }
    log::Cause operator()(const Failed& f) const {
      // Works on a copy, so the stored inner cause stays as it was.
      log::Cause c = f.inner;
      return c.within(engine_role(f.engine)).within("speech");
    }
  };
  return std::visit(Of{}, kind_);
}

std::expected<std::string, SpeechError> engine_path(const std::filesystem::path& path) {
  struct stat st{};
  // stat reads the path only up to its first NUL byte. A path holding one is therefore reported as
  // Missing when the part before it does not exist, and reaches the BadPath test only otherwise.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(SpeechError(SpeechError::Missing{path}));
  std::string text = text::utf8::replaced(path.native());
  if (text.find('\0') != std::string::npos) return std::unexpected(SpeechError(SpeechError::BadPath{path}));
  return text;
}

}  // namespace core::speech
