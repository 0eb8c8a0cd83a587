// The failure hook and the "panic" line: where the process failed and its call stack.
#include <cxxabi.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <exception>

#include "log/echo.hpp"
#include "log/machine.hpp"
#include "log/machine/crash_record.hpp"
#include "log/machine/stack_walk.hpp"
#include "log/machine/symbols.hpp"

namespace core::log::machine {

namespace {

std::atomic<bool> g_quiet{false};
std::atomic<std::terminate_handler> g_previous{nullptr};
// Set by the first failure: a failure while reporting one ends the process at once.
std::atomic<bool> g_failing{false};

constexpr std::size_t max_frames = 40;
constexpr int capture_depth = 256;

// The repository's root, known from where this very file lies in it.
constexpr std::string_view this_file = __FILE__;
constexpr std::string_view this_in_repo = "core/src/log/machine/panic.cpp";

std::string_view repo_root() {
  if (this_file.ends_with(this_in_repo)) return this_file.substr(0, this_file.size() - this_in_repo.size());
  return {};
}

// A source path as seen from the repository's root.
std::string_view repo_relative(std::string_view file) {
  const auto root = repo_root();
  if (!root.empty() && file.starts_with(root)) {
    file.remove_prefix(root.size());
  } else if (file.starts_with('/')) {
    // Built from another checkout: the last core or quorvel folder on the path starts the repository's part.
    const auto c = file.rfind("/core/");
    const auto q = file.rfind("/quorvel/");
    std::size_t at = std::string_view::npos;
    if (c != std::string_view::npos) at = c;
    if (q != std::string_view::npos && (at == std::string_view::npos || q > at)) at = q;
    if (at != std::string_view::npos) file.remove_prefix(at + 1);
  }
  while (file.starts_with("./") || file.starts_with("../")) file.remove_prefix(file.find('/') + 1);
  return file;
}

std::string_view base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool in_runtime_image(const StackFrame& f) {
  const auto name = base_name(f.image);
  return name.starts_with("libstdc++") || name.starts_with("libgcc_s");
}

// The entry points of failing and unwinding, and this module's own frames.
bool is_failure_entry(const StackFrame& f) {
  static constexpr std::string_view prefixes[] = {
      "core::log::machine::", "__cxxabiv1::", "__cxa_", "std::terminate", "std::__terminate",
      "__gnu_cxx::__verbose_terminate_handler", "std::rethrow_exception", "std::__throw_", "_Unwind_",
      "__gxx_personality"};
  static constexpr std::string_view exact[] = {"abort", "raise", "gsignal", "__GI_abort", "__GI_raise"};
  for (auto p : prefixes)
    if (f.symbol.starts_with(p)) return true;
  for (auto e : exact)
    if (f.symbol == e) return true;
  return false;
}

bool is_library_or_module(const StackFrame& f) {
  return f.symbol.starts_with("std::") || f.symbol.starts_with("__gnu_cxx::") ||
         f.symbol.starts_with("__cxxabiv1::") || f.symbol.starts_with("core::log::machine::") ||
         (f.symbol.empty() && in_runtime_image(f));
}

std::string_view frame_key(std::size_t i) {
  static const std::array<std::string, max_frames> keys = [] {
    std::array<std::string, max_frames> k;
    for (std::size_t n = 0; n < max_frames; ++n) k[n] = "f" + std::to_string(n + 1);
    return k;
  }();
  return keys[i];
}

}  // namespace

std::string_view crate_of(std::string_view source_file) {
  const auto rel = repo_relative(source_file);
  if (rel.starts_with("core/")) return "core";
  if (rel.starts_with("quorvel/")) return "quorvel";
  return "other";
}

[[gnu::noinline]] std::vector<StackFrame> capture_stack() {
  std::array<void*, capture_depth> addresses{};
  const int n = walk_stack(addresses.data(), capture_depth);
  std::vector<StackFrame> frames;
  frames.reserve(n > 0 ? static_cast<std::size_t>(n) : 0);
  for (int i = 0; i < n; ++i) {
    StackFrame frame;
    Dl_info info{};
    // A return address may lie past the end of a caller that ends in a call that does
    // not return: look up the call instruction itself.
    const auto pc = reinterpret_cast<std::uintptr_t>(addresses[i]) - 1;
    if (::dladdr(reinterpret_cast<void*>(pc), &info) != 0) {
      if (info.dli_fname) frame.image = info.dli_fname;
      frame.offset = pc - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    }
    std::string name = symbol_at(pc);
    if (name.empty() && info.dli_sname) name = info.dli_sname;
    if (!name.empty()) {
      int status = 0;
      char* readable = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
      frame.symbol = status == 0 && readable ? std::string(readable) : name;
      std::free(readable);
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

std::size_t machinery_end(const std::vector<StackFrame>& frames) {
  const std::size_t n = frames.size();
  std::size_t i = 0;
  while (i < n && !is_failure_entry(frames[i])) ++i;
  if (i < n) {
    // The first run of failure frames, with the runtime's unnamed frames inside it.
    while (i < n && (is_failure_entry(frames[i]) || (frames[i].symbol.empty() && in_runtime_image(frames[i])))) ++i;
    return i;
  }
  i = 0;
  while (i < n && is_library_or_module(frames[i])) ++i;
  return i;
}

Value frame_value(const StackFrame& frame) {
  if (!frame.symbol.empty()) return Value::frame(frame.symbol);
  if (!frame.image.empty()) return Value::frame(fmt::format("{}+0x{:x}", base_name(frame.image), frame.offset));
  return Value::code("?");
}

Fields panic_fields(std::string_view crate, std::int64_t line, const std::vector<StackFrame>& frames) {
  Fields fields;
  fields.reserve(2 + max_frames);
  fields.emplace_back("crate", Value::code(crate));
  fields.emplace_back("line", Value::count(line));
  std::size_t k = 0;
  for (std::size_t i = machinery_end(frames); i < frames.size() && k < max_frames; ++i, ++k)
    fields.emplace_back(frame_key(k), frame_value(frames[i]));
  return fields;
}

namespace detail {

// Runs for an uncaught exception or std::terminate; the failing place is unknown here.
[[gnu::noinline]] void on_terminate() noexcept {
  if (g_failing.exchange(true)) std::abort();
  crash_record::note_panic();
  try {
    line(Level::Error, "main", "panic", panic_fields("other", 0, capture_stack()));
  } catch (...) {
  }
  if (!g_quiet.load()) {
    if (auto previous = g_previous.load()) previous();
  }
  std::abort();
}

void install_failure_hook(bool quiet) {
  g_quiet.store(quiet);
  g_previous.store(std::set_terminate(&on_terminate));
}

}  // namespace detail

[[noreturn]] [[gnu::noinline]] void panic(std::string_view what, std::source_location where) {
  crash_record::note_panic();
  if (!g_failing.exchange(true)) {
    try {
      line(Level::Error, "main", "panic",
           panic_fields(crate_of(where.file_name()), static_cast<std::int64_t>(where.line()), capture_stack()));
    } catch (...) {
    }
    if (!g_quiet.load()) {
      try {
        echo::text(fmt::format("panicked at {}:{}: {}\n", repo_relative(where.file_name()), where.line(), what));
      } catch (...) {
      }
    }
  }
  std::abort();
}

}  // namespace core::log::machine
