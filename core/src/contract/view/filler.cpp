/*
 * Gives the session store what it takes from the notes side: minutes by language, and the body of
 * a view snapshot. Deriving builds the meeting view from the package handed over and renders the
 * body at once, so the object returned carries finished text and no longer needs the package.
 */
#include "contract/view/filler.hpp"

#include <string>
#include <utility>

#include "contract/session/package.hpp"
#include "contract/session/queries.hpp"
#include "contract/session/view_seam.hpp"
#include "contract/view/log.hpp"
#include "contract/view/meeting_view.hpp"
#include "contract/view/regenerate.hpp"

namespace core::contract::view {

namespace {

// The snapshot is worked out when derived, before view.jsonl.lock is taken;
// only its writing happens under the lock.
class Snapshot final : public session::view_seam::Derived {
 public:
  explicit Snapshot(std::string body) : body_(std::move(body)) {}
  std::string snapshot_body() const override { return body_; }

 private:
  std::string body_;
};

class NotesFiller final : public session::view_seam::Filler {
 public:
  session::MinutesByLang all_minutes(const session::Session& session) const override {
    return session.all_minutes();
  }
  std::unique_ptr<session::view_seam::Derived> derive(session::Package package,
                                                      const render::View& view) const override {
    MeetingView built = MeetingView::of(std::move(package), view);
    return std::make_unique<Snapshot>(snapshot_body(built, hold_none));
  }
};

}  // namespace

const session::view_seam::Filler& filler() {
  static const NotesFiller one;
  return one;
}

// The pointer stays good after this call because filler() returns a function-local static.
void install_filler() { session::view_seam::install(&filler()); }

}  // namespace core::contract::view
