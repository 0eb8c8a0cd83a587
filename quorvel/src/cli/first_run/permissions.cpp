#include "cli/first_run/permissions.hpp"

#include <unistd.h>

#include "cli/first_run/screen.hpp"
#include "cli/manage/permissions.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"

namespace quorvel::cli::first_run {

namespace {

namespace sentence = strings::sentence;
using strings::table::text_by_id;

void permissions_out(std::string_view text) { screen::line(text); }

bool answered(const Json& rows) {
  if (!rows.is_array()) return false;
  for (const auto& r : rows) {
    const auto why = r.value("why", std::string());
    if (why != "granted" && why != "denied") return false;
  }
  return true;
}

}  // namespace

std::variant<setup::CommandOutcome, Why> permissions(Input& input, strings::Lang lang) {
  permissions_out("");
  permissions_out(text_by_id(lang, sentence::setup_permissions_heading));
  permissions_out(text_by_id(lang, sentence::setup_permissions_explained));
  permissions_out(std::string("  ") + std::string(text_by_id(lang, sentence::permission_microphone)));
  permissions_out(std::string("     ") + std::string(text_by_id(lang, sentence::permission_mic_explained)));
  permissions_out(std::string("  ") + std::string(text_by_id(lang, sentence::permission_system_audio)));
  permissions_out(std::string("     ") + std::string(text_by_id(lang, sentence::permission_system_explained)));

  OutputContext silent = OutputContext::job(lang);
  setup::CommandOutcome in_use = manage::permissions_status(silent);
  if (!answered(in_use.fields.value("permissions", Json()))) {
    screen::prompt(text_by_id(lang, sentence::press_return_to_allow));
    auto read = input.read_line();
    if (const auto* why = std::get_if<Why>(&read)) return *why;
    permissions_out(text_by_id(lang, sentence::waiting_for_answer));
    auto asked = manage::ask_permissions(lang);
    if (!asked) return Why::interrupted;
    in_use = std::move(*asked);
  }
  for (const auto& s : in_use.sentences) permissions_out(s);
  return in_use;
}

}  // namespace quorvel::cli::first_run
