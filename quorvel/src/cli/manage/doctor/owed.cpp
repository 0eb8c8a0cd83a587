#include "cli/manage/doctor/owed.hpp"

#include <algorithm>

#include "cli/sessions.hpp"
#include "intel/agent_backend.hpp"
#include "log/run_log.hpp"
#include "log/value.hpp"
#include "models/local_model.hpp"
#include "owed/jobs.hpp"
#include "spawn/spawn.hpp"
#include "strings/say.hpp"
#include "strings/words.hpp"
#include "text/white_space.hpp"

namespace quorvel::cli::manage::doctor {

namespace {

namespace say = strings::table::say;
using core::contract::session::IntelligenceMode;

// The row of jobs that will not be tried again automatically.
Json left_row(Lang lang, const strings::Cmd& cmd, const std::string& opening, const std::vector<owed::Left>& left) {
  Json r = row("intelligence", false);
  std::uint32_t tries = 0;
  for (const auto& l : left) tries = std::max(tries, l.job.tries);
  const std::string stuck = left.size() == 1 ? say::queue_stuck_it(lang, tries) : say::queue_stuck_all(lang, left.size(), tries);
  r["detail"] = say::two_sentences(lang, opening, stuck);
  const auto& first = left.front();
  const std::string_view kind = first.job.kind == core::contract::session::Kind::summary ? "summarize" : "minutes";
  r["fix"] = say::queue_try_by_hand(lang, cmd.say(std::string(kind) + " " + strings::as_typed(first.meeting)));
  return r;
}

Json ok_row(std::string detail) {
  Json r = row("intelligence", true);
  r["detail"] = std::move(detail);
  return r;
}

}  // namespace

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
  r["detail"] = configured && *configured == refused.which ? std::string(refused.code)
                                                           : std::string(refused.code) + " " + refused.which;
  r["fix"] = refused.sentence;
  set_diagnose_code(r, refused.code);
  if (configured) r["which"] = *configured;
  return r;
}

std::optional<Json> owed_work_row(const fs::path& library, const Config& config, const strings::Cmd& cmd, Lang lang,
                                  const core::clock::Clock& clock, bool start, const owed::Seams& seams) {
  const Lang library_lang = owed::library_lang(config);
  if (config.intelligence.mode == IntelligenceMode::local && !core::models::local_model_files()) return std::nullopt;
  const owed::Plan plan = seams.collect_left(seams, cli::sessions(library), config, library_lang);
  if (plan.to_start.empty() && plan.left.empty() && plan.running == 0) return std::nullopt;

  if (config.intelligence.mode == IntelligenceMode::skill) {
    std::vector<std::string> meetings;
    for (const auto& l : plan.left)
      if (std::find(meetings.begin(), meetings.end(), l.meeting) == meetings.end()) meetings.push_back(l.meeting);
    if (meetings.empty()) return std::nullopt;
    return ok_row(meetings.size() == 1 ? say::queue_waits_for_agent_one(lang, 1)
                                       : say::queue_waits_for_agent(lang, meetings.size()));
  }

  const std::uint64_t stuck = plan.left.size();
  std::uint64_t jobs = 0;
  for (const auto& [folder, n] : plan.to_start) jobs += n;
  if (jobs == 0 || !start) {
    if (stuck > 0) return left_row(lang, cmd, say::queue_not_written(lang, stuck + jobs), plan.left);
    if (jobs > 0) return ok_row(say::queue_not_written(lang, jobs));
    return ok_row(say::queue_being_written(lang, plan.running));
  }

  const std::vector<std::string> args{"--library", library.string(), "_owed"};
  std::optional<fs::path> output;
  if (auto log = core::log::RunLog::open(plan.to_start.front().first)) output = log->path();
  auto child = seams.spawn_detached(args, output);
  if (!child) {
    seams.warn_not_started(args, child.error());
    const owed::Worked worked = seams.work_owed(seams, library, config, library_lang, clock);
    const std::uint64_t left = worked.left.size();
    if (left > 0) {
      const std::string opening =
          worked.done > 0 ? say::queue_left(lang, worked.done, left) : say::queue_not_written(lang, left);
      return left_row(lang, cmd, opening, worked.left);
    }
    return ok_row(worked.done == 1 ? say::queue_written_one(lang, 1) : say::queue_written(lang, worked.done));
  }
  for (const auto& [folder, n] : plan.to_start)
    if (auto log = core::log::RunLog::open(folder))
      log->event(clock, "intelligence_started", {{"pid", core::log::Value::count(*child)}});
  if (stuck > 0) {
    const std::string opening = say::queue_started_left(lang, jobs, stuck);
    return left_row(lang, cmd, opening, plan.left);
  }
  if (plan.running > 0) return ok_row(say::queue_started_and_being_written(lang, jobs, plan.running));
  return ok_row(jobs == 1 ? say::queue_started_one(lang, 1) : say::queue_started(lang, jobs));
}

owed::Seams doctor_seams() {
  owed::Seams seams = owed::default_seams();
  seams.spawn_detached = [](const std::vector<std::string>& args,
                            const std::optional<fs::path>& output) -> std::expected<std::uint32_t, core::io::Error> {
    auto pid = spawn::spawn_detached(args, true, spawn::ToFile{output ? *output : fs::path("/dev/null")});
    if (!pid) return std::unexpected(pid.error());
    return static_cast<std::uint32_t>(*pid);
  };
  return seams;
}

}  // namespace quorvel::cli::manage::doctor
