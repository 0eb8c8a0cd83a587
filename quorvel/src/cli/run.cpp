#include "cli/run.hpp"

#include <cstdio>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "clock.hpp"
#include "contract/lock.hpp"
#include "contract/naming.hpp"
#include "contract/view/filler.hpp"
#include "log/machine.hpp"
#include "platform.hpp"

namespace quorvel::cli {

namespace {

// Seconds east of UTC at this moment, from the C library's view of the zone.
std::chrono::seconds local_offset() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!localtime_r(&now, &local)) return std::chrono::seconds{0};
  return std::chrono::seconds{local.tm_gmtoff};
}

}  // namespace

// Until the command grammar is in place the program reports the folders it
// uses, this machine's identity, and the folder a meeting with the given title
// would get.
int run(int argc, char** argv) {
  namespace platform = core::platform;
  // Meetings read or edited by this process get their view and notes rebuilt.
  core::contract::view::install_filler();
  auto app_data = platform::app_data_dir();
  core::log::machine::open("cli", app_data, false);

  std::string title;
  for (int i = 1; i < argc; ++i) {
    if (!title.empty()) title += ' ';
    title += argv[i];
  }
  auto device = platform::device_id();
  auto start = core::contract::naming::OffsetTime::of(core::clock::system().now(), local_offset());

  std::string out;
  out += fmt::format("app data:    {}\n", app_data.string());
  out += fmt::format("models:      {}\n", platform::models_dir().string());
  out += fmt::format("audio:       {}\n", platform::audio_dir().string());
  out += fmt::format("device id:   {}\n", device.value_or("(none)"));
  out += fmt::format("host:        {}\n", core::contract::lock::host_name());
  out += fmt::format("new meeting: {}\n", core::contract::naming::new_session_dir_name(start, title));
  std::fputs(out.c_str(), stdout);
  core::log::machine::info("main", "report");
  return 0;
}

}  // namespace quorvel::cli
