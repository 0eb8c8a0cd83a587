// A state edit that refreshes the view: apart from the seam itself, as it
// reads the whole package the filler derives the view from.
#include <functional>

#include "contract/atomic.hpp"
#include "contract/session/package.hpp"
#include "contract/session/session.hpp"
#include "contract/session/view_seam.hpp"

namespace core::contract::session {

namespace {

// The view step: every failure in it is dropped, and the view is left as it was.
void refresh_view(const Session& session, const State& edited, const view_seam::Filler& filler) {
  auto meta = session.read_meta();
  if (!meta) return;
  auto derived = filler.derive(session.package_with(std::move(*meta), edited), session.view());
  if (!derived) return;
  // Taken while state.json.lock is held, never the other way round.
  auto guard = atomic::FileLock::take(session.view_lock_path());
  if (!guard) return;
  (void)atomic::write_atomic_str(session.view_path(), derived->snapshot_body());
}

}  // namespace

std::expected<void, io::Error> Session::update_state_and_view_erased(const std::function<void(State&)>& edit) const {
  // Without a filler the edit is refused before it is made, never stored with the view left behind.
  auto filler = view_seam::required();
  if (!filler) return std::unexpected(std::move(filler.error()));
  // The view is refreshed from the edited state while state.json.lock is still held.
  return update_state_erased([&](State& state) {
    edit(state);
    refresh_view(*this, state, **filler);
  });
}

}  // namespace core::contract::session
