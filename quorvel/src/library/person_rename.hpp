#pragma once
// The steps of a person renamed or merged, once the change is recorded in the
// library (voiceprints.pending.json): the clips, the store holding the new
// name, every meeting, the store without the old name, the old folder. Each
// step can be done again, so a run cut short is carried on from its record
// by whoever changes people next. The old folder is the only one removed: the
// record names it as left behind; a folder without a store entry is a person.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "contract/session/session.hpp"
#include "contract/session/voice_change.hpp"
#include "contract/session/voiceprints.hpp"
#include "io/error.hpp"
#include "report/output.hpp"

namespace quorvel::people {

// "zh" or "en" for the notes: the library's language, else the command's.
std::string views_lang(const std::filesystem::path& library, const cli::OutputContext& ctx);

struct Carried {
  // How far the steps got when one failed: what a failed run takes back.
  enum class Stage : std::uint8_t { clips, store, meetings, old_out, old_folder };
  struct Edited {
    core::contract::session::Session meeting;
    std::vector<std::string> labels;
  };
  struct Failed {
    Stage stage;
    std::filesystem::path where;
    core::io::Error error;
  };
  std::vector<Edited> edited;
  std::vector<std::string> skipped;  // meetings busy elsewhere, left naming old
  std::optional<Failed> failure;
};

// Every step, in order, the caller holding the store's lock; the record is
// left for the caller to clear.
Carried carry_on(const core::contract::session::VoiceprintsFile& file,
                 const core::contract::session::PendingRename& change, std::string_view lang,
                 const core::clock::Clock& clock);

// What a failed run did is taken back as far as its stage reaches, and the
// record goes; a failure at the old name's removal or later keeps both and the
// record, for the next change of people to finish.
void take_back(const core::contract::session::VoiceprintsFile& file,
               const core::contract::session::PendingRename& change, const Carried& carried, std::string_view lang,
               const core::clock::Clock& clock);

}  // namespace quorvel::people
