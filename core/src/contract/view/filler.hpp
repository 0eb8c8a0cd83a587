#pragma once
// The notes side plugged into the session store: a package's minutes and the
// view snapshot written by a state edit that refreshes the view. The core is
// a static library, so nothing registers itself: the program calls
// install_filler() once at start-up, before it reads or edits meetings.
#include "contract/session/view_seam.hpp"

namespace core::contract::view {

// The filler of this process; it lives for the whole run.
const session::view_seam::Filler& filler();

// Installs filler() into the session store. Calling it again changes nothing.
void install_filler();

}  // namespace core::contract::view
