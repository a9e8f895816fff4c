// The name of one document: one path element, checked once, so that no caller can hand the
// store a path that leaves the data directory or that the kernel would read differently.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace storage {

// Whether a file name is one of the store's documents: the listing, the watch and the routes
// that take a document name all go by this.
inline bool IsDocumentName(std::string_view name) { return name.ends_with(".md"); }

// The folder in the data directory that holds what the store keeps for itself (journal,
// history, temporary copies): a directory whose name is no document name, so never listed.
inline constexpr std::string_view kStoreFolder = ".inkpot";

class DocumentName {
 public:
  // The longest name a directory entry can have on Linux file systems.
  static constexpr size_t kMaxBytes = 255;

  // Accepts a single path element: not empty, not "." or "..", no "/", no NUL byte, at most
  // kMaxBytes bytes. Any other bytes are allowed (a name need not end in ".md" to be read).
  // A refusal has kind kInvalid and, as cause, the error number the system would have given
  // for such a name: EISDIR for "." and "..", ENAMETOOLONG for a long one, EINVAL otherwise;
  // its message is that number's reason ("is a directory").
  static base::Result<DocumentName> Make(std::string_view name);

  const std::string& str() const { return name_; }

  friend bool operator==(const DocumentName&, const DocumentName&) = default;

 private:
  explicit DocumentName(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

}  // namespace storage
