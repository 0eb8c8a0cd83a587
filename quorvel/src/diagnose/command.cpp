/*
 * Gathers the whole package in memory, sums it up by kind, then either prints what a save would
 * hold or writes the zip and prints its path. The gathering runs in full even without
 * confirmation, so the listed sizes come from a package that was really built. Both branches share
 * one JSON result, made before the choice; the saving branch adds "path" to it. Errors from
 * gathering and saving both pass through not_saved and go back to the caller.
 */
#include "diagnose/command.hpp"

#include "diagnose/saving.hpp"
#include "platform.hpp"
#include "report/bytes.hpp"
#include "report/failure_reports.hpp"
#include "strings/fixed.hpp"
#include "strings/sentence.hpp"
#include "strings/table.hpp"

namespace quorvel::diagnose {

namespace fs = std::filesystem;
namespace say = strings::table::say;
namespace sentence = strings::sentence;
using strings::table::text_by_id;

Json items_json(const Items& items, std::uint64_t zip_bytes) {
  Json list = Json::array();
  for (const auto& [kind, bytes] : items) {
    Json item = Json::object();
    item["kind"] = kind_name(kind);
    item["bytes"] = bytes;
    list.push_back(std::move(item));
  }
  Json out = Json::object();
  out["items"] = std::move(list);
  // The size of the finished zip as handed in, not a sum of the items above, so the two need not
  // agree.
  out["bytes"] = zip_bytes;
  return out;
}

std::string item_said(Kind kind, strings::Lang lang, std::string_view size) {
  // There is no default, so compilers that warn about unhandled enumerators can point out a kind
  // added later. Until it has a case, such a kind gives an empty text.
  switch (kind) {
    case Kind::logs: return say::diagnostics_item_activity(lang, size);
    case Kind::hangs: return say::diagnostics_item_hangs(lang, size);
    case Kind::crashes: return say::diagnostics_item_crashes(lang, size);
    case Kind::checks: return say::diagnostics_item_checks(lang, size);
    case Kind::system: return say::diagnostics_item_system(lang, size);
    case Kind::settings: return say::diagnostics_item_settings(lang, size);
    case Kind::meetings: return say::diagnostics_item_meetings(lang, size);
  }
  return {};
}

cli::Failure not_saved(strings::Lang lang, const fs::path& app_data, std::uint64_t bytes,
                       const core::io::Error& err) {
  const fs::path folder = diagnostics_dir(app_data);
  // A used-up quota gets the same low-space answer as a full disk; other errors become a
  // cannot-write failure.
  if (err.is(core::io::Kind::storage_full) || err.is(core::io::Kind::quota)) {
    cli::Failure low = cli::disk_low(lang, folder, bytes, [](strings::Lang l, std::string_view) {
      return std::string(text_by_id(l, sentence::diagnostics_disk_full));
    });
    // disk_low is not given the error, so the cause is attached afterwards.
    low.cause = core::log::Cause::io(err);
    return low;
  }
  return cli::cannot_write(folder.string(), text_by_id(lang, sentence::diagnostics_save_failed_send_instead))
      .with_io(err);
}

cli::Ended cmd_diagnose(const cli::LibraryOption& library, bool confirm, const cli::OutputContext& ctx,
                 const core::clock::Clock& clock, const DoctorChecks& checks) {
  const fs::path app_data = core::platform::app_data_dir();
  auto bundle = collect({library, app_data, ctx.lang, &clock, diagnose_limit, checks});
  // No zip exists yet at this point, so the size is given as 0.
  if (!bundle) return std::unexpected(not_saved(ctx.lang, app_data, 0, bundle.error()));
  const Items items = summary_by_kind(bundle->files);
  Json result = items_json(items, bundle->zip.size());

  if (!confirm) {
    std::vector<std::string> lines{std::string(text_by_id(ctx.lang, sentence::diagnostics_would_save))};
    for (const auto& [kind, bytes] : items) lines.push_back("  " + item_said(kind, ctx.lang, cli::human_bytes(bytes)));
    lines.emplace_back(text_by_id(ctx.lang, sentence::diagnostics_never_include));
    lines.emplace_back(text_by_id(ctx.lang, sentence::diagnostics_confirm_to_save));
    return cli::emit_done(ctx, result, lines);
  }
  auto saved = save_bundle(app_data, bundle->zip, diagnostics_prefix, clock);
  if (!saved) return std::unexpected(not_saved(ctx.lang, app_data, bundle->zip.size(), saved.error()));
  result["path"] = saved->string();
  const std::vector<std::string> lines{say::diagnose_saved(ctx.lang, saved->string())};
  return cli::emit_done(ctx, result, lines);
}

}  // namespace quorvel::diagnose
