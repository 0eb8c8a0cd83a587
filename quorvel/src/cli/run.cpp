#include "cli/run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "cli/dispatch.hpp"
#include "cli/grammar/localize.hpp"
#include "cli/grammar/parser.hpp"
#include "cli/grammar/records.hpp"
#include "cli/help_page.hpp"
#include "cli/parse_error.hpp"
#include "cli/startup.hpp"
#include "clock.hpp"
#include "contract/relocate/app_data.hpp"
#include "contract/render/times.hpp"
#include "contract/view/filler.hpp"
#include "diagnose/recorder_crash.hpp"
#include "intel/backend.hpp"
#include "io/file.hpp"
#include "library/library.hpp"
#include "log/cause.hpp"
#include "log/echo.hpp"
#include "log/machine.hpp"
#include "log/machine/crash_record.hpp"
#include "log/value.hpp"
#include "platform.hpp"
#include "platform/heap.hpp"
#include "platform/out_of_memory.hpp"
#include "report/output.hpp"
#include "speech/trial.hpp"
#include "strings/lang.hpp"
#include "strings/sentence.hpp"
#include "trail/trail.hpp"

namespace quorvel::cli {

namespace {

// The language of the run, written once it is chosen; read only by the crash
// notice. -1 until then.
std::atomic<int> g_lang{-1};

// Looked up once: the zone itself gives each instant its own offset.
core::contract::render::Zone local_zone() {
  static const core::contract::render::Zone zone = core::contract::render::Zone::of_process();
  return zone;
}

// Address space kept back for the crash report: an out-of-memory crash frees
// it first, so the panic and end lines can still be made.
std::atomic<void*> g_crash_reserve{nullptr};
constexpr std::size_t crash_reserve_bytes = std::size_t{4} << 20;

void release_crash_reserve() { std::free(g_crash_reserve.exchange(nullptr)); }

// Tells that memory ran out and logs the end; its exit code. Set once the
// command's output is known.
std::atomic<int (*)() noexcept> g_tell_out_of_memory{nullptr};

// A standard stream the caller closed is held by /dev/null opened for reading:
// no file the program opens can take its number (and receive its output), and
// a write to it still fails as it would have.
void hold_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (held < 0) continue;
    if (held != fd) {
      ::dup2(held, fd);
      ::close(held);
    } else {
      ::fcntl(fd, F_SETFD, 0);
    }
  }
}

// The "panic" line of a crash, with the call stack and, for an exception, its
// kind; when even that cannot be made, the end line says so.
void write_panic_line(const std::exception_ptr& thrown) noexcept {
  release_crash_reserve();
  bool written = false;
  try {
    namespace machine = core::log::machine;
    auto fields = machine::panic_fields("other", 0, machine::capture_stack());
    if (thrown) {
      std::string_view kind = "other";
      try {
        std::rethrow_exception(thrown);
      } catch (const std::bad_alloc&) {
        kind = "out_of_memory";
      } catch (...) {
      }
      fields.emplace(fields.begin() + 2, "exception", core::log::Value::code(kind));
    }
    machine::line(machine::Level::Error, "main", "panic", fields);
    written = true;
  } catch (...) {
  }
  try {
    if (!written) trail::field("panic_line", core::log::Value::code("not_written"));
  } catch (...) {
  }
}

void crash_notice() {
  const int lang = g_lang.load();
  if (lang < 0) return;
  std::string text(strings::table::text_by_id(strings::Lang{static_cast<std::uint8_t>(lang)},
                                              strings::sentence::quit_unexpectedly_report));
  text += '\n';
  (void)core::io::write_all_raw(STDERR_FILENO, text);
}

// An exception nobody caught, a thread that ended the process, a noexcept
// broken: the same end as a crash of the driver's body.
[[noreturn]] void on_terminate() noexcept {
  static std::atomic<bool> failing{false};
  if (failing.exchange(true)) ::_exit(101);
  // Memory that ran out on a thread of its own is told as such, like anywhere else.
  if (core::platform::memory::ran_out(std::current_exception())) {
    if (const auto tell = g_tell_out_of_memory.load()) ::_exit(tell());
  }
  write_panic_line(std::current_exception());
  core::log::machine::crash_record::write_panic(101);
  try {
    trail::note_crash();
  } catch (...) {
  }
  crash_notice();
  ::_exit(101);
}

