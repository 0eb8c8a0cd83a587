#pragma once
// doctor's rows on model downloads: where the needed models came from and
// what failed on the way (with advice when one did not finish), and what
// interrupted downloads left in the models folder. Neither touches the network.
#include "cli/manage/doctor/ground.hpp"

namespace quorvel::cli::manage::doctor {

void source_rows(Ground& g);

}  // namespace quorvel::cli::manage::doctor
