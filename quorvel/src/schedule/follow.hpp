#pragma once
// A moved library taken along: the schedules that record into the old folder
// name the new one, in schedules.json and in their service files. Loaded timers
// keep the arguments they were loaded with; a scheduled start looks its
// library up again by id, so it records into the new folder all the same.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "io/error.hpp"
#include "schedule/store.hpp"

namespace quorvel::schedule {

// What a follow changed, to put back when a later step of the move fails.
struct Followed {
  struct Moved {
    Entry entry;  // as it was
    std::string service;
    std::string timer;
  };
  std::filesystem::path app_data;
  Stored old_store;
  std::vector<Moved> moved;

  // Best effort: the old store and every rewritten unit file's old text back.
  void undo() &&;
};

struct FollowError {
  std::filesystem::path path;
  core::io::Error error;
};

// Two paths name the same library when their canonical forms agree; a path
// that does not resolve takes part as it is.
bool same_library(const std::filesystem::path& a, const std::filesystem::path& b);

[[nodiscard]]
std::expected<Followed, FollowError> follow_library(const std::filesystem::path& app_data,
                                                    const std::filesystem::path& old_library,
                                                    const std::filesystem::path& new_library);

}  // namespace quorvel::schedule
