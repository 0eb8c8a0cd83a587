/*
 * Compiles a JSON Schema document into a graph of nodes and checks JSON values against it. Builder
 * turns the schema into Node objects that point at one another and refuses unsupported or
 * malformed keywords, bad references and endless loops. Checker then walks that graph alongside a
 * value, carrying out the steps each node recorded. With a failure list it goes on past a mismatch
 * to collect more; without one it stops at the first mismatch and returns only the verdict.
 * Building must succeed before any checking, because the walk follows node pointers without
 * testing them. The compiled graph is shared by pointer and is only read after that.
 */
#include "contract/schema/validator.hpp"

#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "contract/schema/pattern.hpp"

namespace core::contract::schema::validator {

// Undoes pointer_token for one token of a JSON pointer. It works in a single pass from left to
// right, so decoded text is not decoded again: "~01" gives "~1", not "/". A "~" that is not
// followed by 0 or 1 is kept as it stands.
std::string pointer_key(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      out += token[i + 1] == '0' ? '~' : '/';
      ++i;
    } else {
      out += token[i];
    }
  }
  return out;
}

namespace {

using json::Json;
using pattern::Pattern;

constexpr std::string_view draft_2020_12 = "https://json-schema.org/draft/2020-12/schema";

// Each JSON type name has its own bit, so a "type" list fits in one unsigned: ["string", "null"]
// is 64 | 1 = 65.
enum TypeBit : unsigned {
  t_null = 1,
  t_boolean = 2,
  t_object = 4,
  t_array = 8,
  t_number = 16,
  t_integer = 32,
  t_string = 64,
};

// The keywords that Checker acts on. "then" and "else" have no step of their own because the if_
// step runs them.
enum class Step : std::uint8_t {
  type, enum_, const_, required, properties, pattern_properties, additional_properties,
  prefix_items, items, min_items, max_items, unique_items, min_properties, max_properties,
  minimum, maximum, exclusive_minimum, exclusive_maximum, min_length, max_length, pattern,
  ref, all_of, any_of, one_of, not_, if_,
};

}  // namespace

// One compiled schema. The fields hold the operands of the steps, and a field means something only
// when its step is in the list. Pointers to other nodes do not own them; Compiled does. Values are
// copied out of the schema, so checking does not go back to the document.
struct Node {
  std::optional<bool> boolean;  // a schema that is just true or false
  std::vector<Step> steps;      // in the order the keywords are written
  unsigned types = 0;
  std::vector<Json> enum_values;
  Json const_value;
  std::vector<std::string> required;
  std::vector<std::pair<std::string, const Node*>> properties;
  std::vector<std::pair<Pattern, const Node*>> pattern_properties;
  // Null when the keyword is absent; only the additional_properties step reads it.
  const Node* additional = nullptr;
  std::vector<const Node*> prefix_items;
  const Node* items = nullptr;
  std::optional<std::uint64_t> min_items, max_items, min_properties, max_properties;
  std::optional<std::uint64_t> min_length, max_length;
  bool unique_items = false;
  // Kept as Json rather than as a floating-point value, so that failure messages can print the
  // bound through dump.
  Json minimum, maximum, exclusive_minimum, exclusive_maximum;
  std::optional<Pattern> pattern;
  const Node* ref = nullptr;
  std::vector<const Node*> all_of, any_of, one_of;
  const Node* not_ = nullptr;
  const Node* if_ = nullptr;
  const Node* then_ = nullptr;
  const Node* else_ = nullptr;
};

// Owns the whole graph. The nodes sit in a deque because appending to one leaves references to
// existing elements valid; with a vector, growth would break every Node pointer handed out so far.
struct Compiled {
  Json root;
  std::deque<Node> nodes;
  const Node* start = nullptr;
};

