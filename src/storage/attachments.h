// The attachment store: files that documents refer to (pasted screenshots, PDFs, ...), kept in
// the folder "attachments" of the data directory. Being a directory, the folder never shows in
// the document listing. It is made on first save (mode 0755); files get mode 0644 (both less
// the umask).
//
// An attachment is written once and never replaced: a save takes a free name and the bytes are
// on stable storage before the save returns. A failed save leaves nothing behind.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "storage/layout.h"

namespace storage {

// The longest attachment name, in bytes.
inline constexpr size_t kMaxAttachmentName = 200;

// Makes a requested name safe to store: its last path element ("a/b.png" gives "b.png"), with
// NUL, control bytes (below 0x20 and 0x7F) and bytes that are not valid UTF-8 removed, leading
// blanks and dots removed (no hidden names, no "." or ".."), and cut to kMaxAttachmentName bytes
// at a character boundary while the extension (from the last ".", at most 16 bytes) is kept.
// Empty when nothing is left.
std::string SafeAttachmentName(std::string_view requested);

// The n-th candidate for a safe name: n = 1 is the name itself, n >= 2 adds "-n" before the
// extension ("shot.png" gives "shot-2.png", "notes" gives "notes-2"), the stem cut so the
// result still fits kMaxAttachmentName.
std::string NumberedAttachmentName(std::string_view name, unsigned n);

struct AttachmentInfo {
  std::string name;
  uint64_t size = 0;
};

struct OpenAttachment {
  base::UniqueFd fd;
  struct stat st {};
};

// Error texts follow the document store's form: "failed to write attachment: <step> <path>:
// <reason>", "attachment not found: <name>" (ErrorKind::kNotFound, no cause), and so on.
// Thread-safe; holds only the layout of the data directory.
class Attachments {
 public:
  // unnamedFiles false: every save takes the named temporary file in the store's hidden
  // folder, the way file systems without unnamed files are served (for tests of that path).
  explicit Attachments(std::shared_ptr<const Layout> layout, bool unnamedFiles = true);
  explicit Attachments(std::string dataDir, bool unnamedFiles = true)
      : Attachments(Layout::Make(std::move(dataDir)), unnamedFiles) {}

  // Stores bytes under the first free candidate of name (which must be a SafeAttachmentName
  // result) and returns the name taken. Two saves at once never take one name. The bytes are
  // written to an unnamed (or hidden temporary) file, synced, linked into place without
  // replacing anything, and the folder is synced; on any failure nothing is left.
  base::Result<std::string> Save(std::string_view name, std::string_view bytes) const;

  // The regular files of the folder with their sizes, sorted by unsigned bytes of the name;
  // only names that SafeAttachmentName leaves as they are (files put there by other means may
  // not be). A folder not made yet lists as empty.
  base::Result<std::vector<AttachmentInfo>> List() const;

  // Opens an attachment for reading (symbolic links are not followed; only regular files
  // count). ENOENT-kind failures give "attachment not found: <name>".
  base::Result<OpenAttachment> Open(std::string_view name) const;

  // Removes an attachment, durably (the folder synced). "attachment not found: <name>" when
  // there is none.
  base::Result<void> Delete(std::string_view name) const;

  // The folder: dataDir and "attachments" joined and cleaned.
  const std::string& dir() const { return dir_; }

 private:
  std::shared_ptr<const Layout> layout_;
  const std::string& dir_;  // layout_->attachmentsDir()
  bool unnamedFiles_;
};

}  // namespace storage
