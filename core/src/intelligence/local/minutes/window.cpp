/*
 * Turns a stretch of transcript lines into prompt text, keeps a run's named counters, and takes
 * CJK characters out of English output. check_cjk reports into the same counters that log_fields
 * later copies out for the log.
 */
#include "intelligence/local/minutes/window.hpp"

#include "intelligence/local/text.hpp"

#include <algorithm>
#include <cstdint>

namespace core::intelligence::local::minutes {

void count(Diagnostics& diagnostics, std::string_view name) {
  auto it = diagnostics.find(name);
  if (it == diagnostics.end())
    diagnostics.emplace(std::string(name), 1);
  else
    ++it->second;
}

log::Fields log_fields(const Diagnostics& diagnostics) {
  log::Fields out;
  for (const auto& [name, n] : diagnostics)
    out.emplace_back(name, log::Value::capped(n));
  return out;
}

std::string joined_lines(const std::vector<input::Line>& lines, std::size_t first, std::size_t end) {
  std::string out;
  for (std::size_t i = first; i < end; ++i) {
    if (i > first) out += '\n';
    out += lines[i].whole;
  }
  return out;
}

std::string window_text(const std::vector<input::Line>& lines, Stretch s, const words::Words& words) {
  std::string own = words.own_head + "\n" + joined_lines(lines, s.from, s.to);
  // An empty context leaves out the earlier heading as well, so the model sees no heading with
  // nothing under it.
  if (s.context_from == s.from) return own;
  return words.earlier_head + "\n" + joined_lines(lines, s.context_from, s.from) + "\n\n" + own;
}

std::optional<std::string> remove_cjk(std::string_view t) { return text::without_cjk(t); }

bool free_of_cjk(const json::Json& value) {
  return !text::has_cjk(value.dump(-1, ' ', false, json::Json::error_handler_t::replace));
}

std::string check_cjk(std::string t, std::string_view lang, Diagnostics& diagnostics) {
  if (lang != "en") return t;
  auto removed = remove_cjk(t);
  if (!removed) return t;
  count(diagnostics, "cjk_removed");
  return std::move(*removed);
}

}  // namespace core::intelligence::local::minutes
