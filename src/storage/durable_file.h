// Small descriptor steps that durable writes are made of (the steps on paths are in fs.h).
// Each returns 0 or the error number of the failed system call (EINTR is retried), so that
// callers word the failure for their own users.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace storage {

// Writes all of data at the descriptor's current offset. A write that makes no progress
// counts as EIO; a non-blocking descriptor that has no room fails with EAGAIN. Unlike
// base::WriteAll it never waits for room: a pipe in the data directory that nobody drains must
// fail the save, not hold a thread.
int WriteAll(int fd, std::string_view data);

// Writes all of data at offset (pwrite), leaving the descriptor's offset alone.
int WriteAllAt(int fd, std::string_view data, off_t offset);

// Makes the file's data (and the metadata needed to read it back, such as its size) durable.
int SyncData(int fd);

// Reserves space for the first size bytes, so that later writes there cannot fail for lack of
// space. File systems that cannot reserve count as success.
int ReserveSpace(int fd, off_t size);

// Copies up to length bytes at offset of from to the same offset of to, in the kernel where it
// can; copied is what arrived (less than length when from is shorter). The descriptors'
// offsets are left alone.
int CopyFileBytes(int from, int to, uint64_t offset, uint64_t length, uint64_t& copied);

// Takes an open-file-description lock on the whole file: exclusive or shared, waiting when
// wait is set (else EAGAIN when someone holds a conflicting lock). Such locks belong to the
// open file, not the process: two descriptors opened separately conflict even in one thread,
// and POSIX record locks of other processes conflict with them too. Closing the descriptor
// releases the lock.
int LockFile(int fd, bool exclusive, bool wait);

}  // namespace storage
