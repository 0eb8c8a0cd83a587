#pragma once
// doctor's rows on the minutes back end: whether an own-key endpoint's call
// would find its key, whether the library's agent tool can be found and used,
// and what finished meetings still owe, which doctor starts in the background
// when something can write it.
#include <optional>

#include "cli/manage/doctor/ground.hpp"
#include "owed/seams.hpp"
#include "strings/cmd.hpp"

namespace quorvel::cli::manage::doctor {

// None unless the library writes through an endpoint with a key_ref: whether
// a call would go out with that key, as the call itself judges the settings,
// the agreement and the key (the variable's or entry's name shown, never the
// key).
std::optional<Json> key_row(const Config& config, const strings::Cmd& cmd, Lang lang);

// None unless the library writes with an agent tool.
std::optional<Json> harness_row(const Config& config, const strings::Cmd& cmd, Lang lang);

// None when nothing is owed (or the local model that would write it is not
// here). The owed work is started in the background, or worked here when the
// start fails; `owed::looked_check` is the listing that starts nothing.
std::optional<Json> owed_work_row(const fs::path& library, const Config& config, Lang lang,
                                  const core::clock::Clock& clock, const owed::Seams& seams = owed::default_seams());

}  // namespace quorvel::cli::manage::doctor
