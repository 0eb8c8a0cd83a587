#include "missed/shown.hpp"

#include <optional>

#include "contract/render/times.hpp"
#include "contract/render/zone.hpp"
#include "missed/record.hpp"
#include "strings/table.hpp"

namespace quorvel::missed {

Shown shown(strings::Lang lang, const std::filesystem::path& app_data, core::clock::Time now) {
  Shown out;
  // The zone is read only for a record to tell: most runs have none.
  std::optional<core::contract::render::Zone> zone;
  const auto day_ago = std::chrono::floor<std::chrono::seconds>(now) - std::chrono::hours(24);
  for (const auto& m : read_missed(app_data)) {
    const auto at = core::contract::render::instant_of(m.at);
    if (!at || *at < day_ago) continue;  // older ones go with the next record written
    cli::Json schedule = cli::Json::object();
    schedule["id"] = m.id;
    if (m.title) schedule["title"] = *m.title;
    out.records.push_back(cli::Json{{"at", m.at}, {"schedule", std::move(schedule)}, {"error", m.error}});
    if (!zone) zone = core::contract::render::local_zone();
    out.sentences.push_back(strings::table::say::scheduled_start_missed(
        lang, m.id, core::contract::render::local_stamp(m.at, *zone), cli::terminal_safe(m.error)));
  }
  return out;
}

}  // namespace quorvel::missed
