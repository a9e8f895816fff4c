/*
 * Wraps the system calls for writing, syncing, reserving, copying, locking and reading so that
 * short transfers are finished by looping and interrupted calls are repeated. The functions share
 * no state: each works on descriptors or a path from its caller, who decides their order.
 * CopyFileBytes falls back on WriteAllAt where the kernel cannot copy.
 */
#include "storage/durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/sys_error.h"
#include "base/unique_fd.h"

namespace storage {

using base::RetryEintr;

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = RetryEintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return errno;
    // Without this a write that takes nothing would repeat forever, since data would not shrink.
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

int SyncDirectory(const std::string& dir) {
  const base::UniqueFd fd(
      RetryEintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd.valid()) return errno;
  return RetryEintr([&] { return ::fsync(fd.get()); }) == 0 ? 0 : errno;
}

int ReserveSpace(int fd, off_t size) {
  // fallocate refuses a length of 0 with EINVAL. Mode 0 below also lengthens a shorter file to
  // size.
  if (size <= 0) return 0;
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
      // The kernel moves in and out itself, so a fallback after part of the copy goes on from
      // where it stopped; the pread branch has to move them by hand.
      n = RetryEintr([&] { return ::copy_file_range(from, &in, to, &out, want, 0); });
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
    if (n == 0) break;
    copied += static_cast<uint64_t>(n);
  }
  return 0;
}

int LockFile(int fd, bool exclusive, bool wait) {
  // Zeroed because open-file-description locks demand l_pid 0; otherwise fcntl fails with EINVAL.
  struct flock lock {};
  lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // the whole file, however it grows
  const int cmd = wait ? F_OFD_SETLKW : F_OFD_SETLK;
  return RetryEintr([&] { return ::fcntl(fd, cmd, &lock); }) == 0 ? 0 : errno;
}

base::Result<std::string> ReadAll(int fd, const std::string& path, size_t guess) {
  // One byte more than guess lets a right guess end without growing: for 100 the buffer is 101,
  // the first pread fills 100 and the second finds the end with the spare byte.
  std::string data(guess + 1, '\0');
  size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(std::max<size_t>(data.size() * 2, 4096));
    const ssize_t n = base::RetryEintr([&] {
      return ::pread(fd, data.data() + used, data.size() - used, static_cast<off_t>(used));
    });
    if (n < 0 && errno == ESPIPE) break;  // not seekable: read as a stream below
    if (n < 0) return base::SysError("read", path, errno);
    if (n == 0) {
      data.resize(used);
      return data;
    }
    used += static_cast<size_t>(n);
  }
  // Reached only on ESPIPE, which a pipe gives on the first pread, so used is still 0 and no bytes
  // are lost.
  for (;;) {
    if (used == data.size()) data.resize(std::max<size_t>(data.size() * 2, 4096));
    const ssize_t n =
        base::RetryEintr([&] { return ::read(fd, data.data() + used, data.size() - used); });
    // A pipe whose writer has nothing more for now ends here: a read never waits.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0) return base::SysError("read", path, errno);
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  data.resize(used);
  return data;
}

}  // namespace storage
