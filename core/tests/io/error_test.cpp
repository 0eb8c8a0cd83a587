/*
 * Checks how failures are classed and worded. An errno value becomes a Kind and a Kind becomes a
 * short code; the Error factories then add a message, an optional errno and a payload. Wrapping an
 * error with in_file must keep what callers test for, so the last tests compare the wrapper with
 * its source.
 */
#include "io/error.hpp"

#include <cerrno>
#include <cstring>
#include <set>

#include <gtest/gtest.h>

using core::io::Error;
using core::io::Kind;

TEST(IoKind, ErrnoMapsBySymbolicConstant) {
  // Written with the symbolic names because the numbers differ between systems: EAGAIN is 11 on
  // Linux and 35 on macOS. EPERM and EACCES share one kind. The last three rows, 0, -1 and 100000,
  // are no real failures and must fall back to "other".
  const std::vector<std::pair<int, std::string_view>> cases = {
      {ENOENT, "not_found"},
      {EPERM, "permission_denied"},
      {EACCES, "permission_denied"},
      {ECONNREFUSED, "connection_refused"},
      {ECONNRESET, "connection_reset"},
      {EHOSTUNREACH, "host_unreachable"},
      {ENETUNREACH, "network_unreachable"},
      {ECONNABORTED, "connection_aborted"},
      {ENOTCONN, "not_connected"},
      {EADDRINUSE, "addr_in_use"},
      {ENETDOWN, "network_down"},
      {EPIPE, "broken_pipe"},
      {EEXIST, "already_exists"},
      {EAGAIN, "would_block"},
      {ENOTDIR, "not_a_directory"},
      {EISDIR, "is_a_directory"},
      {ENOTEMPTY, "not_empty"},
      {EROFS, "read_only"},
      {ESTALE, "stale"},
      {EINVAL, "invalid_input"},
      {ETIMEDOUT, "timed_out"},
      {ENOSPC, "storage_full"},
      {EDQUOT, "quota"},
      {EFBIG, "too_large"},
      {EBUSY, "busy"},
      {EDEADLK, "deadlock"},
      {EXDEV, "crosses_devices"},
      {EINTR, "interrupted"},
      {ENOSYS, "unsupported"},
      {ENOMEM, "out_of_memory"},
      {EIO, "other"},
      {E2BIG, "other"},
      {ENFILE, "other"},
      {EMFILE, "other"},
      {ETXTBSY, "other"},
      {ESPIPE, "other"},
      {EMLINK, "other"},
      {EINPROGRESS, "other"},
      {EADDRNOTAVAIL, "other"},
      {ELOOP, "other"},
      {ENAMETOOLONG, "other"},
      {0, "other"},
      {-1, "other"},
      {100000, "other"},
  };
  for (const auto& [err, code] : cases) EXPECT_EQ(core::io::kind_code(core::io::kind_of_errno(err)), code) << err;
}

TEST(IoKind, EveryKindHasItsOwnCode) {
  std::set<std::string_view> codes;
  // Relies on the kinds being numbered without gaps from 0 and on other being the last: one added
  // after it would not be visited. Two kinds with the same code would shrink the set, and a new
  // kind means raising the count below.
  for (int k = 0; k <= static_cast<int>(Kind::other); ++k) codes.insert(core::io::kind_code(static_cast<Kind>(k)));
  EXPECT_EQ(codes.size(), 32u);
  EXPECT_EQ(core::io::kind_code(Kind::invalid_data), "invalid_data");
  EXPECT_EQ(core::io::kind_code(Kind::unexpected_eof), "unexpected_eof");
  // A value outside the enumeration must still give a code.
  EXPECT_EQ(core::io::kind_code(static_cast<Kind>(200)), "other");
}

