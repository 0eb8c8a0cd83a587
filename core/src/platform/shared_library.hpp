#pragma once
// A shared library opened on first use rather than linked: heavy libraries
// (the decoders, the speech engines, the sound client) cost tens of
// milliseconds at every start of the program, and most commands never call
// them. Opened by SONAME, so the executable's RUNPATH and the loader's usual
// search find them; the development package is not needed to run.
#include <cerrno>
#include <expected>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace core::platform::shared_library {

// Why a library or one of its functions could not be had, in the loader's
// own words.
struct LoadError {
  std::string library;
  std::string symbol;  // empty: the library itself did not open
  std::string reason;  // dlerror's text
  // The errno the loader left when the library did not open (ENOMEM: no memory to map it).
  int os_errno = 0;

  // "cannot load libfoo.so.1: <reason>" or "libfoo.so.1 has no foo_open: <reason>".
  std::string message() const;
};

class Library {
 public:
  // Opens (or finds already open) the library named `soname`, every symbol
  // bound at once so that a missing one fails here and not mid-call.
  [[nodiscard]] static std::expected<Library, LoadError> open(std::string soname);

  Library(Library&& other) noexcept;
  Library& operator=(Library&& other) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library();

  const std::string& name() const { return name_; }

  // The function `symbol` as the type `F` its declaration has
  // (`decltype(&::foo_open)`).
  template <class F>
  [[nodiscard]] std::expected<F, LoadError> function(const char* symbol) const {
    auto raw = address(symbol);
    if (!raw) return std::unexpected(raw.error());
    return reinterpret_cast<F>(*raw);
  }

  // Fills `slot` with the function named `symbol`; after the first failure
  // nothing more is looked up and the first error is kept in `error`. For
  // filling a table of functions in one pass.
  template <class F>
  void bind(F& slot, const char* symbol, std::expected<void, LoadError>& error) const {
    if (!error) return;
    auto f = function<F>(symbol);
    if (f) {
      slot = *f;
    } else {
      error = std::unexpected(f.error());
    }
  }

 private:
  Library(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  [[nodiscard]] std::expected<void*, LoadError> address(const char* symbol) const;

  void* handle_ = nullptr;
  std::string name_;
};

// Hands a table's filler the functions of one library, by name.
class Binder {
 public:
  Binder(const Library& library, std::expected<void, LoadError>& error) : library_(library), error_(error) {}
  // Fills `slot` with the function `symbol`; after the first failure nothing
  // more is looked up.
  template <class F>
  void operator()(F& slot, const char* symbol) const {
    library_.bind(slot, symbol, error_);
  }

 private:
  const Library& library_;
  std::expected<void, LoadError>& error_;
};

// A table of functions and the libraries that keep them callable.
template <class Table>
struct Bound {
  std::vector<Library> libraries;
  Table table{};
};

// One library of a table: its SONAME and what it fills in.
template <class Table>
struct Part {
  const char* soname;
  void (*fill)(const Binder& bind, Table& table);
};

// Opens the libraries in turn and lets each fill its part of the table: the
// failure is the first library that does not open, else the first function
// not found.
template <class Table>
[[nodiscard]] std::expected<Bound<Table>, LoadError> open_table(std::initializer_list<Part<Table>> parts) {
  Bound<Table> out;
  out.libraries.reserve(parts.size());
  std::expected<void, LoadError> bound;
  for (const Part<Table>& part : parts) {
    auto library = Library::open(part.soname);
    if (!library) return std::unexpected(library.error());
    part.fill(Binder(out.libraries.emplace_back(std::move(*library)), bound), out.table);
  }
  if (!bound) return std::unexpected(bound.error());
  return out;
}

// The table of a library its callers cannot go on without (they have no way
// to tell a failure): one that did not open is thrown as std::runtime_error
// with its message, as the loader refuses a program whose linked library is
// missing. Only a broken install lacks it; one that could not be mapped for
// lack of memory is thrown as std::bad_alloc, as any allocation that failed.
template <class Table>
[[nodiscard]] const Table& required(const std::expected<Bound<Table>, LoadError>& loaded) {
  if (!loaded && loaded.error().os_errno == ENOMEM) throw std::bad_alloc();
  if (!loaded) throw std::runtime_error(loaded.error().message());
  return loaded->table;
}

}  // namespace core::platform::shared_library
