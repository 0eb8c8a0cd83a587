#pragma once
// A Cause is the machine-readable account of one failure: a path of stable
// snake_case codes (outermost step first) plus typed fields. It never carries
// free text: every field is a log Value.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "io/error.hpp"
#include "json/strict.hpp"
#include "log/value.hpp"

namespace core::log {

class Cause {
 public:
  // A cause of exactly one code.
  static Cause make(std::string_view code);
  static Cause io(const io::Error& err);
  static Cause json(const json::Error& err);

  // Builders change the cause and give it back.
  Cause& within(std::string_view code);
  Cause& with(std::string_view key, Value value);  // the first value given for a key stays
  Cause& pid(std::uint32_t pid);
  Cause& sig(std::int32_t sig);
  Cause& exit(std::int32_t status);
  Cause& http(std::uint16_t status);
  Cause& errno_code(std::int32_t err);
  Cause& proxied();
  Cause& file_state(const std::filesystem::path& p);
  Cause& ended(int wait_status);

  // "cause" (the dotted code path) first, then every field.
  Fields fields() const;
  // The code path joined by ".".
  std::string chain() const;
  bool ends_in(std::string_view code) const;
  const std::vector<std::string_view>& codes() const { return codes_; }
  const Fields& own_fields() const { return fields_; }

 private:
  std::vector<std::string_view> codes_;
  Fields fields_;
};

namespace cause {

// How a child process ended, from its raw wait status.
Fields ended(int wait_status);
// The error tagged with the file when its last component is one of KNOWN_FILES.
io::Error in_file(const std::filesystem::path& p, const io::Error& err);
// "bytes" and, when known and not in the future, "age_s".
Fields file_state_fields(const std::filesystem::path& p);

}  // namespace cause

}  // namespace core::log
