/*
 * Describes each agent tool as data and turns a row of it into a command to run. The argument
 * arrays hold literals and slots; build checks the chosen model and effort, fills the slots
 * through render and splices the optional arguments into the one-shot command at the row's
 * insert_at. accepts_listed judges the same choice against an offer of models and efforts, and
 * fallback makes such an offer from the table alone. Rows point into the constant arrays above
 * them, so a new tool needs its arrays defined first.
 */
#include "intelligence/agents/table.hpp"

#include <algorithm>
#include <array>

namespace core::intelligence::agents {

namespace {

using S = Slot;
using sv = std::string_view;

// Placeholders that slot_value fills when build runs. Each becomes one whole argument, so a prompt
// with spaces, quotes or line breaks is not split and needs no quoting.
constexpr Arg P = slot(S::prompt);
constexpr Arg F = slot(S::folder);
constexpr Arg M = slot(S::model);
constexpr Arg E = slot(S::effort);

// --- identity ---
constexpr sv x_claude[] = {"claude"}, x_codex[] = {"codex"}, x_codebuddy[] = {"codebuddy", "cbc"},
             x_copilot[] = {"copilot"}, x_cursor[] = {"agent", "cursor-agent"}, x_opencode[] = {"opencode"},
             x_agy[] = {"agy"}, x_grok[] = {"grok"}, x_hermes[] = {"hermes"}, x_kimi[] = {"kimi"},
             x_kiro[] = {"kiro-cli"}, x_mcode[] = {"mcode"}, x_openclaw[] = {"openclaw"}, x_pi[] = {"pi"},
             x_omp[] = {"omp"}, x_qoder[] = {"qoder", "qodercli"}, x_qoderclicn[] = {"qoderclicn"},
             x_qwen[] = {"qwen"}, x_reasonix[] = {"reasonix"}, x_trae[] = {"traecli"}, x_dim[] = {"dim"},
             x_zeroclaw[] = {"zeroclaw"}, x_deveco[] = {"deveco"}, x_codearts[] = {"codearts"};
// The ways to ask for a version. find passes these words on their own, without the one-shot or
// permission arguments.
constexpr sv v_long[] = {"--version"}, v_short[] = {"-v"}, v_big[] = {"-V"}, v_word[] = {"version"};

// --- one-shot runs ---
constexpr Arg o_claude[] = {lit("-p"), P, lit("--output-format"), lit("json")};
// The folder is named here as well as in the invocation's dir, which build sets for every row.
// Arrays without a folder slot, such as the one for hermes, leave dir as the one place that tells
// where to work.
constexpr Arg o_codex[] = {lit("exec"), P, lit("-C"), F, lit("--skip-git-repo-check"), lit("--json")};
constexpr Arg o_copilot[] = {lit("-p"), P, lit("-s"), lit("--no-ask-user"), lit("--output-format"), lit("json")};
constexpr Arg o_cursor[] = {lit("-p"), P, lit("--output-format"), lit("json"), lit("--workspace"), F, lit("--trust")};
constexpr Arg o_opencode[] = {lit("run"), P, lit("--format"), lit("json")};
// The limit goes in as minutes with a unit, rounded up by minutes_text: a limit of 90 seconds
// gives "2m".
constexpr Arg o_agy[] = {lit("-p"), P, lit("--output-format"), lit("json"), lit("--print-timeout"), slot(S::minutes)};
constexpr Arg o_grok[] = {lit("-p"), P, lit("--cwd"), F, lit("--output-format"), lit("json")};
constexpr Arg o_hermes[] = {lit("-z"), P};
constexpr Arg o_kimi[] = {lit("-p"), P, lit("--output-format"), lit("text")};
// The prompt is the last, positional argument, so the row's insert_at of 2 places the options in
// front of it.
constexpr Arg o_kiro[] = {lit("chat"), lit("--no-interactive"), P};
constexpr Arg o_mcode[] = {lit("exec"), P, lit("--cwd"), F, lit("--output-format"), lit("json")};
// Unlike the minutes slot, this one is a bare count: a limit of 90 seconds gives "90".
constexpr Arg o_openclaw[] = {lit("agent"), lit("exec"), P,         lit("--cwd"),
                              F,            lit("--json"), lit("--timeout"), slot(S::seconds)};
constexpr Arg o_pi[] = {lit("-p"), P, lit("--mode"), lit("json"), lit("--no-session")};
constexpr Arg o_omp[] = {lit("-p"), P};
constexpr Arg o_qoder[] = {lit("-p"), P, lit("-o"), lit("json"), lit("-w"), F};
constexpr Arg o_qwen[] = {lit("-p"), P, lit("-o"), lit("json")};
constexpr Arg o_reasonix[] = {lit("run"), P, lit("--dir"), F};
// "--" ends the options, so a prompt that starts with a dash is still read as a prompt. Inserted
// arguments have to go before it, hence the row's insert_at of 6.
constexpr Arg o_trae[] = {lit("exec"), lit("-C"), F, lit("--json"), lit("-o"), slot(S::dev_null), lit("--"), P};
constexpr Arg o_dim[] = {lit("exec"), P, lit("--json")};
// "-m" must stay next to the prompt, so the row inserts at 1, straight after "agent".
constexpr Arg o_zeroclaw[] = {lit("agent"), lit("-m"), P};
constexpr Arg o_deveco[] = {lit("run"), lit("--format"), lit("json"), lit("--dir"), F, P};
// There is no prompt slot because the row sets prompt_on_stdin; build then puts the prompt into
// stdin_bytes.
constexpr Arg o_codearts[] = {lit("run"), lit("--format"), lit("json")};

// --- permissions: reading and writing in the working folder (the run folder), nothing more ---
constexpr Arg t_claude[] = {lit("--permission-mode"), lit("dontAsk"), lit("--allowedTools"), lit("Read"),
                            lit("Grep"),              lit("Glob"),    lit("Write"),          lit("Edit"),
                            lit("--disallowedTools"), lit("AskUserQuestion")};
// "workspace-write" is the sandbox mode that allows writing in the working folder. The row inserts
// at 5, so this pair comes between "--skip-git-repo-check" and "--json".
constexpr Arg t_codex[] = {lit("-s"), lit("workspace-write")};
// "--allowedTools" takes a list of words that runs up to the next flag. A positional prompt placed
// right after it could be taken for a tool name; here the prompt has already been given, and
// "--output-format" follows the inserted part.
constexpr Arg t_codebuddy[] = {lit("--permission-mode"), lit("dontAsk"),        lit("--allowedTools"),
                               lit("Read"),              lit("Grep"),           lit("Glob"),
                               lit("Write"),             lit("Edit"),           lit("--disallowedTools"),
                               lit("AskUserQuestion"),   lit("EnterPlanMode"),  lit("ExitPlanMode")};
constexpr Arg t_copilot[] = {lit("--allow-tool=read,write")};
constexpr Arg t_cursor[] = {lit("--sandbox"), lit("enabled")};
// The tool has no mode short of skipping its permission prompts.
constexpr Arg t_agy[] = {lit("--dangerously-skip-permissions")};
// This flag is repeated once per tool, where the copilot and kiro arrays put their tools into a
// single argument with a comma. Extend each array in its own form.
constexpr Arg t_grok[] = {lit("--permission-mode"), lit("dontAsk"), lit("--allow"), lit("Read"), lit("--allow"),
                          lit("Edit")};
constexpr Arg t_kiro[] = {lit("--trust-tools=read,write")};
constexpr Arg t_qoder[] = {lit("--permission-mode"), lit("auto")};
constexpr Arg t_qwen[] = {lit("--approval-mode"), lit("auto-edit")};
constexpr Arg t_reasonix[] = {lit("--permission-mode"), lit("workspace-write")};
// The tool has no policy between asking and full access.
constexpr Arg t_dim[] = {lit("--policy"), lit("full-access")};

// --- switches ---
constexpr Arg s_no_session_persistence[] = {lit("--no-session-persistence")};
constexpr Arg s_ephemeral[] = {lit("--ephemeral")};
constexpr Arg s_no_slash[] = {lit("--disable-slash-commands")};
// Adds to the list in the task arguments rather than repeating it: build renders both, the task
// arguments first.
constexpr Arg w_claude[] = {lit("--allowedTools"), lit("WebFetch"), lit("WebSearch")};
// The inner quotes belong to the argument. Codex reads the part after "=" as TOML, where a string
// is quoted.
constexpr Arg w_codex[] = {lit("-c"), lit("web_search=\"live\"")};
constexpr Arg w_copilot[] = {lit("--allow-tool=url")};
constexpr Arg w_grok[] = {lit("--allow"), lit("WebFetch"), lit("--allow"), lit("WebSearch")};
constexpr Arg w_qoder[] = {lit("--allowed-tools"), lit("WebSearch"), lit("--allowed-tools"), lit("WebFetch")};
constexpr Arg w_qwen[] = {lit("--allowed-tools"), lit("web_fetch,web_search")};

// Permissions go through the environment here instead of arguments. Tools without an entry of
// their own, such as a shell, fall under "*" and are denied, so a newly needed tool must be named.
constexpr EnvPair e_opencode[] = {
    {"OPENCODE_PERMISSION",
     R"({"*":"deny","read":"allow","edit":"allow","glob":"allow","grep":"allow","list":"allow","external_directory":"deny"})"}};
// A full policy, not an addition: it carries the same variable name as the pair without web access
// and so has to repeat all of its entries. A change to one of the two belongs in the other as
// well.
constexpr EnvPair ew_opencode[] = {
    {"OPENCODE_PERMISSION",
     R"({"*":"deny","read":"allow","edit":"allow","glob":"allow","grep":"allow","list":"allow","webfetch":"allow","websearch":"allow","external_directory":"deny"})"}};
constexpr EnvPair e_deveco[] = {
    {"DEVECO_PERMISSION",
     R"({"*":"deny","read":"allow","edit":"allow","glob":"allow","grep":"allow","list":"allow","external_directory":"deny"})"}};
// Also a complete policy that repeats the plain one and adds the two web entries, so the two must
// be changed together.
constexpr EnvPair ew_deveco[] = {
    {"DEVECO_PERMISSION",
     R"({"*":"deny","read":"allow","edit":"allow","glob":"allow","grep":"allow","list":"allow","webfetch":"allow","websearch":"allow","external_directory":"deny"})"}};

// --- model and effort ---
constexpr Arg m_long[] = {lit("--model"), M};
constexpr Arg m_short[] = {lit("-m"), M};
// "-m" already carries the prompt in this tool's one-shot command, so the chosen value goes under
// "-a".
constexpr Arg m_zeroclaw[] = {lit("-a"), M};
constexpr Arg f_effort[] = {lit("--effort"), E};
// Flag name and value share one argument here: effort "high" gives "model_reasoning_effort=high"
// after "-c". plain_name keeps quotes and "=" out of a value the table does not list, so it can't
// change the setting's form.
constexpr Arg f_codex[] = {lit("-c"), joined("model_reasoning_effort=", S::effort)};
constexpr Arg f_variant[] = {lit("--variant"), E};
constexpr Arg f_thinking[] = {lit("--thinking"), E};
constexpr Arg f_reasoning[] = {lit("--reasoning-effort"), E};

// Lists like this one serve twice: fallback offers them, and plain_value accepts their entries
// without checking the characters. An entry added here therefore reaches the command line as
// written.
constexpr sv mo_claude[] = {"sonnet", "opus", "fable"};
constexpr sv ef_five[] = {"low", "medium", "high", "xhigh", "max"};
constexpr sv ef_codebuddy[] = {"minimal", "low", "medium", "high", "xhigh", "max"};
// Effort words differ from tool to tool, so a list is shared just between rows with the same set,
// as ef_five and ef_pi are. This one has "off" but stops at "high".
constexpr sv ef_openclaw[] = {"off", "minimal", "low", "medium", "high"};
constexpr sv ef_pi[] = {"off", "minimal", "low", "medium", "high", "xhigh", "max"};
constexpr sv ef_qoderclicn[] = {"auto", "none", "low", "medium", "high", "xhigh", "max", "ultracode"};

// --- offers ---
constexpr sv a_effort[] = {"--effort"};
// Used in two roles: as the listing command of several rows and inside refusal_effort. Changing
// the word affects both.
constexpr sv a_list_models[] = {"--list-models"};
constexpr sv l_codex[] = {"debug", "models"};
constexpr sv l_acp[] = {"--acp"};
// The same command serves rows with different listing kinds: opencode for two of them, lines for
// antigravity and command_only for codearts. The kind, not the word, tells these rows apart.
constexpr sv l_models[] = {"models"};
constexpr sv l_grok[] = {"--no-auto-update", "agent", "stdio"};
constexpr sv l_acp_word[] = {"acp"};
constexpr sv l_kiro[] = {"chat", "--list-models", "--format", "json"};
constexpr sv l_omp[] = {"models", "--json"};
constexpr sv l_trae[] = {"acp", "serve"};
constexpr sv l_dim[] = {"model", "list", "--json"};

constexpr EffortSource help_effort{EffortSource::Kind::help_flag, {}, "--effort"};
// The rows that use this, codex, opencode and deveco, have no efforts of their own in the table,
// so fallback gives them an empty effort list rather than none.
constexpr EffortSource from_listing{EffortSource::Kind::from_listing, {}, {}};
constexpr EffortSource refusal_effort{EffortSource::Kind::refusal, a_list_models, "--reasoning-effort"};

using L = Listing::Kind;
using PF = PrintedForm;

// One row per tool; this order is also the order of the results of detect and present. insert_at
// counts the elements of one_shot that come before the inserted arguments, so it must be adjusted
// whenever that array changes and must not part a flag from its value. For codebuddy, 2 keeps "-p"
// and the prompt together and puts the rest before "--output-format". A row with effort_args but
// no efforts accepts an effort that passes plain_name.
const std::array<Row, 24> table{{
    {.id = "claude", .name = "Claude Code", .executables = x_claude, .version_args = v_long, .min_version = "2.0.0",
     .one_shot = o_claude, .insert_at = 4, .task_args = t_claude, .no_session_args = s_no_session_persistence,
     .no_skills_args = s_no_slash, .allow_web_args = w_claude, .model_args = Args(m_long), .models = mo_claude,
     .effort_args = Args(f_effort), .efforts = ef_five, .model_report = ModelReport::contains,
     .printed = PF::result_json, .effort_source = help_effort},
    {.id = "codex", .name = "Codex", .executables = x_codex, .version_args = v_long, .min_version = "0.100.0",
     .one_shot = o_codex, .insert_at = 5, .task_args = t_codex, .no_session_args = s_ephemeral,
     .allow_web_args = w_codex, .model_args = Args(m_short), .effort_args = Args(f_codex),
     .printed = PF::codex_events, .effort_source = from_listing, .listing = {L::codex, l_codex}},
    {.id = "codebuddy", .name = "CodeBuddy", .executables = x_codebuddy, .version_args = v_long,
     .one_shot = o_claude, .insert_at = 2, .task_args = t_codebuddy, .no_session_args = s_no_session_persistence,
     .allow_web_args = w_claude, .model_args = Args(m_long), .effort_args = Args(f_effort), .efforts = ef_codebuddy,
     .printed = PF::result_json_codebuddy, .effort_source = help_effort, .listing = {L::acp, l_acp}},
    {.id = "copilot", .name = "Copilot CLI", .executables = x_copilot, .version_args = v_short,
     .min_version = "1.0.0", .one_shot = o_copilot, .insert_at = 4, .task_args = t_copilot,
     .allow_web_args = w_copilot, .model_args = Args(m_long), .effort_args = Args(f_effort), .printed = PF::copilot,
     .listing = {L::acp, l_acp}},
    {.id = "cursor", .name = "Cursor", .executables = x_cursor, .version_args = v_short, .one_shot = o_cursor,
     .insert_at = 7, .task_args = t_cursor, .model_args = Args(m_long), .printed = PF::result_json,
     .listing = {L::cursor, a_list_models}},
    {.id = "opencode", .name = "OpenCode", .executables = x_opencode, .version_args = v_short,
     .min_version = "1.1.54", .one_shot = o_opencode, .insert_at = 4, .env = e_opencode,
     .allow_web_env = ew_opencode, .model_args = Args(m_short), .effort_args = Args(f_variant),
     .printed = PF::opencode, .effort_source = from_listing, .listing = {L::opencode, l_models}},
    {.id = "antigravity", .name = "Antigravity", .executables = x_agy, .version_args = v_long,
     .min_version = "1.1.10", .one_shot = o_agy, .insert_at = 6, .task_args = t_agy, .no_skills_args = s_no_slash,
     .model_args = Args(m_long), .effort_args = Args(f_effort), .efforts = ef_five, .exclusive = true,
     .printed = PF::antigravity, .effort_source = help_effort, .listing = {L::lines, l_models}},
    {.id = "grok", .name = "Grok Build", .executables = x_grok, .version_args = v_word, .min_version = "0.2.89",
     .one_shot = o_grok, .insert_at = 6, .task_args = t_grok, .allow_web_args = w_grok, .model_args = Args(m_short),
     .effort_args = Args(f_effort), .printed = PF::events, .listing = {L::acp_login, l_grok}},
    {.id = "hermes", .name = "Hermes", .executables = x_hermes, .version_args = v_long, .one_shot = o_hermes,
     .insert_at = 2, .model_args = Args(m_short), .printed = PF::text, .listing = {L::acp, l_acp_word}},
    {.id = "kimi", .name = "Kimi Code", .executables = x_kimi, .version_args = v_big, .one_shot = o_kimi,
     .insert_at = 4, .model_args = Args(m_short), .printed = PF::text, .listing = {L::acp, l_acp_word}},
    {.id = "kiro", .name = "Kiro CLI", .executables = x_kiro, .version_args = v_big, .one_shot = o_kiro,
     .insert_at = 2, .task_args = t_kiro, .effort_args = Args(f_effort), .printed = PF::text,
     .listing = {L::command_only, l_kiro}},
    {.id = "minimax", .name = "MiniMax Code", .executables = x_mcode, .version_args = v_long, .min_version = "0.1.2",
     .one_shot = o_mcode, .insert_at = 6, .model_args = Args(m_long), .effort_args = Args(f_effort),
     .printed = PF::events},
    {.id = "openclaw", .name = "OpenClaw", .executables = x_openclaw, .version_args = v_long, .one_shot = o_openclaw,
     .insert_at = 8, .model_args = Args(m_long), .effort_args = Args(f_thinking), .efforts = ef_openclaw,
     .printed = PF::openclaw},
    {.id = "pi", .name = "Pi", .executables = x_pi, .version_args = v_short, .one_shot = o_pi, .insert_at = 5,
     .model_args = Args(m_long), .effort_args = Args(f_thinking), .efforts = ef_pi, .printed = PF::pi,
     .listing = {L::pi, a_list_models}},
    {.id = "omp", .name = "Oh-My-Pi", .executables = x_omp, .version_args = v_long, .one_shot = o_omp,
     .insert_at = 2, .model_args = Args(m_long), .effort_args = Args(f_thinking), .efforts = ef_pi,
     .printed = PF::text, .listing = {L::command_only, l_omp}},
    {.id = "qoder", .name = "Qoder", .executables = x_qoder, .version_args = v_short, .one_shot = o_qoder,
     .insert_at = 6, .task_args = t_qoder, .no_session_args = s_no_session_persistence, .allow_web_args = w_qoder,
     .model_args = Args(m_long), .effort_args = Args(f_reasoning), .model_report = ModelReport::auto_,
     .printed = PF::result_json, .effort_source = refusal_effort, .listing = {L::lines, a_list_models}},
    {.id = "qoderclicn", .name = "Qoder CN", .executables = x_qoderclicn, .version_args = v_short,
     .one_shot = o_qoder, .insert_at = 6, .task_args = t_qoder, .no_session_args = s_no_session_persistence,
     .allow_web_args = w_qoder, .model_args = Args(m_short), .effort_args = Args(f_reasoning),
     .efforts = ef_qoderclicn, .model_report = ModelReport::auto_, .printed = PF::result_json,
     .effort_source = refusal_effort, .listing = {L::lines, a_list_models}},
    {.id = "qwen", .name = "Qwen Code", .executables = x_qwen, .version_args = v_short, .min_version = "0.20.0",
     .one_shot = o_qwen, .insert_at = 4, .task_args = t_qwen, .allow_web_args = w_qwen, .model_args = Args(m_short),
     .printed = PF::result_json},
    {.id = "reasonix", .name = "Reasonix", .executables = x_reasonix, .version_args = v_long, .one_shot = o_reasonix,
     .insert_at = 4, .task_args = t_reasonix, .model_args = Args(m_long), .effort_args = Args(f_effort),
     .printed = PF::text},
    {.id = "trae", .name = "TRAE CLI", .executables = x_trae, .version_args = v_big, .one_shot = o_trae,
     .insert_at = 6, .model_args = Args(m_short), .printed = PF::events, .listing = {L::acp, l_trae}},
    {.id = "dim", .name = "Dim", .executables = x_dim, .version_args = v_long, .min_version = "0.3.10",
     .one_shot = o_dim, .insert_at = 3, .task_args = t_dim, .model_args = Args(m_long),
     .effort_args = Args(f_reasoning), .printed = PF::events, .listing = {L::command_only, l_dim}},
    {.id = "zeroclaw", .name = "ZeroClaw", .executables = x_zeroclaw, .version_args = v_long, .min_version = "0.8.0",
     .one_shot = o_zeroclaw, .insert_at = 1, .model_args = Args(m_zeroclaw), .printed = PF::text},
    {.id = "deveco", .name = "DevEco Code", .executables = x_deveco, .version_args = v_long, .one_shot = o_deveco,
     .insert_at = 5, .env = e_deveco, .allow_web_env = ew_deveco, .model_args = Args(m_long),
     .effort_args = Args(f_variant), .printed = PF::opencode, .effort_source = from_listing,
     .listing = {L::opencode, l_models}},
    {.id = "codearts", .name = "CodeArts", .executables = x_codearts, .version_args = v_long,
     .one_shot = o_codearts, .insert_at = 3, .model_args = Args(m_long), .prompt_on_stdin = true,
     .printed = PF::opencode, .listing = {L::command_only, l_models}},
}};

// The path has no leading slash on purpose: present appends it to the search root, and an absolute
// path would replace that root instead of extending it.
constexpr ChatOnly::Place workbuddy_places[] = {
    {"macos", "Applications/WorkBuddy.app/Contents/Resources/app.asar.unpacked/cli/bin/codebuddy"}};
// It has no Row, so detect does not report it and there is nothing for build to run. name_of,
// chat_only and present are what know it.
constexpr ChatOnly workbuddy{"workbuddy", "WorkBuddy", workbuddy_places};

// The test for a value the table does not list. "openai/gpt-5" passes; "-x" fails because a tool
// could read it as an option, and "a b" fails on the space. An empty value fails as well.
bool plain_name(std::string_view v) {
  if (v.empty() || v.front() == '-') return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("._:/@+-").find(c) != std::string_view::npos;
  });
}

