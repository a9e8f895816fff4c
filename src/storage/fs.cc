/*
 * Directory listing, whole-file reads and path steps over plain system calls, with failures worded
 * as a step, a path and a reason. ListDir drives a DirLister over a descriptor it opens itself,
 * and ReadWhole opens and sizes a file before ReadAll reads it. ReadAll sends anything but a
 * regular file to ReadStream, whose size cannot be known beforehand.
 */
#include "storage/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/sys_error.h"
#include "storage/durable_file.h"

namespace storage {

using base::RetryEintr;
using base::SysError;
using base::UniqueFd;

DirLister::DirLister(int dirFd, size_t bufferBytes)
    : dirFd_(dirFd), bufferBytes_(bufferBytes), buf_(new char[bufferBytes]) {}

// Hands out one entry per call from a buffer that getdents64 refills only once at_ has reached
// size_. The first failure is kept in failure_ while false just means no more entries, so callers
// must look at failure() to tell an error from the end.
bool DirLister::Next(DirEntry& out, bool (*keep)(std::string_view)) {
  for (;;) {
    if (at_ == size_) {
      if (done_) return false;
      const ssize_t n = RetryEintr([&] { return ::getdents64(dirFd_, buf_.get(), bufferBytes_); });
      if (n <= 0) {
        if (n < 0 && !failure_) failure_ = Failure{"readdirent", errno, {}};
        done_ = true;
        return false;
      }
      size_ = static_cast<size_t>(n);
      at_ = 0;
    }
    const auto* entry = reinterpret_cast<const dirent64*>(buf_.get() + at_);
    at_ += entry->d_reclen;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // Filtering comes before the type check, so unwanted names never cost an lstat.
    if (keep != nullptr && !keep(name)) continue;
    unsigned char type = entry->d_type;
    // Some file systems do not report a type. The lstat here does not follow links, so a symbolic
    // link comes out as DT_LNK, just as d_type would give it.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (RetryEintr([&] { return ::fstatat(dirFd_, entry->d_name, &st, AT_SYMLINK_NOFOLLOW); }) !=
          0) {
        // Gone since the entry was read is no failure.
        if (errno != ENOENT && !failure_) failure_ = Failure{"lstat", errno, std::string(name)};
        continue;
      }
      type = static_cast<unsigned char>(IFTODT(st.st_mode));
    }
    out.name.assign(name);
    out.type = type;
    return true;
  }
}

namespace {

// A file that is not regular, as far as it has bytes now and at most want of them. The room
// is reserved once and filled as bytes come: an endless device costs the bytes read, never a
// doubling buffer copied on every growth.
base::Result<std::string> ReadStream(int fd, const std::string& path, size_t want) {
  std::string data;
  data.reserve(want);
  char buf[64 << 10];
  bool seekable = true;
  while (data.size() < want) {
    const size_t ask = std::min(sizeof buf, want - data.size());
    ssize_t n;
    if (seekable) {
      // The bytes gathered so far are the offset, so the descriptor's own position is neither used
      // nor moved. ESPIPE can only come on the first turn, before any data is held.
      n = RetryEintr([&] { return ::pread(fd, buf, ask, static_cast<off_t>(data.size())); });
      if (n < 0 && errno == ESPIPE) {  // a pipe: read as a stream
        seekable = false;
        continue;
      }
    } else {
      n = RetryEintr([&] { return ::read(fd, buf, ask); });
      // A pipe whose writer has nothing more for now ends here: a read never waits.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    }
    if (n < 0) return SysError("read", path, errno);
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  data.shrink_to_fit();
  return data;
}

}  // namespace

base::Result<std::string> ReadAll(int fd, const std::string& path, size_t guess, size_t atMost) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SysError("read", path, errno);
  if (!S_ISREG(st.st_mode)) {
    // A stream may go on for ever: one byte past the bound tells that it did.
    if (atMost <= kMaxStreamBytes) return ReadStream(fd, path, atMost);
    // Here atMost is above kMaxStreamBytes, so a longer stream is an error; with a smaller atMost
    // the stream is simply cut there.
    auto data = ReadStream(fd, path, kMaxStreamBytes + 1);
    if (data && data->size() > kMaxStreamBytes)
      return base::Error(base::ErrorKind::kTooLarge, SysError("read", path, EFBIG).message(),
                         EFBIG);
    return data;
  }
  // The size is only a first guess: files can grow, and some report 0.
  std::string data(guess < atMost ? guess + 1 : atMost, '\0');
  // The spare byte after guess lets the end be found without growing: with guess 100 and a file of
  // 100 bytes, the first pread fills 100 of 101 and the second asks for 1 and gets 0.
  size_t used = 0;
  while (used < atMost) {
    // Growth runs 101, 4096, 8192 and so on up to atMost. As used is below atMost, the buffer
    // always gets larger here, so pread is never asked for 0 bytes, which would look like the end
    // of the file.
    if (used == data.size()) data.resize(std::min(std::max<size_t>(data.size() * 2, 4096), atMost));
    const ssize_t n = RetryEintr([&] {
      return ::pread(fd, data.data() + used, data.size() - used, static_cast<off_t>(used));
    });
    if (n < 0) return SysError("read", path, errno);
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  data.resize(used);
  return data;
}

base::Result<UniqueFd> FileSystem::Open(std::string_view op, const std::string& path, int flags,
                                        mode_t mode) const {
  // c_str() would end at the NUL and open a different, shorter path.
  if (path.find('\0') != std::string::npos) return SysError(op, path, EINVAL);
  const int fd = RetryEintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return SysError(op, path, errno);
  return UniqueFd(fd);
}

base::Result<bool> FileSystem::MakeDir(const std::string& path) const {
  if (path.find('\0') != std::string::npos) return SysError("mkdir", path, EINVAL);
  if (RetryEintr([&] { return ::mkdir(path.c_str(), 0755); }) == 0) return true;
  // Saved because the stat below may overwrite errno.
  const int err = errno;
  struct stat st {};
  // Whatever mkdir's error was, a directory already at path counts as success, also through a
  // symbolic link; false tells the caller that it was not made here.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return false;
    return SysError("mkdir", path, ENOTDIR);
  }
  return SysError("mkdir", path, err);
}

base::Result<void> FileSystem::MakeDirAll(const std::string& path) const {
  const bool nul = path.find('\0') != std::string::npos;
  struct stat st {};
  if (!nul && RetryEintr([&] { return ::stat(path.c_str(), &st); }) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, ENOTDIR);
  }
  // Parents first: the path up to the "/" before its last element.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // For "/a/b/" end is 4 and start 3, so the parent is "/a". For "/a" start is 1 and for "a" it is
  // 0: the root and the current directory are not made, which ends the recursion.
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) {
    if (auto parent = MakeDirAll(path.substr(0, start - 1)); !parent) return parent;
  }
  // A directory made at the same moment by someone else counts as made.
  if (auto made = MakeDir(path); !made) return made.error();
  return {};
}

