#include "platform/shared_library.hpp"

#include <dlfcn.h>

#include <cerrno>
#include <mutex>
#include <utility>

namespace core::platform::shared_library {

namespace {

// dlerror's text is per thread but one text for every call: the lock keeps a
// look-up and its reading together.
std::mutex& loader_mutex() {
  static std::mutex m;
  return m;
}

std::string last_loader_error() {
  const char* text = ::dlerror();
  return text ? text : "unknown loader error";
}

}  // namespace

std::string LoadError::message() const {
  if (symbol.empty()) return "cannot load " + library + ": " + reason;
  return library + " has no " + symbol + ": " + reason;
}

std::expected<Library, LoadError> Library::open(std::string soname) {
  std::lock_guard lock(loader_mutex());
  ::dlerror();
  errno = 0;
  void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    int err = errno;
    std::string reason = last_loader_error();
    // A library it depends on that could not be mapped leaves no errno; the
    // loader says so in these words, and mapping fails for lack of memory.
    if (err == 0 && reason.find("failed to map segment") != std::string::npos) err = ENOMEM;
    return std::unexpected(LoadError{std::move(soname), {}, std::move(reason), err});
  }
  return Library(handle, std::move(soname));
}

Library::Library(Library&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), name_(std::move(other.name_)) {}

Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    name_ = std::move(other.name_);
  }
  return *this;
}

Library::~Library() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

std::expected<void*, LoadError> Library::address(const char* symbol) const {
  std::lock_guard lock(loader_mutex());
  ::dlerror();
  void* address = ::dlsym(handle_, symbol);
  if (address == nullptr) {
    const char* text = ::dlerror();
    // Null without an error: nothing we could call.
    return std::unexpected(LoadError{name_, symbol, text ? text : "the symbol is null"});
  }
  return address;
}

}  // namespace core::platform::shared_library
