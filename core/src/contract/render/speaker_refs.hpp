#pragma once
// People in stored texts are speaker numbers: "S3" in transcript lines and
// bare in summaries, "{S3}" in minutes. Names are put in only when a text is
// shown, so a speaker named later is named at the next rendering.
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "contract/render/card_words.hpp"
#include "contract/session/speakers.hpp"

namespace core::contract::render {

// What an unnamed speaker is shown as, given its label.
using SpeakerFallback = std::function<std::string(std::string_view label)>;

// "S" and digits: the book's numbered speaker; any other label as it is.
std::string speaker_fallback(const CardWords& words, std::string_view label);
// speaker_fallback over one book (which must outlive the result).
SpeakerFallback fallback_over(const CardWords& words);

// The label as the transcript notes show it: the stored name exactly as
// stored, else the unknown speaker for "?" (as the live screen says it), else
// the numbered speaker for "S" and digits, else the label.
std::string speaker_called(const session::Speakers& speakers, std::string_view label, const CardWords& words);

// The text with the bare numbers of known speakers replaced by their names
// (written for `lang`), or by the fallback for a known speaker without a name.
// Numbers that are no speaker's key stay, so a product called S7 survives.
std::string with_names_or(std::string_view text, const session::Speakers& speakers, std::string_view lang,
                          const SpeakerFallback& fallback);

}  // namespace core::contract::render

namespace core::contract::minutes {

// The text with every placeholder "{S<digits>}" replaced by the speaker's name
// written for `lang`, or by the fallback; a name is spaced against CJK text.
std::string with_speakers_or(std::string_view text, const session::Speakers& speakers, std::string_view lang,
                             const render::SpeakerFallback& fallback);

// The labels the text's placeholders name, in order, repeats included.
std::vector<std::string> placeholders(std::string_view text);

// The labels of `known` that the text writes as bare numbers (outside
// placeholders), each once, in order of first appearance.
std::vector<std::string> bare_numbers(std::string_view text, const std::set<std::string>& known);

}  // namespace core::contract::minutes
