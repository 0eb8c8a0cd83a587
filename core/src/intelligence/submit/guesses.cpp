/*
 * Stores name guesses in the speakers file while holding its lock. Old guesses of unnamed speakers
 * are cleared, the new ones set, and the file written only if its content has changed.
 */
#include "intelligence/submit/guesses.hpp"

#include "contract/session/queries.hpp"
#include "contract/session/speakers.hpp"

namespace core::intelligence::submit {

namespace {

// A name of white space alone counts as no name.
bool named(const contract::session::SpeakerInfo& info) {
  return info.name && !contract::session::trim_white_space(*info.name).empty();
}

}  // namespace

std::expected<std::uint64_t, io::Error> write_guesses(const contract::session::Session& session,
                                                      const std::vector<NameGuess>& guesses) {
  auto file = session.lock_speakers();
  if (!file) return std::unexpected(file.error());
  auto speakers = file->read();
  if (!speakers) return std::unexpected(speakers.error());
  const auto before = speakers->to_json();
  // Clearing comes first, so an unnamed speaker the new answer passes over loses the old guess.
  for (auto& [label, info] : speakers->speakers)
    if (!named(info)) info.guess.reset();
  std::uint64_t count = 0;
  for (const auto& g : guesses) {
    auto it = speakers->speakers.find(g.speaker);
    // Labels the file does not hold are skipped, never added; a named speaker keeps what is there.
    if (it == speakers->speakers.end() || named(it->second)) continue;
    it->second.guess = contract::session::Guess{g.name, g.refs};
    ++count;
  }
  if (speakers->to_json() != before) {
    if (auto written = file->write(*speakers); !written) return std::unexpected(written.error());
  }
  return count;
}

}  // namespace core::intelligence::submit
