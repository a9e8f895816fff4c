// The document names of a directory in batches, as the directory gives them (unsorted): the
// entries named as documents that are not directories. The store's listing takes them all
// and sorts them; the index's build reads the first documents while the rest are still being
// listed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "storage/fs.h"
#include "storage/layout.h"

namespace storage {

class DocumentLister {
 public:
  using Failure = DirLister::Failure;

  // dirFd: open on the directory, kept open by the caller while listing. bufferBytes: the
  // most one read of the directory returns; each read costs a system call, and a large
  // directory has many entries.
  explicit DocumentLister(int dirFd, size_t bufferBytes = 256u << 10) : dir_(dirFd, bufferBytes) {}
  // Appends up to max more names to out, and to regular (when given) whether each was a
  // regular file as listed; false once there are none left (or the directory cannot be read
  // further: what was listed stands).
  bool Next(std::vector<std::string>& out, size_t max, std::vector<bool>* regular = nullptr);
  // The first failure met so far, if any.
  const std::optional<Failure>& failure() const { return dir_.failure(); }

 private:
  DirLister dir_;
  bool done_ = false;
};

// The document names of the layout's data directory, all of them, sorted by unsigned bytes.
// Errors: "open <dataDir as configured>: <reason>", "readdirent ...", "lstat <dataDir>/<name>:
// ..."; no partial list.
base::Result<std::vector<std::string>> ListDocumentNames(const Layout& layout);

}  // namespace storage