// Escapes one member name for use in a JSON pointer: "a/b" becomes "a~1b" and "a~b" becomes
// "a~0b". Give it a single name, never a whole pointer, or the separators would be escaped too.
std::string pointer_token(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// Compact, single-line JSON for messages. The replace handler puts U+FFFD in place of bytes that
// are not valid UTF-8, where the default handler would throw while a failure is being described.
std::string json_text(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}
// Wraps the text as a JSON string, so names appear in messages with quotes and escapes.
std::string json_text(const std::string& s) { return json_text(Json(s)); }

// Brings the three number representations to one type for comparison. The unsigned test must come
// first, because is_number_integer is also true for unsigned values, and those above the int64
// maximum would be misread as signed.
long double number_value(const Json& v) {
  if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<long double>(v.get<std::int64_t>());
  return static_cast<long double>(v.get<double>());
}

// Judges by value and not by notation, so 3.0 counts as an integer and 3.5 does not.
bool is_integral(const Json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  // The isfinite test matters because floor of infinity equals infinity and would pass the
  // comparison alone.
  return std::isfinite(d) && std::floor(d) == d;
}

// Any number satisfies t_number, while t_integer takes only integral ones. The default branch
// covers the library's kinds that no schema type name stands for, such as binary.
bool type_matches(unsigned types, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return types & t_null;
    case Json::value_t::boolean: return types & t_boolean;
    case Json::value_t::object: return types & t_object;
    case Json::value_t::array: return types & t_array;
    case Json::value_t::string: return types & t_string;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return (types & t_number) || ((types & t_integer) && is_integral(v));
    default: return false;
  }
}

// Joins the allowed types into a phrase in the order of the table below, not that of the schema.
// String, number and null together give "a string, a number or null".
std::string describe_types(unsigned types) {
  static const std::pair<unsigned, std::string_view> names[] = {
      {t_object, "an object"}, {t_array, "an array"},   {t_string, "a string"},
      {t_integer, "an integer"}, {t_number, "a number"}, {t_boolean, "true or false"},
      {t_null, "null"},
  };
  std::vector<std::string_view> parts;
  for (const auto& [bit, name] : names) {
    if (types & bit) parts.push_back(name);
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += i + 1 == parts.size() ? " or " : ", ";
    out += parts[i];
  }
  return out;
}

std::string_view describe_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "true or false";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    // Names the fraction so that a failed integer check makes sense: 2.5 reads "Expected an
    // integer, found a number with a fraction."
    case Json::value_t::number_float: return is_integral(v) ? "a number" : "a number with a fraction";
    default: return "a number";
  }
}

std::string count_of(std::uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// Three names a, b and c come out as "a", "b" and "c", each quoted by json_text.
std::string joined_names(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += json_text(names[i]);
  }
  return out;
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), which is one per character.
// "é" is the two bytes C3 A9 and counts as 1, where size() would give 2.
std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Walks the schema once, building one node per schema object; a $ref target
// is the same node as the object it points at.
class Builder {
 public:
  // Keeps a reference, so the Compiled must outlive the builder, and its root must be set before
  // run is called.
  explicit Builder(Compiled& c) : c_(c) {}

  // Builds everything reachable from the root and returns the root's node, or the first error
  // found. A missing "$schema" is accepted, and so is a root that is just true or false.
  std::expected<const Node*, CompileError> run() {
    const Json& root = c_.root;
    if (root.is_object()) {
      auto it = root.find("$schema");
      if (it != root.end() && (!it->is_string() || it->get<std::string>() != draft_2020_12)) {
        return std::unexpected(CompileError{"\"$schema\" must name draft 2020-12 (" +
                                            std::string(draft_2020_12) + ")"});
      }
    }
    const Node* start = at("", root);
    // The loop search runs only on a graph that was built without errors.
    if (error_.empty()) check_loops();
    if (!error_.empty()) return std::unexpected(CompileError{error_});
    return start;
  }

 private:
  Compiled& c_;
  // Maps each escaped pointer to its node, with "" for the root. This is what lets a recursive
  // schema become a cyclic graph instead of being expanded forever.
  std::map<std::string, Node*> by_pointer_;
  std::string error_;

  void fail(const std::string& where, std::string_view what) {
    // Keeps the first error and drops later ones, since those may just follow from it. The empty
    // pointer is shown as "#".
    if (error_.empty()) error_ = fmt::format("at \"{}\": {}", where.empty() ? "#" : "#" + where, what);
  }

  // Returns the node for a pointer, creating and filling it on first use. The result is never
  // null, even if the schema is bad; the problem is then in error_.
  Node* at(const std::string& where, const Json& schema) {
    if (auto it = by_pointer_.find(where); it != by_pointer_.end()) return it->second;
    Node& n = c_.nodes.emplace_back();
    // Must happen before fill: a "$ref" inside this schema that leads back here then finds the
    // entry and takes its address, although the node is still incomplete. Registered afterwards,
    // it would recurse without end.
    by_pointer_.emplace(where, &n);
    fill(n, where, schema);
    return &n;
  }

  // Only the key is escaped, as where is already a finished pointer. Member "a/b" below
  // "/properties" gets "/properties/a~1b".
  const Node* child(const std::string& where, std::string_view key, const Json& schema) {
    return at(where + "/" + pointer_token(key), schema);
  }

