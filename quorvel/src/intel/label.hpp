#pragma once
// The phrase that names a meeting as the origin of what its answers add to
// the glossary: ' (from "Weekly", Mar 4)'.
#include <string>

#include "contract/session/session.hpp"
#include "strings/lang.hpp"

namespace quorvel::intel {

// The title and the local start day; the title alone when the start does not
// read; the meeting's id for a title when meta.json does not read or has none.
std::string meeting_label(const core::contract::session::Session& meeting, strings::Lang lang);

}  // namespace quorvel::intel
