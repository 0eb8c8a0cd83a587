/*
 * Stateless helpers that name this device, pick the language for notes, and word the counts, sizes
 * and start times of recordings being cleared.
 */
#include "cli/manage/recordings.hpp"

#include "contract/render/times.hpp"
#include "contract/render/zone.hpp"
#include "library/device.hpp"
#include "report/bytes.hpp"
#include "strings/fixed.hpp"
#include "strings/say.hpp"
#include "strings/sentence.hpp"

namespace quorvel::cli::manage {

core::pipeline::retention::ThisDevice this_machine() {
  const auto device = this_device();
  return {device.name, device.other_names, device.id};
}

strings::Lang notes_lang(const std::expected<Config, core::io::Error>& config) {
  if (!config) return strings::system_language();
  return strings::of_setting(config->default_lang);
}

std::string retention_freed_said(strings::Lang lang, std::uint64_t meetings, std::uint64_t bytes) {
  namespace say = strings::table::say;
  // With no meetings the byte count is ignored; exactly one takes the singular wording.
  if (meetings == 0) return std::string(strings::table::text_by_id(lang, strings::sentence::no_recordings_expired));
  return say::retention_freed(
      lang, meetings == 1 ? say::meetings_counted_one(lang, 1) : say::meetings_counted(lang, meetings),
      human_bytes(bytes));
}

std::optional<std::vector<std::string>> dated_range(std::span<const core::pipeline::retention::Candidate> meetings) {
  // Taken once, so all stamps in the list share one zone.
  const auto zone = core::contract::render::Zone::of_process();
  std::vector<std::string> out;
  for (const auto& m : meetings) {
    // One unreadable start gives up the whole list, so a returned list always matches `meetings`
    // one for one. An empty span gives an empty list, not nothing.
    if (!core::contract::render::instant_of(m.started_at)) return std::nullopt;
    out.push_back(core::contract::render::local_stamp(m.started_at, zone));
  }
  return out;
}

}  // namespace quorvel::cli::manage
