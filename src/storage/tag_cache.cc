#include "storage/tag_cache.h"

namespace storage {
namespace {

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool SameState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         SameTime(a.st_mtim, b.st_mtim) && SameTime(a.st_ctim, b.st_ctim);
}

std::optional<std::string> TagCache::find(const struct stat& st) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(FileId{st.st_dev, st.st_ino});
  if (it == entries_.end()) return std::nullopt;
  const Entry& e = it->second;
  if (e.size != st.st_size || !SameTime(e.mtime, st.st_mtim) || !SameTime(e.ctime, st.st_ctim))
    return std::nullopt;
  return e.tag;
}

void TagCache::record(const struct stat& st, const std::string& tag, const struct timespec& now) {
  // Compared in whole seconds rounded against us: a change time in the future (a clock set
  // back) never counts as settled.
  if (st.st_ctim.tv_sec + 1 + kSettled.count() > now.tv_sec) return;
  std::lock_guard lock(mu_);
  if (entries_.size() >= kCapacity) entries_.clear();
  entries_[FileId{st.st_dev, st.st_ino}] = Entry{st.st_size, st.st_mtim, st.st_ctim, tag};
}

}  // namespace storage
