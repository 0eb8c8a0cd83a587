#include "json/strict.hpp"

#include <fmt/format.h>

namespace core::json {

std::string_view Error::class_code() const {
  switch (cls) {
    case Class::syntax: return "syntax";
    case Class::eof: return "eof";
    case Class::data: return "data";
    case Class::io: return "io";
  }
  return "syntax";
}

std::string Error::message() const {
  if (line == 0) return text;
  return fmt::format("{} at line {} column {}", text, line, col);
}

Error data_error(std::string text) { return Error{Class::data, 0, 0, std::move(text)}; }

}  // namespace core::json
