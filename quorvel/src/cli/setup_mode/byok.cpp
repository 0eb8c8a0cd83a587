/*
 * Settles which model service of the user's own setup will use, and returns the choice or a
 * failure as a value without saving anything itself. byok() checks the options first, then
 * branches: a test lists the models the address offers, while a save passes through library,
 * consent, key and a model check in that order, so the key is not read until the earlier steps
 * have passed. Calls to the service poll the interrupt flag, which is looked at before the call's
 * own result.
 */
#include "cli/setup_mode/byok.hpp"

#include <unistd.h>

#include <cerrno>

#include "cli/setup_mode/ask.hpp"
#include "intel/http.hpp"
#include "intelligence/endpoint/forms.hpp"
#include "intelligence/endpoint/key.hpp"
#include "intelligence/queue.hpp"
#include "report/failure_reports.hpp"
#include "report/signals.hpp"
#include "strings/say.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "strings/words.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace quorvel::cli::setup_mode {

namespace {

namespace say = strings::table::say;
namespace sentence = strings::sentence;
namespace endpoint = core::intelligence::endpoint;
using strings::table::text_by_id;

bool starts_with_ascii_case(std::string_view text, std::string_view head) {
  if (text.size() < head.size()) return false;
  for (std::size_t i = 0; i < head.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != head[i]) return false;
  }
  return true;
}

