#include "lifecycle/start_scheduled.hpp"

#include "lifecycle/start.hpp"
#include "missed/record.hpp"
#include "platform.hpp"
#include "schedule/store.hpp"

namespace quorvel::lifecycle {

namespace fs = std::filesystem;

cli::Ended start_scheduled(const cli::LibraryOption& library, const cli::commands::StartArgs& args,
                           const cli::OutputContext& ctx, const core::clock::Clock& clock) {
  if (!args.schedule) return cmd_start(library, args, ctx, clock);
  const fs::path app = core::platform::app_data_dir();
  cli::LibraryOption chosen = library;
  if (auto own = schedule::library_of(app, *args.schedule)) chosen = own->string();

  // A refusal comes back as a value; the report of a start stopped while its
  // recorder was starting is printed there, and only kept here.
  auto [ended, printed] =
      cli::keeping_first(ctx, [&](const cli::OutputContext& own) { return cmd_start(chosen, args, own, clock); });
  const int code = ended ? *ended : cli::code_of(ended.error().exit);
  const cli::Failure* refusal = ended ? (printed ? &*printed : nullptr) : &ended.error();
  if (code != 0 && refusal)
    (void)missed::record_missed(app, *args.schedule, args.title, chosen ? fs::path(*chosen) : fs::path(), *refusal,
                                clock.now());
  return std::move(ended);
}

}  // namespace quorvel::lifecycle
