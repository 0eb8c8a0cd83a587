/*
 * Runs cmd_start for a timer's schedule, letting the library stored for that schedule replace the
 * one passed in, and notes a refusal through record_missed before handing it back unchanged.
 */
#include "lifecycle/start_scheduled.hpp"

#include "lifecycle/start.hpp"
#include "missed/record.hpp"
#include "platform.hpp"
#include "schedule/store.hpp"

namespace quorvel::lifecycle {

namespace fs = std::filesystem;

cli::Ended start_scheduled(const cli::LibraryOption& library, const cli::commands::StartArgs& args,
                           const cli::OutputContext& ctx, const core::clock::Clock& clock) {
  // Without a schedule id this is plain cmd_start, and no refusal is noted.
  if (!args.schedule) return cmd_start(library, args, ctx, clock);
  const fs::path app = core::platform::app_data_dir();
  cli::LibraryOption chosen = library;
  if (auto own = schedule::library_of(app, *args.schedule)) chosen = own->string();

  auto ended = cmd_start(chosen, args, ctx, clock);
  if (!ended)
    (void)missed::record_missed(app, *args.schedule, args.title, chosen ? fs::path(*chosen) : fs::path(), ended.error(),
                                clock.now());
  return ended;
}

}  // namespace quorvel::lifecycle
