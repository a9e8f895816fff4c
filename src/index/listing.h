// The document names of a directory in batches, as the directory gives them (unsorted), so
// that the index's build can read the first documents while the rest are still being listed.
// The same names as storage's listing: documents that are not directories.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace docindex {

class DirLister {
 public:
  // dirFd: open on the directory, kept open by the caller while listing.
  explicit DirLister(int dirFd);
  // Appends up to max more names to out, and to regular (when given) whether each was a
  // regular file as listed; false once there are none left (or the directory cannot be read
  // further: what was listed stands).
  bool Next(std::vector<std::string>& out, size_t max, std::vector<bool>* regular = nullptr);

 private:
  int dirFd_;
  std::unique_ptr<char[]> buf_;
  size_t size_ = 0;  // bytes in buf_ from the last read
  size_t at_ = 0;    // the next entry
  bool done_ = false;
};

}  // namespace docindex
