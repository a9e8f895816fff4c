#include "storage/document_cache.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "base/unique_fd.h"

namespace storage {

namespace {

// Descriptors that entries hold, across every thread's cache: at most an eighth of the
// process's limit, so that connections never run short because of them.
std::atomic<size_t> pins{0};

size_t PinBudget() {
  static const size_t budget = [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return size_t{0};
    if (limit.rlim_cur == RLIM_INFINITY) return size_t{1} << 20;
    return static_cast<size_t>(limit.rlim_cur / 8);
  }();
  return budget;
}

bool TakePin() {
  size_t held = pins.load(std::memory_order_relaxed);
  do {
    if (held >= PinBudget()) return false;
  } while (!pins.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
  return true;
}

std::atomic<bool> openat2Works{true};

}  // namespace

struct DocumentCache::Entry {
  Entry(SmallDocument d, const struct stat& s) : doc(std::move(d)), st(s) {}
  ~Entry() {
    if (pin.valid()) pins.fetch_sub(1, std::memory_order_relaxed);
  }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  SmallDocument doc;
  struct stat st;
  // O_PATH, on the file that the name led to without a link: see the header.
  base::UniqueFd pin;
};

int OpenCached(const char* path, int flags, uint64_t resolve) {
  if (openat2Works.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<unsigned>(flags | O_CLOEXEC);
    how.resolve = resolve;
    const int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
    if (fd >= 0 || (errno != ENOSYS && errno != EINVAL)) return fd;
    openat2Works.store(false, std::memory_order_relaxed);
  }
  return ::open(path, flags | O_CLOEXEC);
}

DocumentCache::DocumentCache(Limits limits, WallClock now)
    : limits_(limits),
      now_(now ? std::move(now) : WallClock(base::WallClockNow)),
      entries_({limits.maxTotalBytes, limits.maxEntries}) {}

std::shared_ptr<const SmallDocument> DocumentCache::lookup(std::string_view path) {
  auto entry = entries_.lookup(path, [](std::string_view p, const Entry& e, struct stat& st) {
    if (e.pin.valid()) return ::stat(p.data(), &st) == 0;
    const base::UniqueFd fd(OpenCached(p.data(), O_PATH, RESOLVE_CACHED));
    return fd.valid() && ::fstat(fd.get(), &st) == 0;
  });
  if (!entry) return nullptr;
  const SmallDocument* doc = &entry->doc;
  return std::shared_ptr<const SmallDocument>(std::move(entry), doc);
}

std::shared_ptr<const SmallDocument> DocumentCache::offer(std::string_view path, SmallDocument doc,
                                                          const struct stat& st,
                                                          const timespec& readAt) {
  const size_t size = doc.bytes.size();
  if (!S_ISREG(st.st_mode) || size > limits_.maxDocumentBytes || size > limits_.maxTotalBytes ||
      !base::HasSettled(st, readAt, limits_.settle))
    return std::make_shared<SmallDocument>(std::move(doc));
  auto entry = std::make_shared<Entry>(std::move(doc), st);
  if (TakePin()) {
    base::UniqueFd fd(
        OpenCached(path.data(), O_PATH | O_NOFOLLOW, RESOLVE_CACHED | RESOLVE_NO_SYMLINKS));
    struct stat at {};
    // Another file (a link, or renamed in meanwhile) pins nothing of this name's path.
    if (fd.valid() && ::fstat(fd.get(), &at) == 0 && at.st_dev == st.st_dev &&
        at.st_ino == st.st_ino) {
      entry->pin = std::move(fd);
    } else {
      pins.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  // Without openat2 an entry without pin could only be checked by a lookup that may wait.
  if (entry->pin.valid() || openat2Works.load(std::memory_order_relaxed))
    entries_.insert(path, entry, size);
  const SmallDocument* kept = &entry->doc;
  return std::shared_ptr<const SmallDocument>(std::move(entry), kept);
}

DocumentCache& ThisThreadDocumentCache() {
  thread_local DocumentCache cache;
  return cache;
}

}  // namespace storage
