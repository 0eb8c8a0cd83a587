/*
 * Follows a running download by polling its progress file, then hands over the thread's result.
 * The file only feeds the percentage; the future alone decides when it is over.
 */
#include "cli/first_run/progress.hpp"

#include <chrono>
#include <limits>

#include "io/file.hpp"
#include "json/strict.hpp"
#include "platform.hpp"
#include "setup/progress_file.hpp"
#include "strings/say.hpp"

namespace quorvel::cli::first_run {

std::optional<std::uint64_t> percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return std::nullopt;
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  // Capped where the product would overflow. With 50 of 200 bytes, 5000 / 200 gives 25.
  const std::uint64_t product = done > most / 100 ? most : done * 100;
  return product / total;
}

std::optional<setup::Fetched> progress(std::future<setup::Fetched>& download, const OutputContext& ctx) {
  const auto file = setup::progress_path(core::platform::app_data_dir());
  Progress line(ctx);
  // This wait also paces the polling, so each continue below costs one turn and leaves the last
  // percentage standing.
  while (download.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    auto text = core::io::read_all(file, 65536);
    if (!text) continue;
    auto read = core::json::Json::parse(*text, nullptr, false);
    if (read.is_discarded() || !read.is_object()) continue;
    const auto done = read.find("done_bytes");
    const auto total = read.find("total_bytes");
    if (done == read.end() || total == read.end() || !done->is_number_unsigned() || !total->is_number_unsigned())
      continue;
    if (auto p = percent(done->get<std::uint64_t>(), total->get<std::uint64_t>()))
      progress_line(line, strings::table::say::setup_download_progress(ctx.lang, *p));
  }
  line.clear();
  try {
    // get() rethrows what the thread threw, which becomes none here.
    return download.get();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace quorvel::cli::first_run
