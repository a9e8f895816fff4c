// What caches keyed by a file's state rely on: when two stats show a file unchanged, and when
// content read from a file may be kept keyed by its state.
//
// Every write stamps the file's change time, but only to the file system's granularity (a
// nanosecond on ext4, two seconds on FAT), so two writes within one tick, the second keeping
// the size, leave the same state. Content is therefore kept only when the change time lies
// more than a settle interval before the read began: every write the read could miss comes
// after that moment and stamps a change time that differs from the kept one.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <chrono>

namespace base {

// Above the coarsest timestamp granularity in common use (FAT's two seconds) plus the lag of
// the kernel's coarse clock that stamps the times.
inline constexpr std::chrono::milliseconds kSettleInterval{2100};

// Whether a and b show one file in one state: device, inode, size, modification and change
// time to the nanosecond.
bool SameFileState(const struct stat& a, const struct stat& b);

// Whether st's change time lies more than settle before now (the wall clock when the read of
// the content began).
bool HasSettled(const struct stat& st, const timespec& now,
                std::chrono::nanoseconds settle = kSettleInterval);

// CLOCK_REALTIME, the clock that file times are stamped from.
timespec WallClockNow();

}  // namespace base
