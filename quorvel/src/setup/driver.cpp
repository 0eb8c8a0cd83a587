/*
 * Runs a whole model download from waiting for the lock to wording-free results. Control passes
 * through fixed stages: take the lock, start the progress file, make the folder, sweep, compare
 * the room, install. Each stage that fails returns its own result type, and once the progress file
 * has begun every return is preceded by a finish that records the final state.
 */
#include "setup/driver.hpp"

#include <sys/stat.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "disk.hpp"
#include "setup/download_lock.hpp"
#include "setup/partials.hpp"
#include "setup/progress_file.hpp"

namespace quorvel::setup {

namespace {

namespace fs = std::filesystem;
namespace dl = core::models::download;
using namespace std::chrono_literals;
using State = Snapshot::State;

}  // namespace

std::uint64_t bytes_needed(const std::vector<ModelEntry>& roles, const fs::path& models_dir) {
  std::uint64_t sum = 0, largest_archive = 0;
  for (const auto& e : roles) {
    if (in_place(e, models_dir)) continue;
    std::uint64_t model = 0;
    for (const auto& f : e.files) model += f.size.value_or(0);
    sum += model;
    // The archive and its unpacked files are on disk together for a while. Archives of 500 and 200
    // with a plain model of 300 need 1000 + 500 = 1500. A file of unknown size counts as 0.
    if (e.archive) largest_archive = std::max(largest_archive, model);
  }
  return sum + largest_archive;
}

Fetched fetch_models(const FetchRequest& rq) {
  Snapshot waiting;
  waiting.local = rq.local;
  waiting.at = utc_now();

  auto taken = DownloadLock::try_take(rq.app_data, rq.local);
  // Busy is retried every 100 ms, with a report each round so that the caller can show the wait;
  // any other failure ends the loop.
  while (std::holds_alternative<DownloadLock::Busy>(taken)) {
    if (rq.stop()) return Interrupted{};
    rq.report(waiting, std::nullopt);
    std::this_thread::sleep_for(100ms);
    taken = DownloadLock::try_take(rq.app_data, rq.local);
  }
  if (auto* err = std::get_if<core::io::Error>(&taken)) return CannotWrite{download_lock_path(rq.app_data), *err};
  DownloadLock lock = std::move(std::get<DownloadLock>(taken));

  auto progress = ProgressFile::begin(progress_path(rq.app_data), rq.local);
  std::error_code ec;
  fs::create_directories(rq.models_dir, ec);
  if (ec) {
    const auto err = core::io::Error::os(ec.value(), rq.models_dir.string());
    progress->finish(State::failed, dl::of_local(err));
    lock.release();
    return CannotWrite{rq.models_dir, err};
  }
  const std::uint64_t swept = sweep_partial_downloads(rq.models_dir);

  const std::uint64_t need = bytes_needed(rq.roles, rq.models_dir);
  // When the free room cannot be read the download goes ahead, and a full disk then shows up as a
  // model's failure.
  if (auto free = core::disk::free_bytes(rq.models_dir); free && *free < need) {
    progress->finish(State::failed, dl::Cause::disk_low);
    lock.release();
    return NoRoom{rq.models_dir, need};
  }

  auto fetcher = rq.fetcher();
  InstallJob job{rq.roles, std::nullopt, rq.models_dir, rq.app_data, fetcher.get(), progress.get(), rq.stop};
  auto installed = install(job, rq.report);
  lock.release();

  if (auto* stopped = std::get_if<Stopped>(&installed)) {
    progress->finish(State::interrupted, std::nullopt);
    return Interrupted{stopped->kept_bytes};
  }
  // A stop that install did not return as Stopped still wins over its outcomes.
  if (rq.stop()) {
    progress->finish(State::interrupted, std::nullopt);
    return Interrupted{};
  }
  auto& outcomes = std::get<std::vector<Outcome>>(installed);
  std::optional<dl::Cause> kind;
  bool disk_low = false;
  for (const auto& o : outcomes) {
    const auto* f = o.failure();
    if (!f) continue;
    // The first failure names the run's cause, while disk_low looks at all of them: a network
    // failure followed by a full disk finishes as network but still reports the bytes needed.
    if (!kind) kind = f->kind;
    disk_low = disk_low || f->kind == dl::Cause::disk_low;
  }
  const std::uint64_t filling = rq.filling ? rq.filling() : 0;
  progress->set_filling_in(filling);
  const std::uint64_t still = disk_low ? bytes_needed(rq.roles, rq.models_dir) : 0;
  progress->finish(kind ? State::failed : State::done, kind);
  return Finished{std::move(outcomes), swept, still, filling};
}

}  // namespace quorvel::setup
