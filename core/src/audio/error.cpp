/*
 * Turns audio failures into a sentence for people and a log::Cause for the log, one pair of
 * methods for AudioError and one for DecodeError. Each method visits the stored variant with a
 * local struct that has one overload per alternative, so a new alternative does not compile until
 * it is handled here. An AudioError that wraps a DecodeError hands both questions on to it.
 */
#include "audio/error.hpp"

#include <fmt/format.h>

namespace core::audio {

std::string AudioError::message() const {
  struct Visit {
    std::string operator()(const Decode& d) const { return d.error.message(); }
    std::string operator()(const Read& r) const { return fmt::format("{} cannot be read: {}", r.path.string(), r.text); }
    std::string operator()(const WrongShape& w) const {
      // Two channels at 44100 Hz with 16 bits read as "a.wav is 2 channel 44100 Hz 16 bit".
      return fmt::format("{} is {} channel {} Hz {} bit", w.path.string(), w.channels, w.sample_rate, w.bits);
    }
  };
  return std::visit(Visit{}, v_);
}

log::Cause AudioError::cause() const {
  struct Visit {
    // Passed on unwrapped, because DecodeError::cause has already put "decode" around it.
    log::Cause operator()(const Decode& d) const { return d.error.cause(); }
    log::Cause operator()(const Read& r) const {
      // The visited value is const, so within() works on a copy and repeated calls do not nest
      // "read" twice.
      log::Cause c = r.cause;
      c.within("read");
      return c;
    }
    log::Cause operator()(const WrongShape&) const { return log::Cause::make("wrong_shape"); }
  };
  return std::visit(Visit{}, v_);
}

}  // namespace core::audio

namespace core::audio::decode {

std::string DecodeError::message() const {
  struct Visit {
    std::string operator()(const Undecodable& u) const {
      return fmt::format("{} could not be decoded: {}", u.path.string(), u.text);
    }
    std::string operator()(const NoAudioTrack& n) const { return fmt::format("{} has no audio track", n.path.string()); }
    std::string operator()(const Output& o) const {
      return fmt::format("{} could not be decoded: {}", o.path.string(), o.text);
    }
  };
  return std::visit(Visit{}, v_);
}

log::Cause DecodeError::cause() const {
  struct Visit {
    log::Cause operator()(const Undecodable& u) const {
      log::Cause c = u.cause;
      c.within("decode");
      return c;
    }
    log::Cause operator()(const NoAudioTrack&) const {
      log::Cause c = log::Cause::make("no_audio_track");
      c.within("decode");
      return c;
    }
    log::Cause operator()(const Output& o) const {
      log::Cause c = o.cause;
      c.within("decode");
      return c;
    }
  };
  return std::visit(Visit{}, v_);
}

}  // namespace core::audio::decode
