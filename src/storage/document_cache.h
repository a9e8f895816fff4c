// Small documents kept in memory by each I/O thread, so that a GET of one costs a stat of its
// path instead of an open, a lock, an fstat, a read, a hash and a close.
//
// Why a kept document is never stale: it is stored with the state (base/file_state.h) that
// an fstat showed under the shared lock, before the read that filled it, and only when its
// change time lies more than the settle interval before that read. Saves write under the
// exclusive lock, so none runs between that fstat and the read, and any later write stamps a
// change time that differs from the stored one. The kernel stamps a write's times before it
// copies the bytes, so a stat that still shows the stored state means no byte has changed
// since; a save that has stamped nothing yet is ordered after the GET, which then rightly
// answers the old version. A rename over the name shows another inode, a delete fails the
// stat (the caller then reads as before and answers 404). A save's reply comes after its
// write, so a GET after it always sees the new bytes. Writers that take no lock and leave the
// times alone (a shared mapping) are not seen, as with the tag cache.
//
// Why the stat never waits on the disk (no I/O thread may): each entry holds an O_PATH
// descriptor of its file opened without following links, which pins the file's dentry and,
// through its parents, every directory above it. A stat of an unchanged name therefore walks
// only dentries in memory and follows no link (whose access time it might have to write).
// Where no descriptor can be spared (see below) or the path has a link, the entry is checked
// with a lookup that gives up rather than read the disk (openat2 RESOLVE_CACHED), an fstat and
// a close instead. Only after a change can the one stat that notices it look the name up on
// the disk; the entry is dropped then. Where openat2 is missing, a link in a directory above
// the document goes unnoticed (the read's plain open does not notice a cold lookup either).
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

namespace storage {

// A document's bytes and their tag (ContentTag), as one read under the shared lock found them.
struct SmallDocument {
  std::string bytes;
  std::string tag;
};

class DocumentCache {
 public:
  struct Limits {
    size_t maxDocumentBytes = 64 << 10;
    size_t maxTotalBytes = 4 << 20;
    size_t maxEntries = 512;
    std::chrono::nanoseconds settle = base::kSettleInterval;
  };
  using WallClock = std::function<timespec()>;

  // now gives the wall clock that change times are compared with (CLOCK_REALTIME when
  // empty; tests pass their own).
  DocumentCache() : DocumentCache(Limits{}) {}
  explicit DocumentCache(Limits limits, WallClock now = {});

  // The document kept for path (as it is opened) while the file is as it was read; nullptr
  // otherwise, having dropped a stale entry. Never blocks. path must be NUL-terminated at
  // path.size().
  std::shared_ptr<const SmallDocument> lookup(std::string_view path);

  // The wall clock for offer's readAt, taken before the state is read.
  timespec now() const { return now_(); }

  // Hands doc back for the reply, keeping it for path when it fits and the regular file's
  // state st (fstat under the shared lock, after readAt) had settled by readAt.
  std::shared_ptr<const SmallDocument> offer(std::string_view path, SmallDocument doc,
                                             const struct stat& st, const timespec& readAt);

  size_t size() const { return entries_.size(); }
  size_t bytes() const { return entries_.bytes(); }

  struct Entry;

 private:
  Limits limits_;
  WallClock now_;
  base::StateCheckedCache<Entry> entries_;
};

// The calling thread's cache, made on first use with the default limits.
DocumentCache& ThisThreadDocumentCache();

// openat2 with O_CLOEXEC and resolve (RESOLVE_CACHED: fail with EAGAIN rather than read a
// directory or follow a link from the disk); where openat2 or a flag of it is missing
// (kernels before 5.12, valgrind), plain open with the flags alone. Returns the descriptor,
// or -1 with errno set.
int OpenCached(const char* path, int flags, uint64_t resolve);

}  // namespace storage
