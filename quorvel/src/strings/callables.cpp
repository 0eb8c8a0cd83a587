/*
 * Gives bodies to the small function objects that shared routines call back: sentences in a stored
 * language, a progress line, the interrupt check and the start of background transcription. The
 * language, sizes or library a call needs are fields filled in beforehand, and the work itself
 * goes to table, cli or run functions.
 */
#include "strings/callables.hpp"

#include <variant>

#include "cli/bytes.hpp"
#include "cli/library.hpp"
#include "cli/output.hpp"
#include "cli/signals.hpp"
#include "clock.hpp"
#include "run/transcripts.hpp"
#include "strings/table.hpp"

namespace quorvel::strings {

namespace say = table::say;

std::string DiskLowSentence::operator()(std::string_view needed) const {
  return say::two_sentences(lang, say::disk_low(lang, needed), say::disk_free_mb(lang, cli::human_bytes(free_bytes)));
}

std::string DownloadDiskSentence::operator()(std::string_view needed) const {
  return local_model ? say::local_download_disk(lang, needed) : say::setup_download_disk(lang, needed);
}

void VoiceprintsProgress::operator()(std::string_view name, std::uint64_t done, std::uint64_t total) const {
  if (progress == nullptr) return;
  cli::progress_line(*progress, say::recomputing_voiceprints(lang, name, done, total));
}

bool Interrupted::operator()() const { return cli::interrupted(); }

std::uint64_t TranscriptsForLibrary::operator()() const {
  const auto where = cli::library_path_given(library);
  // Any result other than a LibraryFolder counts as no library: nothing is started and the count
  // is 0.
  const auto* folder = std::get_if<cli::LibraryFolder>(&where);
  if (folder == nullptr) return 0;
  return run::start_transcripts(folder->path, core::clock::system());
}

}  // namespace quorvel::strings