// Filled by build for the length of one call. The views point into build's own arguments, while
// folder is a string because the path's text form is a temporary that a view would outlive.
struct Values {
  std::string_view prompt;
  std::string folder;
  std::string_view model;
  std::string_view effort;
  std::chrono::seconds limit;
};

// Model and effort are empty when not chosen, which does not show in a command because build
// renders those arguments only for a choice that was made. A negative limit counts as 0 seconds.
std::string slot_value(Slot s, const Values& v) {
  switch (s) {
    case Slot::prompt: return std::string(v.prompt);
    case Slot::folder: return v.folder;
    case Slot::model: return std::string(v.model);
    case Slot::effort: return std::string(v.effort);
    case Slot::minutes: return minutes_text(v.limit);
    case Slot::seconds: return std::to_string(std::max<std::int64_t>(v.limit.count(), 0));
    case Slot::dev_null: return "/dev/null";
  }
  return {};
}

// Appends to out and leaves what is there, so build can chain several calls. A joined argument
// yields one element, text and value together; a literal followed by a slot yields two.
void render(Args args, const Values& v, std::vector<std::string>& out) {
  for (const Arg& a : args) {
    switch (a.kind) {
      case Arg::Kind::literal: out.emplace_back(a.text); break;
      case Arg::Kind::slot: out.push_back(slot_value(a.slot, v)); break;
      case Arg::Kind::joined: out.push_back(std::string(a.text) + slot_value(a.slot, v)); break;
    }
  }
}

