#pragma once
// Questions several subsystems ask of a meeting's records: who was heard, who
// is still unnamed, how many people took part, which guesses can be shown,
// which microphone lines may be the far end's voice again, what site an
// address names, whether a folder takes a new file, a view snapshot's text.
#include <compare>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contract/session/record.hpp"
#include "contract/session/speakers.hpp"
#include "text/white_space.hpp"

namespace core::contract::session {

struct TranscriptLine;

// The white-space tests many callers here reach by these names (text/white_space.hpp).
using text::is_blank;
using text::trim_white_space;

// The speaker labels of the lines that have words, without "?", each once, in label order.
std::set<std::string> heard_in(std::span<const TranscriptLine> lines);
// Numbered labels by their number: S2 before S10, S before S1, S7 before T1.
std::strong_ordering by_speaker_number(std::string_view a, std::string_view b);
// The guesses that can be shown for heard speakers without a name, by speaker number.
std::vector<GuessShown> guesses_in(const std::map<std::string, SpeakerInfo>& speakers,
                                   std::span<const TranscriptLine> lines);
// Heard speakers without a usable name.
std::size_t unnamed_in(const std::map<std::string, SpeakerInfo>& speakers, const std::set<std::string>& heard);
// People heard: each unnamed speaker once, each distinct trimmed name once.
std::size_t people_in(const std::map<std::string, SpeakerInfo>& speakers, const std::set<std::string>& heard);
// Ids of the microphone lines of nobody that the system track mostly covers, in line order.
std::vector<std::string> echo_suspects(std::span<const TranscriptLine> lines);
// The host a plain web address names, without port and leading "www."; a part of `text`.
std::optional<std::string_view> web_site(std::string_view text);
// Whether a new file can be created in the folder (a probe file is written and removed).
bool takes_a_file(const std::filesystem::path& folder);

// The text of a view snapshot: each operation as one compact JSON object and a newline.
template <class Op>
  requires requires(const Op& op) { op.to_json(); }
std::string view_body(std::span<const Op> ops) {
  std::string out;
  for (const auto& op : ops) {
    if constexpr (requires { op.append_line(out); })
      op.append_line(out);
    else
      out += compact(op.to_json());
    out += '\n';
  }
  return out;
}
template <class Op>
  requires requires(const Op& op) { op.to_json(); }
std::string view_body(const std::vector<Op>& ops) {
  return view_body(std::span<const Op>(ops));
}

}  // namespace core::contract::session
