#include "contract/session/session.hpp"

#include <fmt/format.h>

#include "contract/layout.hpp"

namespace core::contract::session {

Session::Session(std::filesystem::path dir, std::filesystem::path data)
    : dir_(std::move(dir)), data_(std::move(data)), view_(render::View::here()) {}

std::expected<Session, io::Error> Session::new_from_path_buf(std::filesystem::path folder) {
  if (!layout::is_session(folder))
    return std::unexpected(
        io::Error::make(io::Kind::not_found, fmt::format("{} is not a session package", folder.string())));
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

}  // namespace core::contract::session
