/*
 * Installs the models that are not yet in place and reports an outcome for each entry asked for.
 * It first splits the missing models into units, picks an order of sources and learns the sizes,
 * so that the progress rows are complete before the first download. Then it goes through the
 * entries in turn, downloading their units, checking the result and writing down which sources
 * served or failed. Units refer to their entry by address, so the job's entries must stay put
 * throughout. A stop gives Stopped in place of the outcomes.
 */
#include "setup/install.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "models/known_names.hpp"
#include "models/measure.hpp"
#include "models/unpack.hpp"
#include "models/verify.hpp"
#include "setup/sources.hpp"

namespace quorvel::setup {

namespace {

namespace fs = std::filesystem;
namespace dl = core::models::download;
namespace known = core::models::known_names;
using core::log::Cause;

struct Work {
  dl::Unit unit;
  // Index of this unit's line in the progress file's rows, which are built in the same loop as the
  // work list.
  std::size_t row = 0;
};

void add_failed(std::vector<FailedSource>& to, const std::vector<dl::Tried>& tried) {
  for (const auto& t : tried) to.push_back(FailedSource{t.url, t.failure});
}

// An archive is checked against its pin, then its files are taken out, checked
// and placed; a refusal counts against the source that sent it.
dl::Check archive_check(const ModelEntry& entry, const fs::path& models_dir) {
  // The entry is captured by reference and must outlive the returned check; the folder is copied.
  // A Mismatch blames the source, while an unexpected error blames this computer.
  return [&entry, models_dir](const fs::path& archive) -> std::expected<dl::Verdict, core::io::Error> {
    auto verdict = core::models::unpack::check_archive(entry, archive);
    if (!verdict || std::holds_alternative<dl::Mismatch>(*verdict)) return verdict;
    auto placed = core::models::unpack::unpack(entry, archive, models_dir);
    if (placed) return dl::Accepted{};
    using Kind = core::models::unpack::UnpackError::Kind;
    // A failed write, such as on a full disk, is passed on as the local error it is, not held
    // against the source.
    if (placed.error().kind() == Kind::write && placed.error().io()) return std::unexpected(*placed.error().io());
    // This computer's fault, not the source's: no other source would do better.
    if (placed.error().kind() == Kind::library_missing)
      return std::unexpected(core::io::Error::make(core::io::Kind::other, placed.error().message()));
    return dl::Mismatch{placed.error().message()};
  };
}

}  // namespace

std::variant<std::vector<Outcome>, Stopped> install(const InstallJob& job, const Report& report) {
  const fs::path& models = job.models_dir;
  std::vector<const ModelEntry*> missing;
  for (const auto& e : job.entries)
    if (!in_place(e, models)) missing.push_back(&e);
  std::vector<dl::Unit> units;
  for (const auto* e : missing)
    for (auto& u : dl::units(*e))
      if (!unit_in_place(u, models)) units.push_back(u);

  if (!units.empty()) report(job.progress->snapshot(), std::nullopt);
  std::vector<std::string> order;
  if (job.order) {
    order = *job.order;
  } else if (!units.empty()) {
    // Measuring asks the network, so it is skipped when an order was given or nothing has to be
    // fetched.
    order = core::models::measure::fastest_first(units, *job.fetcher, job.stop);
  }
  if (job.stop()) return Stopped{};

  std::vector<FileProgress> rows;
  std::vector<Work> work;
  for (const auto& u : units) {
    report(job.progress->snapshot(), std::nullopt);
    const std::uint64_t size = dl::size_of(u, order, *job.fetcher, job.stop);
    // Asked again after each size, since looking it up may use the network and a stop can leave
    // the size unknown.
    if (job.stop()) return Stopped{};
    // Bytes from an earlier run count as progress, but never beyond the size: 700 on disk for a
    // file of 500 shows as 500.
    rows.push_back(FileProgress{u.label(), std::min(size, u.arrived(models)), size});
    work.push_back(Work{u, rows.size() - 1});
  }
  job.progress->set_rows(std::move(rows));

  std::vector<Outcome> outcomes;
  std::optional<NotDownloaded> remembered;
  for (const auto& entry : job.entries) {
    const std::string key = key_of(entry);
    if (std::find(missing.begin(), missing.end(), &entry) == missing.end()) {
      outcomes.push_back(Outcome{key, AlreadyThere{}});
      continue;
    }
    // A full disk or an unwritable folder would stop the later models as well, so they get the
    // same failure without a request and without a source record.
    if (remembered) {
      outcomes.push_back(Outcome{key, *remembered});
      continue;
    }
    Provenance record;
    std::optional<std::string> from;
    std::optional<NotDownloaded> failed;
    for (const auto& w : work) {
      if (w.unit.entry != &entry) continue;
      auto watch = [&](bool on_disk, std::uint64_t bytes) {
        auto snap = job.progress->record(w.row, on_disk ? ProgressFile::Which::done : ProgressFile::Which::total, bytes);
        report(snap, std::pair(&entry, w.row));
      };
      // A placeholder, since the type needs some value; each branch below replaces it.
      std::expected<dl::Fetched, dl::DownloadError> got = std::unexpected(dl::DownloadError(dl::DownloadError::NoSource{}));
      if (w.unit.file) {
        auto file = dl::download_file_watched(entry, *w.unit.file, models, order, *job.fetcher, watch, job.stop);
        if (file) got = dl::Fetched{std::move(file->from), std::move(file->tried)};
        else got = std::unexpected(std::move(file.error()));
      } else {
        std::error_code ec;
        fs::create_directories(entry.dir(models), ec);
        if (ec) {
          got = std::unexpected(dl::DownloadError(dl::DownloadError::Write{core::io::Error::os(ec.value(), entry.dir(models).string())}));
        } else {
          const auto urls = w.unit.urls(order);
          const core::log::Fields fields{{"model", known::model_value(entry.name)},
                                         {"file", known::file_value(w.unit.name)}};
          got = dl::fetch_first(urls, w.unit.partial(models), fields, *job.fetcher, watch, archive_check(entry, models),
                                job.stop, w.unit.pinned_size());
        }
      }
      if (got) {
        add_failed(record.failed, got->tried);
        from = got->from;
        auto snap = job.progress->snapshot();
        const auto& row = snap.files.at(w.row);
        // Brings both counters to the same end even if the last watch call fell short: 480 done of
        // 500 becomes 500 and 500, and 480 of an unknown 0 becomes 480 and 480. The total is
        // raised first so that done does not pass it.
        const std::uint64_t whole = std::max(row.done_bytes, row.total_bytes);
        job.progress->record(w.row, ProgressFile::Which::total, whole);
        report(job.progress->record(w.row, ProgressFile::Which::done, whole), std::pair(&entry, w.row));
        continue;
      }
      const auto& err = got.error();
      // Leaves at once, without a source record for this model or the outcomes so far. Models
      // already placed stay, and the next run finds them in place.
      if (const auto* stop = std::get_if<dl::DownloadError::Interrupted>(&err.get())) return Stopped{stop->arrived};
      if (const auto* f = std::get_if<dl::DownloadError::Failed>(&err.get())) add_failed(record.failed, f->tried);
      Cause cause = err.why();
      cause.with("model", known::model_value(entry.name));
      cause.with("file", known::file_value(fs::path(w.unit.name).filename().string()));
      // A failure without a kind of its own counts as the network's. The model's remaining units
      // are not tried, as it could not be complete without this one.
      failed = NotDownloaded{err.message(), std::move(cause), err.cause().value_or(FailKind::network)};
      break;
    }
    Outcome outcome{key, Arrived{}};
    // Units that all arrived do not prove the model, so the whole of it is checked once more
    // before it counts as installed.
    if (!failed && !in_place(entry, models)) {
      Cause cause = Cause::make("not_in_place");
      cause.within("download");
      cause.with("model", known::model_value(entry.name));
      failed = NotDownloaded{fmt::format("{} is not the pinned model after downloading", key), std::move(cause),
                             FailKind::hash_mismatch};
    }
    if (failed) {
      if (failed->kind == FailKind::disk_low || failed->kind == FailKind::cannot_write) {
        remembered = *failed;
        record.stopped = std::string(dl::word(failed->kind));
      }
      outcome.result = *failed;
    } else {
      const std::pair<ModelEntry, bool> passed{entry, true};
      // Records that this entry passed; reached only after the check above.
      core::models::verify::remember(models, std::span(&passed, 1));
      // With several files this is the source of the last one fetched. It stays empty on failure,
      // while the failed sources are recorded either way.
      record.from = from;
    }
    record.at = utc_now();
    write_source(job.app_data, key, std::move(record));
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

}  // namespace quorvel::setup
