/*
 * Carries one job from prompt to filed answer: the prompt is rendered, an answer is taken from a
 * kept file or asked of the source, and submit() files it. A rejected answer gets one repair
 * round, in which the source sees its first answer and the rejection. An answer that meets a
 * locked session is kept on disk, and the next run for the same kind, language and range tries it
 * before asking again. Failures of each stage are wrapped in Failed, whose code and detail come
 * from the stage that failed.
 */
#include "intelligence/task.hpp"

#include <system_error>

#include <fmt/format.h>

#include "contract/atomic.hpp"
#include "contract/gate.hpp"
#include "contract/session/queries.hpp"
#include "io/file.hpp"
#include "log/run_log.hpp"

namespace core::intelligence::task {

namespace {

namespace fs = std::filesystem;
using log::Value;

// The text after a leading "HTTP <digits>: ".
std::string_view without_status(std::string_view m) {
  // "HTTP 503: busy" gives "busy"; without digits or without ": " after them the message is
  // returned whole. The result is a view into the caller's text.
  if (!m.starts_with("HTTP ")) return m;
  std::size_t i = 5;
  while (i < m.size() && m[i] >= '0' && m[i] <= '9') ++i;
  if (i == 5 || m.substr(i, 2) != ": ") return m;
  return m.substr(i + 2);
}

// Trimming serves only the test; text that is not blank is returned with its outer white space
// intact.
std::optional<std::string> unless_blank(std::optional<std::string> text) {
  if (!text || contract::session::trim_white_space(*text).empty()) return std::nullopt;
  return text;
}

// Best effort: if the folder or file cannot be written the answer is simply not kept, and the
// caller still reports the lock.
void keep(const std::optional<fs::path>& path, const std::string& answer) {
  if (!path) return;
  if (!contract::gate::create_dir_all(path->parent_path())) return;
  (void)contract::atomic::write_atomic_str(*path, answer);
}

void forget(const std::optional<fs::path>& path) {
  if (!path) return;
  // The error_code overload keeps a missing file, the usual case, or a failed removal from
  // throwing.
  std::error_code ec;
  fs::remove(*path, ec);
}

}  // namespace

std::string_view SourceFailure::code() const {
  return std::visit([](const auto& f) { return f.code; }, v_);
}

std::optional<std::string> SourceFailure::said() const {
  if (auto* e = std::get_if<Endpoint>(&v_)) return unless_blank(std::string(without_status(e->message)));
  if (auto* a = std::get_if<Agent>(&v_)) return unless_blank(a->said);
  // Reached only when neither other alternative matched; std::get would throw if the variant
  // gained a fourth.
  return unless_blank(std::get<Local>(v_).said);
}

// A recorded cause from an agent or local failure is passed on unchanged, an endpoint's is placed
// within "service", and without a recorded cause one is made from the code.
log::Cause SourceFailure::cause() const {
  if (auto* a = std::get_if<Agent>(&v_); a && a->cause) return *a->cause;
  if (auto* l = std::get_if<Local>(&v_); l && l->cause) return *l->cause;
  if (auto* e = std::get_if<Endpoint>(&v_)) {
    log::Cause c = e->underneath ? *e->underneath : log::Cause::make(code());
    return c.within("service");
  }
  return log::Cause::make(code());
}

std::string_view Failed::code() const {
  if (auto* s = std::get_if<Source>(&v_)) return s->failure.code();
  if (auto* r = std::get_if<Render>(&v_)) return r->error.code();
  return std::get<Submit>(v_).error.code();
}

// Only source failures and rejected answers have a detail. For a rejection it names the first
// problem, not those in `more`.
std::optional<std::string> Failed::detail() const {
  if (auto* s = std::get_if<Source>(&v_)) return s->failure.said();
  if (auto* sub = std::get_if<Submit>(&v_)) {
    if (auto* bad = std::get_if<submit::SubmitError::BadResult>(&sub->error.value()))
      return bad->rejection.pointer + ": " + bad->rejection.detail_text();
  }
  return std::nullopt;
}

// The rejection is itself the first problem and `more` holds the others, so both are needed for
// the full list.
std::string repair_request(const submit::Rejection& refusal) {
  std::string out = "That answer was rejected. Each problem is at a JSON pointer:\n";
  auto line = [&](const submit::Rejection& r) { out += fmt::format("- `{}`: {}\n", r.pointer, r.detail_text()); };
  line(refusal);
  for (const auto& r : refusal.more) line(r);
  out += "Fix every problem listed and return the whole corrected answer in the same format as before, changing "
         "nothing else.";
  return out;
}

std::optional<fs::path> kept_answer_path(const contract::session::Session& meeting, contract::session::Kind kind,
                                         std::string_view lang, const std::optional<render::Range>& range) {
  // Without a path, keep and forget do nothing, so answers in other languages are never stored.
  if (lang != "zh" && lang != "en") return std::nullopt;
  std::string name = fmt::format("{}.{}", contract::session::word(kind), lang);
  if (range) {
    std::string token = render::Range::token(*range);
    for (char& c : token)
      if (c == ':') c = '-';
    name += "." + token;
  }
  return meeting.data() / "answers" / (name + ".txt");
}

std::expected<Done, Failed> run(const Task& task, Source& source) {
  const clock::Clock& clock = task.clock ? *task.clock : clock::system();
  auto rendered = render::render(task.meeting, task.library, task.prompts,
                                 render::Job{task.range, task.lang, task.main_lang, task.kind});
  if (!rendered) {
    if (auto log = log::RunLog::open(task.meeting.dir()))
      log->event(clock, "render",
                 {{"task", Value::code(contract::session::word(task.kind))},
                  {"lang", Value::code(task.lang == "zh" || task.lang == "en" ? task.lang : "other")},
                  {"error", Value::code(rendered.error().code())}});
    return std::unexpected(Failed(Failed::Render{rendered.error()}));
  }
  // Nothing to ask about: the run succeeds without calling the source or submit().
  if (rendered->empty) return Done{};

  submit::Submission sub;
  sub.kind = task.kind;
  sub.lang = task.lang;
  sub.main_lang = task.main_lang;
  sub.range = rendered->range;
  sub.mode = task.generator.mode;
  sub.agent = task.generator.agent;
  sub.model = task.generator.model;
  sub.source_label = task.source_label;
  sub.claimed = task.claimed;

  // An answer already paid for and kept because the meeting was locked goes in first.
  const auto kept = kept_answer_path(task.meeting, task.kind, task.lang, rendered->range);
  // Counts replies from the source in this run: 0 when a kept answer is accepted, 1 when it needed
  // a repair, 2 when a fresh one did.
  std::uint32_t answers = 0;
  std::optional<std::string> first;
  if (kept) {
    // An answer is held to 16 MiB when it comes in.
    if (auto text = io::read_all(*kept, std::size_t{16} << 20)) first = std::move(*text);
  }
  if (!first) {
    auto asked = source.ask(rendered->prompt, std::nullopt);
    if (!asked) return std::unexpected(Failed(Failed::Source{asked.error()}));
    first = std::move(*asked);
    ++answers;
  }
  auto hand_over = [&](const std::string& answer, bool second) -> std::expected<submit::Submitted, submit::SubmitError> {
    sub.answer = answer;
    sub.second_try = second;
    auto written = submit::submit(task.meeting, sub, clock, task.lock_wait);
    // Any outcome but a lock removes the kept file, so a rejected answer is not tried again on the
    // next run.
    if (!written && std::holds_alternative<submit::SubmitError::Locked>(written.error().value())) {
      keep(kept, answer);
    } else {
      forget(kept);
    }
    return written;
  };
  auto written = hand_over(*first, false);
  if (written) return Done{std::move(*written), answers};
  auto* bad = std::get_if<submit::SubmitError::BadResult>(&written.error().value());
  // Only a rejected answer can be repaired by asking again; other failures end the run here.
  if (!bad) return std::unexpected(Failed(Failed::Submit{written.error()}));

  auto again = source.ask(rendered->prompt, Repair{*first, bad->rejection});
  if (!again) return std::unexpected(Failed(Failed::Source{again.error()}));
  ++answers;
  // A repaired answer that meets a lock is kept too; a second rejection is final.
  auto second = hand_over(*again, true);
  if (!second) return std::unexpected(Failed(Failed::Submit{second.error()}));
  return Done{std::move(*second), answers};
}

}  // namespace core::intelligence::task
