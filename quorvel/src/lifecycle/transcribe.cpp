/*
 * Turns an existing audio file into a meeting by running a detached recorder on it and waiting for
 * that recorder to end. cmd_transcribe checks the settings, the path, the content and the speech
 * models before it calls create_session, so a refusal from those checks leaves no new meeting. The
 * opened file goes to the recorder as standard input; after that the command follows the process
 * and the meeting's folder. Unless the meeting was discarded or the wait interrupted, the state
 * read back picks the ending: run_report when done, seal_after_transcribe when the recorder died
 * midway, run_failed otherwise.
 */
#include "lifecycle/transcribe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "audio/decode.hpp"
#include "audio/placeholder.hpp"
#include "audio/probe.hpp"
#include "contract/gate.hpp"
#include "contract/render/times.hpp"
#include "contract/session/queries.hpp"
#include "contract/session/session.hpp"
#include "contract/session/state.hpp"
#include "io/fd.hpp"
#include "library/run_log_read.hpp"
#include "library/sessions.hpp"
#include "lifecycle/interrupted.hpp"
#include "lifecycle/run_report.hpp"
#include "lifecycle/seal.hpp"
#include "lifecycle/start.hpp"
#include "lifecycle/stop.hpp"
#include "meeting/ended.hpp"
#include "models/manifest.hpp"
#include "models/roles.hpp"
#include "models/verify.hpp"
#include "platform.hpp"
#include "report/bytes.hpp"
#include "report/failure_reports.hpp"
#include "report/signals.hpp"
#include "run/folder.hpp"
#include "run/owner.hpp"
#include "setup/missing.hpp"
#include "spawn/spawn.hpp"
#include "strings/card/sentences.hpp"
#include "strings/cmd.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "strings/words.hpp"
#include "trail/trail.hpp"

