#pragma once
// One meeting folder of a library: where each of its files lies, and the
// readers and writers of its records. Each record's operations live in the
// section below that names it; their bodies are in the matching .cpp file,
// but for meta and state, which this header includes whole: theirs are in
// session.cpp, so that neither record depends on the session.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "contract/render.hpp"
#include "contract/session/meta.hpp"
#include "contract/session/state.hpp"
#include "io/error.hpp"

namespace core::contract::minutes {
struct Minutes;  // one minutes file, defined by the notes side
}

namespace core::contract::view {
struct MeetingView;
struct Notes;
class ViewWriter;
}  // namespace core::contract::view

namespace core::contract::session {

struct TranscriptLine;
struct SummaryLine;
struct Speakers;
class SpeakersFile;
struct AudioManifest;
struct Cut;
struct Package;

// The minutes of a meeting by language code, ascending.
using MinutesByLang = std::map<std::string, std::shared_ptr<const minutes::Minutes>>;

class Session {
 public:
  // A meeting folder that exists: its data folder holds meta.json.
  [[nodiscard]] static std::expected<Session, io::Error> new_from_path(const std::filesystem::path& folder);
  [[nodiscard]] static std::expected<Session, io::Error> new_from_str(std::string_view folder);
  [[nodiscard]] static std::expected<Session, io::Error> new_from_path_buf(std::filesystem::path folder);

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& data() const { return data_; }
  const render::View& view() const { return view_; }
  void set_view(render::View v) { view_ = v; }
  std::string id() const;

  std::filesystem::path meta_path() const;
  std::filesystem::path state_path() const;
  std::filesystem::path lock_path() const;
  std::filesystem::path speakers_path() const;
  std::filesystem::path transcript_path() const;
  std::filesystem::path summaries_path() const;
  std::filesystem::path audio_dir() const;
  std::filesystem::path manifest_path() const;
  std::filesystem::path cuts_path() const;
  std::filesystem::path view_path() const;
  std::filesystem::path view_lock_path() const;
  std::filesystem::path context_path() const;
  std::filesystem::path log_dir() const;

  // ---- meta.json ----
  [[nodiscard]] std::expected<Meta, io::Error> read_meta() const;
  [[nodiscard]] std::expected<void, io::Error> write_meta(const Meta& meta) const;

  // ---- state.json ----
  [[nodiscard]] std::expected<State, io::Error> read_state() const;
  std::filesystem::path state_lock_path() const;
  // The only way to change an existing state.json: under state.json.lock, read
  // the newest file, run the edit on it, and replace the file only when its
  // value changed. Gives the edit's result. The edit must not edit this
  // meeting's state itself: the lock it would wait for is already held.
  template <class Edit>
    requires std::invocable<Edit&, State&>
  [[nodiscard]] auto update_state(Edit&& edit) const -> std::expected<std::invoke_result_t<Edit&, State&>, io::Error> {
    using R = std::invoke_result_t<Edit&, State&>;
    if constexpr (std::is_void_v<R>) {
      return update_state_erased([&](State& s) { std::invoke(edit, s); });
    } else {
      std::optional<R> result;
      auto done = update_state_erased([&](State& s) { result.emplace(std::invoke(edit, s)); });
      if (!done) return std::unexpected(std::move(done.error()));
      return std::move(*result);
    }
  }
  [[nodiscard]] std::expected<void, io::Error> update_state_erased(const std::function<void(State&)>& edit) const;

  // ---- transcript.jsonl, summaries.jsonl ----
  [[nodiscard]] std::expected<void, io::Error> append_transcript(const TranscriptLine& line) const;
  // Every line in file order; a missing file has none.
  [[nodiscard]] std::expected<std::vector<TranscriptLine>, io::Error> read_transcript() const;
  // Replaces the file whole with these lines, in this order.
  [[nodiscard]] std::expected<void, io::Error> rewrite_transcript(const std::vector<TranscriptLine>& lines) const;
  // Creates an empty transcript.jsonl when there is none; its content stays.
  [[nodiscard]] std::expected<void, io::Error> ensure_transcript() const;
  // The standing lines without echo duplicates (standing.hpp).
  [[nodiscard]] std::expected<std::vector<TranscriptLine>, io::Error> transcript_view() const;
  [[nodiscard]] std::expected<void, io::Error> append_summary(const SummaryLine& line) const;
  [[nodiscard]] std::expected<std::vector<SummaryLine>, io::Error> read_summaries() const;

