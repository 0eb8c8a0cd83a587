/*
 * Turns the raw text of an answer into a typed result or a rejection. The text loses its outer
 * white space and code fence, is parsed as JSON, cleaned of control characters in values and keys,
 * and handed to the checker of its kind. Cleaning comes before the order is taken, so the order
 * and the checkers' pointers rest on the same cleaned keys.
 */
#include "intelligence/submit/check.hpp"

#include "contract/session/queries.hpp"
#include "intelligence/submit/fields.hpp"
#include "text/utf8.hpp"

namespace core::intelligence::submit {

namespace {

using contract::session::trim_white_space;

// Tab and line feed stay, while carriage return (0x0D) counts as control: a "\r\n" inside a text
// becomes "\n".
bool control(char32_t c) { return (c < 0x20 && c != 0x09 && c != 0x0A) || (c >= 0x7F && c <= 0x9F); }

bool has_control(const std::string& s) {
  for (char32_t c : text::utf8::code_points(s))
    if (control(c)) return true;
  return false;
}

std::string cleaned(const std::string& s) {
  std::string out;
  for (char32_t c : text::utf8::code_points(s))
    if (!control(c)) text::utf8::append(out, c);
  return out;
}

// Every text, keys included, without control characters but tab and line
// feed; cleaned where it stands, an object rebuilt only when a key changes.
void clean_value(Json& v) {
  if (v.is_string()) {
    auto& s = v.get_ref<std::string&>();
    if (has_control(s)) s = cleaned(s);
  } else if (v.is_array()) {
    for (auto& e : v) clean_value(e);
  } else if (v.is_object()) {
    // Values are cleaned in place during the walk; a faulty key is only noted, because a key
    // cannot be changed where it stands.
    bool keys = false;
    for (auto it = v.begin(); it != v.end(); ++it) {
      clean_value(it.value());
      keys = keys || has_control(it.key());
    }
    if (!keys) return;
    // Keys that become equal by cleaning fold into one member, and the one later in the walk
    // stands.
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[has_control(it.key()) ? cleaned(it.key()) : it.key()] = std::move(it.value());
    v = std::move(out);
  }
}

}  // namespace

// Drops the first line, with any language word after the fence, and the closing fence:
// "```json\n{}\n```" gives "{}". Without a line feed or a closing fence the trimmed text comes
// back whole, opening fence included.
std::string unfenced(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (t.size() >= 3 && t.starts_with("```")) {
    const auto nl = t.find('\n');
    if (nl != std::string_view::npos) {
      std::string_view rest = t.substr(nl + 1);
      while (!rest.empty()) {
        auto last = text::utf8::last(rest);
        if (!last || !contract::session::trim_white_space(rest.substr(rest.size() - last->length)).empty()) break;
        rest.remove_suffix(last->length);
      }
      if (rest.size() >= 3 && rest.ends_with("```")) return std::string(trim_white_space(rest.substr(0, rest.size() - 3)));
    }
  }
  return std::string(t);
}

// Only the minutes checker is told of a second try; the other kinds judge each try alike.
std::expected<Checked, Rejection> check(Kind kind, std::string_view answer, const CheckInput& input, bool second_try) {
  const std::string text = unfenced(answer);
  json::ParseOptions options;
  options.repeat_allowed = [](const std::vector<std::string>&) { return true; };  // the last value stands
  auto parsed = json::parse(text, options);
  if (!parsed) {
    // Text that does not parse has no pointers, so its place is given as "line:3"; a line of 0 is
    // raised to 1.
    const std::size_t line = std::max<std::size_t>(parsed.error().line, 1);
    return std::unexpected(
        fields::problem("line:" + std::to_string(line), RejectionKind::unreadable, parsed.error().message()));
  }
  if (!parsed->is_object()) return std::unexpected(fields::problem("/", RejectionKind::unreadable));
  Json value = std::move(*parsed);
  clean_value(value);
  const Order order(value);
  switch (kind) {
    case Kind::summary: return fields::check_summary(value, order, input);
    case Kind::names: return fields::check_names(value, order, input);
    case Kind::translate: return fields::check_translate(value, order, input);
    case Kind::minutes: return fields::check_minutes(value, order, input, second_try);
  }
  return std::unexpected(fields::problem("/", RejectionKind::unreadable));
}

}  // namespace core::intelligence::submit
