#include "contract/gate_watch.hpp"

namespace core::contract::gate {

namespace {

bool same_file(const struct ::stat& a, const struct ::stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

Result Watch::check() {
  struct ::stat now {};
  if (settings_ && ::stat(settings_->c_str(), &now) == 0 && same_file(now, seen_)) return last_;
  // The settings file is looked at before it is read: a change after the look
  // shows at the next check.
  auto first = check_and_find(path_);
  settings_.reset();
  if (!first.second || ::stat(first.second->c_str(), &now) != 0) return last_ = first.first;
  auto again = check_and_find(path_);
  if (again.second == first.second) {
    settings_ = std::move(again.second);
    seen_ = now;
  }
  return last_ = again.first;
}

}  // namespace core::contract::gate
