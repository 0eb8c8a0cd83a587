/*
 * Tells whether a library still has an old folder to clear, counts what remains there and words it
 * for the user. The count follows the names in the move's journal, so other files in the old
 * folder don't add to it.
 */
#include "meeting/unfinished_move.hpp"

#include "contract/relocate/relocate.hpp"
#include "strings/cmd.hpp"
#include "strings/table.hpp"
#include "strings/words.hpp"

namespace quorvel::move_library {

std::optional<Unfinished> unfinished(const std::filesystem::path& library) {
  auto from = core::contract::relocate::pending_clear(library);
  if (!from) return std::nullopt;
  const std::string finish = "setup --move-library " + strings::as_typed(library.string()) + " --confirm";
  std::uint64_t left = 0;
  // Without a journal to read the count stays 0, yet the move is still reported as unfinished.
  if (auto journal = core::contract::relocate::read_journal(library))
    for (const auto& name : journal->made)
      core::contract::relocate::walk(*from, *from / name, [&](const core::contract::relocate::Walked& w) {
        // A folder holding two files and a link adds 3, not 4.
        if (!std::holds_alternative<core::contract::relocate::Folder>(w.kind)) ++left;
      });
  return Unfinished{*from, strings::Cmd::of(library).say(finish), left};
}

std::string unfinished_said(strings::Lang lang, const Unfinished& move) {
  namespace say = strings::table::say;
  const std::string from = move.from.string();
  const std::string kept = move.left == 1 ? say::old_folder_keeps_one(lang, 1, from) : say::old_folder_keeps(lang, move.left, from);
  return kept + " " + say::to_go_ahead(lang, move.command);
}

}  // namespace quorvel::move_library
