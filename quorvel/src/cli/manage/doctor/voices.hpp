#pragma once
// doctor's rows comparing what a library relies on with the models here: the
// voices on file against the pinned speaker-embedding model, and the local
// model when the library writes with it. Before them, a change of people left
// half done is finished, or set aside when it cannot be carried out.
#include "cli/manage/doctor/ground.hpp"

namespace quorvel::cli::manage::doctor {

void voice_change_row(Ground& g);
void voiceprints_row(Ground& g);
void local_model_row(Ground& g);

}  // namespace quorvel::cli::manage::doctor
