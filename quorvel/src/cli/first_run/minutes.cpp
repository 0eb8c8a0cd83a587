/*
 * Asks who writes the minutes and returns the choice without saving it. ask() looks for agents,
 * lists four ways and loops: byok() and harness_choices() put their own questions and give back a
 * tested choice, a Rejected, which brings the list up again, or a Why, which ends everything.
 * Look-ups go through look_up() and the agent's test run gets the interrupted flag as a callback,
 * so neither holds up Ctrl-C.
 */
#include "cli/first_run/minutes.hpp"

#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "agents/list.hpp"
#include "cli/first_run/screen.hpp"
#include "cli/first_run/select.hpp"
#include "cli/setup_mode/byok.hpp"
#include "cli/setup_mode/save.hpp"
#include "cli/terminal.hpp"
#include "contract/session/config.hpp"
#include "intel/backend.hpp"
#include "intelligence/endpoint/call.hpp"
#include "io/file.hpp"
#include "io/settings.hpp"
#include "json/strict.hpp"
#include "report/bytes.hpp"
#include "report/output.hpp"
#include "report/signals.hpp"
#include "spawn/spawn.hpp"
#include "strings/duration.hpp"
#include "strings/say.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "text/white_space.hpp"

namespace quorvel::cli::first_run::minutes {

namespace {

namespace fs = std::filesystem;
namespace say = strings::table::say;
namespace sentence = strings::sentence;
namespace ca = core::intelligence::agents;
namespace endpoint = core::intelligence::endpoint;
using setup_mode::BackendChoice;
using strings::table::text_by_id;

// A way that came to nothing while the person can still answer; a Why, by contrast, ends the whole
// question.
struct Rejected {};
template <class T>
using Step = std::variant<T, Rejected, Why>;

void minutes_out(std::string_view text) { screen::line(text); }
void minutes_prompt(std::string_view text) { screen::prompt(text); }

// Runs `work` on a thread of its own; none when the interrupted flag came
// first (the thread is let go and its result dropped).
template <class F>
auto look_up(F work) -> std::optional<decltype(work())> {
  using R = decltype(work());
  // Shared with the thread, so that a result arriving after this function has returned still has a
  // place to go. For the same reason `work` must own what it uses: the callers capture copies, not
  // references to their locals.
  auto promise = std::make_shared<std::promise<R>>();
  auto result = promise->get_future();
  std::thread([promise, work = std::move(work)]() mutable { promise->set_value(work()); }).detach();
  while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
    if (interrupted()) return std::nullopt;
  return result.get();
}

// A line of white space alone comes back empty, so callers need one test for both.
std::variant<std::string, Why> line_trimmed(Input& input) {
  auto read = input.read_line();
  if (const auto* why = std::get_if<Why>(&read)) return *why;
  return std::string(core::text::trim_white_space(std::get<std::string>(read)));
}

// An agent without a row is named by its id, and a row without a minimum version leaves that part
// empty.
std::string too_old_text(strings::Lang lang, const ca::Seen& seen) {
  const ca::Row* row = ca::row(seen.id);
  const std::string name(row ? row->name : std::string_view(seen.id));
  const std::string minimum(row && row->min_version ? *row->min_version : "");
  return say::harness_too_old(lang, name, minimum, seen.version);
}

// The `_try` child: accepted when it finished its short task.
Step<bool> try_agent(const fs::path& library, strings::Lang lang, const setup_mode::Harness& h) {
  minutes_out("");
  minutes_out(say::harness_try_running(lang, strings::duration(lang, 180)));
  std::vector<std::string> args{"--library", library.string(), "_try", std::string(h.agent->id)};
  // Model and effort are passed only when chosen; left out, the agent's own defaults are what gets
  // tested.
  if (h.model) args.insert(args.end(), {"--model", *h.model});
  if (h.effort) args.insert(args.end(), {"--effort", *h.effort});
  const auto said = spawn::agent_host_said(args, [] { return interrupted(); });
  if (std::holds_alternative<spawn::Stopped>(said)) return Why::interrupted;
  const auto* text = std::get_if<spawn::Said>(&said);
  // Neither stopped nor heard from: there is no output to show, so a general sentence stands in
  // for it.
  if (!text) {
    minutes_out(say::agent_try_failed(lang, std::string(h.agent->name)));
    return Rejected{};
  }
  // The child's output is shown line by line without blank lines and without the line equal to
  // this one. For example "a\r\n\nb" prints a and b. Each line passes through terminal_safe, as
  // the text comes from another process.
  const std::string blame = say::blame(lang, std::string(h.agent->id));
  std::string_view rest = text->text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line != blame) minutes_out(terminal_safe(line));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // The exit status alone decides; what the child printed has no say.
  if (text->status == 0) return true;
  return Rejected{};
}

Step<BackendChoice> harness_choices(Input& input, strings::Lang lang, const fs::path& library,
                                    const std::vector<ca::Seen>& seen) {
  minutes_out("");
  minutes_out(text_by_id(lang, sentence::label_agent));
  std::vector<select::Choice> answers;
  // Counted from 1 like the answers of select::choose: with a too old agent first and a usable one
  // second this is 2. It stays empty when every agent is too old.
  std::optional<std::size_t> first_usable;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const ca::Row* row = ca::row(seen[i].id);
    select::Choice c{std::string(row ? row->name : std::string_view(seen[i].id)), {}, {}, {}};
    if (seen[i].too_old) {
      // A too old agent keeps its place in the list with the reason beside it, so that answers and
      // seen stay in step.
      c.unavailable = too_old_text(lang, seen[i]);
      c.lines.push_back(*c.unavailable);
    } else if (!first_usable) {
      first_usable = i + 1;
    }
    answers.push_back(std::move(c));
  }
  auto picked = select::choose(input, lang, answers, first_usable);
  if (const auto* why = std::get_if<Why>(&picked)) return *why;
  // Answers count from 1, and the loop above added exactly one for each entry of seen, so one less
  // is the index.
  const ca::Seen& agent = seen[std::get<std::size_t>(picked) - 1];
  const ca::Row* row = ca::row(agent.id);
  // The Harness keeps a pointer to the row, and try_agent reads the id and name through it, so
  // there is no going on without one.
  if (!row) return Rejected{};
  auto offer = look_up([row = row, agent] { return agent_offer(*row, agent); });
  if (!offer) return Why::interrupted;

