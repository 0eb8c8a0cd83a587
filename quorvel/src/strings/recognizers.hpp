#pragma once
// The speech recognisers of the model manifest, listed for people.
#include <string>

#include "models/manifest.hpp"
#include "strings/lang.hpp"

namespace quorvel::strings {

// The recogniser names of the manifest built into the program; the empty text
// when it does not parse.
std::string recognizers(Lang lang);

// The names of a manifest's entries of kind "transducer", in manifest order,
// joined with the list separator.
std::string recognizer_list(Lang lang, const core::models::manifest::Models& manifest);

}  // namespace quorvel::strings
