/*
 * Builds the task source for a job run on a local model: the launch settings go into a
 * LocalSource, which gets its stop check and progress callback before the caller receives sole
 * ownership.
 */
#include "summarize/local.hpp"

#include "intel/http.hpp"
#include "intelligence/local/source.hpp"
#include "platform.hpp"
#include "report/signals.hpp"

namespace quorvel::summarize {

namespace source = core::intelligence::local::source;

std::unique_ptr<core::intelligence::task::Source> local_source(const core::models::roles::LocalFiles& files,
                                                               const std::filesystem::path& prompts,
                                                               const std::filesystem::path& meeting,
                                                               core::contract::session::Kind kind,
                                                               std::chrono::seconds wait, const core::clock::Clock& clock,
                                                               LocalProgress progress) {
  // One lookup serves both the launch and the source, so the two work from the same folder.
  const auto app_data = core::platform::app_data_dir();
  source::Launch launch{source::Launch::Start{.app_data = app_data,
                                              .program = files.server,
                                              .model = files.model,
                                              .wait = wait,
                                              .transport = std::make_shared<const intel::Direct>()}};
  auto made = std::make_unique<source::LocalSource>(std::move(launch), prompts, app_data, meeting, kind, clock);
  // Passed as a callable, so the interrupt state is read at each call and not once here.
  made->set_stop([] { return cli::interrupted(); });
  // Calling an empty std::function throws, so an empty callback is left out.
  if (progress) made->set_progress(std::move(progress));
  return made;
}

}  // namespace quorvel::summarize
