#pragma once
// The strict reader's check of a value against its shape, one reading event
// at a time, and the settings files' way of placing a failure. Used by the
// reader only.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/shape.hpp"
#include "json/strict.hpp"

namespace core::json::detail {

// The failure at `index` bytes into `text`: its line, and the characters read
// on that line before the index.
Error settings_error(std::string_view text, std::size_t index, Class cls, std::string message);

// The index of the first byte at or after `at` that is not JSON white space.
std::size_t skip_space(std::string_view text, std::size_t at);

class ShapeCheck {
 public:
  ShapeCheck(const Shape& root, std::string_view text) : root_(root), text_(text) {}

  // `end` is the index just after the token; `begin` that of an opening bracket.
  [[nodiscard]] std::optional<Error> scalar(const Json& value, std::size_t end);
  [[nodiscard]] std::optional<Error> open(bool object, std::size_t begin);
  [[nodiscard]] std::optional<Error> key(const std::string& key, std::size_t end);
  [[nodiscard]] std::optional<Error> close(std::size_t end);

 private:
  struct Frame {
    const Shape* shape = nullptr;  // of the open list or record; nothing inside a value of any form
    bool variant = false;          // a word in its object form
    int stage = 0;                 // of a variant: 0 before its key, 1 before its null, 2 after it
    std::size_t null_end = 0;      // of a variant: where its null ended
    std::vector<bool> seen;        // of a record: the fields given
    const Shape* next = nullptr;   // the shape of the value read next; nothing for any form
  };

  // The shape the next value must have; nothing when any form will do.
  const Shape* expected() const;
  [[nodiscard]] std::optional<Error> data(std::size_t index, std::string message) const;
  [[nodiscard]] std::optional<Error> wrong_type(const std::string& found, const Shape& wanted, std::size_t index) const;

  const Shape& root_;
  std::string_view text_;
  bool started_ = false;
  std::vector<Frame> frames_;
};

}  // namespace core::json::detail
