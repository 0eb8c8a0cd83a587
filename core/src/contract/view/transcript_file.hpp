#pragma once
// transcript.md as the recorder keeps it while it records: grown by the
// pieces of the lines added since its last write, so that a line costs the
// same at the fifth minute and at the third hour. It is written whole (and
// only when its text changed) on its first write, after the view was built
// again, when the pieces of earlier lines would render otherwise (a speaker
// named, the notices at its top changing length) and when the file at its
// path is not the one it left. Either way the file holds exactly what
// render_transcript gives for the view.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "contract/render/card_words.hpp"
#include "contract/render/transcript_notes.hpp"
#include "contract/view/meeting_view.hpp"
#include "io/error.hpp"
#include "io/stamp.hpp"

namespace core::contract::view {

// Used by one thread at a time.
class TranscriptFile {
 public:
  using Result = std::expected<void, io::Error>;

  // Remembers nothing: the first write is a whole one. Touches no file.
  explicit TranscriptFile(std::filesystem::path path) : path_(std::move(path)) {}

  // Brings the file to the transcript of `view`, whose lines before
  // `same_before` are the lines of the view of the last write.
  [[nodiscard]]
  Result write(const MeetingView& view, std::size_t same_before, std::string_view display_name,
               const render::CardWords& words);

 private:
  // Where a line's piece ends in the file, the speaker of the turn it leaves
  // open (an index into `turns_`, `none` before any), and what it adds to
  // the counts.
  struct Piece {
    std::uint64_t end = 0;
    std::uint32_t turn = 0;
    render::LineCounts adds;
  };
  static constexpr std::uint32_t none = UINT32_MAX;

  [[nodiscard]] Result whole(const MeetingView& view, std::string_view display_name, const render::CardWords& words);
  // The turn of `label`, added with the name it is shown under when new.
  std::uint32_t turn_of(const std::string& label, const session::Speakers& speakers, const render::CardWords& words);
  void forget() { known_ = false; }

  std::filesystem::path path_;
  bool known_ = false;
  // What the file holds, as the last write left it.
  io::Stamp stamp_;
  std::string head_;
  render::LineCounts counts_;
  std::vector<Piece> pieces_;
  // The speakers of the turns, each with the name it was shown under.
  std::vector<std::string> turns_;
  std::vector<std::string> shown_;
};

}  // namespace core::contract::view
