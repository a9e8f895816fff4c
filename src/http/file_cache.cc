#include "http/file_cache.h"

#include <unistd.h>

#include <utility>

#include "base/http_date.h"
#include "base/unique_fd.h"
#include "http/mime_types.h"
#include "http/sniff.h"

namespace http {
namespace {

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         sameTime(a.st_mtim, b.st_mtim) && sameTime(a.st_ctim, b.st_ctim);
}

int64_t nanos(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

timespec realtimeNow() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

std::string contentTypeOf(std::string_view path, std::string_view content) {
  if (const std::string_view type = TypeByFileName(path); !type.empty()) return std::string(type);
  return std::string(SniffContentType(content.substr(0, kSniffLength)));
}

}  // namespace

SmallFileCache::SmallFileCache(Limits limits, WallClock now)
    : limits_(limits), now_(now ? std::move(now) : WallClock(realtimeNow)) {}

std::shared_ptr<const CachedFile> SmallFileCache::lookup(std::string_view path) {
  if (entries_.empty()) return nullptr;
  const auto it = entries_.find(path);
  if (it == entries_.end()) return nullptr;
  struct stat st {};
  if (::stat(path.data(), &st) != 0 || !sameFile(st, it->second->st)) {
    erase(it);
    return nullptr;
  }
  return it->second;
}

std::shared_ptr<const CachedFile> SmallFileCache::fill(std::string_view path, int fd,
                                                       const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > limits_.maxFileBytes ||
      static_cast<uint64_t>(st.st_size) > limits_.maxTotalBytes)
    return nullptr;
  // Settled before the read starts, so every write that the read could miss comes later and
  // stamps a different change time.
  if (nanos(now_()) - nanos(st.st_ctim) <= limits_.settle.count()) return nullptr;
  auto entry = std::make_shared<CachedFile>();
  entry->st = st;
  entry->content.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < entry->content.size()) {
    const ssize_t n = base::RetryEintr([&] {
      return ::pread(fd, entry->content.data() + got, entry->content.size() - got,
                     static_cast<off_t>(got));
    });
    if (n <= 0) return nullptr;  // shrunk or failing: the caller's own path reports it
    got += static_cast<size_t>(n);
  }
  entry->contentType = contentTypeOf(path, entry->content);
  if (st.st_mtim.tv_sec != 0 || st.st_mtim.tv_nsec != 0)
    entry->lastModified = base::FormatHttpDate(st.st_mtim.tv_sec);

  if (const auto old = entries_.find(path); old != entries_.end()) erase(old);
  makeRoom(entry->content.size());
  bytes_ += entry->content.size();
  entries_.emplace(std::string(path), entry);
  return entry;
}

void SmallFileCache::erase(decltype(entries_)::iterator it) {
  bytes_ -= it->second->content.size();
  entries_.erase(it);
}

// Drops entries in the table's order, not by age: the budget is far above a site's small
// files, and bounding memory is what matters when it is reached.
void SmallFileCache::makeRoom(size_t bytes) {
  while (!entries_.empty() &&
         (bytes_ + bytes > limits_.maxTotalBytes || entries_.size() >= limits_.maxEntries))
    erase(entries_.begin());
}

SmallFileCache& ThisThreadFileCache() {
  thread_local SmallFileCache cache;
  return cache;
}

}  // namespace http
