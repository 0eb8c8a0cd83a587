#pragma once
// The form a settings file's value must have, checked by the strict reader
// while it reads (so the first fault in the text is the one reported): the
// scalar kinds the records use, lists, words of an enumeration and records
// whose keys are known.
#include <string>
#include <vector>

namespace core::json {

struct ShapeField;

struct Shape {
  enum class Kind {
    any,      // anything well-formed; a key given twice keeps the last value
    u32,      // a whole number from 0 to 2^32 - 1
    string,
    boolean,
    list,     // of `element`
    word,     // one of `words`, as a string or a one-key object {word: null}
    record,   // an object of `fields`; other keys are read over
  };
  Kind kind = Kind::any;
  bool nullable = false;           // null reads as absent
  std::string name;                // of a word or record, as errors name it
  std::vector<std::string> words;  // of a word
  std::vector<Shape> element;      // of a list: one shape
  std::vector<ShapeField> fields;  // of a record, in the order missing ones are named
};

struct ShapeField {
  std::string key;
  bool required = false;
  Shape shape;
};

}  // namespace core::json
