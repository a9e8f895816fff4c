// The markdown file store: documents are files lying directly in one data directory, one file
// per document, named by the document's name. Every operation works on the file system afresh
// (nothing is cached), so changes made by other programs are seen by the next call.
//
// Within this process, operations on one document are ordered: a read never sees a document
// half-written by a save that is running, and two saves of one name do not interleave, while
// operations on different names run concurrently. Saves rewrite the file in place and reserve
// the space first, so a save that runs out of space leaves the old content intact.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace storage {

// A document's file is dataDir and the name joined with "/" and cleaned lexically
// (base::JoinPath): "./data" and "notes.md" give "data/notes.md". Names are used as the caller
// passes them; callers pass single path elements only.
//
// System error texts inside the messages read "<step> <path>: <reason>", with the step one of
// open, read, write, close, readdirent, lstat, remove, and the cause set to the error number.
// EINTR is retried for every step but close.
//
// All operations are thread-safe and may run concurrently in any order.
class Storage {
 public:
  // Takes dataDir as configured; it is never made absolute or cleaned. Does not touch the
  // file system (NewStorage makes the directory).
  explicit Storage(std::string dataDir);

  // The names of the documents: the directory's entries that are not directories (symbolic
  // links never are) and whose names end in ".md", sorted by unsigned bytes. Error:
  // "failed to read directory: <step> <dataDir as configured>: <reason>"; no partial list.
  base::Result<std::vector<std::string>> ListFiles() const;

  // The document's bytes, read to the end of the file. Errors: "file not found: <name>" (no
  // cause) when a step fails with ENOENT, else "failed to read file: <system error>" (a
  // directory fails at "read" with EISDIR).
  base::Result<std::string> GetFile(std::string_view filename) const;

  // Creates the document (mode 0644 less the umask) or rewrites it in place (it keeps its
  // inode, mode and owner; a symbolic link's target is written). Error: "failed to write file:
  // <system error>". When the space for the new content cannot be reserved (ENOSPC, EDQUOT:
  // "write <path>: no space left on device"), an existing document keeps its old content byte
  // for byte; a document that this call created is removed again on any failure.
  // Once WaitForSaves has been called, a save that has not started yet never starts: the call
  // blocks until the process ends.
  base::Result<void> SaveFile(std::string_view filename, std::string_view content) const;

  // Unlinks the name, or else removes an empty directory of that name (a symbolic link is
  // removed itself). Errors: "file not found: <name>" (no cause) for ENOENT, else
  // "failed to delete file: remove <path>: <reason>".
  base::Result<void> DeleteFile(std::string_view filename) const;

  const std::string& dataDir() const { return dataDir_; }

 private:
  std::string dataDir_;
};

// Makes dataDir with every missing parent (mode 0755 less the umask; an existing directory,
// also through a symbolic link, is accepted) and returns the store, owned by the caller. When
// that fails, ends the process through logger::Fatalf("Failed to create data directory: %v"),
// for example "mkdir ./data: not a directory". Call once at start-up, after logger::Init.
std::unique_ptr<Storage> NewStorage(std::string dataDir);

// For a stop signal: lets no further save start (see SaveFile), then waits up to limit for
// the saves already running, of every Storage in the process, to finish. Returns true when
// none is running any more, false when the limit ran out first. Call it only when the process
// is about to end. Thread-safe; meant for the main thread while I/O threads save.
bool WaitForSaves(std::chrono::milliseconds limit);

}  // namespace storage
