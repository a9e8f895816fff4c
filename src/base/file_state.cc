/*
 * Compares stat results and measures how old a change time is, for caches keyed by file state.
 */
#include "base/file_state.h"

#include <cstdint>

namespace base {
namespace {

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// In 64 bits, nanoseconds since 1970 reach to the year 2262.
int64_t Nanos(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

}  // namespace

bool SameFileState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         SameTime(a.st_mtim, b.st_mtim) && SameTime(a.st_ctim, b.st_ctim);
}

bool HasSettled(const struct stat& st, const timespec& now, std::chrono::nanoseconds settle) {
  // A change time ahead of now gives a negative age, which does not count as settled.
  return Nanos(now) - Nanos(st.st_ctim) > settle.count();
}

timespec WallClockNow() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

}  // namespace base
