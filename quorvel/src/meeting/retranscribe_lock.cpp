/*
 * Only joins path parts; the lock file isn't opened or created here.
 */
#include "meeting/retranscribe_lock.hpp"

#include "platform.hpp"

namespace quorvel::again {

std::filesystem::path transcripts_lock_path() { return core::platform::app_data_dir() / "run" / "transcripts.lock"; }

}  // namespace quorvel::again
