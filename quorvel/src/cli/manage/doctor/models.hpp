#pragma once
// doctor's model rows: the manifest compiled in, the recogniser the library
// uses, its glossary file, one row per model with where it came from; and the
// two lines that stand for the model rows in sentences. Models found intact
// are recorded so that later runs need not hash them again.
#include <string>
#include <string_view>

#include "cli/manage/doctor/ground.hpp"
#include "models/manifest.hpp"

namespace quorvel::cli::manage::doctor {

using core::models::manifest::ModelStatus;

// The display rank of an entry: 0 the voice detector, 1 a recogniser, 2 the
// diarizer, 3 the speaker embedding, 4 the caption model, 5 the local model
// and its server, -1 an entry of no kind.
int model_rank(const ModelEntry& entry);

// The reason word and the fix of a status that is not fine; `command` is the
// download command to name.
struct WhyFix {
  std::string_view why;
  std::string fix;
};
WhyFix why_and_fix(Lang lang, const ModelStatus& status, std::string_view command);

// Adds the rows; fills `g.needed` and the two model lines.
void model_rows(Ground& g);

}  // namespace quorvel::cli::manage::doctor
