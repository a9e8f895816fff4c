#include "index/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "base/sys_error.h"
#include "base/thread_priority.h"
#include "storage/document_name.h"

namespace docindex {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A name is reported once it has been quiet this long; a writer that has not closed the file
// yet gets longer, so that a save is read whole. Nothing waits longer than kMaxDelay.
constexpr milliseconds kQuiet{20};
constexpr milliseconds kQuietWhileOpen{200};
constexpr milliseconds kMaxDelay{600};

constexpr uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_CREATE |
                           IN_MODIFY | IN_ATTRIB | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

struct Pending {
  Clock::time_point first;
  Clock::time_point last;
  // The last event was a write or the name's making, without a close yet; or the reader found
  // the name held by a save.
  bool open = false;
};

}  // namespace

base::Result<std::unique_ptr<DirWatcher>> DirWatcher::Open(const std::string& dir) {
  base::UniqueFd in(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!in.valid()) return base::SysError("inotify_init1", dir, errno);
  if (inotify_add_watch(in.get(), dir.c_str(), kMask) < 0)
    return base::SysError("inotify_add_watch", dir, errno);
  base::UniqueFd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake.valid()) return base::SysError("eventfd", dir, errno);
  return std::make_unique<DirWatcher>(std::move(in), std::move(wake));
}

DirWatcher::DirWatcher(base::UniqueFd inotify, base::UniqueFd wake)
    : inotify_(std::move(inotify)), wake_(std::move(wake)) {}

DirWatcher::~DirWatcher() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
}

void DirWatcher::Start(std::function<void()> first, Batch onBatch) {
  thread_ = std::thread([this, first = std::move(first), onBatch = std::move(onBatch)] {
    if (first) first();
    // Keeping the index current is background work: every save wakes it, and it must not take
    // the cores from the threads serving requests. (The first build is waited for: it is not.)
    base::RunThreadInBackground();
    run(onBatch);
  });
}

void DirWatcher::run(const Batch& onBatch) {
  std::unordered_map<std::string, Pending> pending;
  bool overflow = false;
  alignas(inotify_event) char buf[16 << 10];
  for (;;) {
    int timeout = -1;
    const auto now = Clock::now();
    if (overflow) timeout = 0;
    for (const auto& [name, p] : pending) {
      const auto due = std::min(p.last + (p.open ? kQuietWhileOpen : kQuiet), p.first + kMaxDelay);
      const auto wait = std::chrono::ceil<milliseconds>(due - now).count();
      const int w = static_cast<int>(std::max<int64_t>(0, wait));
      timeout = timeout < 0 ? w : std::min(timeout, w);
    }
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int r = ::poll(fds, 2, timeout);
    if (r < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (r > 0 && (fds[0].revents & POLLIN) != 0) {
      for (;;) {
        const ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
        if (n <= 0) break;
        const auto at = Clock::now();
        for (char* p = buf; p < buf + n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(p);
          p += sizeof(inotify_event) + e->len;
          if ((e->mask & IN_Q_OVERFLOW) != 0) overflow = true;
          if (e->len == 0) continue;
          const std::string name(e->name, strnlen(e->name, e->len));
          if (!storage::IsDocumentName(name)) continue;
          auto [it, fresh] = pending.try_emplace(name);
          if (fresh) it->second.first = at;
          it->second.last = at;
          // A name just made is most often still open to its maker (an open that created it,
          // or a locked unnamed file linked in): its content is yet to come.
          it->second.open = (e->mask & (IN_MODIFY | IN_CREATE)) != 0;
        }
      }
    }
    const auto after = Clock::now();
    std::vector<std::string> due;
    for (auto it = pending.begin(); it != pending.end();) {
      const Pending& p = it->second;
      if (after >= p.last + (p.open ? kQuietWhileOpen : kQuiet) || after >= p.first + kMaxDelay) {
        due.push_back(it->first);
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    if (overflow) {
      // Everything is read afresh; what was pending is part of that.
      for (auto& [name, p] : pending) due.push_back(name);
      pending.clear();
    }
    if (!due.empty() || overflow) {
      std::sort(due.begin(), due.end());
      const auto held = onBatch(due, overflow);
      overflow = false;
      // Due names were taken out of pending and no event has been read since: these are fresh.
      const auto again = Clock::now();
      for (const auto& name : held) pending[name] = Pending{again, again, /*open=*/true};
    }
  }
}

}  // namespace docindex
