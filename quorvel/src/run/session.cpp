/*
 * Carries one recorder process through one meeting, from opening its folder to a result of 0 or a
 * reported failure. run_session sets up the run log and the stderr filter before it judges the
 * source, the settings or the claim, so that those failures can be logged. It then claims the
 * meeting, marks meta.json as recording and hands over to run_file_source or run_live. Failures
 * returned after the setup pass through its `fail` lambda to reported, which logs them, records
 * them in the meeting unless told not to, and gives back a shortened copy for the caller.
 */
#include "run/session.hpp"

#include <unistd.h>

#include <csignal>

#include "contract/session/config.hpp"
#include "contract/session/enums.hpp"
#include "library/library.hpp"
#include "library/meeting_lang.hpp"
#include "log/machine.hpp"
#include "log/run_log.hpp"
#include "log/value.hpp"
#include "log/value_lookup.hpp"
#include "meeting/state_edits.hpp"
#include "models/known_names.hpp"
#include "models/roles.hpp"
#include "platform/out_of_memory.hpp"
#include "report/failure_reports.hpp"
#include "run/failure.hpp"
#include "run/file_run.hpp"
#include "run/live.hpp"
#include "run/owner.hpp"
#include "run/stderr_filter.hpp"
#include "run/stop.hpp"
#include "strings/card/words.hpp"
#include "strings/cmd.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "text/utf8.hpp"
#include "trail/trail.hpp"

namespace quorvel::run {

namespace fs = std::filesystem;
namespace say = strings::table::say;
using core::contract::session::Config;
using core::contract::session::Session;
using core::log::Fields;
using core::log::Value;
using strings::table::text_by_id;

std::optional<Source> Source::parse(std::string_view text) {
  if (text == "mic") return Source{true, false, std::nullopt};
  if (text == "system") return Source{false, true, std::nullopt};
  if (text == "both") return Source{true, true, std::nullopt};
  // The size test refuses a bare "file:" with no path; "file:a" gives the path "a". The path is
  // not checked for existence here.
  if (text.starts_with("file:") && text.size() > 5) return Source{false, false, std::string(text.substr(5))};
  return std::nullopt;
}

std::vector<core::contract::session::Source> Source::sources() const {
  using S = core::contract::session::Source;
  // A file stands alone: the two live flags are not looked at when it is set.
  if (file) return {S::file};
  std::vector<S> out;
  if (mic) out.push_back(S::mic);
  if (system) out.push_back(S::system);
  return out;
}

std::string_view Source::word() const {
  if (file) return "file";
  if (mic && system) return "both";
  // parse sets at least one live flag when there is no file, so what remains here is the system
  // sound alone.
  return mic ? "mic" : "system";
}

std::expected<bool, std::string> parse_pace(const std::optional<std::string>& text) {
  // No text means unpaced. Any word but "realtime" comes back as the error itself, so the caller
  // can quote it.
  if (!text) return false;
  if (*text == "realtime") return true;
  return std::unexpected(*text);
}

std::optional<core::io::Error> record_failure(const Session& session, core::clock::Time now,
                                              const std::string& sentence, const std::optional<std::string>& code) {
  std::optional<double> duration;
  // Read before mark_failed rewrites the state. Without a readable state there is no duration, and
  // the end falls back to `now`.
  if (auto state = session.read_state()) duration = state->duration_s;
  std::optional<core::io::Error> meta_error;
  if (auto meta = session.read_meta()) {
    meta->status = "failed";
    std::optional<std::string> ended;
    const bool from_file = std::find(meta->sources.begin(), meta->sources.end(),
                                     core::contract::session::Source::file) != meta->sources.end();
    // A file is read at its own speed, so its meeting ends where its audio does: a duration of
    // 90.5 s puts the end 90,500 ms after the start, whenever the failure came. An unreadable
    // start time falls back to `now`.
    if (from_file && duration) {
      if (auto start = core::clock::parse_rfc3339(meta->started_at))
        ended = core::clock::iso(*start + std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(*duration * 1000.0))));
    }
    meta->ended_at = ended ? *ended : core::clock::iso(now);
    // A failure here is kept, not returned at once, so the state is still marked failed. If both
    // writes fail, the state's error is the one returned.
    if (auto wrote = session.write_meta(*meta); !wrote) meta_error = wrote.error();
  }
  if (auto marked = mark_failed(session, now, sentence, code); !marked) return marked.error();
  return meta_error;
}

namespace {

// Words that which_for_log may put in the log as they stand.
constexpr std::string_view known_which[] = {"mic",         "system",      "both",         "file",
                                            "mic,system",  "models.json", "config.json",  "manifest.json"};

}  // namespace

