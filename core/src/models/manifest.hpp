#pragma once
// The model manifest: the pinned list of every model the program may download
// and run. Parsing judges the document's form; of each entry only what callers
// read so far is kept.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict.hpp"

namespace core::models {

enum class ModelKind { transducer, llm };

struct ModelEntry {
  std::string name;
  std::string version;
  std::optional<ModelKind> kind;
  std::optional<std::string> platform;
};

class Models {
 public:
  // One whole JSON document (white space may follow it); the reader's error,
  // with its position, when the text is not a valid manifest.
  static std::expected<Models, json::Error> parse(std::string_view text);

  // The entries in manifest order.
  const std::vector<ModelEntry>& entries() const { return entries_; }
  // The recogniser a library uses when its config names none; nothing when
  // absent or empty.
  std::optional<std::string_view> default_recognizer() const;

 private:
  std::string default_recognizer_;
  std::vector<ModelEntry> entries_;
};

}  // namespace core::models
