#pragma once
// doctor's rows on the minutes back end: whether the key an environment
// variable is to hold is there, whether the library's agent tool can be found
// and used, and what finished meetings still owe, which doctor
// starts in the background.
#include <optional>

#include "cli/manage/doctor/ground.hpp"
#include "owed/seams.hpp"
#include "strings/cmd.hpp"

namespace quorvel::cli::manage::doctor {

// None unless the library's key_ref names an environment variable: whether
// that variable holds a key (its name shown, never the key).
std::optional<Json> key_row(const Config& config, Lang lang);

// None unless the library writes with an agent tool.
std::optional<Json> harness_row(const Config& config, const strings::Cmd& cmd, Lang lang);

// None when nothing is owed (or the local model that would write it is not
// here). The owed work is started in the background, or worked here when the
// start fails; `owed::looked_check` is the listing that starts nothing.
std::optional<Json> owed_work_row(const fs::path& library, const Config& config, Lang lang,
                                  const core::clock::Clock& clock, const owed::Seams& seams = owed::default_seams());

}  // namespace quorvel::cli::manage::doctor
