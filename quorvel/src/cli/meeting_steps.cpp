/*
 * Holds the steps that commands working on one meeting have in common: finding library and
 * meeting, choosing the language, and reporting damaged files or a failed rewrite of the view.
 * Each step prints its own failure and gives back an exit code, so a caller just returns that code
 * without a second report.
 */
#include "cli/meeting_steps.hpp"

#include <fmt/format.h>

#include "cli/failure_reports.hpp"
#include "cli/sessions.hpp"
#include "contract/session/record.hpp"
#include "log/cause.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"

namespace quorvel::cli {

namespace fs = std::filesystem;
using strings::table::text_by_id;

// Goes from library to configuration to meeting, each step needing the one before, and stops at
// the first failure with its exit code.
std::expected<MeetingContext, int> library_and_meeting(const LibraryOption& library_option,
                                                       const std::optional<std::string>& meeting,
                                                       const OutputContext& ctx) {
  // Copies, because library_of_path is handed both and the caller's own are const. It runs before
  // the library is looked up, so that a meeting given as a path can settle which library is meant.
  LibraryOption library_text = library_option;
  std::optional<std::string> name = meeting;
  if (name) library_of_path(library_text, *name);
  auto library = library_or_report(library_text, ctx);
  if (!library) return std::unexpected(library.error());
  auto config = open_library(*library, ctx);
  if (!config) return std::unexpected(config.error());
  strings::Cmd prefix = strings::Cmd::of(*library);
  auto found = find_session(*library, name, prefix, ctx);
  if (!found) return std::unexpected(found.error());
  return MeetingContext{*library, std::move(*config), std::move(prefix), std::move(found->session)};
}

// Without the option the library's default language applies. A given value that isn't an exact
// match is refused with exit code 2, not replaced by that default.
std::expected<std::string_view, int> lang_option(const std::optional<std::string>& lang,
                                                 const core::contract::session::Config& config,
                                                 const OutputContext& ctx) {
  if (!lang) return strings::of_setting(config.default_lang).code();
  if (auto given = strings::Lang::exactly(*lang)) return given->code();
  emit(ctx, {
                .code = "bad_lang",
                .which = *lang,
                .sentence = text_by_id(ctx.lang, strings::sentence::lang_only_zh_or_en),
            });
  return std::unexpected(2);
}

int report_package_corrupt(const core::contract::session::Session& meeting, std::string_view file,
                           const core::io::Error& err, const OutputContext& ctx) {
  const std::string which = meeting.id();
  // Puts the file before the reason, as in "name: message", because `which` names only the
  // meeting.
  const std::string detail = fmt::format("{}: {}", file, err.message());
  emit(ctx, {
                .code = "package_corrupt",
                .which = which,
                .sentence = text_by_id(ctx.lang, strings::sentence::meeting_files_unreadable),
                .detail = detail,
                .print_which = true,
            });
  return 7;
}

// Nothing returned means success; a value is the exit code of a failure already reported.
std::optional<int> regenerate_or_report(const MeetingContext& meeting, const core::clock::Clock& clock,
                                        const OutputContext& ctx) {
  auto done = refresh_view(meeting.meeting, meeting.config.default_lang, clock);
  if (done) return std::nullopt;
  return report_write_failed(ctx, meeting.meeting.dir(), done.error());
}

std::string_view row_state_word(core::contract::view::RowState state) { return core::contract::session::word(state); }

}  // namespace quorvel::cli
