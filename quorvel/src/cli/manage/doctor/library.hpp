#pragma once
// doctor's first rows: the library folder (can it be written, is it a library
// whose settings read), config.json against the settings schema, its
// default_lang, the two capture permissions, and the library's meetings: a
// retranscription killed midway is told with the command that puts it back,
// and the notes of a finished meeting whose meta.json changed after its view (a
// rename cut off before its notes) are brought in line.
#include "cli/manage/doctor/ground.hpp"

namespace quorvel::cli::manage::doctor {

// The library row; for an existing folder also the settings and language rows.
void library_rows(Ground& g);
// The microphone's row, then the system audio's.
void permission_rows(Ground& g);
// The meetings' rows.
void meeting_rows(Ground& g);

}  // namespace quorvel::cli::manage::doctor
