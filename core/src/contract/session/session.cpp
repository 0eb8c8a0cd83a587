/*
 * Opens a meeting folder, derives the paths of its files from the data folder, and reads and
 * writes its meta and state records. The string and path factories both end in new_from_path_buf,
 * which refuses a folder that is not a session before any Session exists. Reads try a quick parse
 * first and fall back to the strict reader. Changes to the state go through one locked cycle of
 * read, edit, compare and write.
 */
#include "contract/session/session.hpp"

#include <fmt/format.h>

#include "contract/atomic.hpp"
#include "contract/caps.hpp"
#include "contract/layout.hpp"
#include "contract/session/quick.hpp"

namespace core::contract::session {

Session::Session(std::filesystem::path dir, std::filesystem::path data)
    : dir_(std::move(dir)), data_(std::move(data)) {
  // The placeholder book (no words given) in the zone of the local-zone reader.
  view_.zone = render::local_zone();
}

std::expected<Session, io::Error> Session::new_from_path_buf(std::filesystem::path folder) {
  if (!layout::is_session(folder))
    return std::unexpected(
        io::Error::make(io::Kind::not_found, fmt::format("{} is not a session package", folder.string())));
  // Must come before the return, which moves folder away.
  auto data = layout::session_data(folder);
  return Session(std::move(folder), std::move(data));
}

std::expected<Session, io::Error> Session::new_from_path(const std::filesystem::path& folder) {
  return new_from_path_buf(folder);
}

std::expected<Session, io::Error> Session::new_from_str(std::string_view folder) {
  return new_from_path_buf(std::filesystem::path(folder));
}

std::string Session::id() const {
  auto name = dir_.filename();
  // For "lib/standup/" filename() is empty, while parent_path() is "lib/standup" and gives
  // "standup".
  if (name.empty()) name = dir_.parent_path().filename();  // a folder given with a trailing slash
  return name.string();
}

std::filesystem::path Session::meta_path() const { return data_ / "meta.json"; }
std::filesystem::path Session::state_path() const { return data_ / "state.json"; }
std::filesystem::path Session::lock_path() const { return data_ / "session.lock"; }
std::filesystem::path Session::speakers_path() const { return data_ / "speakers.json"; }
std::filesystem::path Session::transcript_path() const { return data_ / "transcript.jsonl"; }
std::filesystem::path Session::summaries_path() const { return data_ / "summaries.jsonl"; }
std::filesystem::path Session::audio_dir() const { return data_ / "audio"; }
std::filesystem::path Session::manifest_path() const { return audio_dir() / "manifest.json"; }
std::filesystem::path Session::cuts_path() const { return audio_dir() / "cuts.jsonl"; }
std::filesystem::path Session::view_path() const { return data_ / "view.jsonl"; }
std::filesystem::path Session::view_lock_path() const { return data_ / "view.jsonl.lock"; }
std::filesystem::path Session::context_path() const { return data_ / "context.json"; }
std::filesystem::path Session::log_dir() const { return data_ / "log"; }

// ---- meta.json ----

std::expected<Meta, io::Error> Session::read_meta() const {
  // Straight from simdjson when the file reads as it stands; strictly otherwise.
  if (auto text = text_again(meta_path(), caps::meta))
    if (auto quick = quick::record<Meta>(*text)) return std::move(*quick);
  // The quick attempt gives no reason when it fails, so the error a caller sees comes from this
  // second, strict read.
  return read_record<Meta>(meta_path(), caps::meta);
}

std::expected<void, io::Error> Session::write_meta(const Meta& meta) const {
  return write_whole(meta_path(), meta.to_json());
}

// ---- state.json ----

std::expected<State, io::Error> Session::read_state() const {
  // Straight from simdjson when the file reads as it stands; strictly otherwise.
  if (auto text = text_again(state_path(), caps::state))
    if (auto quick = quick::record<State>(*text)) return std::move(*quick);
  return read_record<State>(state_path(), caps::state);
}

std::filesystem::path Session::state_lock_path() const { return data() / "state.json.lock"; }

std::expected<void, io::Error> Session::update_state_erased(const std::function<void(State&)>& edit) const {
  // Taken before the read, so that two updates cannot both start from the same old state and the
  // later write undo the earlier one.
  auto guard = atomic::FileLock::take(state_lock_path());
  if (!guard) return std::unexpected(guard.error());
  auto state = read_state();
  // A missing state.json fails here too: an update changes an existing state and does not create
  // one.
  if (!state) return std::unexpected(state.error());
  // Captured before the edit runs, because the edit changes the state in place and nothing else
  // would be left to compare with.
  auto before = state->to_value();
  if (!before) return std::unexpected(before.error());
  edit(*state);
  auto after = state->to_value();
  if (!after) return std::unexpected(after.error());
  // An edit that sets a field to the value it already had ends here, and the file is not
  // rewritten.
  if (same_value(*before, *after)) return {};
  // The guard is still held here: it ends after the write, on every path.
  return write_state(state_path(), *state);
}

}  // namespace core::contract::session
