/*
 * Builds I/O failures and turns them into text for people and values for the log. A system failure
 * keeps its errno and context and is worded on demand, while the program's own failures store
 * their finished text. A wrapper made by in_file copies the kind, errno and text of the error
 * inside, so callers can treat it like the original; source and as_too_new reach what it wraps.
 */
#include "io/error.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace core::io {

// The switch has no default, so a compiler can warn when a new kind lacks a code. The return after
// it covers values outside the enumeration.
std::string_view kind_code(Kind kind) {
  switch (kind) {
    case Kind::not_found: return "not_found";
    case Kind::permission_denied: return "permission_denied";
    case Kind::connection_refused: return "connection_refused";
    case Kind::connection_reset: return "connection_reset";
    case Kind::host_unreachable: return "host_unreachable";
    case Kind::network_unreachable: return "network_unreachable";
    case Kind::connection_aborted: return "connection_aborted";
    case Kind::not_connected: return "not_connected";
    case Kind::addr_in_use: return "addr_in_use";
    case Kind::network_down: return "network_down";
    case Kind::broken_pipe: return "broken_pipe";
    case Kind::already_exists: return "already_exists";
    case Kind::would_block: return "would_block";
    case Kind::not_a_directory: return "not_a_directory";
    case Kind::is_a_directory: return "is_a_directory";
    case Kind::not_empty: return "not_empty";
    case Kind::read_only: return "read_only";
    case Kind::stale: return "stale";
    case Kind::invalid_input: return "invalid_input";
    case Kind::invalid_data: return "invalid_data";
    case Kind::timed_out: return "timed_out";
    case Kind::storage_full: return "storage_full";
    case Kind::quota: return "quota";
    case Kind::too_large: return "too_large";
    case Kind::busy: return "busy";
    case Kind::deadlock: return "deadlock";
    case Kind::crosses_devices: return "crosses_devices";
    case Kind::interrupted: return "interrupted";
    case Kind::unsupported: return "unsupported";
    case Kind::unexpected_eof: return "unexpected_eof";
    case Kind::out_of_memory: return "out_of_memory";
    case Kind::other: return "other";
  }
  return "other";
}

// Several errnos can share a kind: EPERM and EACCES both become permission_denied, so the errno is
// kept beside the kind where the difference matters. An errno not listed becomes other. None maps
// to invalid_data or unexpected_eof; those have to be set by the program itself.
Kind kind_of_errno(int err) {
  // By symbolic constant, so the codes are the same whatever the platform's numbers.
  switch (err) {
    case ENOENT: return Kind::not_found;
    case EPERM:
    case EACCES: return Kind::permission_denied;
    case ECONNREFUSED: return Kind::connection_refused;
    case ECONNRESET: return Kind::connection_reset;
    case EHOSTUNREACH: return Kind::host_unreachable;
    case ENETUNREACH: return Kind::network_unreachable;
    case ECONNABORTED: return Kind::connection_aborted;
    case ENOTCONN: return Kind::not_connected;
    case EADDRINUSE: return Kind::addr_in_use;
    case ENETDOWN: return Kind::network_down;
    case EPIPE: return Kind::broken_pipe;
    case EEXIST: return Kind::already_exists;
    case EAGAIN: return Kind::would_block;
    case ENOTDIR: return Kind::not_a_directory;
    case EISDIR: return Kind::is_a_directory;
    case ENOTEMPTY: return Kind::not_empty;
    case EROFS: return Kind::read_only;
    case ESTALE: return Kind::stale;
    case EINVAL: return Kind::invalid_input;
    case ETIMEDOUT: return Kind::timed_out;
    case ENOSPC: return Kind::storage_full;
    case EDQUOT: return Kind::quota;
    case EFBIG: return Kind::too_large;
    case EBUSY: return Kind::busy;
    case EDEADLK: return Kind::deadlock;
    case EXDEV: return Kind::crosses_devices;
    case EINTR: return Kind::interrupted;
    case ENOSYS: return Kind::unsupported;
    case EOPNOTSUPP: return Kind::unsupported;  // the same number as ENOTSUP on Linux
    case ENOMEM: return Kind::out_of_memory;
    default: return Kind::other;
  }
}

std::string TooNew::text() const {
  return fmt::format("{} has library_version {}, newer than this program's {}: it is only read",
                     library.string(), version, 2);
}

// The errno is passed in, so a caller that saved it earlier can still report it after other calls
// have changed the global one.
Error Error::os(int err, std::string context) {
  Error e;
  e.kind_ = kind_of_errno(err);
  e.errno_ = err;
  // The system's words are looked up when the text is asked for: most such
  // failures (a file not there yet) are handled and never told.
  e.from_os_ = true;
  e.message_ = std::move(context);
  return e;
}

// Reads errno only when called, after the caller has built the context, so nothing between the
// failed call and this one may change it.
Error Error::last_os(std::string context) { return os(errno, std::move(context)); }

Error Error::make(Kind kind, std::string message) {
  Error e;
  e.kind_ = kind;
  e.message_ = std::move(message);
  return e;
}

// The text is taken before the error is moved into the payload.
Error Error::from_json(json::Error err, Kind kind) {
  Error e;
  e.kind_ = kind;
  e.message_ = err.message();
  e.payload_ = std::move(err);
  return e;
}

// Shares the read_only kind with EROFS, so a test of the kind alone cannot tell a read-only disk
// from a newer library; as_too_new can.
Error Error::too_new(TooNew refusal) {
  Error e;
  e.kind_ = Kind::read_only;
  e.message_ = refusal.text();
  e.payload_ = std::move(refusal);
  return e;
}

// The wrapper's source must not be null, as it is dereferenced at once. The wrapper is held by
// shared pointer, so copies of this error share it.
Error Error::in_file(InFile wrapper) {
  Error e;
  const Error& src = *wrapper.source;
  e.kind_ = src.kind_;
  e.errno_ = src.errno_;
  e.from_os_ = src.from_os_;
  e.message_ = src.message_;
  e.payload_ = std::make_shared<const InFile>(std::move(wrapper));
  return e;
}

// On Linux, ENOENT with the context "open a.txt" reads "open a.txt: No such file or directory (os
// error 2)"; without a context the part up to the colon is left out. Other failures return their
// stored text unchanged.
std::string Error::message() const {
  if (!from_os_ || !errno_) return message_;
  std::string text = fmt::format("{} (os error {})", std::strerror(*errno_), *errno_);
  return message_.empty() ? text : message_ + ": " + text;
}

// Goes one level down only; callers that need the innermost error must repeat it.
const Error* Error::source() const {
  if (auto p = std::get_if<std::shared_ptr<const InFile>>(&payload_)) return (*p)->source.get();
  return nullptr;
}

// Searches through nested wrappers by recursion. The pointer refers into this error or one it
// wraps, so it must not be used after they are gone.
const TooNew* Error::as_too_new() const {
  if (auto t = std::get_if<TooNew>(&payload_)) return t;
  if (auto s = source()) return s->as_too_new();
  return nullptr;
}

// Prefers the errno because it is more exact: EPERM and EACCES stay apart in the log, though their
// kind has one code.
log::Value error_value(const Error& err) {
  const Error* e = &err;
  while (const Error* inner = e->source()) e = inner;
  if (auto n = e->os_errno()) return log::Value::errno_value(*n);
  return log::Value::code(kind_code(e->kind()));
}

}  // namespace core::io
