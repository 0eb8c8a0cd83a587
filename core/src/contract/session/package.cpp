/*
 * Makes new meeting folders and gathers a meeting's records into a Package. Session::create builds
 * the folder step by step and removes it again if a later step fails; create_first_free calls it
 * with one name after another. There are two ways to read: read_package stops at the first record
 * that fails, apart from a state that merely does not read, while package_with starts from a given
 * meta and state and leaves failing records out. Both take the writing settings from the library
 * folder above the meeting.
 */
#include "contract/session/package.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "contract/gate.hpp"
#include "contract/layout.hpp"
#include "contract/session/queries.hpp"
#include "contract/session/view_seam.hpp"

namespace core::contract::view {

Writing Writing::of(const session::Config& config) {
  Writing w;
  std::string lang(session::trim_white_space(config.default_lang));
  // Only ASCII letters are lowered, independent of the locale. " ZH " becomes "zh" and is taken;
  // "zh-CN" becomes "zh-cn", matches neither word, and leaves lang absent.
  for (auto& c : lang)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lang == "zh" || lang == "en") w.lang = std::move(lang);
  w.summary_every_s = config.summary_every_s();
  w.automatic = config.core_writes();
  w.skill = config.intelligence.mode == session::IntelligenceMode::skill;
  w.local = config.intelligence.mode == session::IntelligenceMode::local;
  return w;
}

}  // namespace core::contract::view

