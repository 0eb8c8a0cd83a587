/*
 * Saves the finished windows of a job in a JSON file, so that opening the same job again with the
 * same input gets them back. Meeting, job and language choose the file, while a hash of the input
 * is stored inside it and decides whether its windows still apply. Opening clears out old files
 * before it reads; each save rewrites the whole file. File errors are not reported: a checkpoint
 * that cannot be read counts as empty.
 */
#include "intelligence/local/checkpoint.hpp"

#include "contract/atomic.hpp"
#include "intelligence/local/fields.hpp"
#include "io/file.hpp"
#include "platform/sha256.hpp"
#include "text/hex.hpp"

namespace core::intelligence::local::checkpoint {

namespace fs = std::filesystem;

namespace {

std::string sha256_hex(std::string_view bytes) {
  auto digest = platform::sha256::of(bytes);
  return digest ? text::hex(*digest) : std::string(64, '0');
}

// Age counts from the last write, so each save renews a file. Files set aside as damaged lie in
// the same folder and go the same way.
void sweep(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return;
  const auto now = fs::file_time_type::clock::now();
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    // Kept apart from ec, so an entry whose time cannot be read is skipped without ending the
    // walk.
    std::error_code e;
    const auto at = it->last_write_time(e);
    if (e) continue;
    if (std::chrono::duration_cast<std::chrono::seconds>(now - at) > kept_for) fs::remove(it->path(), e);
  }
}

// Kept for a look, out of the way of the next save.
void set_aside(const fs::path& path) {
  std::error_code ec;
  // A rename replaces its target, so only the latest damaged file of each name is kept.
  fs::rename(path, fs::path(path.string() + ".damaged"), ec);
}

std::vector<minutes::Window> read_done(const fs::path& path, const std::string& key) {
  auto text = io::read_all(path, 64 * 1'048'576);
  // A missing or unreadable file gives no windows and is left where it is; only content that was
  // read and does not parse is set aside.
  if (!text) return {};
  auto value = fields::parse(*text);
  if (!value || !value->is_object()) {
    set_aside(path);
    return {};
  }
  auto k = fields::text(*value, "key");
  if (!k) {
    set_aside(path);
    return {};
  }
  // Another prompt's windows: not damage, only not ours.
  if (*k != key) return {};
  auto done = fields::list<minutes::Window>(*value, "done", true, minutes::read_window);
  if (!done) {
    set_aside(path);
    return {};
  }
  return std::move(*done);
}

}  // namespace

fs::path folder(const fs::path& app_data) { return app_data / "run" / "local"; }

std::string file_name(const fs::path& meeting, std::string_view job, std::string_view lang) {
  // The line breaks keep neighbouring parts from running together, as "ab", "c" and "a", "bc"
  // otherwise would. The input is left out on purpose of the name: a changed prompt uses the same
  // file, and its first save replaces the old windows.
  const std::string joined = meeting.string() + "\n" + std::string(job) + "\n" + std::string(lang);
  return sha256_hex(joined).substr(0, 16) + ".json";
}

// The leading text is hashed with the input, so changing it makes every checkpoint saved before
// count as another prompt's.
std::string fingerprint(std::string_view input) { return sha256_hex("local minutes 3\n" + std::string(input)); }

Checkpoint Checkpoint::open(const fs::path& app_data, const fs::path& meeting, std::string_view job,
                            std::string_view lang, std::string_view input) {
  const fs::path dir = folder(app_data);
  sweep(dir);
  fs::path path = dir / file_name(meeting, job, lang);
  std::string key = fingerprint(input);
  auto done = read_done(path, key);
  return Checkpoint(std::move(path), std::move(key), std::move(done));
}

// The member names and the form of each window must match what read_done() takes in.
std::string Checkpoint::text() const {
  json::Json o = json::Json::object();
  o["key"] = key_;
  json::Json done = json::Json::array();
  for (const auto& w : done_) done.push_back(minutes::to_json(w));
  o["done"] = std::move(done);
  return fields::pretty(o);
}

void Checkpoint::save(minutes::Window window) {
  done_.push_back(std::move(window));
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  // What the windows hold comes from a meeting: no other user reads it.
  fs::permissions(path_.parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
  (void)contract::atomic::write_atomic_str(path_, text());
}

void Checkpoint::remove() const {
  std::error_code ec;
  // A file that is already gone is no error. The windows in memory stay, so a later save would
  // write them all again.
  fs::remove(path_, ec);
}

}  // namespace core::intelligence::local::checkpoint
