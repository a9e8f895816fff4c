// What the editor's list shows of each document beside its name: size and times.
#pragma once

#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "storage/storage.h"

namespace storage {

struct DocumentInfo {
  std::string name;
  uint64_t size = 0;
  struct timespec modified {};
  std::optional<struct timespec> created;  // where the file system keeps a birth time
};

// The documents as ListFiles gives them (sorted by bytes, errors alike), each with the size
// and times of the file it names (a symbolic link is followed). A name gone or unreadable
// between the listing and its status is left out.
base::Result<std::vector<DocumentInfo>> ListDocumentInfo(const Storage& store);

}  // namespace storage
