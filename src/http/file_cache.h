// Small regular files kept in memory, so that serving one again costs a stat of its path
// instead of an open, an fstat, a sendfile and a close, and its reply goes out with the head in
// one write.
//
// An entry is used only while a stat of the path still shows the file in the state it was
// read in, and stored only once the file has settled (base/file_state.h): a file changed more
// recently is served from disk until then.
//
// One cache per thread (ThisThreadFileCache): lookups take no lock and the I/O threads share
// no cache lines. An entry handed out stays valid as long as its holder keeps it, whatever
// the cache does meanwhile.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/file_state.h"
#include "base/state_checked_cache.h"

namespace http {

struct CachedFile {
  std::string content;
  // What ServeContent would send for the file: by extension, else sniffed.
  std::string contentType;
  // IMF-fixdate of the modification time; empty when that is the epoch exactly (unset).
  std::string lastModified;
  struct stat st {};
};

class SmallFileCache {
 public:
  struct Limits {
    size_t maxFileBytes = 64 << 10;
    size_t maxTotalBytes = 4 << 20;
    size_t maxEntries = 1024;
    // How long before the read a file's change time must lie for its content to be kept.
    std::chrono::nanoseconds settle = base::kSettleInterval;
  };
  using WallClock = std::function<timespec()>;

  // now gives the wall-clock time that file times are compared with (CLOCK_REALTIME when
  // empty; tests pass their own).
  SmallFileCache() : SmallFileCache(Limits{}) {}
  explicit SmallFileCache(Limits limits, WallClock now = {});

  // The entry for path (as it would be opened) when one is held and a stat of path shows the
  // same file; nullptr otherwise, having dropped a stale entry. path must be NUL-terminated
  // at path.size() (a std::string's view).
  std::shared_ptr<const CachedFile> lookup(std::string_view path);

  // Reads the regular file open as fd (st from its fstat) and stores it under path when it
  // is small and has settled; returns the entry, or nullptr when the file is not kept (the
  // caller serves it from fd, whose offset is left alone). path's extension, else the
  // content, picks the content type.
  std::shared_ptr<const CachedFile> fill(std::string_view path, int fd, const struct stat& st);

  size_t size() const { return entries_.size(); }
  size_t bytes() const { return entries_.bytes(); }

 private:
  Limits limits_;
  WallClock now_;
  base::StateCheckedCache<CachedFile> entries_;
};

// The calling thread's cache, made on first use with the default limits.
SmallFileCache& ThisThreadFileCache();

}  // namespace http
