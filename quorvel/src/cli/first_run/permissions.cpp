/*
 * Prints what the two capture permissions are for, then their present standing as
 * manage::permissions_status reports it, and hands that same outcome to the caller.
 */
#include "cli/first_run/permissions.hpp"

#include "cli/first_run/screen.hpp"
#include "cli/manage/permissions.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"

namespace quorvel::cli::first_run {

namespace {

namespace sentence = strings::sentence;
using strings::table::text_by_id;

void permissions_out(std::string_view text) { screen::line(text); }

}  // namespace

setup::CommandOutcome permissions(strings::Lang lang) {
  permissions_out("");
  permissions_out(text_by_id(lang, sentence::setup_permissions_heading));
  permissions_out(text_by_id(lang, sentence::setup_permissions_explained));
  // Two spaces before a permission's name and five before its explanation keep each pair together.
  permissions_out(std::string("  ") + std::string(text_by_id(lang, sentence::permission_microphone)));
  permissions_out(std::string("     ") + std::string(text_by_id(lang, sentence::permission_mic_explained)));
  permissions_out(std::string("  ") + std::string(text_by_id(lang, sentence::permission_system_audio)));
  permissions_out(std::string("     ") + std::string(text_by_id(lang, sentence::permission_system_explained)));

  // Nothing on this platform asks the person: the standings are read and told.
  OutputContext silent = OutputContext::job(lang);
  // The sentences come back inside the outcome and are printed in the loop below, through the same
  // screen::line as the rest of this step.
  setup::CommandOutcome in_use = manage::permissions_status(silent);
  for (const auto& s : in_use.sentences) permissions_out(s);
  return in_use;
}

}  // namespace quorvel::cli::first_run
