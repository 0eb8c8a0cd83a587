/*
 * Keeps a download's progress in memory and mirrors it to a JSON file. begin writes a first
 * snapshot and starts the thread that goes on writing; record, set_rows and set_filling_in change
 * the shared snapshot under mutex_, and the thread copies it under the same mutex, so no lock is
 * held during disk work. finish joins the thread before it writes, so no periodic write can land
 * on top of the final state.
 */
#include "setup/progress_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "clock.hpp"
#include "contract/atomic.hpp"
#include "io/file.hpp"
#include "json/strict.hpp"

namespace quorvel::setup {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The file's own blocks written over, for when no temporary sibling can be
// made (a full disk): a reader may catch it midway, but it no longer tells a
// download that has ended as running.
bool overwrite_in_place(const fs::path& path, const std::string& text) {
  auto fd = core::io::open_regular(path, O_WRONLY);
  if (!fd) return false;
  if (!core::io::write_all(fd->get(), text)) return false;
  // The cut comes after the write, or a shorter text would keep the old tail: 300 bytes over 420
  // would leave 120 bytes of old JSON behind.
  return ::ftruncate(fd->get(), static_cast<off_t>(text.size())) == 0;
}

}  // namespace

std::string_view state_word(Snapshot::State state) {
  switch (state) {
    case Snapshot::State::downloading: return "downloading";
    case Snapshot::State::done: return "done";
    case Snapshot::State::failed: return "failed";
    case Snapshot::State::interrupted: return "interrupted";
  }
  return "downloading";
}

void Snapshot::add_up() {
  done_bytes = 0;
  total_bytes = 0;
  for (const auto& f : files) {
    done_bytes += f.done_bytes;
    total_bytes += f.total_bytes;
  }
}

std::string Snapshot::text() const {
  core::json::Json j = core::json::Json::object();
  j["state"] = state_word(state);
  j["done_bytes"] = done_bytes;
  j["total_bytes"] = total_bytes;
  j["files"] = core::json::Json::array();
  for (const auto& f : files)
    j["files"].push_back(core::json::Json{{"name", f.name}, {"done_bytes", f.done_bytes}, {"total_bytes", f.total_bytes}});
  // Keys from here to `local` are written only when set, so a reader must take a missing key as
  // none or false.
  if (error) j["error"] = core::models::download::word(*error);
  if (filling_in) j["filling_in"] = *filling_in;
  if (checking) j["checking"] = true;
  if (local) j["local"] = true;
  j["at"] = at;
  // Bytes that are not valid UTF-8 are replaced; a strict dump would throw, and an exception
  // leaving the writer thread ends the process.
  return j.dump(2, ' ', false, core::json::Json::error_handler_t::replace);
}

fs::path progress_path(const fs::path& app_data) { return app_data / "run" / "models.json"; }

std::string utc_now() { return core::clock::iso_millis(core::clock::system().now()); }

ProgressFile::ProgressFile(fs::path path, bool local) : path_(std::move(path)) {
  snapshot_.local = local;
  snapshot_.at = utc_now();
}

std::unique_ptr<ProgressFile> ProgressFile::begin(const fs::path& path, bool local) {
  std::unique_ptr<ProgressFile> p(new ProgressFile(path, local));
  write(path, p->snapshot());
  // The raw pointer stays good because the object stays at one heap address and its destructor
  // joins the thread first.
  p->writer_ = std::thread([raw = p.get()] {
    while (!raw->stop_.load()) {
      // The half second is slept in five steps, so a stop waits about 100 ms at most, plus any
      // write under way.
      for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(100ms);
        if (raw->stop_.load()) return;
      }
      write(raw->path_, raw->snapshot());
    }
  });
  return p;
}

ProgressFile::~ProgressFile() { stop_writer(); }

void ProgressFile::stop_writer() {
  stop_.store(true);
  // Both finish and the destructor come through here; after the first join the thread is no longer
  // joinable and the second call does nothing.
  if (writer_.joinable()) writer_.join();
}

Snapshot ProgressFile::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

Snapshot ProgressFile::record(std::size_t row, Which which, std::uint64_t value) {
  std::lock_guard lock(mutex_);
  // Throws std::out_of_range for a row that set_rows has not supplied, before anything is changed.
  auto& r = snapshot_.files.at(row);
  if (which == Which::done) {
    r.done_bytes = value;
    // The total never falls behind the bytes done: 1200 done against a total of 1000 raises the
    // total to 1200. A reported total, by contrast, is stored as it comes.
    r.total_bytes = std::max(r.total_bytes, value);
  } else {
    r.total_bytes = value;
  }
  snapshot_.add_up();
  return snapshot_;
}

Snapshot ProgressFile::set_rows(std::vector<FileProgress> rows) {
  std::lock_guard lock(mutex_);
  snapshot_.files = std::move(rows);
  snapshot_.checking = false;
  snapshot_.add_up();
  return snapshot_;
}

void ProgressFile::set_filling_in(std::uint64_t count) {
  std::lock_guard lock(mutex_);
  snapshot_.filling_in = count ? std::optional(count) : std::nullopt;
  snapshot_.add_up();
}

Snapshot ProgressFile::finish(Snapshot::State state, std::optional<core::models::download::Cause> error) {
  stop_writer();
  Snapshot out;
  {
    std::lock_guard lock(mutex_);
    snapshot_.state = state;
    snapshot_.error = error;
    snapshot_.checking = false;
    snapshot_.add_up();
    out = snapshot_;
  }
  // The final state must reach the file even when the disk is full.
  Snapshot written = out;
  // Only the written copy gets a new time; the returned one keeps the `at` set at construction.
  written.at = utc_now();
  const std::string text = written.text();
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  if (!core::contract::atomic::write_atomic(path_, text)) (void)overwrite_in_place(path_, text);
  return out;
}

void ProgressFile::write(const fs::path& path, Snapshot snapshot) {
  snapshot.at = utc_now();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  (void)core::contract::atomic::write_atomic(path, snapshot.text());
}

}  // namespace quorvel::setup
