/*
 * Builds the message about a queued job that failed: which job was not written, and what the
 * person can do next. not_written_sentence settles the library's language code first and hands the
 * same code to job_name and retry_command, so both measure the job's language against one value.
 * The finished retry command then goes into fix_advice, which picks its advice by the stored error
 * code and takes the parts it quotes from backend_name and setup_command. The functions share no
 * state; they read the job and the config and change neither.
 */
#include "intelligence/agents/table.hpp"
#include "strings/not_written.hpp"

#include <charconv>
#include <cmath>
#include <optional>

#include "contract/render/times.hpp"
#include "intelligence/endpoint/key.hpp"
#include "json/hundredths.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "strings/words.hpp"

namespace quorvel::strings {

namespace say = table::say;
using core::contract::session::IntelligenceMode;
using core::contract::session::Kind;
using table::text_by_id;

namespace {

// The result is a view into s and must not outlive the text it was cut from; setting passes such
// views on, so the config or job behind them has to stay alive.
std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A stored setting, trimmed; nothing when it is absent or blank.
std::optional<std::string_view> setting(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const auto t = trim(*value);
  if (t.empty()) return std::nullopt;
  return t;
}

// One bound of a range token: finite, not below zero, no leading plus.
std::optional<double> bound(std::string_view text) {
  text = trim(text);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double x = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), x);
  // from_chars stops at the first character it cannot use, so its end is compared with the end of
  // the text: "12s" is refused. "inf" and "nan" do parse, which is why finiteness is tested too.
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(x)) return std::nullopt;
  if (x < 0) return std::nullopt;
  if (x == 0) x = 0;  // minus zero counts as zero
  return core::json::hundredths(x);
}

// The stretch of a range token "from:to", when it is one.
std::optional<std::pair<double, double>> range_of(std::string_view token) {
  token = trim(token);
  const auto colon = token.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // The split is at the first colon, so "1:2:3" leaves "2:3" for the second bound, which bound
  // refuses.
  const auto from = bound(token.substr(0, colon));
  const auto to = bound(token.substr(colon + 1));
  // An empty or backward stretch is no range: "90:150" passes, "90:90" and "150:90" do not. The
  // comparison uses the values hundredths returned, so bounds that come out equal there are
  // refused as well.
  if (!from || !to || !(*from < *to)) return std::nullopt;
  return std::pair{*from, *to};
}

// A range token as stored when it holds only what a number and a colon are
// made of (nothing a shell reads specially there); anything else quoted.
std::string as_stored_or_typed(std::string_view token) {
  // The search finds nothing wrong in an empty token, so that case is tested apart and goes to
  // as_typed. "90:150" is kept as it stands; "90: 150" is not, because of the space.
  if (!token.empty() && token.find_first_not_of("0123456789.:eE+-") == std::string_view::npos)
    return std::string(token);
  return as_typed(token);
}

// The library's language code: its default_lang, else the program's fallback.
std::string library_code(const Config& config) {
  return std::string(strings::of_setting(config.default_lang).code());
}

Lang library_lang(const Config& config) {
  return strings::of_setting(config.default_lang);
}

}  // namespace