void note_app_data(const core::contract::relocate::AppDataSettled& settled) {
  using core::contract::relocate::AppDataMove;
  using core::log::Value;
  std::string_view how;
  switch (settled.how) {
    case AppDataMove::none: return;
    case AppDataMove::renamed: how = "renamed"; break;
    case AppDataMove::copied: how = "copied"; break;
    case AppDataMove::cleared: how = "cleared"; break;
    case AppDataMove::in_use: how = "in_use"; break;
    case AppDataMove::stays: how = "stays"; break;
    case AppDataMove::beside: how = "beside"; break;
  }
  core::log::Fields fields{{"how", Value::code(how)}};
  if (settled.error)
    for (auto& f : core::log::Cause::io(*settled.error).fields()) fields.push_back(std::move(f));
  if (settled.how == AppDataMove::stays) core::log::machine::warn("app_data", "not_moved", fields);
  else if (settled.how == AppDataMove::in_use || settled.how == AppDataMove::beside)
    core::log::machine::info("app_data", "not_moved", fields);
  else core::log::machine::info("app_data", "moved", fields);
}

PageStyle page_style() { return PageStyle{keeps_styling(), output_width()}; }

void print_root_help(strings::Lang lang) {
  const CommandDef root = localize_page(Cli::declare(), lang, {});
  if (auto page = render_help(root, {}, false, page_style())) print_help(lang, *page);
}

class Driver {
 public:
  Driver(int argc, char** argv, const Services& services) : services_(services) {
    for (int i = 0; i < argc; ++i) raw_.emplace_back(argv[i] ? argv[i] : "");
  }

  ~Driver() {
    g_tell_out_of_memory.store(nullptr);
    if (told_ == this) told_ = nullptr;
    if (recorder_) diagnose::forget_memory_baseline(core::platform::app_data_dir());
  }

  int body() {
    auto& s = startup_;
    s.json = has_exact(raw_, "--json");
    CommandDef declared = Cli::declare();
    s.now = core::clock::SystemClock().now();
    s.arguments = join_until(raw_, s.now);
    for (std::size_t i = 1; i < s.arguments.size(); ++i) s.tokens.push_back(utf8_replaced(s.arguments[i]));
    s.scan = pre_scan(declared, s.tokens);
    s.command_path = command_path(declared, s.tokens, s.scan);

    // Before anything reads or writes it: the app-data folder an earlier version left is moved to this platform's place.
    const core::contract::relocate::AppDataSettled settled = core::contract::relocate::settle_app_data();
    start_machine_log(grammar_words(declared), s.command_path);
    note_app_data(settled);
    // Opening the machine log installs its own crash hook; ours also writes the end line.
    std::set_terminate(&on_terminate);
    // A crash leaves its record for the diagnostics package.
    core::log::machine::crash_record::prepare(core::platform::app_data_dir(), "quorvel", QUORVEL_VERSION);
    // A recorder notes its group's out-of-memory count: a kill for lack of memory can be told later.
    recorder_ = s.scan.command_word && Command::flags_of(*s.scan.command_word).recorder;
    if (recorder_) diagnose::note_memory_baseline(core::platform::app_data_dir());
  core::log::echo::install(&cli::write_echo);

    std::optional<std::filesystem::path> library;
    if (s.scan.library) library = std::filesystem::path(*s.scan.library);
    trail::set_library(library);
    s.lang = strings::for_command(library);
    s.quiet = has_exact(raw_, "--quiet");
    s.background = s.scan.command_word && is_background_command(*s.scan.command_word);
    g_lang.store(s.lang.byte);

    const OutputContext ctx = s.context();
    const Invocation invocation{s.tokens, s.scan.command_index};
    told_ = this;
    g_tell_out_of_memory.store(&Driver::tell_out_of_memory);
    if (auto empty = empty_value_check(declared, invocation, s.lang)) return report(ctx, *empty);

    // The declared tree becomes the localised one; the help texts are put on
    // only for a page that shows them.
    const CommandDef root = localize_grammar(std::move(declared), s.lang);
    const std::vector<std::string> args(s.arguments.begin() + (s.arguments.empty() ? 0 : 1), s.arguments.end());
    auto matches = get_matches(root, args);
    if (!matches) return parse_failure(root, matches.error());
    if (auto needs = dependent_option_check(root, *matches)) return parse_failure(root, *needs);
    auto cli = Cli::from_arg_matches(*matches);
    if (!cli) return parse_failure(root, cli.error());
    try {
      return dispatch(*cli, *matches, s, services_);
    } catch (...) {
      if (!core::platform::memory::ran_out(std::current_exception())) throw;
      return out_of_memory(ctx);
    }
  }

