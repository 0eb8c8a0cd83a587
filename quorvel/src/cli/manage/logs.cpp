/*
 * Switches the detailed machine log on until a set moment, or off again. `cmd_logs` checks the
 * arguments before it touches the setting, stores the expiry as an absolute time under the
 * app-data folder, and answers with that time in ISO form for programs and as a local clock time
 * for people. `debug_length` reads the typed length and `local_until` words the expiry.
 */
#include "cli/manage/logs.hpp"

#include <fmt/format.h>

#include "contract/render/wall_text.hpp"
#include "contract/render/zone.hpp"
#include "log/machine.hpp"
#include "platform.hpp"
#include "report/failure_reports.hpp"
#include "strings/say.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "text/decimal.hpp"
#include "text/white_space.hpp"

namespace quorvel::cli::manage {

namespace {

namespace say = strings::table::say;
namespace sentence = strings::sentence;
using strings::table::text_by_id;

constexpr std::chrono::minutes longest{24 * 60};
// Used when `--for` is not given.
constexpr std::chrono::minutes standard_length{60};

// Names no path, and keeps the system's error with the failure.
Failure cannot_change(strings::Lang lang, const core::io::Error& error) {
  return cannot_write(std::nullopt, text_by_id(lang, sentence::logging_unchanged)).with_io(error);
}

// "%H:%M" of the expiry in local time, "tomorrow at" when its local day is not today's.
std::string local_until(strings::Lang lang, core::clock::Time now, core::clock::Time until) {
  using namespace std::chrono;
  const auto at_now = floor<seconds>(now);
  // The offset of now applies to both, as the person reads the clock now.
  const auto offset = core::contract::render::Zone::of_process().offset_at(at_now);
  // Adding the offset turns the times into local ones, so that `floor<days>` below cuts at local
  // midnight. At +02:00, 21:30Z and 22:30Z are one UTC day but read 23:30 and 00:30, which makes
  // the second "tomorrow".
  const auto wall_now = at_now + offset;
  const auto wall_until = floor<seconds>(until) + offset;
  std::string text = core::contract::render::clock_text(wall_until);
  // "Tomorrow" is enough, as a length is at most 24 hours and so reaches no further than the next
  // day.
  if (floor<days>(wall_until) != floor<days>(wall_now)) text = say::clock_tomorrow(lang, text);
  return text;
}

}  // namespace

// " 90m " gives 90 minutes and "2h" gives 120.
std::optional<std::chrono::minutes> debug_length(std::string_view typed) {
  const std::string_view text = core::text::trim_white_space(typed);
  // A digit and a unit are the least that can be valid; this also keeps `back()` from an empty
  // text.
  if (text.size() < 2) return std::nullopt;
  const char unit = text.back();
  if (unit != 'm' && unit != 'h') return std::nullopt;
  const auto number = core::text::decimal_u32(text.substr(0, text.size() - 1), false);
  if (!number) return std::nullopt;
  // Widened before multiplying: in 32 bits 71582789h would wrap round to 44 minutes and be
  // accepted.
  const std::uint64_t minutes = unit == 'h' ? std::uint64_t{*number} * 60 : *number;
  // 24h is 1440 minutes and passes; 0m and 1441m do not.
  if (minutes < 1 || minutes > static_cast<std::uint64_t>(longest.count())) return std::nullopt;
  return std::chrono::minutes(minutes);
}

Ended cmd_logs(const commands::LogsAction& action, const OutputContext& ctx, const core::clock::Clock& clock) {
  const auto& debug = std::get<commands::LogsAction::Debug>(action.value);
  const auto app_data = core::platform::app_data_dir();
  if (debug.switch_ == "off") {
    // Refused before anything is cleared, so the log level stays as it was.
    if (debug.length) {
      const std::string sentence = say::conflicting_arguments(ctx.lang, "--for", "off");
      return std::unexpected(usage("--for", sentence));
    }
    if (auto cleared = core::log::machine::clear_debug(app_data); !cleared) return std::unexpected(cannot_change(ctx.lang, cleared.error()));
    const std::vector<std::string> said{std::string(text_by_id(ctx.lang, sentence::logging_normal))};
    return emit_done(ctx, Json::object(), said);
  }

  std::chrono::minutes length = standard_length;
  if (debug.length) {
    const auto read = debug_length(*debug.length);
    if (!read)
      return std::unexpected(Failure{.code = "bad_duration",
                                     .which = "--for",
                                     .sentence = text_by_id(ctx.lang, sentence::logging_for_bad_value),
                                     .exit = cli::Exit::usage});
    length = *read;
  }
  // Read once, so that the stored expiry and the sentence about it agree.
  const auto now = clock.now();
  const auto until = now + length;
  if (auto set = core::log::machine::set_debug_until(app_data, until); !set) return std::unexpected(cannot_change(ctx.lang, set.error()));
  Json result = Json::object();
  result["debug_until"] = core::clock::iso(until);
  const std::vector<std::string> said{say::logs_debug_on(ctx.lang, local_until(ctx.lang, now, until))};
  return emit_done(ctx, result, said);
}

}  // namespace quorvel::cli::manage