  setup_mode::Harness choice{row, {}, {}};
  // Asked only when the row has a way to pass a model and the agent offered some; otherwise the
  // model stays unset.
  if (row->model_args && !offer->models.empty()) {
    minutes_out("");
    minutes_out(text_by_id(lang, sentence::label_agent_model));
    std::vector<select::Choice> models{{say::harness_model_default(lang, std::string(row->name)), {}, {}, {}}};
    for (const auto& m : offer->models) models.push_back({m.name.value_or(m.id), {}, {}, {}});
    auto model = select::choose(input, lang, models, 1);
    if (const auto* why = std::get_if<Why>(&model)) return *why;
    // Answer 1 is the agent's default and leaves the model unset, so the offered ones start at 2:
    // answer 3 is models[1].
    if (const auto k = std::get<std::size_t>(model); k > 1) choice.model = offer->models[k - 2].id;
  }
  // For an exclusive row a chosen model rules out the effort question; with the default model
  // kept, the effort can still be asked.
  const bool effort_asked = row->effort_args && !offer->efforts.empty() && !(row->exclusive && choice.model);
  if (effort_asked) {
    minutes_out("");
    minutes_out(text_by_id(lang, sentence::label_reasoning_effort));
    std::vector<select::Choice> levels{{std::string(text_by_id(lang, sentence::label_default)), {}, {}, {}}};
    for (const auto& e : offer->efforts) levels.push_back({e, {}, {}, {}});
    auto effort = select::choose(input, lang, levels, 1);
    if (const auto* why = std::get_if<Why>(&effort)) return *why;
    // The same shift as for models: answer 1 leaves the effort unset and answer 2 is efforts[0].
    if (const auto k = std::get<std::size_t>(effort); k > 1) choice.effort = offer->efforts[k - 2];
  }
  auto tried = try_agent(library, lang, choice);
  if (const auto* why = std::get_if<Why>(&tried)) return *why;
  if (std::holds_alternative<Rejected>(tried)) return Rejected{};
  return BackendChoice{choice};
}

// The key, read with the echo off on a terminal.
std::variant<std::optional<std::string>, Why> hidden_key(Input& input, strings::Lang lang) {
  std::optional<TerminalMode> quiet;
  // Input from a pipe or a file has no echo to turn off, so the terminal mode is left alone there.
  if (::isatty(STDIN_FILENO) == 1) quiet.emplace(false);
  minutes_prompt(text_by_id(lang, sentence::api_key_prompt));
  auto read = input.read_line();
  const bool on_terminal = ::isatty(STDIN_FILENO) == 1;
  // The mode is put back before the result is looked at, so an interrupt or the end of input also
  // leaves the echo restored.
  quiet.reset();
  // The person's Return was not echoed, so the prompt's line is ended here.
  if (on_terminal) minutes_out("");
  if (const auto* why = std::get_if<Why>(&read)) return *why;
  const std::string_view key = core::text::trim_white_space(std::get<std::string>(read));
  // No key is a valid answer, not a refusal: the endpoint is then tried without one.
  if (key.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(key));
}

