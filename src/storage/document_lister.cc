/*
 * Narrows directory entries to documents, in batches through a DirLister or as one sorted list
 * through ListDir. Both pass IsDocumentName down as the filter and drop directories here.
 */
#include "storage/document_lister.h"

#include <dirent.h>

#include <algorithm>

#include "storage/document_name.h"

namespace storage {

bool DocumentLister::Next(std::vector<std::string>& out, size_t max, std::vector<bool>* regular) {
  size_t added = 0;
  DirEntry entry;
  while (added < max) {
    if (done_ || !dir_.Next(entry, IsDocumentName)) {
      done_ = true;
      break;
    }
    if (entry.type == DT_DIR) continue;
    if (regular != nullptr) regular->push_back(entry.type == DT_REG);
    out.push_back(std::move(entry.name));
    ++added;
  }
  // A short last batch still returns true, and only the call after it returns false: 5 names with
  // max 3 give batches of 3, 2 and 0.
  return added > 0 || !done_;
}

base::Result<std::vector<std::string>> ListDocumentNames(const Layout& layout) {
  auto entries = layout.fs().ListDir(layout.dataDir(), IsDocumentName);
  if (!entries) return entries.error();
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& e : *entries)
    if (e.type != DT_DIR) names.push_back(std::move(e.name));
  // std::string compares as unsigned bytes, so "B.md" < "a.md" < "\xC3\xA9.md".
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace storage
