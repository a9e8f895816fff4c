/*
 * Reads a directory's entries in raw kernel batches and hands out the document names among them a
 * few at a time. Next keeps its place in the buffer between calls, so one read can serve several
 * of them, and goes back to the kernel when the buffer is used up.
 */
#include "storage/document_lister.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/unique_fd.h"
#include "storage/document_name.h"

namespace storage {

DocumentLister::DocumentLister(int dirFd, size_t bufferBytes)
    : dirFd_(dirFd), bufferBytes_(bufferBytes), buf_(new char[bufferBytes]) {}

bool DocumentLister::Next(std::vector<std::string>& out, size_t max, std::vector<bool>* regular) {
  size_t added = 0;
  while (added < max) {
    if (at_ == size_) {
      if (done_) break;
      const ssize_t n =
          base::RetryEintr([&] { return ::getdents64(dirFd_, buf_.get(), bufferBytes_); });
      if (n <= 0) {
        if (n < 0 && !failure_) failure_ = Failure{"readdirent", errno, {}};
        done_ = true;
        break;
      }
      size_ = static_cast<size_t>(n);
      at_ = 0;
    }
    const auto* entry = reinterpret_cast<const dirent64*>(buf_.get() + at_);
    // Moves on before any continue below; the step is d_reclen because entries vary in length.
    at_ += entry->d_reclen;
    const std::string_view name(entry->d_name);
    if (!IsDocumentName(name)) continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (base::RetryEintr(
              [&] { return ::fstatat(dirFd_, entry->d_name, &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
        // Gone since the entry was read is no failure.
        if (errno != ENOENT && !failure_) failure_ = Failure{"lstat", errno, std::string(name)};
        continue;
      }
      // A symlink ends as DT_UNKNOWN here: still listed, but marked as not regular.
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) continue;
    out.emplace_back(name);
    if (regular != nullptr) regular->push_back(type == DT_REG);
    ++added;
  }
  // With max 5 and 3 names left, this call returns true and the next one false.
  return added > 0 || !done_;
}

}  // namespace storage