Step<BackendChoice> byok(Input& input, strings::Lang lang) {
  minutes_out("");
  std::string address;
  // Repeats until the address is not empty, is a web address and is not plain http to a public
  // host. Each failed test has its own sentence, and only the first that applies is said.
  for (;;) {
    minutes_prompt(say::field_prompt(lang, std::string(text_by_id(lang, sentence::label_endpoint))));
    auto typed = line_trimmed(input);
    if (const auto* why = std::get_if<Why>(&typed)) return *why;
    address = std::get<std::string>(typed);
    if (address.empty()) minutes_out(text_by_id(lang, sentence::enter_endpoint));
    else if (!setup_mode::is_web_address(address)) minutes_out(text_by_id(lang, sentence::endpoint_bad_scheme));
    else if (setup_mode::plain_http_to_public(address)) minutes_out(text_by_id(lang, sentence::endpoint_http_not_private));
    else break;
  }
  minutes_out(text_by_id(lang, sentence::api_key_stays_here));
  auto read_key = hidden_key(input, lang);
  if (const auto* why = std::get_if<Why>(&read_key)) return *why;
  const std::optional<std::string> key = std::get<std::optional<std::string>>(read_key);

  minutes_out(text_by_id(lang, sentence::testing));
  // The result has three layers: an empty outer optional means interrupted, the next holds the
  // call's error, and the value inside may itself be empty when the endpoint gave no list of
  // models. In that last case the name is typed below.
  auto listed = look_up([address, key] { return endpoint::list_models(setup_mode::transport(), address, key); });
  if (!listed) return Why::interrupted;
  if (!*listed) {
    minutes_out(test_failed_text(lang, listed->error(), key.has_value()));
    return Rejected{};
  }
  const auto& models = **listed;
  minutes_out(text_by_id(lang, models ? sentence::connected : sentence::models_not_listed_enter_name));

  // Kept outside the loop, so that trying another model at the same address does not ask for
  // consent again.
  bool consented = false;
  for (;;) {
    std::string model;
    if (!models) {
      for (;;) {
        minutes_prompt(say::field_prompt(lang, std::string(text_by_id(lang, sentence::label_model))));
        auto typed = line_trimmed(input);
        if (const auto* why = std::get_if<Why>(&typed)) return *why;
        model = std::get<std::string>(typed);
        if (!model.empty()) break;
        minutes_out(text_by_id(lang, sentence::enter_model_name));
      }
    } else {
      minutes_out("");
      minutes_out(text_by_id(lang, sentence::label_model));
      std::vector<select::Choice> answers;
      for (const auto& m : *models) answers.push_back({m.name.value_or(m.id), {}, {}, {}});
      // No fallback is given here, unlike the agent's lists, which fall back on their default
      // entry.
      auto picked = select::choose(input, lang, answers, std::nullopt);
      if (const auto* why = std::get_if<Why>(&picked)) return *why;
      model = (*models)[std::get<std::size_t>(picked) - 1].id;
    }
    // Stands before check_model, which is not reached until the person has agreed to the host
    // named here.
    if (!consented) {
      minutes_out("");
      minutes_out(say::consent_body(lang, endpoint::host(address)));
      minutes_prompt(text_by_id(lang, sentence::agree_prompt));
      auto typed = line_trimmed(input);
      if (const auto* why = std::get_if<Why>(&typed)) return *why;
      std::string answer = std::get<std::string>(typed);
      // Lowers ASCII letters only, enough for "Y" and "YES". Any other answer, an empty one
      // included, goes back to the list of ways.
      for (char& c : answer)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (answer != "y" && answer != "yes") return Rejected{};
      consented = true;
    }
    auto checked =
        look_up([address, key, model] { return endpoint::check_model(setup_mode::transport(), address, key, model); });
    if (!checked) return Why::interrupted;
    if (*checked) return BackendChoice{setup_mode::Byok{address, model, key, std::nullopt}};
    const auto& why = checked->error().value();
    // A failed call with any cause but BadModel would fail for another name too, so it gives up
    // this way. BadModel, or a failure that is not a Call, asks for the model again with address,
    // key and consent kept.
    if (const auto* call = std::get_if<endpoint::ModelCheck::Call>(&why);
        call && !std::holds_alternative<endpoint::CallError::BadModel>(call->error.value())) {
      minutes_out(test_failed_text(lang, call->error, key.has_value()));
      return Rejected{};
    }
    minutes_out(say::byok_bad_model(lang, model));
  }
}

}  // namespace

// Both lists may come back empty, and harness_choices then skips the question that belongs to
// each.
Offer agent_offer(const ca::Row&, const ca::Seen& seen) {
  // Read afresh unless a reading under a minute old is kept: the person is
  // choosing now. A tool too old for its row gets the row's own lists.
  const auto read = agents::offer_of(seen, true, [] { return interrupted(); });
  Offer offer;
  for (const auto& m : read.models) offer.models.push_back({m.id, m.label});
  if (read.efforts) offer.efforts = *read.efforts;
  return offer;
}

