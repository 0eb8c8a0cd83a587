#pragma once
// The label command: a speaker of one meeting gets a person's name in the
// meeting's speakers.json (under speakers.json.lock only, never the session
// lock), the meeting's view and notes follow, and the voice is enrolled.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "contract/session/session.hpp"
#include "contract/session/speakers.hpp"
#include "contract/session/transcript.hpp"
#include "contract/session/voice_change.hpp"
#include "contract/session/voiceprints.hpp"
#include "io/error.hpp"
#include "library/library.hpp"
#include "report/output.hpp"

namespace quorvel::label {

// The labels of the standing lines, without "?", by speaker number, each once.
std::vector<std::string> speakers_in(std::span<const core::contract::session::TranscriptLine> standing);

// Line id to label at one moment; the later of two lines with one id wins.
class Numbering {
 public:
  static Numbering of(std::span<const core::contract::session::TranscriptLine> standing);
  // Every entry of this one is in `later` with the same label.
  bool agrees_with(const Numbering& later) const;

 private:
  std::map<std::string, std::string, std::less<>> by_line_;
};

// Moves the `named_by` entries for the new name (the part of the locked edit
// that concerns them).
void name_in_speakers(core::contract::session::Speakers& speakers,
                      std::span<const core::contract::session::TranscriptLine> standing, const std::string& label,
                      const std::string& name, const std::optional<std::string>& line, const std::string& at);

struct Edited {
  std::optional<core::io::Error> failure;
  bool numbering_agrees = true;
  std::string name;                      // the name given
  std::optional<std::string> previous;   // the label's name just before, as read under the lock
  std::vector<std::string> also_called;  // the other labels of that name then
};
// The name to give, from the label's name as the locked edit reads it.
using NameFor = std::function<std::string(const std::optional<std::string>& current)>;
// Called under the lock once the edit is decided, before speakers.json is
// written; a failure it gives ends the edit unwritten.
using BeforeWrite = std::function<std::optional<core::io::Error>(const Edited&)>;
// The locked edit of speakers.json; nothing is written when the numbering changed.
[[nodiscard]]
Edited update_speakers(const core::contract::session::Session& meeting, const Numbering& first,
                       const std::string& label, const NameFor& name_for, const std::optional<std::string>& line,
                       const std::string& at, bool enrol, const BeforeWrite& before_write = {});
[[nodiscard]]
Edited update_speakers(const core::contract::session::Session& meeting, const Numbering& first,
                       const std::string& label, const std::string& name, const std::optional<std::string>& line,
                       const std::string& at, bool enrol);

struct LabelArgs {
  std::string session;
  std::string speaker;
  std::string name;
  std::optional<std::string> line;
  bool no_enroll = false;
};

// Prints its answer; a failure comes back for the caller to report.
[[nodiscard]]
cli::Ended cmd_label(const cli::LibraryOption& library, const LabelArgs& args, const cli::OutputContext& ctx,
                     const core::clock::Clock& clock);

// The change of people a killed command left half done, when it was recorded
// against the store as it stands: `file` then writes with its generation. One
// recorded against another state of the store (brought back by a restore or a
// sync) is set aside (where it went in `set_aside`) and never carried out; one
// that does not read stops the command as damaged. The caller holds `file`.
[[nodiscard]]
std::expected<std::optional<core::contract::session::PendingChange>, cli::Failure> take_up(
    const std::filesystem::path& library, core::contract::session::VoiceprintsFile& file,
    const cli::OutputContext& ctx, std::optional<std::filesystem::path>* set_aside = nullptr);
// Carries such a change (a person renamed, merged or forgotten, a speaker
// named) to its end and marks it done. Gives its failure for the caller to
// report; the change then stays for the next try.
[[nodiscard]]
std::expected<void, cli::Failure> carry_to_end(const std::filesystem::path& library,
                                               core::contract::session::VoiceprintsFile& file,
                                               const core::contract::session::PendingChange& change,
                                               const cli::OutputContext& ctx, const core::clock::Clock& clock);

}  // namespace quorvel::label
