#pragma once
// Byte counts as people read them, and the sentence of a download's progress.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "strings/bytes.hpp"
#include "strings/lang.hpp"

namespace quorvel::cli {

using strings::human_bytes;

// How far a download has come: the current file and the whole plan.
struct DownloadSizes {
  std::uint64_t file_done = 0;
  std::uint64_t file_total = 0;
  std::uint64_t all_done = 0;
  std::uint64_t all_total = 0;
};

// The label a model is shown by: its label in the language, else its name.
struct ModelLabel {
  std::string name;
  std::optional<std::string> zh;
  std::optional<std::string> en;
};

// "Downloading the {label}: {} MB of {} MB; {} MB of {} MB overall", the sizes
// in whole megabytes, rounded.
std::string download_sentence(strings::Lang lang, const ModelLabel& model, const DownloadSizes& sizes);

}  // namespace quorvel::cli