std::vector<std::string> copies(Texts texts) { return {texts.begin(), texts.end()}; }

}  // namespace

// The span looks at the one table in this file, so it stays valid for the whole run, and the
// threads in detect can share it since the table is constant.
std::span<const Row> rows() { return table; }

// Null for an unknown id, which includes the chat-only one. The pointer otherwise stays valid for
// the whole run.
const Row* row(std::string_view id) {
  for (const Row& r : table)
    if (r.id == id) return &r;
  return nullptr;
}

// Covers both kinds of entry, unlike row, so it can name the chat-only tool too.
std::optional<std::string_view> name_of(std::string_view id) {
  if (const Row* r = row(id)) return r->name;
  if (const ChatOnly* c = chat_only(id)) return c->name;
  return std::nullopt;
}

const ChatOnly* chat_only(std::string_view id) { return id == workbuddy.id ? &workbuddy : nullptr; }

// A listed value passes whatever its characters are; others must pass plain_name. build uses this
// form with the table's lists.
bool plain_value(std::string_view value, Texts listed) {
  return std::find(listed.begin(), listed.end(), value) != listed.end() || plain_name(value);
}

// The same rule for lists held as owned strings, the form that Listed uses.
bool plain_value(std::string_view value, const std::vector<std::string>& listed) {
  return std::find(listed.begin(), listed.end(), value) != listed.end() || plain_name(value);
}