base::Result<void> FileSystem::SyncDir(const std::string& path) const {
  const std::string& dir = path.empty() ? std::string(".") : path;
  auto fd = Open("fsync", dir, O_RDONLY | O_DIRECTORY);
  // Worded again with the caller's path, since dir may be the "." used for an empty one.
  if (!fd) return SysError("fsync", path, fd.error().cause());
  if (RetryEintr([&] { return ::fsync(fd->get()); }) != 0) return SysError("fsync", path, errno);
  return {};
}

base::Result<std::vector<DirEntry>> FileSystem::ListDir(const std::string& path,
                                                        bool (*keep)(std::string_view)) const {
  auto dir = Open("open", path, O_RDONLY | O_DIRECTORY);
  if (!dir) return dir.error();
  std::vector<DirEntry> out;
  DirLister lister(dir->get(), 16u << 10);
  // Reused on each turn: Next assigns both fields afresh, so moving the name out does no harm.
  DirEntry entry;
  while (lister.Next(entry, keep)) out.push_back(std::move(entry));
  // Checked after the loop because Next goes on past a failed lstat; one such failure discards the
  // whole list.
  if (const auto& failed = lister.failure())
    return SysError(failed->op, failed->name.empty() ? path : path + "/" + failed->name,
                    failed->err);
  return out;
}

base::Result<std::string> FileSystem::ReadWhole(const std::string& path, size_t atMost,
                                                struct stat* state) const {
  // Without O_NONBLOCK, opening a named pipe that has no writer would wait for one.
  auto fd = Open("open", path, O_RDONLY | O_NONBLOCK);
  if (!fd) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return SysError("read", path, errno);
  // Filled before the read, so it describes the file as it was then and is set even when the read
  // fails.
  if (state != nullptr) *state = st;
  return ReadAll(fd->get(), path, st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0, atMost);
}

base::Result<void> FileSystem::WriteDurably(int fd, std::string_view data,
                                            const std::string& path) const {
  // The sync must follow the last write to cover all bytes; a failure of either is reported as
  // "write".
  if (const int err = WriteAll(fd, data); err != 0) return SysError("write", path, err);
  if (const int err = SyncData(fd); err != 0) return SysError("write", path, err);
  return {};
}

const FileSystem& SystemFileSystem() {
  // Never deleted, so it can still be used while other static objects are destroyed at exit.
  static const FileSystem* const fs = new FileSystem;
  return *fs;
}

}  // namespace storage
