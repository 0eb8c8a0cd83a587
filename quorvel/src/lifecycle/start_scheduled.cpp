#include "lifecycle/start_scheduled.hpp"

#include "lifecycle/start.hpp"
#include "missed/record.hpp"
#include "platform.hpp"
#include "schedule/store.hpp"

namespace quorvel::lifecycle {

namespace fs = std::filesystem;

int start_scheduled(const cli::LibraryOption& library, const cli::commands::StartArgs& args,
                    const cli::OutputContext& ctx, const core::clock::Clock& clock) {
  if (!args.schedule) return cmd_start(library, args, ctx, clock);
  const fs::path app = core::platform::app_data_dir();
  cli::LibraryOption chosen = library;
  if (auto own = schedule::library_of(app, *args.schedule)) chosen = own->string();

  const cli::CaptureState before = cli::capture_failures({true, std::nullopt});
  const int code = cmd_start(chosen, args, ctx, clock);
  const cli::CaptureState seen = cli::capture_failures(before);
  if (code != 0 && seen.held)
    (void)missed::record_missed(app, *args.schedule, args.title, chosen ? fs::path(*chosen) : fs::path(), *seen.held,
                                clock.now());
  return code;
}

}  // namespace quorvel::lifecycle