// Rounds up, so the tool's own limit does not end before the one asked for: 60 seconds give "1m"
// and 61 give "2m". Zero and below give "0m".
std::string minutes_text(std::chrono::seconds limit) {
  const std::int64_t s = std::max<std::int64_t>(limit.count(), 0);
  return std::to_string(s / 60 + (s % 60 != 0 ? 1 : 0)) + "m";
}

std::variant<Invocation, Refusal> build(const Row& row, const std::filesystem::path& program, std::string_view prompt,
                                        const std::filesystem::path& folder, const std::filesystem::path& tmp,
                                        const Choice& choice, std::chrono::seconds limit, const Switches& switches) {
  // These checks come first because the rendering below dereferences model_args and effort_args
  // without testing them again. accepts_listed tests in the same order, so both name the same
  // reason for the same choice; keep them in step.
  if (choice.model) {
    if (!row.model_args) return Refusal::no_model;
    if (choice.effort && !row.effort_args) return Refusal::no_effort;
    // Such a row takes a model or an effort, but not both in one run. In the table this is
    // antigravity.
    if (choice.effort && row.exclusive) return Refusal::model_with_effort;
  } else if (choice.effort && !row.effort_args) {
    return Refusal::no_effort;
  }
  // Checked against the table's lists, not against what the tool itself has listed.
  if (choice.model && !plain_value(*choice.model, row.models)) return Refusal::unsafe_model;
  if (choice.effort && !plain_value(*choice.effort, row.efforts)) return Refusal::unsafe_effort;

  const Values v{prompt, folder.string(), choice.model ? std::string_view(*choice.model) : std::string_view(),
                 choice.effort ? std::string_view(*choice.effort) : std::string_view(), limit};
  // Collected in a fixed order: permissions, session, skills, web, model, effort. The additions
  // for web access thus come after the permissions they extend. A switch whose arguments are empty
  // in the row adds nothing and is not refused.
  std::vector<std::string> inserted;
  render(row.task_args, v, inserted);
  if (switches.no_session) render(row.no_session_args, v, inserted);
  if (switches.no_skills) render(row.no_skills_args, v, inserted);
  if (switches.allow_web) render(row.allow_web_args, v, inserted);
  if (choice.model) render(*row.model_args, v, inserted);
  if (choice.effort) render(*row.effort_args, v, inserted);

  std::vector<std::string> one_shot;
  render(row.one_shot, v, one_shot);
  // The clamp makes an insert_at beyond the end mean "append". For codex with model "m1", k is 5
  // and the result is exec, prompt, -C, folder, --skip-git-repo-check, then -s workspace-write -m
  // m1, then --json.
  const std::size_t k = std::min(row.insert_at, one_shot.size());
  Invocation inv;
  inv.program = program;
  inv.args.assign(one_shot.begin(), one_shot.begin() + static_cast<std::ptrdiff_t>(k));
  inv.args.insert(inv.args.end(), inserted.begin(), inserted.end());
  inv.args.insert(inv.args.end(), one_shot.begin() + static_cast<std::ptrdiff_t>(k), one_shot.end());
  for (const EnvPair& e : row.env) inv.env.emplace_back(e.name, e.value);
  // The plain pairs are already in the list, so with web access the variable appears twice, the
  // wider policy last. That order has to be kept.
  if (switches.allow_web)
    for (const EnvPair& e : row.allow_web_env) inv.env.emplace_back(e.name, e.value);
  inv.dir = folder;
  inv.tmp = tmp;
  // The prompt is copied here. For other rows stdin_bytes stays as it was, and the prompt is found
  // in the arguments.
  if (row.prompt_on_stdin) inv.stdin_bytes = std::string(prompt);
  inv.printed = row.printed;
  return inv;
}

