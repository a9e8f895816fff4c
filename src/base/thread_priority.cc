#include "base/thread_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace base {
namespace {

// Not SCHED_IDLE: that class runs only on cores nobody else wants, so on a machine busy with
// other programs the saves would all but stop.
constexpr int kBackgroundNice = 19;
// The shortest slice the kernel accepts for a thread of the fair class.
constexpr uint64_t kShortSliceNs = 100'000;

// Declared here: the C library of the oldest supported systems has no wrapper for it.
struct SchedAttr {
  uint32_t size;
  uint32_t policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime;  // the fair class takes it as the thread's slice
  uint64_t deadline;
  uint64_t period;
};

id_t ThisThread() { return static_cast<id_t>(::gettid()); }

}  // namespace

void RunThreadInBackground() {
  // A nice value is per thread on Linux; failing to set it changes nothing else.
  (void)::setpriority(PRIO_PROCESS, ThisThread(), kBackgroundNice);
}

void PreferShortSlices() {
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.policy = SCHED_OTHER;
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, ThisThread());
  if (errno != 0) return;
  attr.nice = nice;
  attr.runtime = kShortSliceNs;
  (void)::syscall(SYS_sched_setattr, 0, &attr, 0u);
}

}  // namespace base
