#pragma once
// The prompts folder: one Markdown template per task kind ("minutes.md", …)
// and a "local" subfolder for the on-device model's templates. Named by
// QUORVEL_PROMPTS_DIR, else installed beside the executable.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "contract/session/enums.hpp"

namespace core::intelligence::template_ {

using contract::session::Kind;

class TemplateError {
 public:
  struct NotFound { std::vector<std::filesystem::path> tried; };
  struct Missing { std::filesystem::path file; };
  struct Unreadable { std::filesystem::path file; std::string error; };

  TemplateError(NotFound v) : v_(std::move(v)) {}
  TemplateError(Missing v) : v_(std::move(v)) {}
  TemplateError(Unreadable v) : v_(std::move(v)) {}
  const std::variant<NotFound, Missing, Unreadable>& value() const { return v_; }
  std::string message() const;

 private:
  std::variant<NotFound, Missing, Unreadable> v_;
};

// The folders tried, in order: the environment's folder alone when given,
// else the installation's share/quorvel/prompts and the bundle's Resources/prompts.
std::vector<std::filesystem::path> candidates(const std::optional<std::filesystem::path>& env_folder,
                                              const std::optional<std::filesystem::path>& executable);
// The prompts folder, absolute; looked up afresh at every call.
[[nodiscard]] std::expected<std::filesystem::path, TemplateError> prompts_dir();
// The prompts folder when it holds the kind's template as a regular file.
[[nodiscard]] std::expected<std::filesystem::path, TemplateError> prompts_for(Kind kind);
// The prompts folder (not its subfolder) when "local" holds the kind's template.
[[nodiscard]] std::expected<std::filesystem::path, TemplateError> local_prompts_for(Kind kind);
std::filesystem::path local_dir(const std::filesystem::path& prompts);
// The text of the kind's template file.
[[nodiscard]] std::expected<std::string, TemplateError> read(const std::filesystem::path& prompts, Kind kind);
// "<kind>.md".
std::string file_name(Kind kind);

}  // namespace core::intelligence::template_