// Blocks until the writer closes its end, so a piped key is not looked at before then.
std::string all_of_stdin() {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // what came before a failure is kept
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Blank lines are skipped: "\n  \r\nabc\nxyz" gives "abc", and the rest is ignored. No key at all
// gives nullopt, which read_key() passes on as an answer, not as a failure.
std::optional<std::string> first_key_line(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view key = core::text::trim_white_space(line);
    if (!key.empty()) return std::string(key);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// Whatever is not y or yes counts as a refusal, an empty line included; case and surrounding white
// space do not matter.
bool agrees(std::string_view answer) {
  std::string a(core::text::trim_white_space(answer));
  for (char& c : a)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return a == "y" || a == "yes";
}

// A name a shell can export: letters, digits and _, not starting with a digit.
bool is_env_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (const char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The key from the variable --key-env names, else from standard input.
std::expected<std::optional<std::string>, Failure> the_key(const std::optional<std::string>& key_env,
                                                           strings::Lang lang) {
  if (!key_env) return read_key(lang);
  auto value = core::intelligence::endpoint::process_env(*key_env);
  // An unset variable and a blank one end alike, as a usage error, whereas standard input without
  // a key is accepted as none. `key` is a view into `value`, hence the copy on return.
  const std::string_view key = value ? core::text::trim_white_space(*value) : std::string_view();
  if (key.empty()) return std::unexpected(cli::usage("--key-env", say::key_not_in_env(lang, *key_env)));
  return std::optional<std::string>(std::string(key));
}

// The transport of the setup command's own calls: Ctrl-C ends the call under way.
const endpoint::Transport& stoppable() {
  static const intel::Http http(cli::interrupted);
  return http;
}

Failed stopped(strings::Lang lang) {
  return Failed{stopped_by_user(text_by_id(lang, sentence::stopped_settings_unchanged))};
}

// Needs neither consent nor a library, and yields no Byok, so a test leaves nothing to save. Being
// connected is enough for success, even when no models are listed.
BackendChoice test_road(const std::string& address, const std::string& host, const std::optional<std::string>& key_env,
                        const OutputContext& ctx) {
  auto key = the_key(key_env, ctx.lang);
  if (!key) return Failed{key.error()};
  // Comes after the key, because a prompt for it resets the signals on its way out.
  cli::catch_interrupts();
  auto listed = endpoint::list_models(stoppable(), address, *key);
  // Must precede the look at `listed`: a call cut short by Ctrl-C could otherwise be reported as a
  // failure of the service.
  if (cli::interrupted()) return stopped(ctx.lang);
  if (!listed) return Failed{call_failure(listed.error(), host, false, ctx.lang)};
  setup::CommandOutcome outcome;
  outcome.fields["ok"] = true;
  // Two layers: the outer one held a call failure, handled above; the inner one is empty when the
  // service answered without a list of models.
  if (!*listed) {
    outcome.sentences.emplace_back(text_by_id(ctx.lang, sentence::connected_models_not_listed));
    return Finished{std::move(outcome)};
  }
  const auto& models = **listed;
  outcome.sentences.push_back(models.size() == 1 ? say::models_listed_one(ctx.lang, 1)
                                                 : say::models_listed(ctx.lang, models.size()));
  Json rows = Json::array();
  for (const auto& m : models) {
    Json row = Json::object();
    row["id"] = m.id;
    if (m.name) row["name"] = *m.name;
    rows.push_back(std::move(row));
    outcome.sentences.push_back(m.name ? say::model_line_named(ctx.lang, m.id, *m.name) : m.id);
  }
  outcome.fields["models"] = std::move(rows);
  return Finished{std::move(outcome)};
}

Failure no_consent(std::string sentence) {
  return {.code = "no_consent", .which = "byok", .sentence = std::move(sentence), .exit = cli::Exit::permission};
}

// Nothing when the person agreed; else why not.
[[nodiscard]]
std::optional<Failure> consent(const std::string& host, const OutputContext& ctx) {
  // Only a person at a terminal can agree here. With standard input piped or redirected this
  // refuses at once, without reading any of it, and --agree is the way past.
  if (::isatty(STDIN_FILENO) != 1) return no_consent(say::consent_needed(ctx.lang, host));
  const std::string body = say::consent_body(ctx.lang, host) + "\n";
  [[maybe_unused]] const auto n = ::write(STDERR_FILENO, body.data(), body.size());
  const Asked answer = ask(text_by_id(ctx.lang, sentence::agree_prompt), false);
  if (std::holds_alternative<Interrupted>(answer))
    return stopped_by_user(text_by_id(ctx.lang, sentence::stopped_settings_unchanged));
  // End of input holds no string, so it falls through to the refusal just like a "no".
  if (const auto* line = std::get_if<std::string>(&answer); line && agrees(*line)) return std::nullopt;
  return no_consent(std::string(text_by_id(ctx.lang, sentence::not_agreed_unchanged)));
}

}  // namespace

// The scheme alone is not enough: an address in which host() finds no host is refused too.
bool is_web_address(std::string_view text) {
  if (!starts_with_ascii_case(text, "https://") && !starts_with_ascii_case(text, "http://")) return false;
  return !endpoint::host(text).empty();
}

bool plain_http_to_public(std::string_view address) {
  // The rule every call with a key keeps, so that what setup accepts is never refused later.
  return starts_with_ascii_case(address, "http://") && !endpoint::key_may_go_to(address);
}

// Built without the interrupt test that stoppable() passes in; the one instance is made on first
// use and shared by the callers.
const endpoint::Transport& transport() {
  static const intel::Http http;
  return http;
}

// A terminal gets a hidden prompt and gives one line; otherwise standard input is read to its end.
// Only an interrupt is an error: a blank answer or closed input gives an empty optional, leaving
// it to the later call to show whether the service accepts that.
std::expected<std::optional<std::string>, Failure> read_key(strings::Lang lang) {
  if (::isatty(STDIN_FILENO) == 1) {
    const Asked answer = ask(text_by_id(lang, sentence::api_key_prompt), true);
    if (std::holds_alternative<Interrupted>(answer))
      return std::unexpected(stopped_by_user(text_by_id(lang, sentence::stopped_settings_unchanged)));
    if (const auto* line = std::get_if<std::string>(&answer)) return first_key_line(*line);
    return std::optional<std::string>{};
  }
  return first_key_line(all_of_stdin());
}

// `saving` picks the wording for a save or a test, and only a test adds ok = false to the fields.
Failure call_failure(const endpoint::CallError& error, std::string_view host_view, bool saving, strings::Lang lang) {
  const std::string host(host_view);
  std::string code(error.code());
  // byok() reports "bad_model" itself, with its own sentences, so a call failure with that code
  // goes out under the general one.
  if (code == "bad_model") code = "failed";
  std::string text;
  // A code other than these two keeps its name in the report but gets the general sentence.
  if (code == "bad_key") text = saving ? say::endpoint_bad_key(lang, host) : say::test_bad_key(lang, host);
  else if (code == "unreachable")
    text = saving ? say::endpoint_unreachable(lang, host) : say::test_unreachable(lang, host);
  else text = saving ? say::endpoint_failed(lang, host) : say::test_failed(lang, host);
  Fields fields;
  if (!saving) fields.emplace_back("ok", false);
  if (const std::string said = error.said(); !said.empty())
    if (auto quoted = core::intelligence::queue::quote_line(said)) fields.emplace_back("detail", *quoted);
  auto cause = error.cause();
  cause.within("service");
  return {.code = code, .which = "endpoint", .sentence = text, .fields = fields, .exit = cli::Exit::service, .cause = cause};
}

BackendChoice byok(const commands::SetupArgs& args, const LibraryOption& library, bool making_library,
                   const OutputContext& ctx) {
  const auto address = trimmed(args.endpoint);
  if (!address) return usage("--endpoint", say::mode_needs(ctx.lang, "byok", "--endpoint"));
  const std::string host = endpoint::host(*address);
  if (!is_web_address(*address)) return usage("--endpoint", text_by_id(ctx.lang, sentence::endpoint_bad_scheme));
  if (plain_http_to_public(*address))
    return usage("--endpoint", text_by_id(ctx.lang, sentence::endpoint_http_not_private));
  const auto model = trimmed(args.model);
  // Exactly one of a model and --test is accepted. Past the next check, a run without --test
  // therefore has a model, which the later uses of *model rely on.
  if (model && args.test) return usage("--model", text_by_id(ctx.lang, sentence::test_takes_no_model));
  if (!model && !args.test) return usage("--model", text_by_id(ctx.lang, sentence::save_needs_model));
  const auto key_env = trimmed(args.key_env);
  // A --key-env that trims to nothing is refused here; treated as absent, it would make the_key()
  // turn to standard input instead.
  if (args.key_env && (!key_env || !is_env_name(*key_env)))
    return usage("--key-env", text_by_id(ctx.lang, sentence::key_env_bad_name));
  if (args.test) return test_road(*address, host, key_env, ctx);

  // A library about to be made cannot be looked up yet. In the other case a missing one ends the
  // run before the person is asked for anything.
  if (!making_library) {
    if (auto found = library_or_report(library, ctx.lang); !found) return Failed{std::move(found.error())};
  }
  if (!args.agree) {
    if (auto refused = consent(host, ctx)) return Failed{*refused};
  }
  auto key = the_key(key_env, ctx.lang);
  if (!key) return Failed{key.error()};
  // Both the consent and the key prompt go through ask(), which leaves SIGINT and SIGTERM at their
  // default action. Without this, Ctrl-C during the check would kill the process instead of ending
  // in the "stopped" report.
  cli::catch_interrupts();
  auto checked = endpoint::check_model(stoppable(), *address, *key, *model);
  if (cli::interrupted()) return stopped(ctx.lang);
  // The key may be none here: the check has then passed without one. The variable's name travels
  // along with the key.
  if (checked) return Byok{*address, *model, std::move(*key), key_env};
  const auto& why = checked.error().value();
  if (std::holds_alternative<endpoint::ModelCheck::NotListed>(why)) {
    // Gives the person a command to run that lists what the service does offer, built from the
    // trimmed address.
    const std::string again =
        "quorvel setup --mode byok --endpoint " + strings::as_typed(*address) + " --test";
    return Failed{{.code = "bad_model",
                   .which = *model,
                   .sentence = say::model_not_listed(ctx.lang, host, *model, again),
                   .exit = cli::Exit::usage}};
  }
  // Here the service itself turned the model down, so its own words go into the detail when they
  // can be quoted. Like the unlisted model, this exits as a usage error, not a service failure.
  if (const auto* refused = std::get_if<endpoint::ModelCheck::Refused>(&why)) {
    auto cause = core::log::Cause::make("no_such_model");
    cause.within("service");
    Fields fields;
    if (auto quoted = core::intelligence::queue::quote_line(refused->text)) fields.emplace_back("detail", *quoted);
    return Failed{{.code = "bad_model",
                   .which = *model,
                   .sentence = say::model_refused(ctx.lang, host, *model),
                   .fields = fields,
                   .exit = cli::Exit::usage,
                   .cause = cause}};
  }
  // std::get throws unless the alternative is Call, so a further alternative in ModelCheck needs a
  // branch of its own above.
  return Failed{call_failure(std::get<endpoint::ModelCheck::Call>(why).error, host, true, ctx.lang)};
}

}  // namespace quorvel::cli::setup_mode
