#pragma once
// The people command: the people whose voices the library remembers, listed
// with their meetings, forgotten, renamed or merged. A person is known exactly
// when voiceprints.json has an entry under their name.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "contract/session/voiceprints.hpp"
#include "io/error.hpp"
#include "library/library.hpp"
#include "library/person_forget.hpp"
#include "people/action.hpp"
#include "report/output.hpp"

namespace quorvel::people {

struct Known {
  std::string name;
  std::optional<std::string> last_seen;
  std::uint64_t meetings = 0;
  double seconds = 0.0;
};

// What listing reads of one meeting.
struct MeetingNames {
  std::vector<std::string> names;
  std::optional<std::string> started;
};

// The rows in store order; `sort_known` orders them latest seen first.
std::vector<Known> known(const std::map<std::string, core::contract::session::Person>& people,
                         std::span<const MeetingNames> meetings);
void sort_known(std::vector<Known>& rows);

// The stored name the typed one stands for, compared after NFC composition;
// nothing also when that name is no plain folder name.
std::optional<std::string> composed_path(std::span<const std::string> known, std::string_view typed);
// "no_such_person" (2) for the typed name.
cli::Failure no_such_person(std::span<const std::string> known, std::string_view typed, strings::Lang lang);

// The sub-commands print their answers; a failure comes back for the caller to report.
[[nodiscard]]
cli::Ended cmd_people(const cli::LibraryOption& library, const std::optional<cli::commands::PeopleAction>& action,
                      const cli::OutputContext& ctx, const core::clock::Clock& clock);

// people rename / merge (people/rename.cpp).
[[nodiscard]]
cli::Ended rename_or_merge(const std::filesystem::path& library,
                           const std::optional<core::contract::session::Voiceprints>& store, std::string_view typed,
                           std::string_view typed_new, bool confirm, const cli::OutputContext& ctx,
                           const core::clock::Clock& clock);

}  // namespace quorvel::people
