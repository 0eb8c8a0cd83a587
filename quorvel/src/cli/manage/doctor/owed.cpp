/*
 * Checks whether the configured endpoint key or agent can be used, and what intelligence jobs are
 * still owed. Each check returns its row, or nothing when the configured mode gives it nothing to
 * say, and leaves adding the row and setting flags to its caller. owed_work_row also acts: it has
 * the waiting jobs started or, when that does not happen, works through them before it answers.
 */
#include "cli/manage/doctor/owed.hpp"

#include "intel/agent_backend.hpp"
#include "intel/backend.hpp"
#include "intelligence/endpoint/key.hpp"
#include "library/sessions.hpp"
#include "models/local_model.hpp"
#include "owed/jobs.hpp"
#include "owed/left.hpp"
#include "strings/say.hpp"
#include "text/white_space.hpp"

namespace quorvel::cli::manage::doctor {

namespace {

namespace say = strings::table::say;
using core::contract::session::IntelligenceMode;

Json ok_row(std::string detail) {
  Json r = row("intelligence", true);
  r["detail"] = std::move(detail);
  return r;
}

// The row of jobs that will not be tried again by themselves, opened by `opening`.
Json left_row(const fs::path& library, const Config& config, Lang lang, std::string_view opening,
              std::vector<owed::Left> left) {
  // `left` is a copy, so sorting it does not disturb the caller's plan.
  owed::in_report_order(left);
  return owed::say_left(left, opening, config, library, lang);
}

bool writes_through_endpoint(const Config& config) {
  return config.intelligence.mode == IntelligenceMode::byok || config.intelligence.mode == IntelligenceMode::hosted;
}

}  // namespace

// Nothing for a mode other than byok or hosted, or for a key reference that is absent or only
// white space. The verdict comes from building the whole endpoint backend, so the row can fail for
// any reason that refuses the backend, with that refusal's code and sentence.
std::optional<Json> key_row(const Config& config, const strings::Cmd& cmd, Lang lang) {
  namespace ep = core::intelligence::endpoint;
  if (!writes_through_endpoint(config) || !config.intelligence.key_ref) return std::nullopt;
  const std::string ref(core::text::trim_white_space(*config.intelligence.key_ref));
  if (ref.empty()) return std::nullopt;
  auto backend = intel::endpoint_backend(config, cmd, lang);
  Json r = row("key", backend.has_value());
  r["which"] = ref;
  if (backend) {
    if (const auto parsed = ep::KeyRef::parse(ref)) r["detail"] = parsed->name;
    return r;
  }
  r["detail"] = std::string(backend.error().code);
  r["fix"] = backend.error().sentence.value_or(cli::Text());
  set_diagnose_code(r, backend.error().code);
  return r;
}

// Applies to harness mode alone. An agent setting of only white space counts as none configured,
// and then a refused row carries no `which`.
std::optional<Json> harness_row(const Config& config, const strings::Cmd& cmd, Lang lang) {
  if (config.intelligence.mode != IntelligenceMode::harness) return std::nullopt;
  std::optional<std::string> configured;
  if (config.intelligence.agent) {
    const auto trimmed = core::text::trim_white_space(*config.intelligence.agent);
    if (!trimmed.empty()) configured = std::string(trimmed);
  }
  auto backend = intel::agent_backend(config.intelligence, cmd, lang);
  if (backend) {
    Json r = row("harness", true);
    r["which"] = backend->row->id;
    r["detail"] = std::string(backend->row->name) + " " + backend->seen.version;
    return r;
  }
  const auto& refused = backend.error();
  Json r = row("harness", false);
  const std::string which = refused.which.value_or(cli::Text());
  // When the refused agent is the configured one, `which` names it already and the code stands
  // alone; otherwise the agent's name follows the code.
  r["detail"] = configured && *configured == which ? std::string(refused.code)
                                                   : std::string(refused.code) + " " + which;
  r["fix"] = refused.sentence.value_or(cli::Text());
  set_diagnose_code(r, refused.code);
  if (configured) r["which"] = *configured;
  return r;
}

std::optional<Json> owed_work_row(const fs::path& library, const Config& config, Lang lang,
                                  const core::clock::Clock& clock, const owed::Seams& seams) {
  // The model check speaks for a local model that is not here.
  if (config.intelligence.mode == IntelligenceMode::local && !core::models::local_model_files()) return std::nullopt;
  // The user's own agent writes these: nothing is started, the listing says how many wait.
  if (config.intelligence.mode == IntelligenceMode::skill) return owed::looked_check(library, config, library, lang, seams);
  // The jobs are planned and worked in the library's own language, while the row is written in
  // `lang`.
  const Lang library_lang = owed::library_lang(config);
  const owed::Plan plan = seams.collect_left(seams, cli::sessions(library), config, library_lang);
  if (plan.to_start.empty() && plan.left.empty() && plan.running == 0) return std::nullopt;

  const std::uint64_t stuck = plan.left.size();
  std::uint64_t jobs = 0;
  // plan.to_start holds a count for each folder, so two meetings with 2 and 1 jobs make 3.
  for (const auto& [folder, n] : plan.to_start) jobs += n;
  if (jobs == 0) {
    // With nothing to start, jobs that are stuck are told before jobs being written.
    if (stuck > 0) return left_row(library, config, lang, say::queue_not_written(lang, stuck), plan.left);
    return ok_row(say::queue_being_written(lang, plan.running));
  }
  // Settings no call could go out with start nothing: the row says why, as the call would.
  if (writes_through_endpoint(config)) {
    if (auto backend = intel::endpoint_backend(config, strings::Cmd::of(library), lang); !backend) {
      Json r = row("intelligence", false);
      r["detail"] = std::string(backend.error().code);
      r["fix"] = say::two_sentences(lang, say::queue_not_written(lang, jobs + stuck),
                                    backend.error().sentence.value_or(cli::Text()));
      set_diagnose_code(r, backend.error().code);
      return r;
    }
  }

  // When this returns false the work is done here, so the row waits for it and speaks from
  // `worked`, what was done and what was left, and no longer from the plan.
  if (!owed::start_owed(library, plan, clock, seams)) {
    const owed::Worked worked = seams.work_owed(seams, library, config, library_lang, clock);
    const std::uint64_t left = worked.left.size();
    if (left > 0) {
      const std::string opening =
          worked.done > 0 ? say::queue_left(lang, worked.done, left) : say::queue_not_written(lang, left);
      return left_row(library, config, lang, opening, worked.left);
    }
    return ok_row(worked.done == 1 ? say::queue_written_one(lang, 1) : say::queue_written(lang, worked.done));
  }
  // Stuck jobs again come first: with 2 started, 1 stuck and 1 running, the row tells of the 2 and
  // the 1 stuck and does not mention the running one.
  if (stuck > 0) return left_row(library, config, lang, say::queue_started_left(lang, jobs, stuck), plan.left);
  if (plan.running > 0) return ok_row(say::queue_started_and_being_written(lang, jobs, plan.running));
  return ok_row(jobs == 1 ? say::queue_started_one(lang, 1) : say::queue_started(lang, jobs));
}

}  // namespace quorvel::cli::manage::doctor
