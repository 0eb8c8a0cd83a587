#pragma once
// Where the transcripts job keeps its lock; readers only peek at it.
#include <filesystem>

namespace quorvel::again {

// transcripts.lock in the app-data folder's run folder.
std::filesystem::path transcripts_lock_path();

}  // namespace quorvel::again
