#pragma once
// The coding-agent tools the program can hand a task to: one constant row per
// tool saying how it is found, asked for its version, started for one run,
// given a model or an effort, and how its printed output reads; and the
// building of one run's command line from a row.
//
// Every row gives its tool the narrowest permissions that still let it write
// its answer into the run folder it starts in: no shell, no folder beyond the
// run folder, the web only when the library allows it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace core::intelligence::agents {

enum class Slot : std::uint8_t { prompt, folder, model, effort, minutes, seconds, dev_null };

// One argument: a literal text, a slot's value, or a text followed by a slot's value.
struct Arg {
  enum class Kind : std::uint8_t { literal, slot, joined };
  Kind kind = Kind::literal;
  std::string_view text{};
  Slot slot = Slot::prompt;
};
constexpr Arg lit(std::string_view text) { return {Arg::Kind::literal, text, Slot::prompt}; }
constexpr Arg slot(Slot s) { return {Arg::Kind::slot, {}, s}; }
constexpr Arg joined(std::string_view text, Slot s) { return {Arg::Kind::joined, text, s}; }

using Args = std::span<const Arg>;
using Texts = std::span<const std::string_view>;

struct EnvPair {
  std::string_view name;
  std::string_view value;
};
using EnvPairs = std::span<const EnvPair>;

// How a tool prints what happened (the reader is intelligence/printed).
enum class PrintedForm : std::uint8_t {
  text = 0,
  result_json = 1,
  result_json_codebuddy = 2,
  codex_events = 3,
  antigravity = 4,
  openclaw = 5,
  copilot = 6,
  opencode = 7,
  pi = 8,
  events = 9,
};

// How a tool tells the model it really used.
enum class ModelReport : std::uint8_t { none, contains, auto_ };

struct EffortSource {
  enum class Kind : std::uint8_t { none, help_flag, refusal, from_listing };
  Kind kind = Kind::none;
  Texts args{};
  std::string_view flag{};
};

struct Listing {
  enum class Kind : std::uint8_t { none, command_only, codex, lines, acp, acp_login, opencode, pi, cursor };
  Kind kind = Kind::none;
  Texts args{};
};

struct Row {
  std::string_view id{};
  std::string_view name{};
  Texts executables{};
  Texts version_args{};
  std::optional<std::string_view> min_version{};
  Args one_shot{};
  std::size_t insert_at = 0;
  Args task_args{};
  EnvPairs env{};
  Args no_session_args{};
  Args no_skills_args{};
  Args allow_web_args{};
  // Set after `env` when the web is allowed (a name set twice takes the later value).
  EnvPairs allow_web_env{};
  std::optional<Args> model_args{};
  Texts models{};
  std::optional<Args> effort_args{};
  Texts efforts{};
  bool exclusive = false;
  bool prompt_on_stdin = false;
  ModelReport model_report = ModelReport::none;
  PrintedForm printed = PrintedForm::text;
  EffortSource effort_source{};
  Listing listing{};
};

// A tool that lives only inside another application and is never run here.
struct ChatOnly {
  std::string_view id;
  std::string_view name;
  struct Place {
    std::string_view platform;
    std::string_view path;  // below the search root
  };
  std::span<const Place> places;
};

// The optional behaviours a run asks of a tool.
struct Switches {
  bool no_session = false;
  bool no_skills = false;
  bool allow_web = false;
};

struct Choice {
  std::optional<std::string> model;
  std::optional<std::string> effort;
};

// Why a choice cannot be given to a tool.
enum class Refusal : std::uint8_t {
  no_model,           // a model was chosen, the tool takes none
  no_effort,          // an effort was chosen, the tool takes none
  model_with_effort,  // both were chosen, the tool takes one at a time
  unsafe_model,       // the model is neither a listed one nor a plain name
  unsafe_effort,      // the same for the effort
};

// One run's command line.
struct Invocation {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::filesystem::path dir;  // the run folder, the tool's working folder
  std::filesystem::path tmp;  // its temporary folder
  std::optional<std::string> stdin_bytes;
  PrintedForm printed = PrintedForm::text;
};

// Every row, in the table's order.
std::span<const Row> rows();
const Row* row(std::string_view id);
std::optional<std::string_view> name_of(std::string_view id);
const ChatOnly* chat_only(std::string_view id);

// Whether a model or effort text may stand on a tool's command line: one of
// `listed`, or a plain name ([A-Za-z0-9._:/@+-]+ not beginning with "-"), so
// that no setting can become an option of the tool.
bool plain_value(std::string_view value, Texts listed);
bool plain_value(std::string_view value, const std::vector<std::string>& listed);

// The {minutes} and {seconds} texts of a limit.
std::string minutes_text(std::chrono::seconds limit);

std::variant<Invocation, Refusal> build(const Row& row, const std::filesystem::path& program, std::string_view prompt,
                                        const std::filesystem::path& folder, const std::filesystem::path& tmp,
                                        const Choice& choice, std::chrono::seconds limit, const Switches& switches);

// What a tool was found to offer: its models and effort levels, and whether each list was read from the tool.
struct Listed {
  std::vector<std::string> models;
  std::optional<std::vector<std::string>> efforts;
  bool models_read = false;
  bool efforts_read = false;
};

// The offer a tool is assumed to make when it was not asked: the row's own lists.
Listed fallback(const Row& row);

struct Verdict {
  enum class Kind : std::uint8_t {
    accepted,
    no_model,
    no_effort,
    model_with_effort,
    model_not_listed,
    effort_not_listed
  };
  Kind kind = Kind::accepted;
  std::vector<std::string> offered;
};

Verdict accepts_listed(const Row& row, const Choice& choice, const Listed& offer);

}  // namespace core::intelligence::agents
