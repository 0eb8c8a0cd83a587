#include "platform/out_of_memory.hpp"

#include <execinfo.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

namespace core::platform::memory {

namespace {

bool contains_folded(std::string_view text, std::string_view word) {
  return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         }) != text.end();
}

}  // namespace

bool says_out_of_memory(std::string_view text) {
  // The runtime passes a std::bad_alloc on by its text; node, the system and
  // the allocators of the engines have their own words for it.
  // The dynamic loader's failure to map a library is one of address space.
  static constexpr std::array<std::string_view, 9> words{
      "bad_alloc",          "bad allocation",    "out of memory",             "cannot allocate memory",
      "failed to allocate", "allocation failed", "could not allocate memory", "process oom",
      "failed to map segment"};
  return std::ranges::any_of(words, [&](std::string_view w) { return contains_folded(text, w); });
}

std::string_view line_saying_it(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const auto first = line.find_first_not_of("# \t\r");
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    if (says_out_of_memory(line)) return line;
  }
  return {};
}

bool ran_out(const std::exception_ptr& thrown) noexcept {
  if (!thrown) return false;
  try {
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const std::system_error& e) {
    // A thread whose stack could not be had fails with EAGAIN.
    return e.code() == std::errc::not_enough_memory || e.code() == std::errc::resource_unavailable_try_again;
  } catch (const std::exception& e) {
    return says_out_of_memory(e.what());
  } catch (...) {
    return false;
  }
}

void rethrow_current() {
  const std::exception_ptr thrown = std::current_exception();
  if (ran_out(thrown)) throw std::bad_alloc();
  std::rethrow_exception(thrown);
}

bool room_for_threads(int threads) noexcept {
  if (threads <= 0) return true;
  rlimit stack{};
  std::size_t each = std::size_t{8} << 20;
  if (::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY && stack.rlim_cur > 0)
    each = static_cast<std::size_t>(stack.rlim_cur);
  // Room to spare for what the threads allocate once they run.
  const std::size_t wanted = each * static_cast<std::size_t>(threads) + (std::size_t{32} << 20);
  void* at = ::mmap(nullptr, wanted, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (at == MAP_FAILED) return false;
  ::munmap(at, wanted);
  return true;
}

void load_unwinder() noexcept {
  // The first stack walk opens the unwinder library, and glibc keeps it for
  // every later walk, thread exit and cancellation; a throw and catch does the
  // same for the language runtime's unwinder.
  std::array<void*, 2> frames{};
  (void)::backtrace(frames.data(), static_cast<int>(frames.size()));
  try {
    throw std::runtime_error("unwinder");
  } catch (const std::exception&) {
  }
}

}  // namespace core::platform::memory
