#pragma once
// The names the built-in model manifest makes known to the logs: model names,
// the file names models are made of and the hosts of download sources. Built
// once per process on first use; empty when the manifest cannot be parsed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/value.hpp"
#include "models/manifest.hpp"

namespace core::models::known_names {

struct Lists {
  std::vector<std::string> models;
  std::vector<std::string> files;
  std::vector<std::string> hosts;
};

// Model names in manifest order without repeats; file names are the last
// component of each file's path; hosts are sorted without repeats.
Lists of(const manifest::Models& models);

// The built-in manifest's lists, shared read-only by all threads.
const std::vector<std::string>& model_names();
const std::vector<std::string>& file_names();
const std::vector<std::string>& host_names();

// The stored entry equal to `name` (a view that lives as long as the process), or nothing.
std::optional<std::string_view> known_model(std::string_view name);
std::optional<std::string_view> known_file(std::string_view name);
std::optional<std::string_view> known_host(std::string_view name);

// Log values of names from outside: the stored entry when known (file names
// also from log::KNOWN_FILES), else the code "other".
log::Value file_value(std::string_view name);
log::Value model_value(std::string_view name);
log::Value host_value(std::string_view name);

}  // namespace core::models::known_names
