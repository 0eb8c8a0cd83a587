#include "rename/rename.hpp"

#include <array>
#include <utility>

#include "contract/naming.hpp"
#include "library/meeting_steps.hpp"
#include "report/failure_reports.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace quorvel::rename {

namespace say = strings::table::say;
using strings::table::text_by_id;

namespace {

constexpr std::size_t longest_title = 200;  // characters, not bytes

}  // namespace

cli::Ended cmd_rename(const cli::LibraryOption& library, const std::string& meeting, const std::string& title,
                      const cli::OutputContext& ctx, const core::clock::Clock& clock) {
  // Composed, so that a title typed in decomposed form equals the stored one.
  const std::string wanted = core::contract::naming::composed(core::text::trim_white_space(title));
  const std::size_t chars = core::text::utf8::code_points(wanted).size();
  if (chars == 0 || chars > longest_title) {
    return std::unexpected(cli::Failure{
        .code = "bad_title",
        .which = chars == 0 ? std::string("TITLE") : wanted,
        .sentence = text_by_id(ctx.lang, chars == 0 ? strings::sentence::title_empty : strings::sentence::title_too_long),
        .exit = cli::Exit::usage,
    });
  }
  // A line break would split every note's heading.
  if (core::text::utf8::has_control(wanted)) {
    return std::unexpected(cli::Failure{
        .code = "bad_title",
        .which = wanted,
        .sentence = text_by_id(ctx.lang, strings::sentence::title_has_control_characters),
        .exit = cli::Exit::usage,
    });
  }
  auto found = cli::library_and_meeting(library, meeting, ctx.lang);
  if (!found) return std::unexpected(std::move(found.error()));
  const auto& session = found->meeting;
  auto meta = session.read_meta();
  if (!meta) return std::unexpected(cli::package_corrupt(ctx.lang, session.id(), meta.error(), "meta.json"));
  // The notes are made from every record and written after the title: a damaged
  // record or a note that cannot be written refuses the rename before the title changes.
  if (auto readable = cli::records_readable(session, ctx.lang); !readable)
    return std::unexpected(std::move(readable.error()));
  if (auto writable = cli::notes_writable(session, ctx.lang); !writable)
    return std::unexpected(std::move(writable.error()));

  const cli::Json result = {{"session", session.id()}, {"title", wanted}};
  if (meta->title == wanted) {
    // A rename cut off after meta.json was written still owes the notes the title.
    if (auto regenerated = cli::regenerated(*found, clock, ctx.lang); !regenerated)
      return std::unexpected(std::move(regenerated.error()));
    return cli::emit_done(ctx, result, std::array{say::title_unchanged(ctx.lang, wanted)});
  }
  const std::string old = meta->title;
  meta->title = wanted;
  if (auto written = session.write_meta(*meta); !written)
    return std::unexpected(cli::write_failed(ctx.lang, session.meta_path(), written.error()));
  if (auto regenerated = cli::regenerated(*found, clock, ctx.lang); !regenerated)
    return std::unexpected(std::move(regenerated.error()));
  return cli::emit_done(ctx, result, std::array{say::renamed(ctx.lang, old, wanted)});
}

}  // namespace quorvel::rename