std::optional<Value> which_for_log(std::string_view which, const fs::path& library) {
  for (auto w : known_which)
    if (which == w) return Value::code(w);
  // The steps run from fixed words to looser matches, and "other" from a lookup means it did not
  // know the text, so the next step is tried.
  if (auto model = core::models::known_names::model_value(which); model.render() != "other") return model;
  // The program's own command names are no secret.
  if (!which.empty() && cli::names_a_command(which)) return Value::code(which);
  const fs::path p(which);
  // Only the last part is tried as a meeting, so the path of a meeting's folder is logged as that
  // meeting rather than as a path. Text that is not valid UTF-8 skips this step.
  const std::string last = p.filename().string();
  if (core::text::utf8::valid(last))
    if (auto meeting = Value::meeting(last); meeting.render() != "other") return meeting;
  if (which.find('/') != std::string_view::npos || p.is_absolute()) return core::log::path_value(p, library);
  // A bare word that nothing recognised is not logged: reported then leaves the `which` field out.
  return std::nullopt;
}

namespace {

// The failure logged and, when `mark`, recorded in the meeting; the report of it.
Failure reported(const Failure& failure, const Session& session, const std::optional<core::log::RunLog>& log,
                 const fs::path& library, std::string_view source_text, Lang lang, const core::clock::Clock& clock,
                 bool mark) {
  if (log) {
    Fields f{{"error", Value::code(trail::logged_code(failure.code))}};
    if (failure.which)
      if (auto w = which_for_log(*failure.which, library)) f.emplace_back("which", *w);
    // A reason without a known word is logged as "other", so the field still shows that one was
    // given.
    if (auto why = failure.text_field("why")) f.emplace_back("why", Value::code(trail::reason_word(*why).value_or("other")));
    if (auto track = failure.text_field("track")) f.emplace_back("track", Value::code(*track));
    if (failure.cause)
      for (auto& field : failure.cause->fields()) f.push_back(std::move(field));
    log->event(clock, "failed", f);
  }
  std::string sentence = failure.sentence.value_or(cli::Text());
  // A full disk during a file run gets its own sentence, with the command to transcribe this
  // meeting again. Live sources keep the failure's own sentence, as do other causes of
  // "cannot_write".
  if (failure.code == "cannot_write" && failure.cause && failure.cause->ends_in("storage_full")) {
    if (auto src = Source::parse(source_text); src && src->file) {
      const auto cmd = strings::Cmd::of(library);
      sentence = say::transcribe_disk_full(lang, cmd.say("retranscribe " + session.id()));
    }
  }
  // The code as the run log words it, for the command waiting on this run.
  if (mark) (void)record_failure(session, clock.now(), sentence, std::string(trail::logged_code(failure.code)));
  // The run log has the detail; the report leaves it out.
  cli::Failure said = failure;
  // The copy carries the sentence chosen above, so the caller reports the same words that were
  // recorded in the meeting.
  said.sentence = sentence;
  said.detail.reset();
  said.print_which = false;
  said.to_stdout = false;
  said.more.clear();
  return said;
}

// Another live recorder of this meeting already holds it.
[[nodiscard]]
std::optional<Failure> claimed_elsewhere(const Session& session, Lang lang) {
  // Tests run from cheap to costly. No state, no pid, or a state other than recording or
  // finalizing means no one holds the meeting. A pid alone proves little, since the system may
  // have given it to another process, so is_recorder_of must confirm it.
  auto state = session.read_state();
  if (!state || !state->pid) return std::nullopt;
  if (state->state != core::contract::session::RunState::recording &&
      state->state != core::contract::session::RunState::finalizing)
    return std::nullopt;
  const auto pid = static_cast<std::int32_t>(*state->pid);
  if (pid == ::getpid() || !is_recorder_of(pid, session)) return std::nullopt;
  Failure f = cli::locked(lang, session.id());
  f.cause = core::log::Cause::make("held").pid(*state->pid).within("recorder");
  return f;
}

}  // namespace

