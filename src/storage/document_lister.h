// The document names of a directory in batches, as the directory gives them (unsorted): the
// entries named as documents that are not directories. The store's listing takes them all
// and sorts them; the index's build reads the first documents while the rest are still being
// listed.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace storage {

class DocumentLister {
 public:
  // What went wrong: op is "readdirent" (the listing ended there) or "lstat" of the entry
  // name (skipped), err its errno.
  struct Failure {
    const char* op;
    int err;
    std::string name;
  };

  // dirFd: open on the directory, kept open by the caller while listing. bufferBytes: the
  // most one read of the directory returns; each read costs a system call, and a large
  // directory has many entries.
  explicit DocumentLister(int dirFd, size_t bufferBytes = 256u << 10);
  // Appends up to max more names to out, and to regular (when given) whether each was a
  // regular file as listed; false once there are none left (or the directory cannot be read
  // further: what was listed stands).
  bool Next(std::vector<std::string>& out, size_t max, std::vector<bool>* regular = nullptr);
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

}  // namespace storage
