/*
 * Keeps arguments in a vector searched from the front, which preserves the order they were first
 * given, and links a command to its sub-command through an owning pointer. Copies clone the whole
 * chain, so two results share nothing.
 */
#include "cli/grammar/matches.hpp"

namespace quorvel::cli {

Matches::Matches(const Matches& other) : name_(other.name_), args_(other.args_) {
  if (other.sub_) sub_ = std::make_unique<Matches>(*other.sub_);
}

Matches& Matches::operator=(const Matches& other) {
  if (this == &other) return *this;
  name_ = other.name_;
  args_ = other.args_;
  sub_ = other.sub_ ? std::make_unique<Matches>(*other.sub_) : nullptr;
  return *this;
}

const ArgMatch* Matches::get(std::string_view id) const {
  for (const auto& [name, match] : args_) {
    if (name == id) return &match;
  }
  return nullptr;
}

std::optional<std::string> Matches::value(std::string_view id) const {
  const auto* match = get(id);
  if (!match || match->values.empty()) return std::nullopt;
  return match->values.front();
}

std::vector<std::string> Matches::values(std::string_view id) const {
  const auto* match = get(id);
  if (!match) return {};
  return match->values;
}

// An id already present gives back its entry with the first position kept. The reference lasts
// only until another id is added, since the vector may then reallocate.
ArgMatch& Matches::add(std::string_view id, std::size_t position) {
  for (auto& [name, match] : args_) {
    if (name == id) return match;
  }
  args_.emplace_back(std::string(id), ArgMatch{{}, position});
  return args_.back().second;
}

Matches& Matches::set_subcommand(Matches sub) {
  sub_ = std::make_unique<Matches>(std::move(sub));
  return *sub_;
}

}  // namespace quorvel::cli