  // Reads a size limit. An integral float is accepted, so 3.0 means 3. On failure the step is
  // already in the node with an empty limit, but the recorded error makes run refuse the schema.
  std::optional<std::uint64_t> count(const std::string& where, std::string_view key, const Json& v) {
    if (!is_integral(v) || number_value(v) < 0) {
      fail(where, fmt::format("\"{}\" must be a non-negative integer", key));
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(number_value(v));
  }

  // Builds one node per array element, at pointers such as "/allOf/0". The key goes in unescaped
  // because the callers pass only fixed keywords without "~" or "/".
  std::vector<const Node*> schema_list(const std::string& where, const std::string& key, const Json& v) {
    std::vector<const Node*> out;
    if (!v.is_array() || v.empty()) {
      fail(where, fmt::format("\"{}\" must be a non-empty array of schemas", key));
      return out;
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
      out.push_back(at(fmt::format("{}/{}/{}", where, key, i), v[i]));
    }
    return out;
  }

  // Follows a "$ref" through the raw document rather than through the nodes, so it can point ahead
  // to a schema that has not been built yet. It returns null only after recording an error.
  const Node* resolve(const std::string& where, const Json& ref) {
    if (!ref.is_string()) {
      fail(where, "\"$ref\" must be a string");
      return nullptr;
    }
    const auto text = ref.get<std::string>();
    // Accepts "#" for the whole document and "#/..." for a place inside it. Named anchors, other
    // documents and percent-encoded pointers are refused.
    if (text.empty() || text[0] != '#' || text.find('%') != std::string::npos ||
        (text.size() > 1 && text[1] != '/')) {
      fail(where, fmt::format("\"$ref\" {} is not a pointer into this document", json_text(text)));
      return nullptr;
    }
    const std::string target = text.substr(1);
    const Json* v = &c_.root;
    std::size_t i = 1;
    // For "/$defs/a~1b" the first round reads characters 1 to 5 as "$defs", the second starts at 7
    // and reads "a/b", and i = 12 then passes the size of 11. The comparison is <= so that a
    // trailing slash yields a last, empty token, which is a valid member name. An empty target
    // skips the loop and stays at the root.
    while (i <= target.size() && !target.empty()) {
      const std::size_t end = std::min(target.find('/', i), target.size());
      const std::string token = pointer_key(std::string_view(target).substr(i, end - i));
      // The contains test has to precede the lookup, because operator[] on a const object must not
      // be given a missing key.
      if (v->is_object() && v->contains(token)) {
        v = &(*v)[token];
      } else if (v->is_array() && !token.empty() && token.size() <= 9 &&
                 token.find_first_not_of("0123456789") == std::string::npos && std::stoul(token) < v->size()) {
        v = &(*v)[std::stoul(token)];
      } else {
        fail(where, fmt::format("\"$ref\" {} points at nothing", json_text(text)));
        return nullptr;
      }
      i = end + 1;
    }
    // If the target is built or being built under this pointer, its node is reused; otherwise it
    // is built now.
    return at(target, *v);
  }

  // Translates one schema into its node. Operands are checked here, so Checker can rely on their
  // shape. Steps follow the order in which the schema object yields its keys.
  void fill(Node& n, const std::string& where, const Json& schema) {
    if (schema.is_boolean()) {
      n.boolean = schema.get<bool>();
      return;
    }
    if (!schema.is_object()) {
      fail(where, "a schema must be an object or true or false");
      return;
    }
    for (const auto& [key, v] : schema.items()) {
      // After a failure the break and continue statements below lead back here, which ends the
      // work on this node.
      if (!error_.empty()) return;
      if (key == "$schema") {
        // The value itself was already compared in run, which looks only at the root.
        if (!where.empty()) fail(where, "\"$schema\" belongs at the top of the document only");
      } else if (key == "$id") {
        if (!v.is_string()) fail(where, "\"$id\" must be a string");
        if (!where.empty()) fail(where, "an \"$id\" inside the document is not supported");
      } else if (key == "$defs") {
        if (!v.is_object()) {
          fail(where, "\"$defs\" must be an object");
          continue;
        }
        // Definitions are built even if nothing refers to them, so a mistake in an unused one is
        // still reported. They add no step to this node.
        for (const auto& [name, def] : v.items()) at(where + "/$defs/" + pointer_token(name), def);
      } else if (key == "$comment" || key == "title" || key == "description") {
        if (!v.is_string()) fail(where, fmt::format("\"{}\" must be a string", key));
      } else if (key == "default" || key == "examples" || key == "deprecated" || key == "readOnly" ||
                 key == "writeOnly") {
        // Annotations: nothing to check.
      } else if (key == "format") {
        // Only the operand is checked. No step is recorded, so "format" never makes a value fail.
        if (!v.is_string()) fail(where, "\"format\" must be a string");
      } else if (key == "type") {
        n.steps.push_back(Step::type);
        fill_type(n, where, v);
      } else if (key == "enum") {
        if (!v.is_array() || v.empty()) {
          fail(where, "\"enum\" must be a non-empty array");
          continue;
        }
        n.steps.push_back(Step::enum_);
        n.enum_values.assign(v.begin(), v.end());
      } else if (key == "const") {
        n.steps.push_back(Step::const_);
        n.const_value = v;
      } else if (key == "required") {
        if (!v.is_array()) {
          fail(where, "\"required\" must be an array of strings");
          continue;
        }
        for (const auto& name : v) {
          if (!name.is_string()) {
            fail(where, "\"required\" must be an array of strings");
            break;
          }
          n.required.push_back(name.get<std::string>());
        }
        n.steps.push_back(Step::required);
      } else if (key == "properties") {
        if (!v.is_object()) {
          fail(where, "\"properties\" must be an object");
          continue;
        }
        n.steps.push_back(Step::properties);
        for (const auto& [name, sub] : v.items()) {
          n.properties.emplace_back(name, child(where + "/properties", name, sub));
        }
      } else if (key == "patternProperties") {
        if (!v.is_object()) {
          fail(where, "\"patternProperties\" must be an object");
          continue;
        }
        n.steps.push_back(Step::pattern_properties);
        for (const auto& [source, sub] : v.items()) {
          // Patterns are compiled once here and not for each value, which also turns a faulty
          // expression into a schema error.
          auto p = Pattern::compile(source);
          if (!p) {
            fail(where, fmt::format("the pattern {} does not compile: {}", json_text(source), p.error()));
            break;
          }
          n.pattern_properties.emplace_back(std::move(*p), child(where + "/patternProperties", source, sub));
        }
      } else if (key == "additionalProperties") {
        n.steps.push_back(Step::additional_properties);
        n.additional = at(where + "/additionalProperties", v);
      } else if (key == "prefixItems") {
        n.steps.push_back(Step::prefix_items);
        n.prefix_items = schema_list(where, key, v);
      } else if (key == "items") {
        // An array here is the form of earlier drafts, so the message points to the keyword that
        // replaced it.
        if (v.is_array()) {
          fail(where, "\"items\" must be one schema in draft 2020-12 (\"prefixItems\" takes a list)");
          continue;
        }
        n.steps.push_back(Step::items);
        n.items = at(where + "/items", v);
      } else if (key == "minItems") {
        n.steps.push_back(Step::min_items);
        n.min_items = count(where, key, v);
      } else if (key == "maxItems") {
        n.steps.push_back(Step::max_items);
        n.max_items = count(where, key, v);
      } else if (key == "minProperties") {
        n.steps.push_back(Step::min_properties);
        n.min_properties = count(where, key, v);
      } else if (key == "maxProperties") {
        n.steps.push_back(Step::max_properties);
        n.max_properties = count(where, key, v);
      } else if (key == "minLength") {
        n.steps.push_back(Step::min_length);
        n.min_length = count(where, key, v);
      } else if (key == "maxLength") {
        n.steps.push_back(Step::max_length);
        n.max_length = count(where, key, v);
      } else if (key == "uniqueItems") {
        if (!v.is_boolean()) {
          fail(where, "\"uniqueItems\" must be true or false");
          continue;
        }
        // With false there is nothing to enforce, so no step is recorded.
        if (v.get<bool>()) n.steps.push_back(Step::unique_items);
        n.unique_items = v.get<bool>();
      } else if (key == "minimum" || key == "maximum" || key == "exclusiveMinimum" ||
                 key == "exclusiveMaximum") {
        if (!v.is_number()) {
          fail(where, fmt::format("\"{}\" must be a number", key));
          continue;
        }
        if (key == "minimum") {
          n.steps.push_back(Step::minimum);
          n.minimum = v;
        } else if (key == "maximum") {
          n.steps.push_back(Step::maximum);
          n.maximum = v;
        } else if (key == "exclusiveMinimum") {
          n.steps.push_back(Step::exclusive_minimum);
          n.exclusive_minimum = v;
        } else {
          n.steps.push_back(Step::exclusive_maximum);
          n.exclusive_maximum = v;
        }
      } else if (key == "pattern") {
        if (!v.is_string()) {
          fail(where, "\"pattern\" must be a string");
          continue;
        }
        auto p = Pattern::compile(v.get<std::string>());
        if (!p) {
          fail(where, fmt::format("the pattern {} does not compile: {}", json_text(v), p.error()));
          continue;
        }
        n.steps.push_back(Step::pattern);
        n.pattern = std::move(*p);
      } else if (key == "$ref") {
        n.steps.push_back(Step::ref);
        // A null result leaves a step without a target, but resolve has then recorded an error and
        // the node never reaches Checker.
        n.ref = resolve(where, v);
      } else if (key == "allOf") {
        n.steps.push_back(Step::all_of);
        n.all_of = schema_list(where, key, v);
      } else if (key == "anyOf") {
        n.steps.push_back(Step::any_of);
        n.any_of = schema_list(where, key, v);
      } else if (key == "oneOf") {
        n.steps.push_back(Step::one_of);
        n.one_of = schema_list(where, key, v);
      } else if (key == "not") {
        n.steps.push_back(Step::not_);
        n.not_ = at(where + "/not", v);
      } else if (key == "if") {
        n.steps.push_back(Step::if_);
        n.if_ = at(where + "/if", v);
      } else if (key == "then") {
        // Without an "if" beside it, this schema is still built and its errors reported, but no
        // step ever applies it.
        n.then_ = at(where + "/then", v);
      } else if (key == "else") {
        n.else_ = at(where + "/else", v);
      } else {
        // Unknown keywords are errors rather than being ignored, so a misspelling such as
        // "requred" is caught at compile time instead of silently weakening the schema.
        fail(where, fmt::format("the keyword {} is not supported", json_text(key)));
      }
    }
  }

  // Sets the bits of n.types from one name or a list of names. An empty list goes to the last
  // branch, where it gives 0 as a non-string and is refused.
  void fill_type(Node& n, const std::string& where, const Json& v) {
    auto bit = [](const Json& name) -> unsigned {
      if (!name.is_string()) return 0;
      const auto s = name.get<std::string>();
      if (s == "null") return t_null;
      if (s == "boolean") return t_boolean;
      if (s == "object") return t_object;
      if (s == "array") return t_array;
      if (s == "number") return t_number;
      if (s == "integer") return t_integer;
      if (s == "string") return t_string;
      return 0;
    };
    if (v.is_array() && !v.empty()) {
      for (const auto& name : v) {
        const unsigned b = bit(name);
        // A bit that is already set means a repeated name. "integer" and "number" have different
        // bits, so they may stand together.
        if (b == 0 || (n.types & b)) {
          fail(where, "\"type\" must list distinct type names");
          return;
        }
        n.types |= b;
      }
    } else {
      n.types = bit(v);
      if (n.types == 0) fail(where, "\"type\" must be a type name or a list of them");
    }
  }

  // A chain of applicators that comes back to the same schema without going
  // into a member or an item would never end.
  void check_loops() {
    std::map<const Node*, int> colour;  // 1 on the path, 2 done
    std::vector<std::pair<const Node*, std::size_t>> stack;
    // Lists only the schemas that apply to the same value. Properties and items are left out
    // because each of those moves to a smaller part of the value, so recursion through them ends.
    auto next_of = [](const Node* n) {
      std::vector<const Node*> out;
      for (const Node* p : {n->ref, n->not_, n->if_, n->then_, n->else_}) {
        if (p) out.push_back(p);
      }
      for (const auto* list : {&n->all_of, &n->any_of, &n->one_of}) out.insert(out.end(), list->begin(), list->end());
      return out;
    };
    for (const Node& start : c_.nodes) {
      if (colour[&start] != 0) continue;
      stack.emplace_back(&start, 0);
      colour[&start] = 1;
      while (!stack.empty()) {
        // These names refer into the stack's top element, so they must not be used after the
        // emplace_back below, which may move the storage. The index is therefore advanced before
        // the push.
        auto& [node, index] = stack.back();
        const auto next = next_of(node);
        if (index >= next.size()) {
          colour[node] = 2;
          stack.pop_back();
          continue;
        }
        const Node* to = next[index++];
        if (colour[to] == 1) {
          error_ = "a \"$ref\" loop that never reaches a member or an item";
          return;
        }
        if (colour[to] == 0) {
          colour[to] = 1;
          stack.emplace_back(to, 0);
        }
      }
    }
  }
};

class Checker {
 public:
  // A null list selects the quiet mode, in which only the verdict matters.
  explicit Checker(std::vector<Failure>* out) : out_(out) {}

