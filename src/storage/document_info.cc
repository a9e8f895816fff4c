/*
 * Builds the list by running one statx on the path of each listed name, in the listing's order.
 */
#include "storage/document_info.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace storage {

base::Result<std::vector<DocumentInfo>> ListDocumentInfo(const Storage& store) {
  auto names = store.ListFiles();
  if (!names) return names.error();
  std::vector<DocumentInfo> out;
  out.reserve(names->size());
  for (std::string& name : *names) {
    struct statx st {};
    const std::string path = store.layout()->document(name);
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT,
                STATX_SIZE | STATX_MTIME | STATX_BTIME, &st) != 0)
      continue;
    DocumentInfo& info = out.emplace_back();
    info.name = std::move(name);
    info.size = st.stx_size;
    info.modified = {static_cast<time_t>(st.stx_mtime.tv_sec), st.stx_mtime.tv_nsec};
    // The kernel sets this bit only when it filled in a birth time; without the test, a file
    // system that has none would show the zeroed field as 1970.
    if ((st.stx_mask & STATX_BTIME) != 0)
      info.created = timespec{static_cast<time_t>(st.stx_btime.tv_sec), st.stx_btime.tv_nsec};
  }
  return out;
}

}  // namespace storage