// A config that is missing, too large, not valid JSON or without the field counts as a different
// mode, so ask() then returns the picked mode in full instead of Nothing.
bool same_mode(const fs::path& library, std::string_view mode) {
  auto text = core::io::read_all(core::contract::session::Config::path(library), core::io::settings_max_bytes);
  if (!text) return false;
  // With exceptions turned off, bad JSON comes back as a discarded value, tested on the next line.
  auto parsed = core::json::Json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return false;
  const auto it = parsed.find("intelligence");
  if (it == parsed.end() || !it->is_object()) return false;
  const auto m = it->find("mode");
  return m != it->end() && m->is_string() && m->get<std::string>() == mode;
}

std::string_view test_failed_text(strings::Lang lang, const endpoint::CallError& error, bool key_given) {
  const std::string_view code = error.code();
  if (code == "unreachable") return text_by_id(lang, sentence::endpoint_unreachable);
  // The same code has two readings: a key that was given is wrong, while with none given the
  // endpoint wants one.
  if (code == "bad_key") return text_by_id(lang, key_given ? sentence::api_key_invalid : sentence::api_key_needed);
  return text_by_id(lang, sentence::endpoint_test_failed);
}

Answer ask(Input& input, strings::Lang lang, const fs::path& library) {
  minutes_out("");
  minutes_out(text_by_id(lang, sentence::setup_choose_writer));
  minutes_out(text_by_id(lang, sentence::setup_writer_explained));
  auto found = look_up([] { return ca::detect(ca::Search::here()); });
  if (!found) return Why::interrupted;
  const std::vector<ca::Seen> seen = std::move(*found);
  const bool usable = std::any_of(seen.begin(), seen.end(), [](const ca::Seen& s) { return !s.too_old; });

  // The order fixes the numbers used in the switch below: own key 1, agent 2, skill 3, local 4. A
  // way that cannot be used is still added, with its reason, so that the numbers do not move.
  std::vector<select::Choice> ways;
  ways.push_back({std::string(text_by_id(lang, sentence::writer_byok)),
                  {std::string(text_by_id(lang, sentence::writer_byok_explained))}, {}, {}});
  select::Choice agent{std::string(text_by_id(lang, sentence::writer_harness)),
                       {std::string(text_by_id(lang, sentence::writer_harness_explained))}, {}, {}};
  if (!usable) {
    // With agents found but all too old, the first one stands for the rest in the reason.
    agent.unavailable = seen.empty() ? std::string(text_by_id(lang, sentence::no_agent_found)) : too_old_text(lang, seen.front());
    agent.lines.push_back(*agent.unavailable);
  }
  ways.push_back(std::move(agent));
  ways.push_back({std::string(text_by_id(lang, sentence::writer_skill)),
                  {std::string(text_by_id(lang, sentence::writer_skill_explained))}, {}, {}});
  if (intel::local_available()) {
    // Zero means there is no size to tell, and the general explanation is shown instead.
    const std::uint64_t local_bytes = setup_mode::local_model_bytes();
    ways.push_back({std::string(text_by_id(lang, sentence::writer_local)),
                    {local_bytes > 0 ? say::minutes_local_desc(lang, human_bytes(local_bytes))
                                     : std::string(text_by_id(lang, sentence::writer_local_explained))},
                    {},
                    {}});
  } else {
    const std::string why = say::local_writer_unavailable(lang);
    ways.push_back({std::string(text_by_id(lang, sentence::writer_local)),
                    {why},
                    why,
                    say::local_writer_unavailable_aside(lang)});
  }
  // The agent way when at least one can be used, else the skill.
  const std::size_t fallback = usable ? 2 : 3;
  for (;;) {
    auto picked = select::choose(input, lang, ways, fallback);
    if (const auto* why = std::get_if<Why>(&picked)) return *why;
    Step<BackendChoice> step = Rejected{};
    switch (std::get<std::size_t>(picked)) {
      case 1:
        step = byok(input, lang);
        break;
      case 2:
        step = harness_choices(input, lang, library, seen);
        break;
      case 3:
        // Nothing is returned when the library's config already names the picked mode; the same
        // holds for local below.
        return same_mode(library, "skill") ? BackendChoice{setup_mode::Nothing{}} : BackendChoice{setup_mode::Skill{}};
      default:
        return same_mode(library, "local") ? BackendChoice{setup_mode::Nothing{}} : BackendChoice{setup_mode::Local{}};
    }
    // Only a Rejected gets past these two tests, to a blank line and the list again.
    if (const auto* why = std::get_if<Why>(&step)) return *why;
    if (const auto* choice = std::get_if<BackendChoice>(&step)) return *choice;
    minutes_out("");
  }
}

}  // namespace quorvel::cli::first_run::minutes
