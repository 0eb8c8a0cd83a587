/*
 * Guards English minutes against CJK in two places. reply_in_language wraps a model call and may
 * repeat it once with the same arguments; finish_text works on a single written string. They share
 * no state beyond the caller's Diagnostics, where a repeated ask is counted.
 */
#include "intelligence/local/minutes/language.hpp"

#include "intelligence/local/minutes/steps.hpp"
#include "intelligence/local/text.hpp"

namespace core::intelligence::local::minutes {

namespace {

bool english(std::string_view lang) { return lang == "en"; }

// Whether the reply is JSON whose compact text holds CJK.
bool cjk_in(const client::Content& reply) {
  const auto* json = std::get_if<client::Content::Json>(&reply.value);
  return json && !free_of_cjk(json->value);
}

}  // namespace

std::expected<client::Content, Failure> reply_in_language(client::Model& model, std::string_view lang,
                                                          std::string_view label, std::string_view prompt,
                                                          const json::Json& schema, std::uint32_t max_tokens,
                                                          Diagnostics& diagnostics) {
  auto first = model.reply(label, prompt, schema, max_tokens);
  if (!first || !english(lang) || !cjk_in(*first)) return first;
  count(diagnostics, "lang_retried");
  auto second = model.reply(label, prompt, schema, max_tokens);
  if (!second) return second;
  // cjk_in is also false for a reply that is not JSON, so the type is tested first; otherwise such
  // a reply would replace the first one.
  if (std::holds_alternative<client::Content::Json>(second->value) && !cjk_in(*second)) return second;
  return first;
}

std::string finish_text(std::string_view written, std::uint32_t limit, std::string_view lang,
                        const std::vector<std::string>& speakers, const words::Words& words,
                        Diagnostics& diagnostics) {
  const std::string cleaned = text::clean_up(written, speakers, bracketed_phrases(words));
  // The CJK check comes last, so it sees only the text that survives cleaning and cutting.
  return check_cjk(text::cut_at_sentence(cleaned, lang, written, limit), lang, diagnostics);
}

}  // namespace core::intelligence::local::minutes