namespace quorvel::lifecycle {

namespace fs = std::filesystem;
namespace session = core::contract::session;
namespace say = strings::table::say;
namespace placeholder = core::audio::placeholder;
using cli::Json;
using core::contract::session::Config;
using core::contract::session::RunState;
using core::contract::session::Session;
using strings::table::text_by_id;

namespace {

// A refusal of what was given (2), naming it.
cli::Failure refused(std::string_view code, std::string_view which, std::string_view sentence) {
  // The usage exit marks a fault in what was given, and print_which puts the offending value in
  // the printed message. The longer overload below builds on this one and adds a cause.
  return {.code = code, .which = which, .sentence = sentence, .print_which = true, .exit = cli::Exit::usage};
}

// The same of a file, with the failure's cause and what the file looks like.
cli::Failure refused(std::string_view code, std::string_view which, std::string_view sentence,
                          const core::log::Cause& cause, const fs::path& path) {
  cli::Failure f = refused(code, which, sentence);
  // The cause is copied because the caller's is const and the key and value pairs that describe
  // the file are added to it.
  core::log::Cause c = cause;
  for (auto& [key, value] : core::audio::probe::described(path)) c.with(key, value);
  f.cause = std::move(c);
  return f;
}

// What the first bytes say a file is, when it is a document of another kind.
std::optional<strings::table::Sentence> other_kind(const fs::path& path) {
  // A file that cannot be opened here is not refused on that account: no kind is reported, and
  // cmd_transcribe goes on to the probe, the decoder and its own open, which have their own
  // messages.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  core::io::Fd file(fd);
  std::array<unsigned char, 8> b{};
  std::size_t got = 0;
  // One read may return fewer bytes than asked, so the loop goes on until the buffer is full, the
  // file ends or a real error comes. An interrupted read is tried again. Whatever arrived before
  // the end or the error is still compared.
  while (got < b.size()) {
    const ssize_t n = ::read(file.get(), b.data() + got, b.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The length is tested before the bytes, so a file shorter than a signature cannot match on the
  // zeroes left in the buffer. With 3 bytes read, a five-byte signature fails at once while a
  // two-byte one is still compared. The longest signatures below have eight bytes, which sets the
  // size of the buffer.
  auto starts = [&](std::string_view sig) {
    return got >= sig.size() && std::memcmp(b.data(), sig.data(), sig.size()) == 0;
  };
  if (starts("%PDF-")) return strings::sentence::kind_pdf;
  if (starts("PK\x03\x04") || starts("PK\x05\x06") || starts("PK\x07\x08"))
    return strings::sentence::kind_archive_or_office;
  if (starts("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return strings::sentence::kind_old_office;
  if (starts("{\\rtf")) return strings::sentence::kind_rtf;
  if (starts("%!PS")) return strings::sentence::kind_postscript;
  if (starts("\x1F\x8B")) return strings::sentence::kind_gzip;
  if (starts("\x89PNG\r\n\x1A\n") || starts("\xFF\xD8\xFF") || starts("GIF8") || starts("BM"))
    return strings::sentence::kind_image;
  return std::nullopt;
}

// Whether the pid in state.json is a live process.
bool alive(std::optional<std::uint32_t> pid) {
  // Zero and numbers above INT32_MAX are turned away before the call: kill takes 0 as the caller's
  // own process group, and a larger number would become a negative pid_t, which names a group as
  // well.
  if (!pid || *pid == 0 || *pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  // Signal 0 delivers nothing and just tests whether the process can be signalled. EPERM means
  // that it exists but belongs to someone else, so it counts as live.
  return ::kill(static_cast<pid_t>(*pid), 0) == 0 || errno == EPERM;
}

// The end of a recorder that did not finish the meeting.
cli::Failure run_failed(const Session& meeting, const session::State& state, const fs::path& audio,
                        std::optional<int> status, strings::Lang lang) {
  // The recorder records its failure's code with the state.
  const std::string code = state.error_code.value_or("transcribe_failed");
  // The recorder's own sentence is preferred because it knows what went wrong. The general one
  // stands in when the state carries no error text.
  const std::string sentence =
      state.error ? *state.error : std::string(text_by_id(lang, strings::sentence::transcription_didnt_finish));
  std::string which = meeting.id();
  // The exit is settled in three steps: failed to begin with, usage when the file is to blame and
  // nothing was heard, and last the recorder's own status if it is not zero. With the code
  // no_audio_track, an empty transcript and status 1, it goes from failed to usage and ends as 1;
  // with status 0 it stays usage.
  cli::Exit exit = cli::Exit::failed;
  static constexpr std::string_view about_the_file[] = {"no_audio_track", "unsupported_audio", "cloud_placeholder",
                                                        "unreadable_audio"};
  // These codes speak of the file and not of the run. When no line was transcribed, the failure
  // therefore names the audio path in place of the meeting's id, since the meeting is removed.
  // With one line or more kept, the meeting stays and the failure names it.
  if (std::find(std::begin(about_the_file), std::end(about_the_file), code) != std::end(about_the_file)) {
    auto lines = meeting.read_transcript();
    if (!lines || lines->empty()) {
      // Nothing came of it: the meeting the file was to become goes again.
      (void)core::contract::gate::remove_dir_all(meeting.dir());
      which = audio.string();
      exit = cli::Exit::usage;
    }
  }
  if (code == "out_of_memory") {
    // Memory ran out before anything was heard: no meeting is left of it.
    auto lines = meeting.read_transcript();
    if (!lines || lines->empty()) (void)core::contract::gate::remove_dir_all(meeting.dir());
  }
  // These failures come from the models, the library or the machine, so naming the meeting or the
  // file would point at the wrong thing. For cannot_write, print_which is false; for
  // unsupported_audio, which is not listed, it is true.
  static constexpr std::string_view no_blame[] = {"model_missing", "model_broken",    "cannot_write", "permission",
                                                  "manifest_broken", "library_broken", "out_of_memory"};
  const bool blame = std::find(std::begin(no_blame), std::end(no_blame), code) == std::end(no_blame);
  // The recorder's own exit, when it gave one, is its failure's.
  if (status && *status != 0) exit = static_cast<cli::Exit>(*status);
  return {.code = code, .which = which, .sentence = sentence, .print_which = blame, .exit = exit};
}

// The recorder ended without finishing the meeting: it is sealed here, and
// its failure is a crash carrying what was kept as the lines that follow it;
// or the failure of a meeting that could not be sealed.
cli::Ended seal_after_transcribe(const Session& meeting, const session::State& state, const cli::OutputContext& ctx,
                                 const core::clock::Clock& clock) {
  // Sealing comes before the report because the kept lines, the counts and the stop reason below
  // are taken from the sealed result, not from the state the dead recorder left.
  auto sealed = seal_left_behind(meeting, state, clock);
  if (!sealed) {
    // The error can be of more than one type. An I/O error is looked at closely, since a full disk
    // gets advice of its own; the others end in locked_failure without an I/O cause.
    if (const auto* err = std::get_if<core::io::Error>(&sealed.error())) {
      if (err->is(core::io::Kind::storage_full) || err->is(core::io::Kind::quota)) {
        // The meeting's parent folder is the library, and the command prefix is built from it so
        // that the suggested command reaches the same library. The advice is to run retranscribe
        // with the meeting's id, because the meeting already exists and does not have to be made
        // again from the file.
        const auto cmd = strings::Cmd::of(meeting.dir().parent_path());
        cli::Failure full =
            cli::cannot_write(meeting.id(), say::transcribe_disk_full(ctx.lang, cmd.say("retranscribe " + meeting.id())));
        full.detail = err->message();
        return std::unexpected(std::move(full));
      }
      return std::unexpected(cli::locked_failure(ctx.lang, meeting, *err));
    }
    return std::unexpected(cli::locked_failure(ctx.lang, meeting, std::nullopt));
  }
  std::vector<std::string> lines = kept_lines(ctx.lang, meeting, *sealed, clock);
  // These are the sealed meeting's counts, which go into the machine-readable fields next to the
  // state word, the stop reason and how far the words reached.
  const Counts counts{sealed->utterances, sealed->recognised, sealed->speakers};
  const cli::Fields fields = session_fields(meeting, session::word(sealed->state.state), sealed->meta.stop_reason,
                                            counts, sealed->reached, false);
  // The first kept line serves as the failure's sentence and the rest follow it. With lines A, B
  // and C, the sentence is A and `then` begins with B and C. With no lines, the general sentence
  // is used and `then` starts empty.
  const std::string first =
      lines.empty() ? std::string(text_by_id(ctx.lang, strings::sentence::transcription_didnt_finish)) : lines.front();
  cli::Failure crashed{.code = "recorder_crashed", .which = meeting.id(), .sentence = first, .fields = fields};
  if (!lines.empty()) crashed.then.assign(lines.begin() + 1, lines.end());
  // The order is what the reader sees: what was kept, then where the meeting is, then the notice
  // about its minutes. The notice's flag is not needed here, so just the text of the pair is
  // taken.
  crashed.then.push_back(say::meeting_is_at(ctx.lang, meeting.dir().string()));
  if (auto notice = minutes_pending_notice(ctx.lang, meeting).first; !notice.empty())
    crashed.then.push_back(std::move(notice));
  return std::unexpected(std::move(crashed));
}

}  // namespace

void announce_transcribing(const cli::OutputContext& ctx, const std::string& folder_name) {
  // A JSON reader learns the meeting at once on standard error; standard
  // output keeps the one object, the result.
  if (ctx.json) return cli::json_progress(ctx, {{"session", folder_name}});
  // The JSON case has already returned above, so quiet and background silence just the plain text
  // line and not the JSON one. The name is passed through terminal_safe because it is written to a
  // terminal.
  if (ctx.quiet || ctx.background) return;
  cli::write_stdout(cli::terminal_safe(say::transcribing_into(ctx.lang, folder_name)) + "\n");
}

// Works in three stages: the manifest has to parse, the models the configured recogniser requires
// have to resolve in the models folder, and their files have to pass verification. The first stage
// that fails gives the answer, so a missing model is told apart from a damaged one.
std::expected<void, cli::Failure> models_ready(const Config& config, strings::Lang lang) {
  const auto* models = core::models::manifest::builtin();
  if (!models) return std::unexpected(cli::manifest_broken(lang, "the built-in model manifest does not parse"));
  const fs::path dir = core::platform::models_dir();
  auto set = core::models::roles::ModelSet::resolve(*models, dir, config.recognizer);
  auto required = core::models::roles::required(*models, config.recognizer);
  if (!set || !required) {
    // Either lookup may have failed. The error of resolve is taken first, and that of required
    // when resolve succeeded.
    const auto& err = set ? required.error() : set.error();
    // An error that is not `broken` means models still to be downloaded. The required names are
    // joined with commas, two of them giving `a,b`; if the list itself could not be had, the name
    // stays empty and the sentence explains the rest.
    if (!err.broken()) {
      std::string which;
      if (required)
        for (const auto* e : *required) which += (which.empty() ? "" : ",") + e->name;
      return std::unexpected(
          cli::model_missing(which, setup::models_not_downloaded(lang, *models, dir, config.recognizer)));
    }
    cli::Failure broken = cli::model_broken(lang, err.model());
    broken.cause = err.cause();
    return std::unexpected(std::move(broken));
  }
  // The required list holds pointers to entries, while verification takes the entries themselves,
  // so they are copied into a vector first.
  std::vector<core::models::manifest::ModelEntry> entries;
  for (const auto* e : *required) entries.push_back(*e);
  // Resolving is not enough to start on: the files are verified too, and a failure names the model
  // concerned and carries its cause into the report.
  if (auto ok = core::models::verify::verified(dir, entries); !ok) {
    cli::Failure broken = cli::model_broken(lang, ok.error().model);
    broken.cause = ok.error().cause;
    return std::unexpected(std::move(broken));
  }
  return {};
}

// The steps run in their numbered order, and the first refusal ends the command. Checks that need
// just the arguments and settings come before those that touch the file, and the meeting is made
// in step 14, after the content and the models have passed. Once the recorder runs, the ways out
// are an interrupt, a discarded meeting, an unreadable state, a finished one, or a failure.
cli::Ended cmd_transcribe(const cli::LibraryOption& library_option, const TranscribeArgs& args,
                          const cli::OutputContext& ctx, const core::clock::Clock& clock) {
  const strings::Lang lang = ctx.lang;
  // 1-2. Ctrl-C, the library and the command prefix.
  cli::catch_interrupts();
  auto library = cli::library_or_report(library_option, ctx.lang);
  if (!library) return std::unexpected(std::move(library.error()));
  // The configuration is read once and used three times: for the recogniser check, for the models
  // and as the new meeting's own settings. One that cannot be read stops the command here.
  auto config = Config::read(*library);
  if (!config)
    return std::unexpected(cli::library_broken(lang, Config::path(*library),
                                               strings::sentence::library_settings_unreadable_restore,
                                               cli::ConfigReadError::of(config.error()), true));
  const strings::Cmd prefix = strings::Cmd::of(*library);
  // 3-4. The people and the recogniser.
  auto participants = participants_or_fail(args.participants, ctx.lang);
  if (!participants) return std::unexpected(std::move(participants.error()));
  // The title is optional. When one is given, the checked form returned by title_checked is
  // stored, not the text as typed.
  std::optional<std::string> title;
  if (args.title) {
    auto checked = cli::title_checked(ctx.lang, *args.title);
    if (!checked) return std::unexpected(std::move(checked.error()));
    title = std::move(*checked);
  }
  if (auto refused = recognizer_refusal(*config, ctx.lang)) return std::unexpected(std::move(*refused));
  // 5. How long to wait for a file still in the cloud.
  auto limit = placeholder::wait_limit();
  // The limit is either a usable wait or the text that could not be understood. A bad setting is
  // refused even for a file that is already on this computer, since the path has not been looked
  // at yet.
  if (const auto* bad = std::get_if<std::string>(&limit))
    return std::unexpected(
        refused("bad_cloud_wait", "QUORVEL_CLOUD_WAIT_S", say::cloud_bad_wait(lang, "QUORVEL_CLOUD_WAIT_S", *bad)));
  // 6. The path given.
  const fs::path given = args.audio;
  const std::string given_text = given.string();
  struct stat st{};
  // stat follows links, so a link to a regular file passes and the type and size below are those
  // of its target. Links that lead round in a circle give ELOOP, which has its own sentence.
  if (::stat(given.c_str(), &st) != 0) {
    if (errno == ELOOP)
      return std::unexpected(cli::io_failure(cli::Exit::usage, "not_a_file", given_text,
                                             text_by_id(lang, strings::sentence::file_link_loop),
                                             core::io::Error::last_os("stat")));
    return std::unexpected(refused("input_missing", given_text, text_by_id(lang, strings::sentence::file_not_found)));
  }
  if (S_ISDIR(st.st_mode))
    return std::unexpected(refused("not_a_file", given_text, text_by_id(lang, strings::sentence::file_is_folder)));
  // Pipes, devices and sockets stop here. What follows reads the file several times, in
  // other_kind, the probe, the decoder and the recorder, which a stream that can be read once
  // would not allow.
  if (!S_ISREG(st.st_mode))
    return std::unexpected(refused("not_a_file", given_text, text_by_id(lang, strings::sentence::file_not_regular)));
  if (st.st_size == 0)
    return std::unexpected(refused("unreadable_audio", given_text, text_by_id(lang, strings::sentence::file_empty),
                                        core::log::Cause::make("empty"), given));
  // 7. The canonical path from here on.
  std::error_code ec;
  // From here the messages, the meeting's source and the recorder's argument use this absolute
  // path with its links resolved. If resolving fails, the path as given is used. given_text keeps
  // what the user typed for the command suggested after an interrupt.
  fs::path audio = fs::canonical(given, ec);
  if (ec) audio = given;
  const std::string audio_text = audio.string();
  // 8. A file still in the cloud is downloaded first.
  if (placeholder::is_placeholder(audio)) {
    // This get cannot fail: the other alternative, the bad text, was refused in step 5.
    const auto wait = std::get<placeholder::Limit>(limit);
    cli::Progress progress(ctx);
    const std::string size = cli::human_bytes(static_cast<std::uint64_t>(st.st_size));
    // A limit of zero means that no waiting was asked for, so the line says the file is a
    // placeholder without announcing a download.
    progress.line(wait.count() == 0 ? say::cloud_placeholder_only(lang, size) : say::cloud_asking_for_it(lang, size));
    // The flag carries Ctrl-C into the wait. The callback sets it when an interrupt has been seen,
    // and the same callback draws the progress from the bytes received, the total, the seconds
    // gone and the limit.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto outcome = placeholder::materialise(audio, wait, placeholder::default_poll, stop,
                                            [&](const placeholder::Waiting& w) {
                                              if (cli::interrupted()) stop->store(true);
                                              cli::cloud_wait_progress(
                                                  ctx, progress,
                                                  {w.got, w.len,
                                                   static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(w.elapsed).count()),
                                                   w.limit.count()});
                                            });
    progress.clear();
    // Just the stalled outcome ends the command here; after another outcome the file goes on to
    // the checks below. An interrupt is asked about first, because a wait cut short by the user
    // should not be reported as a cloud that gave up.
    if (const auto* stalled = std::get_if<placeholder::Stalled>(&outcome)) {
      if (cli::interrupted())
        return std::unexpected(cli::stopped_by_user_on_stdout(text_by_id(lang, strings::sentence::stopped_nothing_changed)));
      // The time is cut to whole seconds, and this decides the wording: 45.8 s is told as a wait
      // of 45, while 0.6 s becomes 0 and gets the sentence for not waiting.
      const auto waited = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(stalled->waited).count());
      const std::string sentence =
          waited > 0
              ? strings::card::cloud_gave_up(lang, waited, text_by_id(lang, strings::sentence::cloud_file_download_mac))
              : say::cloud_not_waiting(lang, text_by_id(lang, strings::sentence::cloud_file_download_mac));
      return std::unexpected(refused("cloud_placeholder", audio_text, sentence));
    }
  }
  // 9. Another kind of document.
  if (auto kind = other_kind(audio))
    return std::unexpected(refused("not_media", audio_text, say::not_media(lang, text_by_id(lang, *kind))));
  // 10. Sound in it.
  {
    namespace probe = core::audio::probe;
    // The probe tells three failures apart: no sound track, a track without data, and a file it
    // could not read. The first two share the code no_audio_track but differ in their sentence;
    // the third carries the probe's cause.
    auto found = probe::probe(audio);
    if (std::holds_alternative<probe::NoAudio>(found))
      return std::unexpected(
          refused("no_audio_track", audio_text, text_by_id(lang, strings::sentence::file_no_readable_sound)));
    if (std::holds_alternative<probe::Empty>(found))
      return std::unexpected(
          refused("no_audio_track", audio_text, text_by_id(lang, strings::sentence::file_no_sound_data)));
    if (const auto* failed = std::get_if<probe::Failed>(&found))
      return std::unexpected(refused("unreadable_audio", audio_text, strings::card::undecodable_named(lang, audio),
                                          failed->cause, audio));
  }
  // The decoder takes it, before any meeting is made or named for it.
  if (auto taken = core::audio::decode::decodable(audio); !taken) {
    if (std::holds_alternative<core::audio::decode::DecodeError::NoAudioTrack>(taken.error().value()))
      return std::unexpected(
          refused("no_audio_track", audio_text, text_by_id(lang, strings::sentence::file_no_readable_sound)));
    // The decoder's failure has the same code and sentence as a failed probe, so the user sees one
    // kind of message. The decoder's own words are kept as the detail.
    cli::Failure f = refused("unreadable_audio", audio_text, strings::card::undecodable_named(lang, audio),
                             taken.error().cause(), audio);
    f.detail = taken.error().message();
    return std::unexpected(std::move(f));
  }
  // 11. Kept open for the recorder, whose standard input it becomes.
  const int opened_fd = ::open(audio.c_str(), O_RDONLY | O_CLOEXEC);
  // Opening can still fail after the checks above, for instance when the file has been removed in
  // between. The descriptor stays with this function, and its Fd closes it on each way out.
  if (opened_fd < 0)
    return std::unexpected(cli::io_failure(cli::Exit::usage, "unreadable_audio", audio_text,
                                           strings::card::undecodable_named(lang, audio),
                                           core::io::Error::last_os("open")));
  core::io::Fd file(opened_fd);
  // 12. --out is a name inside the library.
  if (args.out) {
    const std::string& name = *args.out;
    // Separators, `.` and `..` are refused because the name is joined to the library's path next
    // and could lead out of it. `notes` passes; `../notes` and `a/b` do not.
    if (name.empty() || name.find_first_of("/\\") != std::string::npos || name == "." || name == "..")
      return std::unexpected(cli::Failure{.code = "bad_session_name",
                                          .which = name,
                                          .sentence = text_by_id(lang, strings::sentence::out_not_a_path),
                                          .exit = cli::Exit::usage});
  }
  // 13. The speech models, unless the name is taken and refused next.
  const bool taken = args.out && fs::exists(fs::symlink_status(*library / *args.out, ec));
  if (!taken)
    if (auto ready = models_ready(*config, lang); !ready) return std::unexpected(std::move(ready.error()));
  // 14. The meeting.
  run::NewMeeting wanted;
  wanted.library = *library;
  wanted.source_file = audio;
  wanted.sources = {session::Source::file};
  wanted.title = title;
  wanted.expected_speakers = *participants;
  wanted.out_name = args.out;
  // The meeting is given the configuration read in step 2, the same one the models were checked
  // against, so both go by the same recogniser.
  wanted.config = *config;
  auto made = run::create_session(wanted, clock, ctx.lang);
  if (!made) return std::unexpected(std::move(made.error()));
  const Session meeting = std::move(*made);
  // 15. Its name at once.
  announce_transcribing(ctx, meeting.id());
  // 16. The recorder, with the file as its standard input.
  const fs::path log_path = meeting.log_dir() / "run.log";
  // The recorder gets the meeting's folder and the source by argument, and the sound itself by
  // standard input. The two optional switches are added at the end when they were asked for.
  std::vector<std::string> argv = {"_run", meeting.dir().string(), "--source", "file:" + audio_text};
  if (args.realtime) argv.insert(argv.end(), {"--pace", "realtime"});
  if (args.stats) argv.push_back("--stats");
  std::expected<pid_t, core::io::Error> pid = std::unexpected(core::io::Error::os(ENOENT, "run.log"));
  // The recorder's output goes to run.log, so the log's folder has to exist before the spawn. If
  // it cannot be made, its error takes the place of the pid and is reported as a recorder that did
  // not start.
  if (auto dir = core::contract::gate::create_dir_all(log_path.parent_path()); !dir)
    pid = std::unexpected(dir.error());
  else
    pid = spawn::spawn_detached(argv, true, spawn::ToFile{log_path}, file.get());
  if (!pid)
    return std::unexpected(
        cli::cannot_start_recorder(text_by_id(lang, strings::sentence::transcription_couldnt_start), pid.error()));
  // 17. Waiting, with a progress line.
  const spawn::Recorder recorder(static_cast<std::uint32_t>(*pid));
  cli::Progress progress(ctx);
  const auto started = std::chrono::steady_clock::now();
  std::optional<int> status;
  // The first look does not wait, so a recorder that has already ended is noticed at once. Later
  // rounds wait up to 250 ms, which bounds how long an interrupt or a new progress line has to
  // wait for its turn.
  for (auto w = recorder.try_wait();; w = recorder.wait_for(std::chrono::milliseconds(250))) {
    if (const auto* exited = std::get_if<spawn::Exited>(&w)) {
      status = exited->status;
      break;
    }
    // The process has gone without an exit status to read. `status` stays empty, and run_failed
    // then keeps the exit it worked out from the failure's code.
    if (std::holds_alternative<spawn::Gone>(w)) break;
    if (cli::interrupted()) {
      progress.clear();
      // The suggested command repeats the path as the user typed it, put through as_typed, and not
      // the resolved path. Stopping the recorder and reporting are left to stop_after_interrupt,
      // whose result is the command's result.
      const std::string rerun = prefix.say("transcribe") + " " + strings::as_typed(given_text);
      return stop_after_interrupt(recorder, meeting, prefix, args.stats, progress, rerun, !args.realtime, ctx, clock);
    }
    // An empty text means there is nothing new to show, and the line already on the screen is left
    // as it is.
    if (auto text = progress_text(lang, meeting, started); !text.empty()) cli::progress_line(progress, text);
  }
  progress.clear();

  // The end.
  if (cli::was_discarded(meeting.dir())) {
    // A discarded meeting is recognised before its state is read, so it is reported as stopped by
    // the user and not as a damaged package.
    return std::unexpected(
        cli::stopped_by_user_on_stdout(text_by_id(lang, strings::sentence::transcription_discarded), meeting.id()));
  }
  auto state = meeting.read_state();
  if (!state) return std::unexpected(cli::package_corrupt(lang, meeting.id(), state.error()));
  // The recorder's end does not prove that the meeting was completed. A state still at recording
  // or finalizing, with its pid no longer live, means that the recorder died before it could write
  // an ending, and the meeting has to be sealed here.
  const bool unfinished = state->state == RunState::recording || state->state == RunState::finalizing;
  if (unfinished && !alive(state->pid)) return seal_after_transcribe(meeting, *state, ctx, clock);
  // The state decides success, not the exit status: a meeting marked done is reported and gives 0.
  // The states left over go to run_failed, together with the status if there was one.
  if (state->state == RunState::done) {
    run_report(meeting, prefix, *state, args.stats, ctx, clock);
    return 0;
  }
  return std::unexpected(run_failed(meeting, *state, audio, status, lang));
}

}  // namespace quorvel::lifecycle
