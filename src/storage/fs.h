// The store's file-system steps, each worded once: make a directory, sync one, list one, read a
// file whole, write one durably. Every result is checked and every failure comes back as
// "<step> <path>: <reason>" (base::SysError), so callers only add their own prefix.
//
// FileSystem is the seam that tests replace: a subclass that overrides a step can make it
// fail (a directory that cannot be synced, a listing cut short) and see the failure reported.
// The store, the history, the attachments and the index reach these steps through the Layout
// they are given (layout.h). The descriptor-level steps of a save (durable_file.h) stay below
// this seam.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace storage {

// The most that is read from a file that is not regular (a FIFO with a writer, a device): such
// a file has no size, and one that never ends would otherwise fill memory.
inline constexpr size_t kMaxStreamBytes = size_t{64} << 20;

struct DirEntry {
  std::string name;
  unsigned char type = 0;  // DT_*, as the directory gives it or, where it gives none, lstat
};

// The entries of an open directory, a read of bufferBytes at a time, "." and ".." left out,
// in the directory's own order.
class DirLister {
 public:
  // op is "readdirent" (the listing ended there) or "lstat" of the entry name (skipped).
  struct Failure {
    const char* op;
    int err;
    std::string name;
  };

  // dirFd: open on the directory, kept open by the caller while listing.
  explicit DirLister(int dirFd, size_t bufferBytes = 256u << 10);
  // The next entry whose name passes keep (every entry when keep is null). Where the directory
  // gives no type, lstat does; an entry gone meanwhile is skipped, another failure of that
  // lstat is noted and the entry skipped. False at the end, or once reading failed.
  bool Next(DirEntry& out, bool (*keep)(std::string_view) = nullptr);
  // The first failure met so far, if any.
  const std::optional<Failure>& failure() const { return failure_; }

 private:
  int dirFd_;
  size_t bufferBytes_;
  std::unique_ptr<char[]> buf_;
  size_t size_ = 0;  // bytes in buf_ from the last read
  size_t at_ = 0;    // the next entry
  bool done_ = false;
  std::optional<Failure> failure_;
};

// The whole file open at fd, from offset 0 (guess: its expected size), up to atMost bytes (the
// rest is left unread). A pipe or device is read as a stream as far as it has bytes now, never
// waiting, and fails past kMaxStreamBytes with EFBIG ("file too large", kind kTooLarge).
// Error: "read <path>: <reason>".
base::Result<std::string> ReadAll(int fd, const std::string& path, size_t guess,
                                  size_t atMost = SIZE_MAX);

// Thread-safe: one instance serves every thread.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // open(2) with O_CLOEXEC added, EINTR retried; a path holding a NUL fails with EINVAL (the
  // kernel would read a different path). Error: "<op> <path>: <reason>".
  virtual base::Result<base::UniqueFd> Open(std::string_view op, const std::string& path, int flags,
                                            mode_t mode = 0) const;

  // Makes the one directory path (mode 0755 less the umask); true when this call made it,
  // false when it was a directory already (symbolic links followed). Error: "mkdir <path>:
  // <reason>", ENOTDIR when path names something else.
  virtual base::Result<bool> MakeDir(const std::string& path) const;

  // Makes path and every missing parent, parents first, each as MakeDir does; a directory
  // made by someone else at the same moment counts as made. A parent that cannot be made is
  // the one the error names.
  virtual base::Result<void> MakeDirAll(const std::string& path) const;

  // Makes the directory's entries durable: a name made or removed in it survives a power cut
  // once this returns. Error: "fsync <path>: <reason>", also when it cannot be opened.
  virtual base::Result<void> SyncDir(const std::string& path) const;

  // The entries of the directory whose names pass keep (all when null), unsorted. Errors:
  // "open <path>: ...", "readdirent <path>: ...", "lstat <path>/<name>: ..."; no partial list.
  virtual base::Result<std::vector<DirEntry>> ListDir(
      const std::string& path, bool (*keep)(std::string_view) = nullptr) const;

  // The file's bytes as ReadAll reads them (opened read-only and non-blocking, symbolic links
  // followed); with state, the status of the file read. Errors: "open <path>: ...", "read
  // <path>: ...".
  virtual base::Result<std::string> ReadWhole(const std::string& path, size_t atMost = SIZE_MAX,
                                              struct stat* state = nullptr) const;

  // Writes all of data at fd's offset, then makes it durable (fdatasync). Error: "write
  // <path>: <reason>" for either step. A non-blocking descriptor without room fails with
  // EAGAIN rather than wait.
  virtual base::Result<void> WriteDurably(int fd, std::string_view data,
                                          const std::string& path) const;
};

// The real file system.
const FileSystem& SystemFileSystem();

}  // namespace storage
