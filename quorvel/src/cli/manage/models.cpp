/*
 * Plans, downloads and removes the speech models and the on-device writing model. A command first
 * settles the library and the manifest, then picks the entries through `roles`, and a download
 * passes them to `setup::fetch_models`, whose result `finish_models_get` turns into sentences,
 * fields and an exit code. The exported functions offer the same steps singly, so that a caller
 * can choose, fetch and report at separate times. Problems that prevent a result travel as
 * `Failure`, while a download that ran but left models missing is still a printable outcome with
 * its own code.
 */
#include "cli/manage/models.hpp"

#include <csignal>

#include <chrono>
#include <thread>

#include "cli/setup_mode/terms.hpp"
#include "contract/session/config.hpp"
#include "intel/backend.hpp"
#include "intelligence/local/server.hpp"
#include "models/manifest.hpp"
#include "models/roles.hpp"
#include "owed/jobs.hpp"
#include "platform.hpp"
#include "report/failure_reports.hpp"
#include "report/signals.hpp"
#include "run/enrolments.hpp"
#include "run/transcripts.hpp"
#include "setup/download_lock.hpp"
#include "setup/driver.hpp"
#include "setup/fetcher.hpp"
#include "setup/partials.hpp"
#include "setup/plan.hpp"
#include "setup/sources.hpp"
#include "strings/cmd.hpp"
#include "strings/fixed.hpp"
#include "strings/recognizers.hpp"
#include "strings/say.hpp"
#include "strings/sentence.hpp"
#include "strings/words.hpp"
#include "trail/trail.hpp"

