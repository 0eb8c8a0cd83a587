/*
 * Reads the error's variant through std::visit with one handler for each alternative and no
 * catch-all. A new alternative in Value therefore does not compile until track, message and cause
 * each handle it.
 */
#include "capture/error.hpp"

#include <fmt/format.h>

namespace core::capture {

namespace {
// Merges several lambdas into one callable, and the using line makes their call operators compete
// as overloads, so std::visit picks by the alternative's type.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
}  // namespace

std::optional<Which> CaptureError::track() const {
  // std::visit needs one return type from all handlers, hence the spelled-out optional;
  // OsRefused's track already is one.
  return std::visit(overloaded{[](const Denied& d) -> std::optional<Which> { return d.track; },
                               [](const NoAnswer& n) -> std::optional<Which> { return n.track; },
                               [](const OsRefused& o) { return o.track; },
                               [](const Unsupported&) -> std::optional<Which> { return std::nullopt; }},
                    v_);
}

CaptureError& CaptureError::on_track(Which track) {
  // A track already set is kept, and the other alternatives pass through unchanged.
  if (auto* o = std::get_if<OsRefused>(&v_); o && !o->track) o->track = track;
  return *this;
}

std::string CaptureError::message() const {
  return std::visit(
      overloaded{[](const Denied& d) { return fmt::format("the {} permission was refused", word(d.track)); },
                 [](const NoAnswer& n) { return fmt::format("nobody answered the {} permission prompt", word(n.track)); },
                 [](const OsRefused& o) { return o.detail; },
                 [](const Unsupported&) { return std::string("this platform cannot record from a device yet"); }},
      v_);
}

log::Cause CaptureError::cause() const {
  return std::visit(overloaded{[](const Denied&) { return log::Cause::make("denied").within("capture"); },
                               [](const NoAnswer&) { return log::Cause::make("no_answer").within("capture"); },
                               [](const OsRefused& o) {
                                 // The path is built from its innermost word outwards: the step,
                                 // then os_refused, then capture.
                                 log::Cause c = log::Cause::make(o.step);
                                 c.within("os_refused").within("capture");
                                 // Tests for presence, not value, so a status of 0 is still
                                 // reported.
                                 if (o.status) c.with("os_status", log::Value::count(*o.status));
                                 return c;
                               },
                               [](const Unsupported&) { return log::Cause::make("unsupported").within("capture"); }},
                    v_);
}

}  // namespace core::capture
