#pragma once
// speakers.json as it stood before a finalisation, to be put back when the
// pass fails after rewriting it.
#include <expected>
#include <optional>

#include "contract/session/session.hpp"
#include "contract/session/speakers.hpp"
#include "io/error.hpp"

namespace quorvel::run {

struct SpeakersBefore {
  std::optional<core::contract::session::Speakers> speakers;  // none: there was no file

  [[nodiscard]]
  static std::expected<SpeakersBefore, core::io::Error> of(const core::contract::session::Session& meeting);

  // Written back only when it changed; a file the pass made where none was is removed.
  [[nodiscard]]
  std::expected<void, core::io::Error> put_back(const core::contract::session::Session& meeting) const;
};

}  // namespace quorvel::run