namespace core::contract::session {

namespace fs = std::filesystem;

std::optional<fs::path> library_of(const fs::path& dir) {
  // A path with a trailing slash has an empty filename, and its parent_path is the folder itself:
  // "/lib/m1/" becomes "/lib/m1", whose parent "/lib" is the answer. Without this step the meeting
  // folder would be taken for its own library.
  fs::path folder = dir.filename().empty() ? dir.parent_path() : dir;
  std::error_code ec;
  // A bare relative name such as "m1" has an empty parent, so the path is made absolute first. If
  // that fails the path is used as given, and "m1" then has no library.
  fs::path at = fs::absolute(folder, ec);
  if (ec) at = folder;
  fs::path parent = at.parent_path();
  // The root folder is its own parent, so it has no library.
  if (parent.empty() || parent == at) return std::nullopt;
  return parent;
}

std::optional<view::Writing> writing_of(const fs::path& dir) {
  auto library = library_of(dir);
  if (!library) return std::nullopt;
  auto config = Config::read(*library);
  if (!config) return std::nullopt;
  return view::Writing::of(*config);
}

namespace {

MinutesByLang minutes_of(const Session& session) {
  // With no filler installed the package simply carries no minutes; that is not an error.
  if (auto filler = view_seam::installed()) return filler->all_minutes(session);
  return {};
}

// Exactly this folder, without parents: a taken name fails with already_exists.
std::expected<void, io::Error> make_one_dir(const fs::path& p) {
  if (auto gate = gate::check(p); !gate) return gate;
  if (::mkdir(p.c_str(), 0777) != 0) {
    // errno is copied at once, since building the path string may change it.
    const int err = errno;
    return std::unexpected(io::Error::os(err, p.string()));
  }
  return {};
}

}  // namespace

bool is_plain_folder_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::expected<Session, io::Error> Session::create(const fs::path& library, std::string_view name, const Meta& meta,
                                                  const State& state) {
  // Checked before anything is touched: the name must not lead out of the library.
  if (!is_plain_folder_name(name))
    return std::unexpected(
        io::Error::make(io::Kind::invalid_input, "a meeting folder name must be one plain folder name"));

  // Missing parents of the library are made too, and the library stays even when a later step
  // fails.
  if (auto made = gate::create_dir_all(library); !made) return std::unexpected(made.error());
  const fs::path dir = library / fs::path(std::string(name));
  // This failure returns without undo: the folder may already have been there and belong to
  // another meeting, which must not be deleted. Since mkdir fails on an existing name, two callers
  // cannot both win the same one.
  if (auto made = make_one_dir(dir); !made) return std::unexpected(made.error());

  // From here on the folder is this call's own: a failure takes it away again,
  // so that no half-made meeting stays behind under a taken name.
  auto undo = [&](io::Error err) -> std::expected<Session, io::Error> {
    (void)gate::remove_dir_all(dir);
    // The result of the removal is dropped so that the caller gets the error that caused it.
    return std::unexpected(std::move(err));
  };
  const fs::path data = dir / layout::data_folder;
  if (auto made = make_one_dir(data); !made) return undo(made.error());
  if (auto made = gate::create_dir_all(data / layout::log_dir); !made) return undo(made.error());
  if (auto made = gate::create_dir_all(data / layout::audio_dir); !made) return undo(made.error());

  Session session(dir, data);
  if (auto written = write_state(session.state_path(), state); !written) return undo(written.error());
  // meta.json last: only now does the folder count as a meeting.
  Meta first = meta;
  // The id follows the folder name, whatever id the given meta carried.
  first.id = std::string(name);
  if (auto written = session.write_meta(first); !written) return undo(written.error());
  return session;
}

std::expected<Package, io::Error> Session::read_package() const {
  auto meta = read_meta();
  if (!meta) return std::unexpected(meta.error());
  Package package;
  package.meta = std::move(*meta);
  // A state.json that does not read is no failure here, but one past its cap is the meeting's damage.
  if (auto state = read_state())
    package.state = std::move(*state);
  else if (state.error().is(io::Kind::too_large))
    return std::unexpected(state.error());

  auto summaries = read_summaries();
  if (!summaries) return std::unexpected(summaries.error());
  package.summaries = std::move(*summaries);
  auto speakers = read_speakers();
  if (!speakers) return std::unexpected(speakers.error());
  package.speakers = std::move(*speakers);
  auto manifest = read_manifest();
  if (!manifest) return std::unexpected(manifest.error());
  package.manifest = std::move(*manifest);
  package.minutes = minutes_of(*this);
  auto transcript = read_transcript();
  if (!transcript) return std::unexpected(transcript.error());
  package.transcript = std::move(*transcript);

  package.writing = writing_of(dir());
  return package;
}

Package Session::package_with(Meta meta, std::optional<State> state) const {
  Package package;
  package.meta = std::move(meta);
  package.state = std::move(state);
  // Only the first record past its cap is remembered. If summaries and transcript are both too
  // large, oversized names summaries.jsonl, as it is read first; errors of other kinds are not
  // noted here.
  auto note = [&](std::string_view file, const io::Error& err) {
    if (err.is(io::Kind::too_large) && !package.oversized)
      package.oversized = Package::Oversized{std::string(file), err};
  };
  if (auto summaries = read_summaries())
    package.summaries = std::move(*summaries);
  else
    note("summaries.jsonl", summaries.error());
  if (auto speakers = read_speakers()) {
    package.speakers = std::move(*speakers);
  } else {
    package.speakers_readable = false;
    // A speakers file past its cap therefore shows up twice: as not readable and, if it is the
    // first such record, as oversized.
    note("speakers.json", speakers.error());
  }
  if (auto manifest = read_manifest())
    package.manifest = std::move(*manifest);
  else
    note("audio/manifest.json", manifest.error());
  package.minutes = minutes_of(*this);
  if (auto transcript = read_transcript())
    package.transcript = std::move(*transcript);
  else
    note("transcript.jsonl", transcript.error());
  package.writing = writing_of(dir());
  return package;
}

std::expected<Session, io::Error> create_first_free(const fs::path& library, std::span<const std::string> names,
                                                    const Meta& meta, const State& state) {
  for (const auto& name : names) {
    Meta offered = meta;
    offered.id = name;
    auto made = Session::create(library, name, offered, state);
    // Success and every error but a taken name end the loop. With "a" taken and "b" free, the
    // first round fails with already_exists and the second returns the session in "b".
    if (made || !made.error().is(io::Kind::already_exists)) return made;
  }
  return std::unexpected(io::Error::make(io::Kind::already_exists, "every name offered was taken"));
}

}  // namespace core::contract::session
