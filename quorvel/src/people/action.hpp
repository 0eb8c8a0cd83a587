#pragma once
// The `people` sub-commands and their arguments, as the parser reads them.
#include <string>
#include <variant>

namespace quorvel::cli::commands {

struct PeopleAction {
  struct List {
    bool operator==(const List&) const = default;
  };
  struct Forget {
    std::string name;
    bool confirm = false;
    bool operator==(const Forget&) const = default;
  };
  struct Rename {
    std::string name;
    std::string new_name;
    bool confirm = false;
    bool operator==(const Rename&) const = default;
  };
  using Variant = std::variant<List, Forget, Rename>;
  Variant value;
  bool operator==(const PeopleAction&) const = default;
};

}  // namespace quorvel::cli::commands