  // Tells whether the value satisfies the node. Keywords meant for another type of value are
  // passed over, so "minLength" says nothing about a number. The recursion ends because
  // check_loops has ruled out cycles that stay on one value.
  bool check(const Node& n, const Json& v) {
    if (n.boolean) {
      if (*n.boolean) return true;
      fail("false", "No value is allowed here.");
      return false;
    }
    bool ok = true;
    bool type_failed = false;
    for (const Step step : n.steps) {
      // In quiet mode one mismatch settles the answer. With a list the remaining steps still run
      // to report further failures.
      if (!ok && !out_) return false;
      switch (step) {
        case Step::type:
          if (!type_matches(n.types, v)) {
            fail("type", fmt::format("Expected {}, found {}.", describe_types(n.types), describe_value(v)));
            ok = false;
            // Silences the enum and const steps that come after this one in the same node.
            type_failed = true;
          }
          break;
        case Step::enum_: {
          // A value of the wrong type already has its failure.
          if (type_failed) break;
          bool found = false;
          for (const auto& e : n.enum_values) found = found || equal(e, v);
          if (!found) {
            std::string list;
            for (std::size_t i = 0; i < n.enum_values.size(); ++i) {
              if (i > 0) list += ", ";
              list += json_text(n.enum_values[i]);
            }
            fail("enum", n.enum_values.size() == 1 ? fmt::format("Expected {}.", list)
                                                   : fmt::format("Expected one of {}.", list));
            ok = false;
          }
          break;
        }
        case Step::const_:
          if (type_failed) break;
          if (!equal(n.const_value, v)) {
            fail("const", fmt::format("Expected {}.", json_text(n.const_value)));
            ok = false;
          }
          break;
        case Step::required:
          if (!v.is_object()) break;
          for (const auto& name : n.required) {
            if (!v.contains(name)) {
              // The location is that of the object, as the member does not exist; its name travels
              // in the missing field.
              fail("required", fmt::format("The required property {} is missing.", json_text(name)), {}, name);
              ok = false;
              if (!out_) return false;
            }
          }
          break;
        case Step::properties:
          if (!v.is_object()) break;
          for (const auto& [name, sub] : n.properties) {
            auto it = v.find(name);
            if (it == v.end()) continue;
            // The call stands before "&& ok" on purpose: the other way round, an earlier failure
            // would skip it and hide the failures inside this member. The same order is used in
            // the steps below.
            ok = descend(name, *sub, *it) && ok;
            if (!ok && !out_) return false;
          }
          break;
        case Step::pattern_properties:
          if (!v.is_object()) break;
          // A name can match several patterns, and then every matching schema applies to the
          // member.
          for (const auto& [name, member] : v.items()) {
            for (const auto& [p, sub] : n.pattern_properties) {
              if (!p.search(name)) continue;
              ok = descend(name, *sub, member) && ok;
              if (!ok && !out_) return false;
            }
          }
          break;
        case Step::additional_properties:
          if (!v.is_object()) break;
          ok = additional(n, v) && ok;
          break;
        case Step::prefix_items:
          if (!v.is_array()) break;
          // Stops at the shorter of the two lists, so an array with fewer items than prefix
          // schemas does not fail here.
          for (std::size_t i = 0; i < n.prefix_items.size() && i < v.size(); ++i) {
            ok = descend(std::to_string(i), *n.prefix_items[i], v[i]) && ok;
            if (!ok && !out_) return false;
          }
          break;
        case Step::items:
          if (!v.is_array()) break;
          // Starts after the items covered by "prefixItems", or at 0 if there are none. The prefix
          // list is complete before checking starts, so the order of the two steps does not
          // matter.
          for (std::size_t i = n.prefix_items.size(); i < v.size(); ++i) {
            ok = descend(std::to_string(i), *n.items, v[i]) && ok;
            if (!ok && !out_) return false;
          }
          break;
        case Step::min_items:
          if (v.is_array() && n.min_items && v.size() < *n.min_items) {
            fail("minItems", fmt::format("The array must have at least {}.", count_of(*n.min_items, "item", "items")));
            ok = false;
          }
          break;
        case Step::max_items:
          if (v.is_array() && n.max_items && v.size() > *n.max_items) {
            fail("maxItems", fmt::format("The array must have at most {}.", count_of(*n.max_items, "item", "items")));
            ok = false;
          }
          break;
        case Step::unique_items:
          if (!v.is_array()) break;
          ok = unique(v) && ok;
          break;
        case Step::min_properties:
          if (v.is_object() && n.min_properties && v.size() < *n.min_properties) {
            fail("minProperties", fmt::format("The object must have at least {}.",
                                              count_of(*n.min_properties, "property", "properties")));
            ok = false;
          }
          break;
        case Step::max_properties:
          if (v.is_object() && n.max_properties && v.size() > *n.max_properties) {
            fail("maxProperties", fmt::format("The object must have at most {}.",
                                              count_of(*n.max_properties, "property", "properties")));
            ok = false;
          }
          break;
        case Step::minimum:
          if (v.is_number() && number_value(v) < number_value(n.minimum)) {
            fail("minimum", fmt::format("The value must be at least {}.", n.minimum.dump()));
            ok = false;
          }
          break;
        case Step::maximum:
          if (v.is_number() && number_value(v) > number_value(n.maximum)) {
            fail("maximum", fmt::format("The value must be at most {}.", n.maximum.dump()));
            ok = false;
          }
          break;
        case Step::exclusive_minimum:
          if (v.is_number() && number_value(v) <= number_value(n.exclusive_minimum)) {
            fail("exclusiveMinimum", fmt::format("The value must be greater than {}.", n.exclusive_minimum.dump()));
            ok = false;
          }
          break;
        case Step::exclusive_maximum:
          if (v.is_number() && number_value(v) >= number_value(n.exclusive_maximum)) {
            fail("exclusiveMaximum", fmt::format("The value must be less than {}.", n.exclusive_maximum.dump()));
            ok = false;
          }
          break;
        case Step::min_length:
          if (v.is_string() && n.min_length && code_points(v.get_ref<const std::string&>()) < *n.min_length) {
            fail("minLength", fmt::format("The text must have at least {}.",
                                          count_of(*n.min_length, "character", "characters")));
            ok = false;
          }
          break;
        case Step::max_length:
          if (v.is_string() && n.max_length && code_points(v.get_ref<const std::string&>()) > *n.max_length) {
            fail("maxLength", fmt::format("The text must have at most {}.",
                                          count_of(*n.max_length, "character", "characters")));
            ok = false;
          }
          break;
        case Step::pattern:
          if (v.is_string() && !n.pattern->search(v.get_ref<const std::string&>())) {
            fail("pattern", fmt::format("The text does not match the pattern {}.", json_text(n.pattern->source())));
            ok = false;
          }
          break;
        // The target applies to the same value, so the location is unchanged.
        case Step::ref: ok = check(*n.ref, v) && ok; break;
        case Step::all_of:
          for (const Node* sub : n.all_of) {
            ok = check(*sub, v) && ok;
            if (!ok && !out_) return false;
          }
          break;
        case Step::any_of: {
          bool any = false;
          // Forms are tried quietly, so the reasons why each one failed are not listed, and trying
          // stops at the first match.
          for (const Node* sub : n.any_of) any = any || quietly(*sub, v);
          if (!any) {
            fail("anyOf", "The value does not match any of the forms allowed here.");
            ok = false;
          }
          break;
        }
        case Step::one_of: {
          std::size_t matched = 0;
          // Every form has to be tried, since a second match is a failure too. With the forms
          // "integer" and "number", 3 matches both and fails, while 2.5 matches one and passes.
          for (const Node* sub : n.one_of) matched += quietly(*sub, v) ? 1 : 0;
          if (matched == 0) {
            fail("oneOf", "The value does not match any of the forms allowed here.");
            ok = false;
          } else if (matched > 1) {
            fail("oneOf", "The value matches more than one of the forms allowed here; it has to match exactly one.");
            ok = false;
          }
          break;
        }
        case Step::not_:
          if (quietly(*n.not_, v)) {
            fail("not", "The value has a form that is not allowed here.");
            ok = false;
          }
          break;
        case Step::if_:
          // The condition only chooses a branch; its own mismatch is not a failure. If the chosen
          // branch is absent, the value passes this step.
          if (quietly(*n.if_, v)) {
            if (n.then_) ok = check(*n.then_, v) && ok;
          } else if (n.else_) {
            ok = check(*n.else_, v) && ok;
          }
          break;
      }
    }
    return ok;
  }

