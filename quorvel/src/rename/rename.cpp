#include "rename/rename.hpp"

#include <array>
#include <utility>

#include "library/meeting_steps.hpp"
#include "report/failure_reports.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"

namespace quorvel::rename {

namespace say = strings::table::say;
using strings::table::text_by_id;

cli::Ended cmd_rename(const cli::LibraryOption& library, const std::string& meeting, const std::string& title,
                      const cli::OutputContext& ctx, const core::clock::Clock& clock) {
  auto checked = cli::title_checked(ctx.lang, title);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const std::string wanted = std::move(*checked);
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
