#pragma once
// doctor's rows comparing what a library relies on with the models here: the
// voices on file against the pinned speaker-embedding model, and the local
// model when the library writes with it.
#include "cli/manage/doctor/ground.hpp"

namespace quorvel::cli::manage::doctor {

void voiceprints_row(Ground& g);
void local_model_row(Ground& g);

}  // namespace quorvel::cli::manage::doctor