 private:
  std::vector<Failure>* out_;
  // JSON pointer to the value being checked, empty at the root. descend extends and restores it.
  std::string location_;

  // Records a failure at the current location. Steps call it in quiet mode as well, where it does
  // nothing, so they must also set their own verdict.
  void fail(std::string_view keyword, std::string message, std::vector<std::string> unexpected = {},
            std::optional<std::string> missing = std::nullopt) {
    if (!out_) return;
    out_->push_back(Failure{location_, std::string(keyword), std::move(message), std::move(unexpected),
                            std::move(missing)});
  }

  // Checks a member or an item one level down. At "/a", the token "b/c" makes the location
  // "/a/b~1c", and cutting it back to the old length afterwards restores "/a" for the siblings.
  bool descend(const std::string& token, const Node& n, const Json& v) {
    const std::size_t before = location_.size();
    location_ += '/';
    location_ += pointer_token(token);
    const bool ok = check(n, v);
    location_.resize(before);
    return ok;
  }

  // Uses a separate checker without a list, so a mismatch in a trial form leaves no trace in the
  // caller's failures.
  static bool quietly(const Node& n, const Json& v) { return Checker(nullptr).check(n, v); }

  // Applies "additionalProperties" to members that neither "properties" nor "patternProperties" of
  // this same node covers. Names known only to a schema under "allOf" or "$ref" still count as
  // additional.
  bool additional(const Node& n, const Json& v) {
    std::vector<std::string> extra;
    bool ok = true;
    for (const auto& [name, member] : v.items()) {
      bool listed = false;
      for (const auto& [known, sub] : n.properties) listed = listed || known == name;
      for (const auto& [p, sub] : n.pattern_properties) listed = listed || p.search(name);
      if (listed) continue;
      // With a plain false the names are gathered into one failure for the object, instead of a
      // separate "No value is allowed here." for each member.
      if (n.additional->boolean && !*n.additional->boolean) {
        extra.push_back(name);
        if (!out_) return false;
      } else {
        ok = descend(name, *n.additional, member) && ok;
        if (!ok && !out_) return false;
      }
    }
    if (!extra.empty()) {
      // The message has to be finished before extra is moved into the failure below.
      std::string message = extra.size() == 1
                                ? fmt::format("The property {} is not allowed here.", json_text(extra[0]))
                                : fmt::format("The properties {} are not allowed here.", joined_names(extra));
      fail("additionalProperties", std::move(message), std::move(extra));
      ok = false;
    }
    return ok;
  }

