/*
 * Turns the stored case of a Failure into a code, a readable text and a log cause.
 */
#include "intelligence/local/failure.hpp"

#include "text/white_space.hpp"

namespace core::intelligence::local {

std::string_view Failure::code() const {
  // Indexed by the variant's alternative, so the order must follow Value: Start is alternative 1
  // and gives "start".
  static constexpr std::string_view codes[] = {"busy", "start", "call", "timed_out", "interrupted"};
  return codes[v_.index()];
}

std::optional<std::string> Failure::said() const {
  const std::string* text = nullptr;
  if (auto* s = std::get_if<Start>(&v_)) text = &s->text;
  if (auto* c = std::get_if<Call>(&v_)) text = &c->text;
  if (!text || core::text::is_blank(*text)) return std::nullopt;
  return *text;
}

log::Cause Failure::cause() const {
  const log::Cause* carried = nullptr;
  if (auto* s = std::get_if<Start>(&v_)) carried = &s->cause;
  if (auto* c = std::get_if<Call>(&v_)) carried = &c->cause;
  // Without a carried cause the code itself is the base, so it is not added a second time.
  log::Cause out = carried ? *carried : log::Cause::make(code());
  if (carried) out.within(code());
  out.within("local");
  return out;
}

}  // namespace core::intelligence::local
