/*
 * Answers a rendered prompt with a local model. `ask` wraps `answer`, which has `run` read the job
 * out of the prompt and hand it to the summary, translate, names or minutes pass, then writes the
 * JSON result as text. The passes reach the model through `model()`, which spends the launch once
 * and keeps what came of it. An error from `run` goes through `failed`, which logs it and may turn
 * it into an interruption. A minutes job saves window by window, and its checkpoint is held until
 * `finished` is called after the answer was filed.
 */
#include "intelligence/local/source.hpp"

#include <cmath>

#include "intelligence/local/minutes/assemble.hpp"
#include "intelligence/local/minutes/corrections.hpp"
#include "intelligence/local/minutes/windows.hpp"
#include "intelligence/local/names.hpp"
#include "intelligence/local/summary.hpp"
#include "intelligence/local/translate.hpp"

namespace core::intelligence::local::source {

namespace fs = std::filesystem;
using log::Cause;
using log::Value;
using Steady = std::chrono::steady_clock;

namespace {

// Cut down to whole milliseconds, not rounded: 1999 microseconds give 1. The duration must not be
// negative, or the unsigned result wraps.
std::uint64_t whole_ms(Steady::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void add_counts(log::Fields& fields, const minutes::Diagnostics& counts) {
  for (auto& f : minutes::log_fields(counts)) fields.push_back(std::move(f));
}

}  // namespace

// `clock` is kept as a reference and `task` as a view, so what both refer to must outlive this
// object.
OwnedHttp::OwnedHttp(std::uint16_t port, std::string key, std::optional<log::RunLog> run_log,
                     endpoint::SharedTransport transport, const clock::Clock& clock, std::string_view task)
    : base_("http://127.0.0.1:" + std::to_string(port)),
      key_(std::move(key)),
      run_log_(std::move(run_log)),
      transport_(std::move(transport)),
      clock_(clock),
      task_(task) {}

// Made anew for each call. It gets a pointer to the run log held here, or null when there is none,
// so the client must not be kept longer than this object.
client::Http OwnedHttp::http() const {
  return client::Http(base_, key_, *transport_, clock_, task_, run_log_ ? &*run_log_ : nullptr);
}

std::expected<client::Content, Failure> OwnedHttp::reply(std::string_view name, std::string_view prompt,
                                                         const json::Json& schema, std::uint32_t max_tokens) {
  return http().reply(name, prompt, schema, max_tokens);
}

std::expected<std::size_t, Failure> OwnedHttp::tokens(std::string_view text) { return http().tokens(text); }

std::string_view error_code(const Failure& failure) {
  // Indexed by the position of the alternative in the failure's variant, so the order here must
  // follow the order there. Two alternatives share one code; a reordered or extended variant needs
  // this table changed with it.
  static constexpr std::string_view codes[] = {"local_model_busy", "local_model_failed", "local_model_failed",
                                               "local_model_timed_out", "interrupted"};
  return codes[failure.value().index()];
}

task::SourceFailure as_source_failure(const Failure& failure) {
  return task::SourceFailure(task::SourceFailure::Local{error_code(failure), failure.said(), failure.cause()});
}

// `timed` must not be 0, as it divides; callers leave the estimate out until a window was timed.
// For 5 s over 2 windows with 3 steps left, the mean is 2.5 s, the product 7.5, and the result 8.
std::uint64_t eta(std::chrono::nanoseconds total, std::size_t timed, std::size_t left) {
  const double mean = std::chrono::duration<double>(total).count() / static_cast<double>(timed);
  return static_cast<std::uint64_t>(std::llround(mean * static_cast<double>(left)));
}

// The default stop answers false, so `stop_` can be called without a check when none was set;
// `progress_` starts empty and is tested before each use. `started_` is taken here, so time spent
// before the first question counts towards the minutes limit.
LocalSource::LocalSource(Launch launch, fs::path prompts, fs::path app_data, fs::path session, Kind kind,
                         const clock::Clock& clock)
    : prompts_(std::move(prompts)),
      app_data_(std::move(app_data)),
      session_(std::move(session)),
      launch_(std::move(launch)),
      started_(Steady::now()),
      clock_(clock),
      stop_([] { return false; }),
      kind_(kind) {}

// The model goes before the server it talks to.
LocalSource::~LocalSource() {
  model_.reset();
  server_.reset();
}

// Opens the run log anew for each event. When it does not open, the event is dropped and the job
// goes on.
void LocalSource::event(std::string_view name, const log::Fields& fields) const {
  if (auto run_log = log::RunLog::open(session_)) run_log->event(clock_, name, fields);
}

// The pointer handed out belongs to `model_`, and later calls give the same one without starting
// anything.
std::expected<client::Model*, Failure> LocalSource::model() {
  if (model_) return model_.get();
  // Marked as used before the start is tried. If the start then fails, `model_` stays empty and
  // the next call ends at the `Used` branch instead of starting a second server.
  auto launch = std::exchange(launch_.value, Launch::Used{});
  if (auto* ready = std::get_if<Launch::Ready>(&launch)) {
    model_ = std::move(ready->model);
    return model_.get();
  }
  if (std::holds_alternative<Launch::Used>(launch))
    return std::unexpected(Failure::start(Cause::make("stopped"), "the model was stopped"));
  auto& start = std::get<Launch::Start>(launch);
  const auto began = Steady::now();
  auto server = server::Server::start(start.app_data, start.program, start.model, *start.transport,
                                      std::chrono::duration_cast<std::chrono::milliseconds>(start.wait), stop_);
  const auto took = Steady::now() - began;
  if (!server) {
    // Kept for `failed`, which adds it to the failure event as `ms` and clears it, so a later
    // failure does not carry it too.
    start_failed_after_ = std::chrono::duration_cast<std::chrono::milliseconds>(took);
    return std::unexpected(std::move(server.error()));
  }
  const std::string_view task = contract::session::word(kind_);
  event("local_model_started", {{"task", Value::code(task)}, {"ms", Value::ms(whole_ms(took))}});
  model_.reset();
  // The server is stored before the client is made: port and key are read from the stored one,
  // which has to live as long as the model that talks to it.
  server_.emplace(std::move(*server));
  std::optional<log::RunLog> run_log;
  if (auto opened = log::RunLog::open(session_)) run_log = std::move(*opened);
  model_ = std::make_shared<OwnedHttp>(server_->port(), server_->key(), std::move(run_log), start.transport, clock_,
                                       task);
  return model_.get();
}

// When a stop applies and was asked for, the interruption replaces the original failure, and the
// log and the caller see only the replacement. The start time is still logged, since it is kept
// apart from the failure.
Failure LocalSource::failed(Failure failure, bool stop_applies) {
  if (stop_applies && stop_()) failure = Failure(Failure::Interrupted{});
  log::Fields fields{{"task", Value::code(contract::session::word(kind_))},
                     {"error", Value::code(error_code(failure))}};
  for (auto& f : failure.cause().fields()) fields.push_back(std::move(f));
  if (start_failed_after_) {
    fields.emplace_back("ms", Value::ms(static_cast<std::uint64_t>(start_failed_after_->count())));
    start_failed_after_.reset();
  }
  event("local_failed", fields);
  return failure;
}

std::expected<std::string, task::SourceFailure> LocalSource::ask(std::string_view prompt,
                                                                 const std::optional<task::Repair>& repair) {
  auto got = answer(prompt, repair);
  if (!got) return std::unexpected(as_source_failure(got.error()));
  return std::move(*got);
}

std::expected<std::string, Failure> LocalSource::answer(std::string_view prompt,
                                                        const std::optional<task::Repair>& repair) {
  // The runner's second check decides on the same answer: the model is not asked again.
  if (repair) return repair->answer;
  // Stays false until `run` reaches a stage where a stop counts, so an unreadable prompt or
  // missing wording is reported as such even after a stop.
  bool stop_applies = false;
  auto value = run(prompt, stop_applies);
  if (!value) return std::unexpected(failed(std::move(value.error()), stop_applies));
  // Compact, with no indentation. The `replace` handler puts U+FFFD in place of invalid UTF-8,
  // where the default handler would throw.
  return value->dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

// `stop_applies` is set on the way, and the caller reads it only when an error comes back. Each
// job sets it at its own point, so the place of these assignments decides which failures can
// become interruptions.
std::expected<json::Json, Failure> LocalSource::run(std::string_view prompt, bool& stop_applies) {
  auto input = input::build(prompt);
  if (!input) return std::unexpected(Failure::call(Cause::make("not_rendered"), "the job was not rendered from prompts/local"));
  auto prompts = words::load(prompts_, input->lang);
  if (!prompts) return std::unexpected(std::move(prompts.error()));
  const std::string& job = input->job;
  if (job == "summary" || job == "translate") {
    // A model that did not start is reported as it is, even when stopped.
    auto m = model();
    if (!m) return std::unexpected(std::move(m.error()));
    stop_applies = true;
    return job == "summary" ? summary::run(**m, *prompts, *input) : translate::run(**m, *prompts, *input);
  }
  // Set before the model is started, unlike above: for these jobs a start that fails after a stop
  // is reported as interrupted.
  stop_applies = true;
  if (job == "names") {
    minutes::Diagnostics counts;
    auto m = model();
    if (!m) return std::unexpected(std::move(m.error()));
    auto named = names::run(**m, *prompts, *input, stop_, counts);
    if (!named) return named;
    log::Fields fields;
    add_counts(fields, counts);
    event("local_names", fields);
    return named;
  }
  if (job == "minutes") return minutes_job(*prompts, *input, prompt);
  return std::unexpected(Failure::call(Cause::make("no_such_job"), "no local job called " + job));
}

// The model comes first because cutting the windows already needs it. Saved windows are then taken
// over, the rest run in order, and the assembly joins them all. With 5 windows and 2 saved, the
// loop begins at index 2 and first reports part 3 of 6, without an estimate.
std::expected<json::Json, Failure> LocalSource::minutes_job(const words::Prompts& prompts, const input::Input& input,
                                                            std::string_view prompt) {
  auto m = model();
  if (!m) return std::unexpected(std::move(m.error()));
  auto cut = minutes::windows(**m, input);
  if (!cut) return std::unexpected(std::move(cut.error()));
  auto saved = checkpoint::Checkpoint::open(app_data_, session_, "minutes", input.lang, prompt);
  std::vector<minutes::Window> done = saved.done();
  // More windows than this cut has: not this transcript's, every window runs again.
  if (done.size() > cut->windows.size()) {
    saved.clear();
    done.clear();
  }
  // Read before the loop adds to `done`, so the event tells how many windows came from the
  // checkpoint.
  const std::size_t resumed_at = done.size();
  // One step more than the windows, for the assembly.
  const std::size_t total = cut->windows.size() + 1;
  minutes::Diagnostics counts;
  Steady::duration timed{};
  std::size_t timed_windows = 0;
  for (std::size_t w = done.size(); w < cut->windows.size(); ++w) {
    // Stop and time limit are looked at between windows, so neither check cuts short a window
    // under way. Windows finished by then have already been given to the checkpoint.
    if (stop_()) return std::unexpected(Failure(Failure::Interrupted{}));
    if (Steady::now() - started_ > minutes_limit) return std::unexpected(Failure(Failure::TimedOut{}));
    if (progress_) {
      Progress p{.eta = std::nullopt, .part = static_cast<std::uint32_t>(w + 1), .of = static_cast<std::uint32_t>(total)};
      // The steps left include this window and the assembly, which is reckoned as long as a mean
      // window. With 5 windows and `w` at 3, that is 6 - 3 = 3. Resumed windows have no time here
      // and do not enter the mean.
      if (timed_windows) p.eta = eta(timed, timed_windows, total - w);
      progress_(p);
    }
    const auto began = Steady::now();
    auto mw = model();
    if (!mw) return std::unexpected(std::move(mw.error()));
    // Takes the results of the windows before it, resumed ones included, so the windows have to
    // run in order.
    auto result = minutes::corrections_pass(**mw, prompts, input, cut->counts, cut->windows[w], done, glossary_, counts);
    if (!result) return std::unexpected(std::move(result.error()));
    timed += Steady::now() - began;
    ++timed_windows;
    // Saved before the move below, which leaves `*result` without its content.
    saved.save(*result);
    done.push_back(std::move(*result));
  }
  if (progress_) {
    Progress p{.eta = std::nullopt, .part = static_cast<std::uint32_t>(total), .of = static_cast<std::uint32_t>(total)};
    // Only the assembly is left. If every window was resumed, nothing was timed and no estimate is
    // given.
    if (timed_windows) p.eta = eta(timed, timed_windows, 1);
    progress_(p);
  }
  // Handed to the member before the assembly, so `finished` can remove it later. A failed assembly
  // does not remove it here.
  checkpoint_.emplace(std::move(saved));
  auto ma = model();
  if (!ma) return std::unexpected(std::move(ma.error()));
  auto answer = minutes::assemble(**ma, prompts, input, done, counts);
  if (!answer) return answer;
  log::Fields fields{{"windows", Value::count(static_cast<std::int64_t>(cut->windows.size()))},
                     {"resumed_at", Value::count(static_cast<std::int64_t>(resumed_at))}};
  add_counts(fields, counts);
  event("local_minutes", fields);
  return answer;
}

// Does nothing unless a minutes job got as far as its assembly.
void LocalSource::finished() {
  if (checkpoint_) checkpoint_->remove();
}

}  // namespace core::intelligence::local::source