  // Compares each pair until two are equal, so the cost grows with the square of the length. For
  // [1, 2, 1.0] it reports items 0 and 2 and looks no further.
  bool unique(const Json& v) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      for (std::size_t j = i + 1; j < v.size(); ++j) {
        if (equal(v[i], v[j])) {
          fail("uniqueItems", fmt::format("Items {} and {} are the same; every item must be different.", i, j));
          return false;
        }
      }
    }
    return true;
  }
};

}  // namespace

// Equality as JSON Schema sees it: numbers compare by value whatever their representation, so 1
// equals 1.0, also deep inside arrays and objects. That is why containers are walked here instead
// of being left to the library's operator.
bool equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return number_value(a) == number_value(b);
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes, finding every key of a in b proves that the key sets are the same, so b
    // needs no pass of its own. Member order plays no part.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto it = b.find(key);
      if (it == b.end() || !equal(value, *it)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!equal(a[i], b[i])) return false;
    }
    return true;
  }
  // Only non-number scalars of the same type get here, such as strings, booleans and null.
  return a == b;
}

// The schema is copied into the shared object first, because the builder reads it from there. On
// an error that object is dropped along with its partly built nodes.
std::expected<Validator, CompileError> Validator::compile(const Json& schema) {
  auto compiled = std::make_shared<Compiled>();
  compiled->root = schema;
  auto start = Builder(*compiled).run();
  if (!start) return std::unexpected(start.error());
  compiled->start = *start;
  Validator v;
  v.compiled_ = std::move(compiled);
  return v;
}

// Returns the failures in the order the walk meets them; an empty list means that the value is
// valid.
std::vector<Failure> Validator::validate(const Json& instance) const {
  std::vector<Failure> out;
  Checker(&out).check(*compiled_->start, instance);
  return out;
}

// Gives the same verdict as an empty result from validate, but stops at the first mismatch and
// keeps no failure list.
bool Validator::valid(const Json& instance) const { return Checker(nullptr).check(*compiled_->start, instance); }

}  // namespace core::contract::schema::validator
