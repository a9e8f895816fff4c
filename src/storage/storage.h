// The markdown file store: documents are files lying directly in one data directory.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace storage {

class Storage {
 public:
  explicit Storage(std::string dataDir);

  // The names of the documents (entries that are not directories and end in ".md"), sorted
  // by bytes. Error: "failed to read directory: <system error>".
  base::Result<std::vector<std::string>> ListFiles() const;
  // The document's bytes. Errors: "file not found: <name>" (ENOENT), else
  // "failed to read file: <system error>".
  base::Result<std::string> GetFile(std::string_view filename) const;
  // Creates (mode 0644) or rewrites the document in place. Error: "failed to write file: ...".
  base::Result<void> SaveFile(std::string_view filename, std::string_view content) const;
  // Unlinks the name, or removes an empty directory of that name. Errors: "file not found:
  // <name>" (ENOENT), else "failed to delete file: <system error>".
  base::Result<void> DeleteFile(std::string_view filename) const;

  const std::string& dataDir() const { return dataDir_; }

 private:
  std::string dataDir_;
};

// Makes dataDir with every missing parent (mode 0755) and returns the store; when that fails,
// ends the process through Fatalf("Failed to create data directory: %v").
std::unique_ptr<Storage> NewStorage(std::string dataDir);

}  // namespace storage