cli::Ended run_session(std::string_view meeting, std::string_view source_text, bool paced, bool stats,
                       const std::optional<std::string>& until, const cli::OutputContext& ctx,
                       const core::clock::Clock& clock) {
  // 1-2. The language and the meeting.
  auto opened = Session::new_from_str(meeting);
  // Returned directly: with no session there is neither a run log to write to nor a meeting to
  // mark.
  if (!opened) return std::unexpected(cli::package_corrupt(ctx.lang, meeting, opened.error()));
  Session session = std::move(*opened);
  // The library's settings, read once for the run's language and for the run.
  const fs::path library = session.dir().has_parent_path() ? session.dir().parent_path() : fs::path(".");
  // An error is held back until the log is open, so that `fail` can log it and record it in the
  // meeting.
  auto config = Config::read(library);
  const Lang lang = session.dir().has_parent_path() ? cli::lang_of_config(config) : strings::system_language();
  // 3. The notes are worded in the library's language, with a live recorder.
  session.set_view({&strings::card::in_language(lang), core::contract::render::local_zone(),
                    core::contract::render::Liveness::alive});
  // 4-5. The trail and the run log.
  trail::about_meeting(session.dir());
  // Optional on purpose: if the log cannot be opened the run goes on without it, and `run_log`
  // stays null. The pointer aims into this variable, which outlives both kinds of run.
  std::optional<core::log::RunLog> log;
  if (auto opened_log = core::log::RunLog::open(session.dir())) log = std::move(*opened_log);
  const core::log::RunLog* run_log = log ? &*log : nullptr;
  // 6. Stop signals.
  install_stop_signals();
  // 7. Standard error through the filter into run.log.
  TidiedStderr tidied = TidiedStderr::install(session.log_dir() / "run.log");

  // `mark` is false only when another recorder holds the meeting.
  auto fail = [&](const Failure& f, bool mark = true) -> cli::Ended {
    return std::unexpected(reported(f, session, log, library, source_text, lang, clock, mark));
  };
  // 8. The source.
  auto source = Source::parse(source_text);
  if (!source) {
    Failure f;
    f.code = "source_not_available";
    f.exit = Exit::usage;
    f.which = std::string(source_text);
    f.sentence = std::string(text_by_id(lang, strings::sentence::source_bad_value));
    return fail(f);
  }
  // 9. The library's settings.
  if (!config) return fail(cli::library_broken(library, cli::ConfigReadError::of(config.error())));
  // 10-11. The claim; a meeting another live recorder holds is left to it.
  if (auto unreadable = check_state_readable(lang, session)) return fail(*unreadable);
  // Must come before claim, which takes the meeting for this process. Marking is off because
  // record_failure would set the other recorder's running meeting to failed.
  if (auto taken = claimed_elsewhere(session, lang)) return fail(*taken, false);
  if (auto claimed = claim(session, static_cast<std::uint32_t>(::getpid()), clock.now()); !claimed)
    return fail(cannot_write_failure(lang, claimed.error()));
  // 12. meta.json.
  auto meta = session.read_meta();
  if (!meta) return fail(package_corrupt_failure(lang, session, meta.error()));
  meta->status = "recording";
  if (auto wrote = session.write_meta(*meta); !wrote) return fail(cannot_write_failure(lang, wrote.error()));
  // 13-14. The machine log and the run log's start.
  core::log::machine::info("recorder", "claimed",
                           {{"mtg", Value::meeting(session.id())}, {"source", Value::code(source->word())}});
  // "-" stands for a recognizer without a known role name and is logged as it is.
  const std::string recognizer = core::models::roles::recognizer_named(config->chosen_recognizer()).value_or("-");
  if (log)
    log->event(clock, "start",
               {{"source", Value::code(source->word())},
                {"recognizer",
                 recognizer == "-" ? Value::code("-") : core::models::known_names::model_value(recognizer)},
                {"paced", Value::code(source->file ? (paced ? "true" : "false") : "true")}});
  // 15. The models.
  auto models = resolve_models(lang, config->recognizer);
  // 16. The run.
  // Memory that ran out ends the run as its failure, recorded in the meeting
  // for the command that waits on it.
  auto out_of_memory = [&] {
    // Called only from the catch blocks below, since both current_exception and the bare throw
    // need an exception being handled. Anything but exhausted memory is thrown on to the caller.
    if (!core::platform::memory::ran_out(std::current_exception())) throw;
    return fail(cli::out_of_memory(lang));
  };
  if (source->file) {
    // The models go in as they were resolved, even as an error: unlike the live branch, this one
    // does not stop for it first. `until` is not passed on.
    FileRun file{*source->file, paced, stats, clock, run_log, lang, *config, library, std::move(models), *meta};
    try {
      auto done = run_file_source(session, file);
      if (!done) return fail(done.error());
    } catch (...) {
      return out_of_memory();
    }
    return 0;
  }
  // A live meeting is recorded without missing or broken models; any other gap ends it here.
  if (!models && !models.error().pending_as) return fail(models.error().failure);
  LiveRun live{source->mic, source->system, until, stats, clock, run_log, lang, *config, library, std::move(models)};
  (void)paced;
  try {
    auto done = run_live(session, live);
    // The same path as every earlier failure, so a run that breaks off midway also leaves its
    // meeting marked failed.
    if (!done) return fail(done.error());
  } catch (...) {
    return out_of_memory();
  }
  return 0;
}

}  // namespace quorvel::run
