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

  std::string_view view() const { return changed_ ? std::string_view(owned_) : borrowed_; }
  bool changed() const { return changed_; }
  std::string str() const { return std::string(view()); }
  operator std::string_view() const { return view(); }
  friend bool operator==(const Written& w, std::string_view s) { return w.view() == s; }

 private:
  explicit Written(std::string_view b) : borrowed_(b) {}
  explicit Written(std::string o) : owned_(std::move(o)), changed_(true) {}
  std::string_view borrowed_;
  std::string owned_;
  bool changed_ = false;
};

// Only "en" romanises; any other language gets the name unchanged.
Written name_in(std::string_view name, std::string_view lang);

// The toneless syllable of one character ("lü" keeps its ü), or nothing.
std::optional<std::string_view> syllables_of(char32_t c);

}  // namespace core::contract::pinyin
