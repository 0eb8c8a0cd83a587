/*
 * Turns the records of a meeting view into JSON trees through session::Writer, writing some keys
 * always and others only when they are set, true or not empty. Shown, ShownBackground and
 * ShownSummary leave their keys to their fields templates, while the other records list theirs
 * here. line_text then makes one line of text from such a tree, giving empty text instead of an
 * exception.
 */
#include "contract/view/records.hpp"

#include <exception>

namespace core::contract::view {

using session::Writer;

Json Shown::to_json() const {
  Writer w;
  return fields(w).done();
}

Json ShownBackground::to_json() const {
  Writer w;
  return fields(w).done();
}

Json ShownSummary::to_json() const {
  Writer w;
  return fields(w).done();
}

Json ShownMinutes::to_json() const {
  return Writer()
      .always("lang", lang)
      .always("summary", summary)
      .always("recap", recap)
      .always("next_steps", next_steps)
      .done();
}

Json MinutesJobs::to_json() const { return Writer().always("zh", zh).always("en", en).done(); }

Json ViewMeta::to_json() const {
  render::Kept kept = audio_kept;
  // Only the kind short_ has seconds; clearing them on a copy keeps a leftover value out of the
  // JSON while the view itself stays as it is.
  if (kept.kind != render::KeptKind::short_) kept.seconds.reset();
  Json list = Json::array();
  for (const auto& n : notices) list.push_back(n.to_json());
  return Writer()
      .always("state", state)
      .when_present("duration_s", duration_s)
      .when_present("reached_s", reached_s)
      .always("speakers", speakers)
      .always("unnamed", unnamed)
      .always("audio_kept", kept)
      .when_true("no_voice", no_voice)
      .when_true("stopped_early", stopped_early)
      .always("notices", list)
      .always("display_name", display_name)
      .when_present("eta_s", eta_s)
      .always("lines", lines)
      .always("unrecognised", unrecognised)
      .when_present("next_summary_at", next_summary_at)
      .when_present("minutes_after_save", minutes_after_save)
      .when_present("minutes_jobs", minutes_jobs)
      .when_true("retranscribe", retranscribe)
      .when_not_empty("guesses", guesses)
      .done();
}

std::string line_text(const Json& op) {
  try {
    return session::compact(op);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace core::contract::view