// The offer used when the tool's own list is not at hand. Its efforts are left unset, not empty,
// for a row that takes no effort; accepts_listed answers no_effort to that, whereas an empty list
// means that no values are known.
Listed fallback(const Row& row) {
  Listed l;
  l.models = copies(row.models);
  if (row.effort_args) l.efforts = copies(row.efforts);
  return l;
}

// Judges a choice without building a command: first by what the row can take at all, then by the
// offer. A choice with neither model nor effort passes to the end and gets the default verdict.
Verdict accepts_listed(const Row& row, const Choice& choice, const Listed& offer) {
  using K = Verdict::Kind;
  if (choice.model) {
    if (!row.model_args) return {K::no_model, {}};
    if (choice.effort && !row.effort_args) return {K::no_effort, {}};
    if (choice.effort && row.exclusive) return {K::model_with_effort, {}};
    // A model missing from the list counts against it only if models_read is set; otherwise the
    // list proves nothing and the name passes. The refusal carries the offered models along, so
    // the caller can show them.
    if (offer.models_read && std::find(offer.models.begin(), offer.models.end(), *choice.model) == offer.models.end())
      return {K::model_not_listed, offer.models};
  } else if (choice.effort && !row.effort_args) {
    return {K::no_effort, {}};
  }
  if (choice.effort) {
    // An offer with no effort list at all refuses every effort, even if its list was not read.
    // With a list present, the value is held against it only when efforts_read is set: with "low"
    // and "high" read, "max" is refused and both are returned.
    if (!offer.efforts) return {K::no_effort, {}};
    if (offer.efforts_read &&
        std::find(offer.efforts->begin(), offer.efforts->end(), *choice.effort) == offer.efforts->end())
      return {K::effort_not_listed, *offer.efforts};
  }
  return {};
}

}  // namespace core::intelligence::agents