  static int tell_out_of_memory() noexcept {
    try {
      const int code = told_->out_of_memory(told_->startup_.context());
      log_end(code);
      return code;
    } catch (...) {
      return code_of(Exit::failed);
    }
  }

 private:
  // `root` is the grammar localised for parsing; localising it again for a
  // help page changes nothing that localising the declared tree would not.
  int parse_failure(const CommandDef& root, const ParseError& error) {
    const auto& s = startup_;
    const OutputContext ctx = s.context();
    const Invocation invocation{s.tokens, s.scan.command_index};
    switch (error.kind()) {
      case ErrorKind::display_help: {
        trail::mark_read_only(true);
        const CommandDef page = localize_page(root, s.lang, error.command_path());
        print_help(s.lang, render_help_for(page, error, page_style()));
        return 0;
      }
      case ErrorKind::display_version:
        trail::mark_read_only(true);
        write_stdout(version_line(root));
        return 0;
      // A command line that names no command to run gets the help it lacks,
      // in every output mode, as a request for help does.
      case ErrorKind::missing_subcommand:
        print_root_help(s.lang);
        return code_of(Exit::usage);
      case ErrorKind::display_help_on_missing:
        help_on_missing();
        return code_of(Exit::usage);
      default:
        return report(ctx, reword(error, invocation, s.lang));
    }
  }

  // Memory that ran out is told as such, not as a crash: what the command held is freed by now.
  int out_of_memory(const OutputContext& ctx) {
    release_crash_reserve();
    // An engine trial's exit is its verdict to the process that asked for it.
    if (startup_.scan.command_word && *startup_.scan.command_word == "_trial") return core::speech::trial_out_of_memory;
    return emit(ctx, cli::out_of_memory(startup_.lang));
  }

  // The help of the command that was named, else the root's.
  void help_on_missing() {
    const auto& s = startup_;
    const CommandDef root = localize(Cli::declare(), s.lang);
    if (s.scan.command_word && root.find_subcommand(*s.scan.command_word)) {
      const std::vector<std::string> ask{*s.scan.command_word, "--help"};
      auto asked = get_matches(root, ask);
      if (!asked && asked.error().kind() == ErrorKind::display_help) {
        print_help(s.lang, render_help_for(root, asked.error(), page_style()));
        return;
      }
    }
    if (auto page = render_help(root, {}, false, page_style())) print_help(s.lang, *page);
  }

  static inline Driver* told_ = nullptr;
  std::vector<std::string> raw_;
  Startup startup_;
  bool recorder_ = false;
  const Services& services_;
};

}  // namespace

int run(int argc, char** argv, const Services& services) {
  hold_closed_standard_streams();
  // Loaded while memory is there: under a limit it could not be loaded later.
  core::platform::memory::load_unwinder();
  if (!g_crash_reserve.load()) g_crash_reserve.store(std::malloc(crash_reserve_bytes));
  // The commands a person or an agent types end soon; the recorder and the
  // other background runs live long and keep the default heap. A background
  // run is started with its command word as an argument of its own.
  if (std::none_of(argv, argv + argc, [](const char* a) { return a && is_background_command(a); }))
    core::platform::heap::prefer_large_pages(std::size_t{64} << 20);
  // Before any thread exists.
  core::contract::render::read_local_zone_with(&local_zone);
  std::signal(SIGPIPE, SIG_IGN);
  std::set_terminate(&on_terminate);
  // Meetings read or edited by this process get their view and notes rebuilt.
  core::contract::view::install_filler();

  intel::use_manifest(services.models.manifest_text);

  int code = 0;
  try {
    Driver driver(argc, argv, services);
    code = driver.body();
  } catch (...) {
    // Memory ran out before the command was known: said in the system's language.
    if (core::platform::memory::ran_out(std::current_exception())) {
      release_crash_reserve();
      std::string text(strings::table::text_by_id(strings::system_language(), strings::sentence::out_of_memory));
      text += '\n';
      (void)core::io::write_all_raw(STDERR_FILENO, text);
      return code_of(Exit::failed);
    }
    write_panic_line(std::current_exception());
    core::log::machine::crash_record::write_panic(101);
    trail::note_crash();
    crash_notice();
    return 101;
  }
  // A result that never arrived is no success.
  if (const auto lost = stdout_failure(); lost && code == 0) {
    trail::failed("cannot_write", core::log::Cause::io(core::io::Error::os(*lost)));
    code = code_of(Exit::failed);
  }
  log_end(code);
  return code;
}

}  // namespace quorvel::cli
