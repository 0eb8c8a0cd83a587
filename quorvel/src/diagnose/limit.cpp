/*
 * Shrinks a package by removing content and rebuilding the zip, whose new size is known only after
 * each rebuild. Lines are ranked across all files together, so the oldest go first wherever they
 * are. Whole files are removed only if that was not enough, one per rebuild.
 */
#include "diagnose/limit.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

#include "diagnose/saving.hpp"

namespace quorvel::diagnose {

namespace {

constexpr int max_rounds = 16;

bool drop_first_of(Bundle& bundle, Kind kind) {
  const auto it = std::find_if(bundle.files.begin(), bundle.files.end(), [&](const File& f) { return f.kind == kind; });
  if (it == bundle.files.end()) return false;
  bundle.files.erase(it);
  return true;
}

}  // namespace

std::uint64_t lines_to_drop(std::uint64_t size, std::uint64_t limit, std::uint64_t lines) {
  // The extra 0.1 drops more than the bare overshoot, to save rounds. Size 200, limit 100 and 11
  // lines give 0.6 x 11 = 6.6, so 7 lines go. The size must not be 0.
  const double share = 1.0 - static_cast<double>(limit) / static_cast<double>(size) + 0.1;
  const double n = std::ceil(share * static_cast<double>(lines));
  if (n >= static_cast<double>(lines)) return lines;
  if (n <= 0) return 1;
  return static_cast<std::uint64_t>(n);
}

std::expected<void, core::io::Error> fit_to_limit(Bundle& bundle, std::uint64_t limit) {
  for (int round = 0; round < max_rounds && bundle.zip.size() > limit; ++round) {
    // (key, file, line) of every line, the oldest first.
    std::vector<std::tuple<std::string_view, std::size_t, std::size_t>> all;
    for (std::size_t f = 0; f < bundle.files.size(); ++f) {
      if (const auto* lines = std::get_if<Lines>(&bundle.files[f].content))
        for (std::size_t l = 0; l < lines->size(); ++l) all.emplace_back((*lines)[l].key, f, l);
    }
    // Without lines another round would change nothing, so whole files are next.
    if (all.empty()) break;
    // Equal keys fall back to file and line index, which keeps the choice repeatable.
    std::sort(all.begin(), all.end());
    const std::uint64_t drop = lines_to_drop(bundle.zip.size(), limit, all.size());
    // Lines are marked first and removed later, so the collected indexes stay valid.
    std::vector<std::vector<bool>> gone(bundle.files.size());
    for (std::size_t f = 0; f < bundle.files.size(); ++f)
      if (const auto* lines = std::get_if<Lines>(&bundle.files[f].content)) gone[f].assign(lines->size(), false);
    for (std::uint64_t i = 0; i < drop; ++i) gone[std::get<1>(all[i])][std::get<2>(all[i])] = true;
    all.clear();  // its views point into the lines about to change
    for (std::size_t f = 0; f < bundle.files.size(); ++f) {
      auto* lines = std::get_if<Lines>(&bundle.files[f].content);
      if (!lines) continue;
      Lines kept;
      for (std::size_t l = 0; l < lines->size(); ++l)
        if (!gone[f][l]) kept.push_back(std::move((*lines)[l]));
      *lines = std::move(kept);
    }
    if (auto rebuilt = write_zip(bundle); !rebuilt) return rebuilt;
  }
  for (Kind kind : {Kind::hangs, Kind::crashes}) {
    while (bundle.zip.size() > limit && drop_first_of(bundle, kind))
      if (auto rebuilt = write_zip(bundle); !rebuilt) return rebuilt;
  }
  return {};
}

}  // namespace quorvel::diagnose