  // ---- speakers.json ----
  // A missing file reads as an empty record; no lock is taken.
  [[nodiscard]] std::expected<Speakers, io::Error> read_speakers() const;
  // The flock on speakers.json.lock, held by the handle until it ends.
  [[nodiscard]] std::expected<SpeakersFile, io::Error> lock_speakers() const;

  // ---- audio manifest, cuts ----
  // Nothing when the meeting has no manifest yet.
  [[nodiscard]] std::expected<std::optional<AudioManifest>, io::Error> read_manifest() const;
  [[nodiscard]] std::expected<void, io::Error> write_manifest(const AudioManifest& manifest) const;
  // Creates the audio folder when missing.
  [[nodiscard]] std::expected<void, io::Error> append_cut(const Cut& cut) const;
  [[nodiscard]] std::expected<std::vector<Cut>, io::Error> read_cuts() const;

  // ---- creating a meeting, reading it whole ----
  // A new meeting folder `name` (one plain folder name) in the library: its
  // folders, then state.json, then meta.json with `id` set to the name, so that
  // it counts as a meeting only once both are whole. A taken name fails with
  // kind already_exists and leaves that folder as it was; a later failure
  // removes the folder this call made.
  [[nodiscard]]
  static std::expected<Session, io::Error> create(const std::filesystem::path& library, std::string_view name,
                                                  const Meta& meta, const State& state);
  // Everything known about the meeting. An unreadable state.json leaves the
  // state empty (one past its cap fails); any other record that fails to read
  // fails the whole read.
  [[nodiscard]] std::expected<Package, io::Error> read_package() const;
  // The package around a meta and state the caller holds; records that cannot
  // be read count as empty, the first past its cap noted. Never fails.
  Package package_with(Meta meta, std::optional<State> state) const;

  // ---- state edits that refresh the view ----
  // update_state, with the meeting's view rewritten as a full snapshot from the
  // edited state before the state is stored, while state.json.lock is held
  // (view.jsonl.lock is taken inside it, only for the write). A failure of the
  // view step is dropped: the view catches up at the next regeneration. With
  // no view filler installed (view_seam.hpp) it fails before the edit runs.
  template <class Edit>
    requires std::invocable<Edit&, State&>
  [[nodiscard]]
  auto update_state_and_view(Edit&& edit) const
      -> std::expected<std::invoke_result_t<Edit&, State&>, io::Error> {
    using R = std::invoke_result_t<Edit&, State&>;
    if constexpr (std::is_void_v<R>) {
      return update_state_and_view_erased([&](State& s) { std::invoke(edit, s); });
    } else {
      std::optional<R> result;
      auto done = update_state_and_view_erased([&](State& s) { result.emplace(std::invoke(edit, s)); });
      if (!done) return std::unexpected(std::move(done.error()));
      return std::move(*result);
    }
  }
  [[nodiscard]]
  std::expected<void, io::Error> update_state_and_view_erased(const std::function<void(State&)>& edit) const;

  // ---- notes and view ----
  // Bodies in contract/view/regenerate.cpp; include contract/view/regenerate.hpp to use them.
  // Rebuilds the notes and rewrites view.jsonl as a snapshot under view.jsonl.lock;
  // with a live recorder (view().recorder 1) only the notes, without a lock.
  [[nodiscard]] std::expected<void, io::Error> regenerate(std::string_view lang) const;
  // Writes the notes of `view` (only those whose text changed) and removes stale ones.
  [[nodiscard]] std::expected<void, io::Error> write_notes(const view::MeetingView& view, std::string_view lang) const;
  // The notes' texts and languages; nothing is written.
  [[nodiscard]] std::expected<view::Notes, io::Error> render_notes(std::string_view lang) const;
  // Every minutes file that reads and whose "lang" matches its name. Never fails.
  MinutesByLang all_minutes() const;
  [[nodiscard]] std::expected<view::MeetingView, io::Error> meeting_view() const;
  view::ViewWriter view_writer() const;
  // True when it wrote view.jsonl; false when one exists or a live recorder owns it.
  [[nodiscard]] std::expected<bool, io::Error> write_view_if_missing() const;

 private:
  Session(std::filesystem::path dir, std::filesystem::path data);
  std::filesystem::path dir_;
  std::filesystem::path data_;
  render::View view_;
};

}  // namespace core::contract::session
