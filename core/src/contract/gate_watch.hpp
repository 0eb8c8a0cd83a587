#pragma once
// The version gate for one path that one writer changes again and again (a
// transcript appended line by line): the walk up the folders is made once, and
// afterwards only the settings file of the library it stopped at is looked at.
// The walk is made again whenever that file was replaced or changed since, so
// a library migrated to a newer version meanwhile is refused from the next
// write on, as with gate::check. Outside any library every check walks.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "contract/gate.hpp"

namespace core::contract::gate {

class Watch {
 public:
  explicit Watch(std::filesystem::path p) : path_(std::move(p)) {}
  Result check();

 private:
  std::filesystem::path path_;
  std::optional<std::filesystem::path> settings_;
  struct ::stat seen_ {};
  Result last_;
};

}  // namespace core::contract::gate