TEST(IoError, OperatingSystemFailures) {
  auto e = Error::os(ENOENT, "opening meta.json");
  EXPECT_EQ(e.kind(), Kind::not_found);
  EXPECT_EQ(e.os_errno(), ENOENT);
  // The expected text is built with strerror because its wording differs between systems. The
  // context and its colon come first, and both are left out when no context is given, as with
  // EACCES below.
  EXPECT_EQ(e.message(), std::string("opening meta.json: ") + std::strerror(ENOENT) + " (os error " +
                             std::to_string(ENOENT) + ")");
  EXPECT_EQ(Error::os(EACCES).message(), std::string(std::strerror(EACCES)) + " (os error " + std::to_string(EACCES) + ")");

  // Nothing may come between this line and last_os, since any library call in between could change
  // errno.
  errno = ENOSPC;
  auto last = Error::last_os();
  EXPECT_EQ(last.kind(), Kind::storage_full);
  EXPECT_EQ(last.os_errno(), ENOSPC);
  EXPECT_TRUE(last.is(Kind::storage_full));
}

TEST(IoError, ProgramFailuresCarryNoErrno) {
  auto e = Error::make(Kind::unexpected_eof, "segment ended early");
  EXPECT_EQ(e.kind(), Kind::unexpected_eof);
  // No errno is made up for a failure the program found itself, so callers must test os_errno
  // before using it.
  EXPECT_FALSE(e.os_errno());
  EXPECT_EQ(e.message(), "segment ended early");
  EXPECT_EQ(e.source(), nullptr);
  EXPECT_EQ(e.as_too_new(), nullptr);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(e.payload()));
}

TEST(IoError, JsonPayload) {
  // The position is appended to the message, while the payload keeps the parsed error with its
  // line as a number. The kind is invalid_data unless a second argument names another, as in the
  // last check.
  auto e = Error::from_json({core::json::Class::syntax, 2, 3, "expected ':'"});
  EXPECT_EQ(e.kind(), Kind::invalid_data);
  EXPECT_EQ(e.message(), "expected ':' at line 2 column 3");
  ASSERT_TRUE(std::holds_alternative<core::json::Error>(e.payload()));
  EXPECT_EQ(std::get<core::json::Error>(e.payload()).line, 2u);
  EXPECT_EQ(Error::from_json(core::json::data_error("x"), Kind::invalid_input).kind(), Kind::invalid_input);
}

TEST(IoError, TooNewIsReadOnlyAndSeenThroughWrappers) {
  auto e = Error::too_new({"/Users/ann/Meetings", 3});
  // The kind is the one EROFS maps to, so a caller tells the two apart by as_too_new and by the
  // absent errno.
  EXPECT_EQ(e.kind(), Kind::read_only);
  EXPECT_FALSE(e.os_errno());
  EXPECT_EQ(e.message(), "/Users/ann/Meetings has library_version 3, newer than this program's 2: it is only read");
  ASSERT_NE(e.as_too_new(), nullptr);
  EXPECT_EQ(e.as_too_new()->version, 3u);

  // as_too_new must look through the wrapper, or a caller would lose the library path once the
  // error has been tied to a file.
  auto wrapped = Error::in_file({{}, "config.json", std::make_shared<const Error>(e)});
  ASSERT_NE(wrapped.as_too_new(), nullptr);
  EXPECT_EQ(wrapped.as_too_new()->library, "/Users/ann/Meetings");
}

TEST(IoError, InFileLooksLikeItsSource) {
  auto source = Error::os(EISDIR, "reading state.json");
  // Kind, errno and message all come from the source; the file name and the state values given
  // here are found in the payload alone.
  auto wrapped = Error::in_file({{{"bytes", core::log::Value::bytes(7)}}, "state.json", std::make_shared<const Error>(source)});
  EXPECT_EQ(wrapped.kind(), Kind::is_a_directory);
  EXPECT_EQ(wrapped.os_errno(), EISDIR);
  EXPECT_EQ(wrapped.message(), source.message());
  ASSERT_NE(wrapped.source(), nullptr);
  EXPECT_EQ(wrapped.source()->message(), source.message());
  auto payload = std::get<std::shared_ptr<const core::io::InFile>>(wrapped.payload());
  EXPECT_EQ(payload->file, "state.json");
  ASSERT_EQ(payload->state.size(), 1u);
  EXPECT_EQ(payload->state[0].second.render(), "7");
}
