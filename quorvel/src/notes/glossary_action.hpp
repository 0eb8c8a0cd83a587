#pragma once
// The `glossary` sub-commands and their arguments, as the parser reads them.
#include <optional>
#include <string>
#include <variant>

namespace quorvel::cli::commands {

struct GlossaryAction {
  struct Add {
    std::string spelling;
    // Several misheard forms are one text with commas; the command splits it.
    std::optional<std::string> alias{};
    std::optional<std::string> note{};
    bool operator==(const Add&) const = default;
  };
  struct Remove {
    std::string spelling;
    bool operator==(const Remove&) const = default;
  };
  using Variant = std::variant<Add, Remove>;
  Variant value;
  bool operator==(const GlossaryAction&) const = default;
};

}  // namespace quorvel::cli::commands
