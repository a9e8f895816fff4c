/*
 * Loops that turn partial transfers into whole ones, with the sync, reserve and lock steps beside
 * them, all on descriptors the caller keeps. A failed write may already have stored part of the
 * data.
 */
#include "storage/durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/unique_fd.h"

namespace storage {

using base::RetryEintr;

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = RetryEintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return errno;
    // Without this, a write that keeps returning 0 would loop for ever.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int WriteAllAt(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    const ssize_t n = RetryEintr([&] { return ::pwrite(fd, data.data(), data.size(), offset); });
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return 0;
}

int SyncData(int fd) {
  return RetryEintr([&] { return ::fdatasync(fd); }) == 0 ? 0 : errno;
}

int ReserveSpace(int fd, off_t size) {
  if (size <= 0) return 0;
  // Mode 0 also grows a shorter file to size, the new bytes reading as zeros.
  if (RetryEintr([&] { return ::fallocate(fd, 0, 0, size); }) == 0) return 0;
  return errno == EOPNOTSUPP || errno == ENOSYS ? 0 : errno;
}

int CopyFileBytes(int from, int to, uint64_t offset, uint64_t length, uint64_t& copied) {
  copied = 0;
  auto in = static_cast<loff_t>(offset);
  auto out = static_cast<loff_t>(offset);
  bool inKernel = true;
  char buf[65536];
  while (copied < length) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length - copied, 1 << 30));
    ssize_t n;
    if (inKernel) {
      n = RetryEintr([&] { return ::copy_file_range(from, &in, to, &out, want, 0); });
      // The kernel cannot copy between these two files. The loop goes on with pread and pwrite
      // from the same in and out, so bytes already copied are not copied again.
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        inKernel = false;
        continue;
      }
    } else {
      n = RetryEintr([&] { return ::pread(from, buf, std::min(want, sizeof buf), in); });
      if (n > 0) {
        if (const int err = WriteAllAt(to, std::string_view(buf, static_cast<size_t>(n)), out);
            err != 0)
          return err;
        in += n;
        out += n;
      }
    }
    if (n < 0) return errno;
    // The source ended early: the result is still 0, and only copied tells.
    if (n == 0) break;
    copied += static_cast<uint64_t>(n);
  }
  return 0;
}

int LockFile(int fd, bool exclusive, bool wait) {
  // The braces also zero l_pid, which the F_OFD commands require; any other value gives EINVAL.
  struct flock lock {};
  lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // the whole file, however it grows
  const int cmd = wait ? F_OFD_SETLKW : F_OFD_SETLK;
  return RetryEintr([&] { return ::fcntl(fd, cmd, &lock); }) == 0 ? 0 : errno;
}

}  // namespace storage
