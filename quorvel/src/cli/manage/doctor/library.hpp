#pragma once
// doctor's first rows: the library folder (can it be written, is it a library
// whose settings read), config.json against the settings schema, its
// default_lang, and the two capture permissions.
#include "cli/manage/doctor/ground.hpp"

namespace quorvel::cli::manage::doctor {

// The library row; for an existing folder also the settings and language rows.
void library_rows(Ground& g);
// The microphone's row, then the system audio's.
void permission_rows(Ground& g);

}  // namespace quorvel::cli::manage::doctor
