/*
 * Turns a raw name into a DocumentName or the error number that refuses it.
 */
#include "storage/document_name.h"

#include <cerrno>

#include "base/sys_error.h"

namespace storage {

base::Result<DocumentName> DocumentName::Make(std::string_view name) {
  int err = 0;
  // The first match decides: 300 bytes with a "/" among them give ENAMETOOLONG, not EINVAL.
  if (name == "." || name == "..") {
    err = EISDIR;
  } else if (name.size() > kMaxBytes) {
    err = ENAMETOOLONG;
  } else if (name.empty() || name.find('/') != std::string_view::npos ||
             name.find('\0') != std::string_view::npos) {
    err = EINVAL;
  }
  if (err != 0) return base::Error(base::ErrorKind::kInvalid, base::ErrnoReason(err), err);
  return DocumentName(std::string(name));
}

}  // namespace storage
