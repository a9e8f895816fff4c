// Where everything lies in a data directory, worked out once: the documents directly in it,
// the attachments in "attachments/", and what the store keeps for itself in the hidden folder
// ".inkpot/" (the save journal in "journal/", earlier versions in "history/", the owner's
// credentials, sessions and tokens in "auth/", unlinked copies
// and temporary files in the folder itself). Also the file system it all lies on (fs.h), so
// that whoever is handed the layout reaches the disk through the one seam.
//
// NewStorage makes one and the store hands it to the history, the attachments and the index.
// Immutable once made; thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "storage/fs.h"

namespace storage {

class Layout {
 public:
  // dataDir as configured (never made absolute or cleaned; the other paths are joined to it
  // and cleaned lexically, base::JoinPath). fs outlives the layout.
  explicit Layout(std::string dataDir, const FileSystem& fs = SystemFileSystem());

  static std::shared_ptr<const Layout> Make(std::string dataDir,
                                            const FileSystem& fs = SystemFileSystem()) {
    return std::make_shared<const Layout>(std::move(dataDir), fs);
  }

  const FileSystem& fs() const { return *fs_; }
  const std::string& dataDir() const { return dataDir_; }
  // The file of a document (or of any single name in the data directory): "./data" and
  // "notes.md" give "data/notes.md".
  std::string document(std::string_view name) const;
  const std::string& storeDir() const { return storeDir_; }
  const std::string& journalDir() const { return journalDir_; }
  const std::string& historyDir() const { return historyDir_; }
  const std::string& attachmentsDir() const { return attachmentsDir_; }
  const std::string& authDir() const { return authDir_; }

 private:
  const FileSystem* fs_;
  std::string dataDir_;
  std::string storeDir_;
  std::string journalDir_;
  std::string historyDir_;
  std::string attachmentsDir_;
  std::string authDir_;
};

}  // namespace storage
