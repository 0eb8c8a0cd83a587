#pragma once
// What a successful parse found, command by command: each argument given with
// its values in command-line order, and the sub-command that matched.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::cli {

struct ArgMatch {
  std::vector<std::string> values;
  // Index among the command line's words where it was first given.
  std::size_t position = 0;
};

class Matches {
 public:
  explicit Matches(std::string name = {}) : name_(std::move(name)) {}
  Matches(const Matches& other);
  Matches& operator=(const Matches& other);
  Matches(Matches&&) noexcept = default;
  Matches& operator=(Matches&&) noexcept = default;

  // The command these matches belong to.
  const std::string& name() const { return name_; }

  // Whether the argument was given on the command line.
  bool given(std::string_view id) const { return get(id) != nullptr; }
  const ArgMatch* get(std::string_view id) const;
  // The first value, when given.
  std::optional<std::string> value(std::string_view id) const;
  // All values in command-line order (empty when not given).
  std::vector<std::string> values(std::string_view id) const;
  // Arguments in the order they were first given.
  const std::vector<std::pair<std::string, ArgMatch>>& args() const { return args_; }

  const Matches* subcommand() const { return sub_.get(); }
  Matches* subcommand() { return sub_.get(); }

  // For the parser.
  ArgMatch& add(std::string_view id, std::size_t position);
  Matches& set_subcommand(Matches sub);

 private:
  std::string name_;
  std::vector<std::pair<std::string, ArgMatch>> args_;
  std::unique_ptr<Matches> sub_;
};

}  // namespace quorvel::cli
