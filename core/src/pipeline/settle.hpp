#pragma once
// The third step of finalisation: the heard lines made into transcript lines,
// the live lines they replace marked, every line's speaker decided by the
// speaker mapping, and the outcome written to transcript.jsonl, cuts.jsonl
// and speakers.json. A replaced line is never removed: it is written again
// naming its successors.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "contract/session/session.hpp"
#include "contract/session/transcript.hpp"
#include "pipeline/recognise.hpp"
#include "pipeline/separate.hpp"

namespace core::pipeline::finalize {

struct Settled {
  bool stopped = false;
  std::set<std::string> in_use;  // speaker numbers of the settled lines with words
};

// The next free line number after every "u<digits>" id of the lines.
std::uint64_t next_line_number(std::span<const contract::session::TranscriptLine> lines);

Settled settle(const contract::session::Session& session, std::span<const contract::session::TranscriptLine> stored,
               std::span<const Opened> tracks, const Separated& separated, std::vector<Heard> heard,
               const Config& config, Finalized& out);

// The people count of the lines' numbers and the check against the expected count.
void count_people(const std::map<std::string, contract::session::SpeakerInfo>& speakers,
                  const std::set<std::string>& in_use, const Config& config, std::size_t opened, Finalized& out);

}  // namespace core::pipeline::finalize
