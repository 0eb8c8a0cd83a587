#pragma once
// Where the notes side plugs into the records side: the minutes files of a
// meeting, and a meeting's derived view written out as a full snapshot of
// view.jsonl. The program installs its filler once, at start-up, before it
// reads or edits meetings. Until then a package carries no minutes, and a
// state edit that refreshes the view fails before it changes anything: a
// process that forgot the filler must not leave views behind their state.
#include <expected>
#include <memory>
#include <string>

#include "contract/render.hpp"
#include "contract/session/session.hpp"
#include "io/error.hpp"

namespace core::contract::session {

struct Package;

namespace view_seam {

// A meeting's derived view: made before view.jsonl.lock is taken, written out
// while it is held.
class Derived {
 public:
  virtual ~Derived() = default;
  // The whole text of view.jsonl: the operations of a full snapshot, one line each.
  virtual std::string snapshot_body() const = 0;
};

class Filler {
 public:
  virtual ~Filler() = default;
  // Every minutes file of the meeting that reads; a folder without any gives none. Never fails.
  virtual MinutesByLang all_minutes(const Session& session) const = 0;
  // The derived view of a package in a rendering context. Never fails.
  // Called while the meeting's state.json.lock is held: it takes no lock of the meeting.
  virtual std::unique_ptr<Derived> derive(Package package, const render::View& view) const = 0;
};

// Sets the filler of this process (null: none). It must outlive every use.
void install(const Filler* filler);
// The filler installed, or null.
const Filler* installed();
// The filler installed (never null); without one, an error that says so.
[[nodiscard]] std::expected<const Filler*, io::Error> required();

}  // namespace view_seam

}  // namespace core::contract::session
