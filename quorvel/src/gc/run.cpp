/*
 * Gathers orphans first and then partials into one list, and builds the whole answer from that
 * list. The counts, the byte total and the items go into the JSON before the outcome is chosen, so
 * an empty result, a preview and a confirmed run share those fields. Only the confirmed run moves
 * files, one at a time, and it stops at the first failure.
 */
#include "gc/run.hpp"

#include <array>
#include <chrono>
#include <utility>

#include "contract/gate.hpp"
#include "contract/session/config.hpp"
#include "gc/leftovers.hpp"
#include "library/sessions.hpp"
#include "platform.hpp"
#include "report/bytes.hpp"
#include "report/failure_reports.hpp"
#include "strings/cmd.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "trash/trash.hpp"

namespace quorvel::gc {

namespace {

namespace fs = std::filesystem;
namespace say = strings::table::say;
using core::contract::session::AppConfig;
using core::contract::session::Session;

// The partials of every meeting not being recorded, in the library's order.
std::vector<Leftover> partials_of(const fs::path& library, const fs::path& app_audio) {
  std::vector<Leftover> out;
  for (const auto& folder : cli::sessions(library)) {
    auto meeting = Session::new_from_path(folder);
    if (!meeting) continue;
    // A recorded pid holds the meeting back only while that process lives. One left behind by a
    // recorder that died does not, so the partials of that meeting are collected.
    if (auto state = meeting->read_state(); state && state->pid &&
                                            core::platform::pid_alive(static_cast<std::int32_t>(*state->pid)))
      continue;
    for (const auto& dir : audio_folders(*meeting, app_audio)) {
      auto found = partials(dir, *meeting);
      out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
  }
  return out;
}

}  // namespace

cli::Ended run(const fs::path& library, bool confirm, const cli::OutputContext& ctx) {
  const auto now = std::chrono::system_clock::now();
  const fs::path app_audio = core::platform::audio_dir();
  std::optional<AppConfig> app;
  if (auto read = AppConfig::read()) app = std::move(*read);

  std::vector<Leftover> list = orphans(app_audio, library, app, now);
  auto found = partials_of(library, app_audio);
  list.insert(list.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));

  std::uint64_t bytes = 0, partial_count = 0;
  for (const auto& l : list) {
    bytes += l.bytes;
    partial_count += l.partial ? 1 : 0;
  }
  cli::Json o = cli::Json::object();
  // Both kinds sit in one list, so orphans are what remains after the partials: 5 leftovers with 2
  // partial give 3 orphans.
  o["orphans"] = list.size() - partial_count;
  o["partials"] = partial_count;
  o["bytes"] = bytes;
  o["items"] = items(list);

  // Comes before the confirm test, so finding nothing gives the same answer either way and sets
  // neither would_remove nor removed.
  if (list.empty())
    return cli::emit_done(
        ctx, o, std::array{std::string(strings::table::text_by_id(ctx.lang, strings::sentence::no_leftover_recordings))});
  const std::string what = describe(ctx.lang, list);
  if (!confirm) {
    o["would_remove"] = true;
    const std::string command = strings::Cmd::of(library).say("audio gc --confirm");
    return cli::emit_done(ctx, o, std::array{say::would_collect(ctx.lang, what, cli::human_bytes(bytes), command)});
  }
  // The gate is asked about each path just before its move. With three files and a refusal at the
  // second, the first is already in the Trash, the third is untouched and "removed" is not set.
  for (const auto& l : list) {
    if (auto allowed = core::contract::gate::check(l.path); !allowed)
      return std::unexpected(cli::write_failed(ctx.lang, l.path, allowed.error()));
    if (auto moved = trash::move_to_trash(l.path); !moved)
      return std::unexpected(cli::write_failed(ctx.lang, l.path, moved.error()));
  }
  o["removed"] = true;
  return cli::emit_done(ctx, o, std::array{say::collected(ctx.lang, what, cli::human_bytes(bytes))});
}

cli::Ended cmd_audio_gc(const cli::LibraryOption& library_option, bool confirm, const cli::OutputContext& ctx) {
  auto library = cli::library_or_report(library_option, ctx.lang);
  if (!library) return std::unexpected(std::move(library.error()));
  return run(*library, confirm, ctx);
}

}  // namespace quorvel::gc
