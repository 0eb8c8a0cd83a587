#pragma once
// Chinese names of people written in Latin letters for English text.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace core::contract::pinyin {

// A name as written for a language: the caller's own text when nothing
// changed (it must outlive this value), otherwise a new text.
class Written {
 public:
  static Written borrowed(std::string_view name) { return Written(name); }
  static Written owned(std::string text) { return Written(std::move(text)); }

  // A view only of a name that outlives the statement: a temporary's view would dangle.
  std::string_view view() const& { return changed_ ? std::string_view(owned_) : borrowed_; }
  std::string_view view() const&& = delete;
  bool changed() const { return changed_; }
  std::string str() const { return changed_ ? owned_ : std::string(borrowed_); }
  friend bool operator==(const Written& w, std::string_view s) { return w.view() == s; }

 private:
  explicit Written(std::string_view b) : borrowed_(b) {}
  explicit Written(std::string o) : owned_(std::move(o)), changed_(true) {}
  std::string_view borrowed_;
  std::string owned_;
  bool changed_ = false;
};

// Only "en" romanises; any other language gets the name unchanged.
// The result may borrow `name`, so a temporary string is refused.
Written name_in(std::string_view name, std::string_view lang);
Written name_in(std::string&& name, std::string_view lang) = delete;

// The toneless syllable of one character ("lü" keeps its ü), or nothing.
std::optional<std::string_view> syllables_of(char32_t c);

}  // namespace core::contract::pinyin
