/*
 * Words one meeting's owed jobs for people and as JSON rows. The configured mode comes first:
 * runner says who does the work, started_at joins that with a job's running record, and
 * running_line wraps both in a sentence. pending_lines gathers the rows, the sentences for live
 * jobs, and then either what waits for the agent or what was not written. minutes_now compares two
 * snapshots of the queue, and as_json words a failed job. No state is kept between calls: jobs,
 * config, language and UTC offset are passed in.
 */
#include "pending/lines.hpp"

#include <fmt/format.h>

#include "clock.hpp"
#include "contract/render/wall_text.hpp"
#include "contract/session/record.hpp"
#include "intelligence/queue.hpp"
#include "strings/duration.hpp"
#include "strings/not_written.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "strings/words.hpp"

namespace quorvel::pending {

namespace say = strings::table::say;
using core::contract::session::IntelligenceMode;
using core::contract::session::Kind;
using strings::backend_name;
using strings::endpoint_host;
using strings::job_name;
using strings::not_written_sentence;
using strings::table::text_by_id;

namespace {

// Returns a view into the caller's text, so it must not outlive that text. Input of nothing but
// whitespace gives an empty view.
std::string_view trimmed(std::string_view s) {
  // Comparing characters directly keeps the locale out of it and leaves non-ASCII UTF-8 bytes
  // alone; std::isspace is undefined for negative char values.
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Folds "not set" and "only whitespace" into one empty result, so callers need a single test. A
// set value comes back trimmed: " a " gives "a".
std::optional<std::string> non_blank(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  const auto t = trimmed(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The code that pending_lines compares with job.lang to recognise main-language minutes.
std::string library_code(const Config& config) { return std::string(library_lang(config).code()); }

// The running record's own name for its runner, else the runner's.
std::string who_runs(const core::contract::session::Running& running, const Runner& r) {
  if (auto who = non_blank(running.who)) return *who;
  return r.name;
}

// Failures quoted as the service's words, with no name. A code in neither this set nor the agent's
// gets no quoted sentence from failure_line.
bool service_failure(std::string_view code) {
  return code == "failed" || code == "bad_key" || code == "bad_model" || code == "unreachable";
}
// Failures quoted under the name of the backend that reported them. The two sets must stay
// disjoint, since failure_line tests the service set first.
bool agent_failure(std::string_view code) {
  return code == "agent_failed" || code == "not_submitted" || code == "agent_missing" || code == "agent_timed_out";
}

std::string_view kind_word(Kind kind) { return core::contract::session::word(kind); }

}  // namespace

Lang library_lang(const Config& config) {
  return strings::of_setting(config.default_lang);
}

// The limit is how long a run may take before row_json's "until" is reached: 7200 s is two hours
// for an agent or the local model, 1200 s is twenty minutes for an endpoint.
std::optional<Runner> runner(const Config& config) {
  const auto& intel = config.intelligence;
  switch (intel.mode) {
    case IntelligenceMode::harness:
      if (auto agent = non_blank(intel.agent)) return Runner{*agent, *agent, std::chrono::seconds(7200)};
      return std::nullopt;
    case IntelligenceMode::hosted:
    case IntelligenceMode::byok:
      if (auto endpoint = non_blank(intel.endpoint)) {
        // The host alone stands for the service, as id and as name, so the rest of the endpoint
        // setting does not reach the sentences or rows.
        const std::string host = endpoint_host(*endpoint);
        return Runner{host, host, std::chrono::seconds(1200)};
      }
      return std::nullopt;
    case IntelligenceMode::local:
      // The id is the same in every language, while the name follows the library's language, not
      // the language of the reader the line is worded for.
      return Runner{"local", std::string(text_by_id(library_lang(config), strings::sentence::the_local_model)),
                    std::chrono::seconds(7200)};
    case IntelligenceMode::skill:
      break;
  }
  return std::nullopt;
}

// Needs a configured runner, a running record and a start time that parses; lacking one, there is
// no line. It does not ask whether the process is alive, so line and pending_lines check
// is_running first.
std::optional<std::pair<std::string, std::string>> started_at(const Pending& job, const Config& config,
                                                              std::chrono::seconds utc_offset) {
  const auto r = runner(config);
  if (!r || !job.running) return std::nullopt;
  const auto since = core::clock::parse_rfc3339(job.running->since);
  if (!since) return std::nullopt;
  // Fractions are dropped before the offset is added: 09:30:15.8 UTC with an offset of 3600 s
  // becomes 10:30:15 local.
  const auto local = std::chrono::floor<std::chrono::seconds>(*since) + utc_offset;
  return std::pair{who_runs(*job.running, *r), core::contract::render::clock_text(local)};
}

std::optional<std::string> running_line(Lang lang, const Pending& job, std::string_view library_code,
                                        bool summary_since_start, const Config& config,
                                        std::chrono::seconds utc_offset) {
  const auto at = started_at(job, config, utc_offset);
  if (!at) return std::nullopt;
  std::string sentence = job.kind == Kind::names
                             ? say::names_running(lang, at->first, at->second)
                             : say::job_running(lang, at->first, job_name(lang, job, library_code, summary_since_start),
                                                at->second);
  // started_at gave a value, so job.running is known to be set here.
  const auto& running = *job.running;
  // Progress is worded only when both numbers are there; one without the other adds nothing to the
  // sentence.
  if (running.part && running.parts) {
    std::string progress;
    if (!running.eta_s) {
      progress = say::local_part(lang, *running.part, *running.parts);
    } else if (*running.eta_s >= 60) {
      // Rounds up to whole minutes, so the time left is not understated: 61 s gives (61 + 59) / 60
      // = 2 minutes and is worded as 120 s, while exactly 60 s stays 1 minute.
      const std::uint64_t minutes = (*running.eta_s + 59) / 60;
      progress = say::local_part_eta(lang, *running.part, *running.parts,
                                     strings::duration(lang, static_cast<double>(minutes * 60)));
    } else {
      // Less than a minute left, zero included, is worded without a duration.
      progress = say::local_part_short(lang, *running.part, *running.parts);
    }
    sentence = say::two_sentences(lang, sentence, progress);
  }
  return sentence;
}

std::optional<std::string> line(Lang lang, const Pending& job, const Config& config, std::chrono::seconds utc_offset) {
  if (!job.running || !job.is_running()) return std::nullopt;
  return running_line(lang, job, library_code(config), false, config, utc_offset);
}

std::optional<std::string> said_line(Lang lang, std::optional<std::string_view> agent, std::string_view detail) {
  // A detail that yields no quote gives no sentence at all, rather than one with empty quotation
  // marks.
  const auto quote = core::intelligence::queue::quote_line(detail);
  if (!quote) return std::nullopt;
  if (agent) return say::agent_said(lang, *agent, *quote);
  return say::service_said(lang, *quote);
}

// Both the code and the detail must be present. An error with a code but no detail is still worded
// by not_written_sentence, only without the quote.
std::optional<std::string> failure_line(Lang lang, const Pending& job, const Config& config) {
  if (!job.last_error || !job.last_detail) return std::nullopt;
  const std::string_view code = *job.last_error;
  if (service_failure(code)) return said_line(lang, std::nullopt, *job.last_detail);
  if (agent_failure(code)) {
    const std::string name = backend_name(job, config);
    return said_line(lang, std::string_view(name), *job.last_detail);
  }
  return std::nullopt;
}

// Values the job does not have are left out of the row, not written as null; kind, lang and tries
// are in every row.
Json row_json(const Pending& job, const Config& config) {
  Json row = Json::object();
  row["kind"] = std::string(kind_word(job.kind));
  row["lang"] = job.lang;
  row["tries"] = job.tries;
  if (job.range) row["range"] = *job.range;
  if (job.last_error) row["last_error"] = *job.last_error;
  if (job.last_detail) row["last_detail"] = *job.last_detail;
  // The limit matters only to a timeout; 60 minutes stands in when the job recorded none.
  if (job.last_error && *job.last_error == "agent_timed_out") row["limit_min"] = job.limit_min.value_or(60);
  if (job.last_error) {
    if (const std::string who = backend_name(job, config); !who.empty()) row["who"] = who;
  }
  if (job.running && job.is_running()) {
    // With no runner in the config, a live job still gets its row but no "running" object.
    if (const auto r = runner(config)) {
      const auto& running = *job.running;
      Json run = Json::object();
      run["since"] = running.since;
      // "by" is the configured runner's id, while "who" prefers the name in the running record, so
      // the two can differ.
      run["by"] = r->id;
      run["who"] = who_runs(running, *r);
      if (running.part && running.parts) {
        run["part"] = *running.part;
        run["parts"] = *running.parts;
        if (running.eta_s) run["eta_s"] = *running.eta_s;
      }
      if (const auto since = core::clock::parse_rfc3339(running.since)) {
        using std::chrono::minutes;
        // The deadline is rounded up to a full minute: started 10:00:30 with a limit of 1200 s
        // gives 10:20:30, written as 10:21. A deadline already on the minute is kept.
        const auto until = *since + r->limit;
        auto whole = std::chrono::floor<minutes>(until);
        if (whole != until) whole += minutes(1);
        run["until"] = core::clock::iso(whole);
      }
      row["running"] = std::move(run);
    }
  }
  return row;
}

Lines pending_lines(Lang lang, std::string_view meeting, std::span<const Pending> jobs, bool summary_since_start,
                    const Config& config, const Cmd& prefix, std::chrono::seconds utc_offset,
                    bool leave_out_agent_minutes) {
  Lines out;
  // Leaves rows unset, so a caller can tell an empty queue from a list of rows.
  if (jobs.empty()) return out;
  const std::string code = library_code(config);
  Json rows = Json::array();
  for (const auto& job : jobs) rows.push_back(row_json(job, config));
  out.rows = std::move(rows);

  for (const auto& job : jobs) {
    if (!job.running || !job.is_running()) continue;
    if (auto s = running_line(lang, job, code, summary_since_start, config, utc_offset))
      out.sentences.push_back(std::move(*s));
  }
  if (config.intelligence.mode == IntelligenceMode::skill) {
    std::vector<std::string> names;
    for (const auto& job : jobs) {
      // With library code "en", minutes in "en" are left to the caller, while minutes in "zh" and
      // summaries are still named here.
      if (leave_out_agent_minutes && (job.kind == Kind::names || (job.kind == Kind::minutes && job.lang == code)))
        continue;
      names.push_back(job_name(lang, job, code, summary_since_start));
    }
    // No name left, because each was left to the caller, means no sentence.
    if (names.size() == 1) {
      out.sentences.push_back(say::pending_for_agent_one(lang, 1, strings::listed(lang, names)));
    } else if (names.size() > 1) {
      out.sentences.push_back(say::pending_for_agent(lang, names.size(), strings::listed(lang, names)));
    }
    // In skill mode a recorded error shows only in the rows; the not-written sentences below are
    // for the other modes.
    return out;
  }
  for (const auto& job : jobs) {
    // A live job has its sentence already, even when an earlier try failed. Failed name guesses
    // show only in their row.
    if ((job.running && job.is_running()) || job.kind == Kind::names || !job.last_error) continue;
    auto failure = failure_line(lang, job, config);
    // has_value is read here, before the quote is moved out, and the quote follows the sentence it
    // explains.
    out.sentences.push_back(
        not_written_sentence(lang, meeting, job, summary_since_start, failure.has_value(), config, prefix));
    if (failure) out.sentences.push_back(std::move(*failure));
  }
  return out;
}

// Minutes are watched ahead of translations, so when both failed, the minutes are the failure
// reported.
MinutesNow minutes_now(std::span<const Pending> before, std::span<const Pending> now) {
  std::vector<const Pending*> watched;
  for (const auto& job : before)
    if (job.kind == Kind::minutes) watched.push_back(&job);
  for (const auto& job : before)
    if (job.kind == Kind::translate) watched.push_back(&job);
  // The default result is written: either nothing was awaited or the queue has emptied.
  if (watched.empty() || now.empty()) return {};
  bool waiting = false;
  for (const Pending* was : watched) {
    const Pending* is = nullptr;
    for (const auto& job : now)
      if (job.kind == was->kind && job.lang == was->lang) {
        is = &job;
        break;
      }
    // A job gone from the queue counts as written.
    if (!is) continue;
    const bool running = is->running && is->is_running();
    if (!running && is->last_error) {
      // Only a change since the first snapshot is a new failure: the same code with tries gone
      // from 1 to 2 is reported, but the same code with equal tries is the old error, and the job
      // counts as waiting.
      if (!was->last_error || *was->last_error != *is->last_error || was->tries != is->tries)
        return {MinutesNow::Kind::failed, *is};
      waiting = true;
      continue;
    }
    waiting = true;
  }
  return {waiting ? MinutesNow::Kind::waiting : MinutesNow::Kind::written, std::nullopt};
}

// Returns the JSON object and the sentences for the same failure; the sentence under "fix" is also
// the first one said.
std::pair<Json, std::vector<std::string>> as_json(Lang lang, std::string_view meeting, const Pending& failed,
                                                  const Config& config, const Cmd& prefix) {
  auto failure = failure_line(lang, failed, config);
  std::string fix = not_written_sentence(lang, meeting, failed, false, failure.has_value(), config, prefix);
  Json object = Json::object();
  object["error"] = failed.last_error.value_or("");
  object["which"] = std::string(meeting);
  object["fix"] = fix;
  if (failed.last_detail) object["detail"] = *failed.last_detail;
  // Moves the text out of fix, so the object must have taken its copy before this.
  std::vector<std::string> sentences{std::move(fix)};
  if (failure) sentences.push_back(std::move(*failure));
  return {std::move(object), std::move(sentences)};
}

}  // namespace quorvel::pending