namespace quorvel::cli::manage {

namespace {

namespace fs = std::filesystem;
namespace say = strings::table::say;
namespace sentence = strings::sentence;
namespace roles = core::models::roles;
using core::models::manifest::ModelEntry;
using core::models::manifest::Models;
using setup::CommandOutcome;
using strings::table::text_by_id;
using namespace std::chrono_literals;

// A result to print, or why there is none.
using Done = std::expected<CommandOutcome, Failure>;

// "local_model_in_use" (2): the on-device model is in use and cannot be removed now.
Failure local_model_in_use(Text sentence) {
  return {.code = "local_model_in_use", .sentence = std::move(sentence), .exit = cli::Exit::usage};
}

// The failure's sentence is built from the parser's message, and the parse error also goes along
// as the cause for the log.
[[nodiscard]]
std::expected<Models, Failure> parse_manifest(const ModelsSource& source, strings::Lang lang) {
  auto parsed = Models::parse(source.manifest_text);
  if (parsed) return std::move(*parsed);
  Failure f = manifest_broken(lang, parsed.error().message());
  f.cause = core::log::Cause::json(parsed.error());
  return std::unexpected(std::move(f));
}

// What the choice of speech models depends on. `recognizer` is the typed name, or else the
// library's choice, and stays empty when neither exists.
struct LibraryAndManifest {
  std::optional<fs::path> library;
  Models manifest;
  std::optional<std::string> recognizer;
};

// Whatever is not a readable config becomes nothing, so callers treat such a library like one
// without settings.
std::optional<Config> library_config(const fs::path& library) {
  auto read = read_library_config(library);
  if (auto* c = std::get_if<Config>(&read)) return *c;
  return std::nullopt;
}

[[nodiscard]]
std::expected<LibraryAndManifest, Failure> library_and_manifest(const LibraryOption& option,
                                                                const std::optional<std::string>& recognizer,
                                                                const ModelsSource& source, strings::Lang lang) {
  auto library = library_in_use(option, lang);
  if (!library) return std::unexpected(std::move(library.error()));
  auto manifest = parse_manifest(source, lang);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  LibraryAndManifest out{*library, std::move(*manifest), recognizer};
  // A typed recognizer wins, and the config is then not read at all.
  if (!out.recognizer && out.library)
    if (auto config = library_config(*out.library)) out.recognizer = config->chosen_recognizer();
  return out;
}

Failure no_such_recognizer(strings::Lang lang, const std::string& name, const Models& manifest) {
  return {.code = "no_such_recognizer",
          .which = name,
          .sentence = say::no_such_recognizer(lang, name, strings::recognizer_list(lang, manifest)),
          .exit = cli::Exit::usage};
}

// Nothing means the name is known. A manifest that does not parse comes back through the same
// result, so callers must not take each failure for a wrong name.
[[nodiscard]]
std::optional<Failure> recognizer_unknown(const std::string& name, const ModelsSource& source, strings::Lang lang) {
  auto manifest = parse_manifest(source, lang);
  if (!manifest) return std::move(manifest.error());
  if (roles::needed(*manifest, name)) return std::nullopt;
  return no_such_recognizer(lang, name, *manifest);
}

// `needed` gives pointers to entries; they are copied so that the result can outlive the manifest.
[[nodiscard]]
std::expected<std::vector<ModelEntry>, Failure> speech_entries(const LibraryAndManifest& lm, strings::Lang lang) {
  auto needed = roles::needed(lm.manifest, lm.recognizer);
  if (!needed) return std::unexpected(no_such_recognizer(lang, lm.recognizer.value_or(""), lm.manifest));
  std::vector<ModelEntry> out;
  for (const auto* e : *needed) out.push_back(*e);
  return out;
}

[[nodiscard]]
std::expected<std::vector<ModelEntry>, Failure> local_entries(const Models& manifest, strings::Lang lang) {
  auto local = roles::local(manifest);
  // No local model or server for this system: nothing to fetch, the on-device writer cannot run here.
  if (!local) return std::unexpected(intel::local_unavailable(lang));
  // The second entry is optional; without it the first alone is the whole local model.
  std::vector<ModelEntry> out{*local->first};
  if (local->second) out.push_back(*local->second);
  return out;
}

// Downloads nothing. Three cases are told apart: nothing missing, a known download size, and
// pieces missing whose size adds up to 0, which is reported as unknown rather than as a download
// of 0 bytes.
CommandOutcome plan_report(const std::vector<ModelEntry>& entries, const OutputContext& ctx, bool local) {
  const auto plan = setup::plan(entries, core::platform::models_dir());
  CommandOutcome out;
  if (plan.missing.empty()) {
    out.sentences.emplace_back(
        text_by_id(ctx.lang, local ? sentence::local_model_already_here : sentence::speech_model_already_here));
  } else if (plan.download_bytes > 0) {
    out.sentences.push_back(
        say::setup_download_body(ctx.lang, human_bytes(plan.download_bytes), human_bytes(plan.installed_bytes)));
  } else {
    out.sentences.emplace_back(text_by_id(ctx.lang, sentence::download_size_unknown));
  }
  Json missing = Json::array();
  for (auto p : plan.missing) missing.push_back(setup::piece_name(p));
  out.fields = Json{{"download_bytes", plan.download_bytes}, {"installed_bytes", plan.installed_bytes}, {"missing", missing}};
  return out;
}

// The two language labels stay empty when the manifest gives none; the name is always there.
ModelLabel label_of(const ModelEntry& e) {
  ModelLabel l{e.name, std::nullopt, std::nullopt};
  if (e.label) {
    l.zh = e.label->zh;
    l.en = e.label->en;
  }
  return l;
}

// Fetches with a progress line and returns whatever `fetch_models` gave, without judging it;
// `finish_models_get` does that. The callbacks refer to locals here, so they must not be kept
// beyond this call.
setup::Fetched run_download(std::vector<ModelEntry> entries, bool local, std::function<std::uint64_t()> filling,
                            const ModelsSource& source, const OutputContext& ctx) {
  // Set up before the fetch starts, so that Ctrl-C is seen by `rq.stop` and ends in a result that
  // can be reported, rather than ending the process.
  catch_interrupts();
  Progress progress(ctx);
  setup::FetchRequest rq;
  rq.roles = std::move(entries);
  rq.local = local;
  rq.filling = std::move(filling);
  rq.report = [&](const setup::Snapshot& snap, const setup::Current& current) {
    // Between files there is no current entry; the progress is then drawn with empty counts and no
    // label.
    if (!current) {
      download_progress(progress, ctx.lang, {}, std::nullopt);
      return;
    }
    // `current` holds the entry and the index of its file in the snapshot. The line shows that
    // file's bytes next to the totals of the whole download.
    const auto& row = snap.files.at(current->second);
    download_progress(progress, ctx.lang, {row.done_bytes, row.total_bytes, snap.done_bytes, snap.total_bytes},
                      label_of(*current->first));
  };
  rq.stop = [] { return interrupted(); };
  rq.models_dir = core::platform::models_dir();
  rq.app_data = core::platform::app_data_dir();
  rq.fetcher = source.fetcher;
  auto fetched = setup::fetch_models(rq);
  // Cleared before returning, so that the sentences printed next do not land behind the progress
  // line.
  progress.clear();
  return fetched;
}

// What working out the voices on file again gave: its code and the people it covered.
using Voices = std::function<std::pair<int, std::size_t>()>;

// An interruption, lack of room and a write error end in a `Failure`; a finished fetch is reported
// model by model. `voices` may be empty, and then no voices are worked out again.
[[nodiscard]]
Done finish_models_get(const setup::Fetched& fetched, const OutputContext& ctx, bool local, const Voices& voices) {
  const std::string cmd = local ? "quorvel models get --local" : "quorvel models get";
  // The kept size is mentioned only when something was kept.
  if (const auto* stop = std::get_if<setup::Interrupted>(&fetched)) {
    const std::string text = stop->kept_bytes > 0 ? say::download_stopped(ctx.lang, human_bytes(stop->kept_bytes))
                                                   : std::string(text_by_id(ctx.lang, sentence::stopped_download_later));
    return std::unexpected(stopped_by_user(text));
  }
  // Shared by the two ways of running short of space: before the download as `NoRoom`, or during
  // it through `need_bytes` below. Only the wording differs between local and speech models.
  auto too_little = [&](const fs::path& folder, std::uint64_t need) {
    return disk_low(ctx.lang, folder, need, [local](strings::Lang lang, std::string_view size) {
      return local ? say::local_download_disk(lang, size) : say::setup_download_disk(lang, size);
    });
  };
  if (const auto* room = std::get_if<setup::NoRoom>(&fetched)) return std::unexpected(too_little(room->models_dir, room->need_bytes));
  if (const auto* cw = std::get_if<setup::CannotWrite>(&fetched))
    return std::unexpected(write_failed(ctx.lang, cw->path, cw->error));
  // The other three results have returned above, so `Finished` is the one left.
  const auto& done = std::get<setup::Finished>(fetched);
  const setup::NotDownloaded* first_failure = nullptr;
  // The first failure in the order of the outcomes gives the cause; later ones are only described.
  for (const auto& o : done.outcomes)
    if (!first_failure) first_failure = o.failure();
  // A fetch can finish and still have lacked room. That outranks the report per model, since
  // freeing space has to come first, and the first failure's cause goes with it.
  if (done.need_bytes > 0) {
    Failure low = too_little(core::platform::models_dir(), done.need_bytes);
    if (first_failure) low.cause = first_failure->cause;
    return std::unexpected(std::move(low));
  }

  CommandOutcome out;
  if (done.swept_bytes > 0) out.sentences.push_back(say::swept_partial(ctx.lang, human_bytes(done.swept_bytes)));
  const auto sources = setup::read_sources(core::platform::app_data_dir());
  Json models = Json::object();
  std::vector<std::string> proxies;
  bool unreachable_direct = false;
  for (const auto& o : done.outcomes) {
    const auto* f = o.failure();
    models[o.key] = f == nullptr;
    std::vector<std::string> hosts;
    // Only network failures are looked up in the recorded sources. If proxies are on record for
    // the model they are named in the advice; otherwise the machine itself counts as unreachable.
    if (f && f->kind == setup::FailKind::network) {
      hosts = setup::proxy_hosts(sources, o.key);
      if (hosts.empty()) unreachable_direct = true;
    }
    out.sentences.push_back(setup::describe(ctx.lang, o, hosts.size()));
    // Two models that failed at the same host lead to one mention of it.
    for (auto& h : hosts)
      if (std::find(proxies.begin(), proxies.end(), h) == proxies.end()) proxies.push_back(std::move(h));
  }
  // Proxy advice replaces the advice to retry once connected, even if another model failed without
  // a proxy.
  if (!proxies.empty()) {
    out.sentences.push_back(say::two_sentences(ctx.lang, say::sources_fix_proxy(ctx.lang, strings::listed(ctx.lang, proxies)),
                                               say::then_run(ctx.lang, cmd)));
  } else if (unreachable_direct) {
    out.sentences.push_back(say::download_when_connected(ctx.lang, cmd));
  }
  const std::uint64_t n = done.filling_in;
  // `filling_in` is the number of meetings whose waiting work was started; the sentence speaks of
  // writing for the local model and of filling in for speech. Zero leaves out both the sentence
  // and the field.
  if (n > 0) {
    if (local) out.sentences.push_back(n == 1 ? say::writing_for_one(ctx.lang, n) : say::writing_for(ctx.lang, n));
    else out.sentences.push_back(n == 1 ? say::filling_in_one(ctx.lang, n) : say::filling_in(ctx.lang, n));
  }
  out.fields = Json{{"models", models}, {"models_path", core::platform::models_dir().string()}};
  if (n > 0) out.fields["filling_in"] = n;
  // The voices follow the speech models only once every one of them is here.
  if (!local && !first_failure && voices) {
    // Codes 1 and 2 record the number of people in the fields, but only 1 says it in a sentence,
    // and only above zero. Codes 3 and 4 each have a sentence of their own, and other codes pass
    // silently. None of them changes the exit code.
    const auto [code, people] = voices();
    if (code == 1 || code == 2) out.fields["voiceprints_recomputed"] = people;
    if (code == 1 && people > 0)
      out.sentences.push_back(people == 1 ? say::voiceprints_recomputed_one(ctx.lang, people)
                                          : say::voiceprints_recomputed(ctx.lang, people));
    if (code == 3) out.sentences.emplace_back(text_by_id(ctx.lang, sentence::voices_rework_model_wont_open));
    if (code == 4) out.sentences.emplace_back(text_by_id(ctx.lang, sentence::voices_rework_library_unwritable));
  }
  // Not a `Failure`: the sentences on the models that did arrive must still be printed, so the
  // outcome carries the exit code and the cause itself.
  if (first_failure) {
    out.exit_code = code_of(Exit::model);
    out.code = "model_missing";
    out.cause = first_failure->cause;
  }
  return out;
}

Ended print_models_outcome(const Done& done, const OutputContext& ctx) {
  if (!done) return std::unexpected(done.error());
  return setup::print_outcome(*done, ctx);
}

// Folders to delete for the local model: its folders, then its archive scratch.
std::vector<fs::path> local_paths(const std::vector<ModelEntry>& entries, const fs::path& models_dir) {
  std::vector<fs::path> out;
  auto add = [&](fs::path p) {
    // Entries may share a folder, which must be neither counted nor deleted twice.
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  for (const auto& e : entries) {
    const fs::path dir = e.dir(models_dir);
    std::error_code ec;
    // `symlink_status` does not follow links, so a link in the folder's place is not listed and
    // what it points to is left alone.
    if (fs::symlink_status(dir, ec).type() == fs::file_type::directory) add(dir);
    // The key is matched together with the suffix, so that for a key "abc" the folder
    // "abc.unpack-1" matches and "abcd.unpack-1" does not.
    const std::string prefix = setup::key_of(e) + ".unpack-";
    fs::directory_iterator it(models_dir, ec), end;
    // An error in the listing ends the scan with what was found so far. The entry's own status
    // uses a separate code, so one unreadable entry is skipped without ending the loop.
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code tc;
      if (it->symlink_status(tc).type() != fs::file_type::directory) continue;
      if (it->path().filename().string().starts_with(prefix)) add(it->path());
    }
  }
  return out;
}

// Without `confirm` this tells what would be freed and deletes nothing. The checks run in order:
// the library's mode, a model in use, a running download, and only then the folders.
Ended cmd_models_remove(const LibraryOption& option, bool confirm, const ModelsSource& source, const OutputContext& ctx) {
  auto lm = library_and_manifest(option, std::nullopt, source, ctx.lang);
  if (!lm) return std::unexpected(lm.error());
  auto entries = local_entries(lm->manifest, ctx.lang);
  if (!entries) return std::unexpected(entries.error());
  // Refused while the library in use writes with this model. A config that does not read does not
  // block the removal.
  if (lm->library)
    if (auto config = library_config(*lm->library);
        config && config->intelligence.mode == core::contract::session::IntelligenceMode::local) {
      const std::string command = strings::Cmd::of(*lm->library).say(
          "setup --mode " + std::string(text_by_id(ctx.lang, sentence::placeholder_mode)));
      return std::unexpected(local_model_in_use(say::local_model_in_use_by_library(ctx.lang, command)));
    }
  const fs::path app_data = core::platform::app_data_dir();
  // Ctrl-C ends the wait for a download below rather than the process.
  if (confirm) catch_interrupts();
  using core::intelligence::local::server::Held;
  // Tried once without waiting, also for a run without `confirm`. `held` stays in scope to the end
  // of the function, so it covers the deletion too.
  auto held = Held::try_take(app_data);
  if (!std::holds_alternative<Held>(held)) {
    return std::unexpected(local_model_in_use(text_by_id(ctx.lang, sentence::local_model_busy_cant_delete)));
  }
  // Declared outside the loop so that the lock, once taken, lasts until the folders are gone. It
  // stays empty when a speech download is running.
  std::optional<setup::DownloadLock> lock;
  // Each round tries the lock, then looks at who holds it. If the holder has gone in between, the
  // next round simply tries again.
  if (confirm) {
    // A local download of this program is asked to stop; a speech download goes on beside us.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool asked = false;
    for (;;) {
      auto taken = setup::DownloadLock::try_take(app_data, true);
      if (auto* l = std::get_if<setup::DownloadLock>(&taken)) {
        lock.emplace(std::move(*l));
        break;
      }
      if (auto* err = std::get_if<core::io::Error>(&taken))
        return std::unexpected(write_failed(ctx.lang, setup::download_lock_path(app_data), *err));
      auto holder = setup::download_holder(app_data);
      if (holder && !holder->local) break;
      // The recorded process number is checked with `ours` before a signal goes to it, and `asked`
      // keeps the signal to one in what may be some 600 rounds of 100 ms.
      if (holder && holder->local && holder->pid && !asked && core::platform::ours(static_cast<std::int32_t>(*holder->pid))) {
        ::kill(static_cast<pid_t>(*holder->pid), SIGINT);
        asked = true;
      }
      if (interrupted()) {
        return std::unexpected(stopped_by_user(text_by_id(ctx.lang, sentence::stopped_download_later)));
      }
      // A download that does not let go within 60 seconds leaves the model in place. The steady
      // clock keeps the limit unaffected by changes to the system time.
      if (std::chrono::steady_clock::now() >= deadline) {
        return std::unexpected(local_model_in_use(text_by_id(ctx.lang, sentence::local_model_busy_cant_delete)));
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  const fs::path models_dir = core::platform::models_dir();
  const auto paths = local_paths(*entries, models_dir);
  std::uint64_t freed = 0;
  // Measured before deleting, as afterwards there is nothing left to measure.
  for (const auto& p : paths) freed += setup::dir_bytes(p);
  // There is at least one entry here, since `local_entries` either fails or returns the first
  // model.
  const std::string path = entries->front().dir(models_dir).string();
  // Nothing to delete is a success, with or without `confirm`.
  if (paths.empty()) {
    const std::string text(text_by_id(ctx.lang, sentence::no_local_model_to_delete));
    return emit_done(ctx, Json{{"removed", false}, {"freed_bytes", 0}, {"path", path}}, std::span(&text, 1));
  }
  if (!confirm) {
    const std::string text =
        say::local_model_would_remove(ctx.lang, human_bytes(freed), "quorvel models remove --local --confirm");
    return emit_done(ctx, Json{{"removed", false}, {"freed_bytes", freed}, {"path", path}}, std::span(&text, 1));
  }
  // The first folder that cannot be removed ends the command. Those before it are gone by then,
  // and another run lists just what remains.
  for (const auto& p : paths) {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec) return std::unexpected(write_failed(ctx.lang, p, core::io::Error::os(ec.value(), p.string())));
  }
  const std::string text = say::local_model_removed(ctx.lang, human_bytes(freed));
  return emit_done(ctx, Json{{"removed", true}, {"freed_bytes", freed}, {"path", path}}, std::span(&text, 1));
}

}  // namespace

ModelsSource ModelsSource::builtin() {
  // The second member is a factory, so a fetcher is made when a download asks for one, not when
  // the source is built.
  return ModelsSource{core::models::manifest::BUILTIN_MANIFEST,
                      [] { return std::make_unique<setup::fetcher::HttpFetcher>(); }};
}

// Takes no typed recognizer, so the library's own choice decides, if it has one.
std::expected<SpeechModels, Failure> speech_models(const LibraryOption& library, const ModelsSource& source,
                                                   strings::Lang lang) {
  auto lm = library_and_manifest(library, std::nullopt, source, lang);
  if (!lm) return std::unexpected(std::move(lm.error()));
  auto entries = speech_entries(*lm, lang);
  if (!entries) return std::unexpected(std::move(entries.error()));
  return SpeechModels{lm->library, std::move(*entries)};
}

// The quiet counterpart of `run_download`: it draws no progress, installs no interrupt handling
// and starts no waiting work. Stopping is left to the caller's `stop`.
setup::Fetched fetch_speech_models(std::vector<ModelEntry> entries, core::models::download::Stop stop,
                                   const ModelsSource& source) {
  setup::FetchRequest rq;
  rq.roles = std::move(entries);
  rq.filling = [] { return std::uint64_t{0}; };
  rq.report = [](const setup::Snapshot&, const setup::Current&) {};
  rq.stop = std::move(stop);
  rq.models_dir = core::platform::models_dir();
  rq.app_data = core::platform::app_data_dir();
  rq.fetcher = source.fetcher;
  return setup::fetch_models(rq);
}

std::expected<CommandOutcome, Failure> finish_speech_models(const setup::Fetched& fetched, const std::optional<fs::path>& library,
                                                        const OutputContext& ctx, const core::clock::Clock& clock) {
  // Stays empty without a library or when its config does not read; the report then leaves the
  // voices out. The lambda refers to `library` and `clock`, which is enough because it is called
  // before this function returns.
  Voices voices;
  if (library)
    if (auto config = core::contract::session::Config::read(*library))
      voices = [&library, config = std::move(*config), &clock] { return run::refresh_voiceprints(*library, config, clock); };
  return finish_models_get(fetched, ctx, false, voices);
}

// Empty when the manifest does not parse, when this system has no local model, or when nothing is
// missing; no failure is given in these cases. If one of two pieces is missing both entries are
// returned, and the fetch has to sort out what is already here.
std::vector<ModelEntry> local_model_to_fetch(const ModelsSource& source) {
  auto manifest = Models::parse(source.manifest_text);
  if (!manifest) return {};
  auto local = roles::local(*manifest);
  if (!local) return {};
  std::vector<ModelEntry> entries{*local->first};
  if (local->second) entries.push_back(*local->second);
  if (setup::plan(entries, core::platform::models_dir()).missing.empty()) return {};
  return entries;
}

// Starts no owed work, unlike `models get --local`, so the report has no line about writing.
setup::Fetched fetch_local_model(std::vector<ModelEntry> entries, const ModelsSource& source, const OutputContext& ctx) {
  return run_download(std::move(entries), true, [] { return std::uint64_t{0}; }, source, ctx);
}

std::expected<CommandOutcome, Failure> finish_local_model(const setup::Fetched& fetched, const OutputContext& ctx) {
  return finish_models_get(fetched, ctx, true, {});
}

// Get and plan choose their entries in the same way, so a plan describes what a get with the same
// arguments would fetch.
Ended cmd_models(const LibraryOption& option, const commands::ModelsAction& action, const OutputContext& ctx,
                 const ModelsSource& source, const core::clock::Clock& clock) {
  using Action = commands::ModelsAction;
  if (const auto* get = std::get_if<Action::Get>(&action.value)) {
    // A typed recognizer is checked before the library is looked up, so that a wrong name is
    // reported even when the library has a problem too. With `local` the name is ignored.
    if (!get->local && get->recognizer)
      if (auto unknown = recognizer_unknown(*get->recognizer, source, ctx.lang)) return std::unexpected(*unknown);
    auto lm = library_and_manifest(option, get->local ? std::nullopt : get->recognizer, source, ctx.lang);
    if (!lm) return std::unexpected(lm.error());
    auto entries = get->local ? local_entries(lm->manifest, ctx.lang) : speech_entries(*lm, ctx.lang);
    if (!entries) return std::unexpected(entries.error());
    // A copy that outlives the callbacks below, which hold it by reference.
    const auto library = lm->library;
    std::function<std::uint64_t()> filling = [] { return std::uint64_t{0}; };
    if (!get->local && library) filling = [&library, &clock] { return run::start_transcripts(*library, clock); };
    // The owed local work starts only once the whole local model is in place.
    if (get->local && library)
      filling = [&library, &clock, planned = *entries] {
        // Checked when the callback runs, not when it is made, because the download changes the
        // answer. `planned` is a copy, since the entries themselves are moved into the download.
        if (!setup::plan(planned, core::platform::models_dir()).missing.empty()) return std::uint64_t{0};
        return std::uint64_t{owed::start_owed_in_background(*library, clock)};
      };
    auto fetched = run_download(std::move(*entries), get->local, filling, source, ctx);
    Voices voices;
    if (!get->local && library)
      if (auto config = core::contract::session::Config::read(*library))
        voices = [&library, config = std::move(*config), &clock] { return run::refresh_voiceprints(*library, config, clock); };
    return print_models_outcome(finish_models_get(fetched, ctx, get->local, voices), ctx);
  }
  if (const auto* plan = std::get_if<Action::Plan>(&action.value)) {
    if (!plan->local && plan->recognizer)
      if (auto unknown = recognizer_unknown(*plan->recognizer, source, ctx.lang)) return std::unexpected(*unknown);
    auto lm = library_and_manifest(option, plan->local ? std::nullopt : plan->recognizer, source, ctx.lang);
    if (!lm) return std::unexpected(lm.error());
    auto entries = plan->local ? local_entries(lm->manifest, ctx.lang) : speech_entries(*lm, ctx.lang);
    if (!entries) return std::unexpected(entries.error());
    return print_models_outcome(plan_report(*entries, ctx, plan->local), ctx);
  }
  // Remove is the remaining action once get and plan have returned.
  const auto& remove = std::get<Action::Remove>(action.value);
  return cmd_models_remove(option, remove.confirm, source, ctx);
}

}  // namespace quorvel::cli::manage
