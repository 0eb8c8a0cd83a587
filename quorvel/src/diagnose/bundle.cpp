/*
 * Small helpers over the files of a package: their kinds, sizes and sums, a folder's names and the
 * JSON layout. The sums rest on file_size, which measures content before it is zipped.
 */
#include "diagnose/bundle.hpp"

#include <algorithm>
#include <system_error>

namespace quorvel::diagnose {

std::string_view kind_name(Kind kind) {
  // Indexed by the enum's value, so the order here must follow Kind, and a new kind needs its name
  // at the same place.
  static constexpr std::array<std::string_view, 7> names{"logs",   "hangs",    "crashes", "checks",
                                                         "system", "settings", "meetings"};
  return names[static_cast<std::size_t>(kind)];
}

std::uint64_t file_size(const File& file) {
  if (const auto* text = std::get_if<Text>(&file.content)) return text->size();
  std::uint64_t n = 0;
  for (const auto& line : std::get<Lines>(file.content)) n += line.text.size() + 1;
  return n;
}

std::vector<std::pair<Kind, std::uint64_t>> summary_by_kind(const std::vector<File>& files) {
  std::vector<std::pair<Kind, std::uint64_t>> out;
  for (Kind kind : all_kinds) {
    // Kept apart from the byte count, so that a kind whose files are all empty is still listed,
    // with 0 bytes.
    bool held = false;
    std::uint64_t bytes = 0;
    for (const auto& f : files) {
      if (f.kind != kind) continue;
      held = true;
      bytes += file_size(f);
    }
    if (held || kind == Kind::logs || kind == Kind::system || kind == Kind::settings) out.emplace_back(kind, bytes);
  }
  return out;
}

std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // An error midway keeps the names read so far.
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

}  // namespace quorvel::diagnose
