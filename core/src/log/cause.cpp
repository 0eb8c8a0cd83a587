/*
 * Describes a failure as a chain of codes, from the outermost to the most specific, plus named
 * fields for a log entry. A cause starts from one code, or from an I/O or JSON error that is
 * translated into codes and fields; callers then add outer codes and details, and fields() puts
 * the joined chain ahead of the rest. Separate helpers turn a wait status and a file's state into
 * fields.
 */
#include "log/cause.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>


namespace core::log {

Cause Cause::make(std::string_view code) {
  Cause c;
  c.codes_.push_back(code);
  return c;
}

Cause Cause::io(const io::Error& err) {
  const auto& payload = err.payload();
  // A wrapper carries its source's errno too, so it is looked at first.
  if (auto wrapped = std::get_if<std::shared_ptr<const io::InFile>>(&payload); wrapped && *wrapped) {
    const io::InFile& in = **wrapped;
    // The innermost source decides the codes, through recursion; the wrapper then adds only its
    // file and state. Fields from the source are already in place, so they win over the same keys
    // here.
    Cause c = in.source ? io(*in.source) : make(io::kind_code(err.kind()));
    // The wrapper names one of KNOWN_FILES.
    if (auto f = known_file(in.file)) c.with("file", Value::known(*f));
    for (const auto& [key, value] : in.state) c.with(key, value);
    return c;
  }
  if (auto n = err.os_errno()) {
    // The kind is worked out from the errno itself, not taken from the error's own kind.
    Cause c = make(io::kind_code(io::kind_of_errno(*n)));
    c.errno_code(*n);
    return c;
  }
  if (auto j = std::get_if<json::Error>(&payload)) return json(*j);
  return make(io::kind_code(err.kind()));
}

Cause Cause::json(const json::Error& err) {
  Cause c = make(err.class_code());
  c.within("json");
  if (err.line != 0) {
    c.with("line", Value::count(static_cast<std::int64_t>(err.line)));
    c.with("col", Value::count(static_cast<std::int64_t>(err.col)));
  }
  return c;
}

Cause& Cause::within(std::string_view code) {
  // Outer codes go to the front: a cause made from "eof" and put within "json" reads json.eof.
  codes_.insert(codes_.begin(), code);
  return *this;
}

// The first value given for a key stays and later ones are dropped, so the order of calls decides
// which is logged.
Cause& Cause::with(std::string_view key, Value value) {
  auto same = [&](const Field& f) { return f.first == key; };
  if (std::none_of(fields_.begin(), fields_.end(), same)) fields_.emplace_back(key, std::move(value));
  return *this;
}

Cause& Cause::pid(std::uint32_t pid) { return with("pid", Value::count(static_cast<std::int64_t>(pid))); }
Cause& Cause::sig(std::int32_t sig) { return with("sig", Value::count(sig)); }
Cause& Cause::exit(std::int32_t status) { return with("child_exit", Value::count(status)); }
Cause& Cause::http(std::uint16_t status) { return with("http", Value::count(status)); }
Cause& Cause::errno_code(std::int32_t err) { return with("errno", Value::errno_value(err)); }
Cause& Cause::proxied() { return with("proxy", Value::count(1)); }

Cause& Cause::file_state(const std::filesystem::path& p) {
  for (auto& [key, value] : cause::file_state_fields(p)) with(key, std::move(value));
  return *this;
}

Cause& Cause::ended(int wait_status) {
  for (auto& [key, value] : cause::ended(wait_status)) with(key, std::move(value));
  return *this;
}

Fields Cause::fields() const {
  Fields out;
  out.reserve(fields_.size() + 1);
  out.emplace_back("cause", Value::joined(codes_, "."));
  out.insert(out.end(), fields_.begin(), fields_.end());
  return out;
}

std::string Cause::chain() const {
  std::string out;
  for (std::size_t i = 0; i < codes_.size(); ++i) {
    if (i) out += '.';
    out += codes_[i];
  }
  return out;
}

bool Cause::ends_in(std::string_view code) const { return !codes_.empty() && codes_.back() == code; }

namespace cause {

Fields ended(int wait_status) {
  // The low seven bits hold the ending signal, or 0 after a normal exit, whose status is in the
  // next byte. So 256 means exit status 1, and 139 means signal 11, since the core dump bit 0x80
  // is masked off.
  const int low = wait_status & 0x7f;
  if (low == 0x7f) return {};  // stopped, not ended
  if (low != 0) return {{"sig", Value::count(low)}};
  return {{"child_exit", Value::count((wait_status >> 8) & 0xff)}};
}

io::Error in_file(const std::filesystem::path& p, const io::Error& err) {
  // Known names are ASCII, so an exact match is valid UTF-8 as well.
  auto known = known_file(p.filename().native());
  // A file whose name is not known gets its error back unchanged, so its name does not reach the
  // log from here.
  if (!known) return err;
  // The size and age are taken now, at the time of wrapping, not when the cause is later built.
  return io::Error::in_file(io::InFile{file_state_fields(p), *known, std::make_shared<const io::Error>(err)});
}

Fields file_state_fields(const std::filesystem::path& p) {
  struct stat st {};
  // When the file cannot be examined there are simply no fields; the caller's own error is
  // unaffected.
  if (::stat(p.c_str(), &st) != 0) return {};
  Fields out;
  out.emplace_back("bytes", Value::bytes(static_cast<std::uint64_t>(st.st_size)));
  using namespace std::chrono;
  const auto modified = system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
  const auto now = system_clock::now();
  // A modification time ahead of the clock would give a negative age, so the field is left out.
  if (modified <= now) out.emplace_back("age_s", Value::count(duration_cast<seconds>(now - modified).count()));
  return out;
}

}  // namespace cause

}  // namespace core::log
