#include "report/bytes.hpp"

#include <fmt/format.h>

#include <string>

#include "strings/table.hpp"

namespace quorvel::cli {

std::string download_sentence(strings::Lang lang, const ModelLabel& model, const DownloadSizes& sizes) {
  const std::optional<std::string>& label = lang.is_zh() ? model.zh : model.en;
  const std::string& shown = label ? *label : model.name;
  // Whole megabytes, half up; no overflow near the top of the range.
  auto mb = [](std::uint64_t bytes) {
    return std::to_string(bytes / 1'000'000 + (bytes % 1'000'000 >= 500'000 ? 1 : 0));
  };
  return strings::table::say::downloading(lang, shown, mb(sizes.file_done), mb(sizes.file_total), mb(sizes.all_done),
                                          mb(sizes.all_total));
}

}  // namespace quorvel::cli
