/*
 * Puts one name in place of another among a meeting's speakers, and takes that back. Both update
 * functions hand an in-memory change to `edit`, which locks, reads, applies it and writes. The
 * labels the forward change returns are the input of the reverse one, so a caller that may undo
 * must keep them.
 */
#include "library/speakers_edit.hpp"

#include <algorithm>

namespace quorvel::people {

namespace session = core::contract::session;

namespace {

// The locked cycle both edits share.
template <class Change>
[[nodiscard]]
std::expected<void, core::io::Error> edit(const session::Session& meeting, Change&& change) {
  auto file = meeting.lock_speakers();
  if (!file) return std::unexpected(file.error());
  auto speakers = file->read();
  if (!speakers) return std::unexpected(speakers.error());
  // Taken before the change, since `change` works on `speakers` in place and the comparison below
  // decides whether to write.
  const auto before = speakers->to_json();
  change(*speakers);
  if (speakers->to_json() == before) return {};
  return file->write(*speakers);
}

}  // namespace

std::vector<std::string> gather_named_in_speakers(session::Speakers& speakers, std::string_view old,
                                                  std::string_view now) {
  std::vector<std::string> changed;
  for (auto& [label, info] : speakers.speakers)
    if (info.name && *info.name == old) {
      info.name = std::string(now);
      changed.push_back(label);
    }
  if (auto from = speakers.named_by.find(std::string(old)); from != speakers.named_by.end()) {
    auto moved = std::move(from->second);
    // Erased before `now` is looked up, so that equal names rebuild the list instead of losing it.
    speakers.named_by.erase(from);
    auto& into = speakers.named_by[std::string(now)];
    for (auto& entry : moved) {
      const bool listed = std::any_of(into.begin(), into.end(), [&](const auto& e) { return e.line == entry.line; });
      if (!listed) into.push_back(std::move(entry));
    }
  }
  return changed;
}

void rename_in_speakers(session::Speakers& speakers, std::span<const std::string> labels, std::string_view old,
                        std::string_view now) {
  for (const auto& label : labels) {
    auto it = speakers.speakers.find(label);
    // A label that is gone, or was given another name since the forward edit, is left alone.
    if (it != speakers.speakers.end() && it->second.name && *it->second.name == now) it->second.name = std::string(old);
  }
  // While any speaker still goes by `now`, such as one who had that name before the forward edit,
  // the whole list of lines stays there.
  const bool still_named = std::any_of(speakers.speakers.begin(), speakers.speakers.end(),
                                       [&](const auto& kv) { return kv.second.name && *kv.second.name == now; });
  if (still_named) return;
  if (auto from = speakers.named_by.find(std::string(now)); from != speakers.named_by.end()) {
    auto list = std::move(from->second);
    speakers.named_by.erase(from);
    speakers.named_by[std::string(old)] = std::move(list);
  }
}

std::expected<std::vector<std::string>, core::io::Error> update_speakers(const session::Session& meeting,
                                                                         std::string_view old, std::string_view now) {
  // An empty result does not mean an untouched file: lines under `old` move even when no speaker
  // has that name.
  std::vector<std::string> changed;
  auto done = edit(meeting, [&](session::Speakers& s) { changed = gather_named_in_speakers(s, old, now); });
  if (!done) return std::unexpected(done.error());
  return changed;
}

std::expected<void, core::io::Error> update_speakers_rename(const session::Session& meeting,
                                                            std::span<const std::string> labels, std::string_view old,
                                                            std::string_view now) {
  return edit(meeting, [&](session::Speakers& s) { rename_in_speakers(s, labels, old, now); });
}

}  // namespace quorvel::people
