/*
 * Keeps whole small files in memory, each with its stat, content type and Last-Modified text, and
 * hands them out as shared read-only entries. A caller tries lookup first, which stats the path
 * again; on a miss it opens and fstats the file itself and passes both to fill. There the checks
 * run before any read, and the entry is stored only once complete.
 */
#include "http/file_cache.h"

#include <unistd.h>

#include <utility>

#include "base/dates.h"
#include "base/unique_fd.h"
#include "http/mime_types.h"
#include "http/sniff.h"

namespace http {
namespace {

std::string contentTypeOf(std::string_view path, std::string_view content) {
  if (const std::string_view type = TypeByFileName(path); !type.empty()) return std::string(type);
  return std::string(SniffContentType(content.substr(0, kSniffLength)));
}

}  // namespace

SmallFileCache::SmallFileCache(Limits limits, WallClock now)
    : limits_(limits),
      now_(now ? std::move(now) : WallClock(base::WallClockNow)),
      entries_({limits.maxTotalBytes, limits.maxEntries}) {}

std::shared_ptr<const CachedFile> SmallFileCache::lookup(std::string_view path) {
  return entries_.lookup(path, [](std::string_view p, const CachedFile&, struct stat& st) {
    return ::stat(p.data(), &st) == 0;
  });
}

std::shared_ptr<const CachedFile> SmallFileCache::fill(std::string_view path, int fd,
                                                       const struct stat& st) {
  // Both limits are inclusive: by default a file of 65536 bytes is taken, one of 65537 is not.
  if (!S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > limits_.maxFileBytes ||
      static_cast<uint64_t>(st.st_size) > limits_.maxTotalBytes)
    return nullptr;
  // Settled before the read starts, so every write that the read could miss comes later and
  // stamps a different change time.
  if (!base::HasSettled(st, now_(), limits_.settle)) return nullptr;
  auto entry = std::make_shared<CachedFile>();
  entry->st = st;
  entry->content.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // pread may return less than asked: if 4096 of 10000 bytes arrive, the next call asks for 5904
  // at offset 4096. An empty file skips the loop.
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

  entries_.insert(path, entry, entry->content.size());
  return entry;
}

SmallFileCache& ThisThreadFileCache() {
  // Without a lock, this must stay on its own thread, and the reference dies with that thread.
  thread_local SmallFileCache cache;
  return cache;
}

}  // namespace http