// The cuts depend on their order: path, query and fragment go before the search for '@', so an '@'
// inside a path is not taken for the end of the user part. "me@Host:8443/v1" becomes
// "me@Host:8443", then "Host:8443", then "Host", and at last "host".
std::string endpoint_host(std::string_view endpoint) {
  std::string_view rest = trim(endpoint);
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // An IPv6 literal has colons of its own, so it is kept up to and including its closing bracket:
  // "[::1]:8080" gives "[::1]". Without a closing bracket the whole rest stays.
  if (rest.starts_with('[')) {
    rest = rest.substr(0, rest.find(']') == std::string_view::npos ? rest.size() : rest.find(']') + 1);
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  std::string host(rest);
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return host;
}

namespace {

// The set-up command for the library's back end, behind the prefix.
std::string setup_command(const Cmd& prefix, Lang lang, const Config& config, bool carry_model) {
  // With carry_model false the model becomes a placeholder even when one is stored. An endpoint,
  // model or agent that is absent or blank becomes a placeholder too, so the command still shows
  // which words to fill in.
  const auto& intel = config.intelligence;
  switch (intel.mode) {
    case IntelligenceMode::hosted:
      return prefix.say("setup --help");
    case IntelligenceMode::byok: {
      const auto endpoint = setting(intel.endpoint);
      const auto model = carry_model ? setting(intel.model) : std::nullopt;
      std::string rest = "setup --mode byok --endpoint ";
      rest += endpoint ? as_typed(*endpoint) : std::string(text_by_id(lang, sentence::placeholder_url));
      rest += " --model ";
      rest += model ? as_typed(*model) : std::string(text_by_id(lang, sentence::placeholder_model));
      // Setting up again keeps a key that comes from the environment there.
      namespace ep = core::intelligence::endpoint;
      if (const auto ref = setting(intel.key_ref))
        if (const auto parsed = ep::KeyRef::parse(*ref); parsed && parsed->kind == ep::KeyRef::Kind::env)
          rest += " --key-env " + as_typed(parsed->name);
      return prefix.say(rest);
    }
    case IntelligenceMode::harness: {
      const auto agent = setting(intel.agent);
      return prefix.say("setup --mode harness --agent " +
                        (agent ? as_typed(*agent) : std::string(text_by_id(lang, sentence::placeholder_id))));
    }
    case IntelligenceMode::skill:
      return prefix.say("setup --mode skill");
    case IntelligenceMode::local:
      break;
  }
  // The local case breaks out to here, and a mode value outside the list would end here too, so
  // there is a result on every path.
  return prefix.say("setup --mode local");
}

}  // namespace

std::string job_name(Lang lang, const Pending& job, std::string_view library_code, bool summary_since_start) {
  // Any job language but "en" is named as Chinese.
  const auto by_lang = [&] {
    return std::string(job.lang == "en" ? text_by_id(lang, sentence::job_english_minutes)
                                        : text_by_id(lang, sentence::job_chinese_minutes));
  };
  switch (job.kind) {
    case Kind::summary:
      // A stored range that does not parse is no error here: the name falls back to the wording
      // for a summary without a range.
      if (auto r = job.range ? range_of(*job.range) : std::nullopt)
        return say::job_summary_of(lang, core::contract::render::clock(r->first),
                                   core::contract::render::clock(r->second));
      return std::string(summary_since_start ? text_by_id(lang, sentence::job_summary_since_start)
                                             : text_by_id(lang, sentence::job_summary_since_last));
    case Kind::minutes:
      // Minutes in the library's own language are named without it: an "en" job is plain minutes
      // in an "en" library and English minutes in a "zh" one. A translation has its language named
      // in both.
      if (job.lang == library_code) return std::string(text_by_id(lang, sentence::job_minutes));
      return by_lang();
    case Kind::translate:
      return by_lang();
    case Kind::names:
      break;
  }
  return std::string(text_by_id(lang, sentence::job_guessing_speakers));
}

// Every kind but a summary is redone with the minutes command, translations and speaker names
// included. For an "en" summary with the range "90:150" in a "zh" library, the words after the
// prefix are summarize, the folder, --lang en and --range 90:150. The range is passed on even when
// range_of would refuse it.
std::string retry_command(const Cmd& prefix, std::string_view meeting, const Pending& job,
                          std::string_view library_code) {
  // Stored words are quoted like every other word a person may paste into a shell.
  const std::string folder = as_typed(meeting);
  const std::string lang_part = job.lang != library_code ? " --lang " + as_typed(job.lang) : std::string();
  if (job.kind == Kind::summary) {
    std::string rest = "summarize " + folder + lang_part;
    if (job.range) rest += " --range " + as_stored_or_typed(*job.range);
    return prefix.say(rest);
  }
  return prefix.say("minutes " + folder + lang_part);
}

std::string backend_name(const Pending& job, const Config& config) {
  // A name stored with the job comes before anything the config says; the mode counts only without
  // one.
  if (auto who = setting(job.who)) return std::string(*who);
  const auto& intel = config.intelligence;
  switch (intel.mode) {
    case IntelligenceMode::harness:
      // The agent by its display name; an id the table does not know, as it stands.
      if (auto agent = setting(intel.agent)) {
        if (auto name = core::intelligence::agents::name_of(*agent)) return std::string(*name);
        return std::string(*agent);
      }
      // Returning here keeps a harness without an agent from being named after a stored endpoint
      // below.
      return {};
    case IntelligenceMode::local:
      // There is no language argument, so this name comes in the library's language.
      return std::string(text_by_id(library_lang(config), sentence::the_local_model));
    default:
      break;
  }
  // The hosted, byok and skill modes arrive here. The result is also empty when an endpoint is set
  // but has no host part.
  if (auto endpoint = setting(intel.endpoint)) return endpoint_host(*endpoint);
  return {};
}

std::string fix_advice(Lang lang, const Pending& job, bool words_shown, const Config& config, const Cmd& prefix,
                       std::string_view retry) {
  // A missing error becomes an empty code, which matches none of the tests below. It ends, like an
  // unknown code, at the retry by hand in the last line.
  const std::string_view code = job.last_error ? std::string_view(*job.last_error) : std::string_view();
  const auto both = [&](std::string_view first, std::string_view second) {
    return say::two_sentences(lang, first, second);
  };
  // These helpers are called inside the branches, so a backend name or set-up command is worked
  // out just for the advice that quotes it.
  const auto backend = [&] { return backend_name(job, config); };
  const auto run_again = [&] { return say::run_again(lang, retry); };
  const auto then_again = [&] { return say::then_again(lang, retry); };
  const auto set_up_again = [&](bool carry_model) {
    return say::set_up_again(lang, setup_command(prefix, lang, config, carry_model));
  };

  if (code == "failed") return both(say::fix_failed(lang, backend()), run_again());
  if (code == "locked") return both(text_by_id(lang, sentence::processed_elsewhere_then), run_again());
  if (code == "bad_key") return both(say::fix_bad_key(lang, backend()), set_up_again(true));
  if (code == "bad_model") {
    const auto model = setting(config.intelligence.model);
    // The refused model is named in the first sentence but not carried into the set-up command,
    // where repeating it would lead to the same error. The other branches that set up again carry
    // it over.
    return both(say::fix_bad_model(lang, backend(), model ? *model : std::string_view()), set_up_again(false));
  }
  if (code == "bad_result") return both(text_by_id(lang, sentence::both_results_failed_checks), run_again());
  if (code == "bad_config" || code == "no_consent" || code == "not_available_yet" || code == "unsupported_choice")
    return both(text_by_id(lang, sentence::minutes_settings_incomplete), set_up_again(true));
  if (code == "unreachable") return both(say::fix_unreachable(lang, backend()), then_again());
  if (code == "agent_failed") {
    // Whether the agent's words are shown changes both halves of the advice, not just the first.
    if (words_shown) return both(say::fix_agent_failed_said(lang, backend()), then_again());
    return both(say::fix_agent_failed(lang, backend()), run_again());
  }
  if (code == "cannot_write" || code == "package_corrupt")
    return both(text_by_id(lang, sentence::meeting_files_failed_check_disk), then_again());
  if (code == "agent_missing") return both(say::fix_agent_missing(lang, backend()), then_again());
  if (code == "not_submitted") return both(say::fix_not_submitted(lang, backend()), run_again());
  if (code == "key_unreadable") return both(text_by_id(lang, sentence::keychain_locked), then_again());
  if (code == "library_broken")
    return both(text_by_id(lang, sentence::library_settings_unreadable_then), run_again());
  // The limit quoted is the one stored with the job, or 60 when it has none.
  if (code == "agent_timed_out")
    return both(say::agent_timed_out(lang, backend(), job.limit_min.value_or(60)), run_again());
  if (code == "prompts_missing") return both(text_by_id(lang, sentence::install_incomplete), then_again());
  if (code == "local_model_busy") return both(text_by_id(lang, sentence::local_model_was_busy), run_again());
  if (code == "local_model_failed") return both(text_by_id(lang, sentence::local_model_failed), then_again());
  if (code == "local_model_timed_out")
    return both(text_by_id(lang, sentence::local_model_timed_out), run_again());
  return say::queue_try_by_hand(lang, retry);
}

std::string not_written_sentence(Lang lang, std::string_view meeting, const Pending& job, bool summary_since_start,
                                 bool has_failure_line, const Config& config, const Cmd& prefix) {
  // Held as a string of its own because job_name and retry_command take views of it.
  const std::string code = library_code(config);
  std::string name = job_name(lang, job, code, summary_since_start);
  // The name opens the sentence, so it gets a capital letter except in Chinese.
  if (!lang.is_zh()) name = capitalized(name);
  const std::string retry = retry_command(prefix, meeting, job, code);
  return say::two_sentences(lang, say::job_not_written(lang, name),
                            fix_advice(lang, job, has_failure_line, config, prefix, retry));
}

}  // namespace quorvel::strings
