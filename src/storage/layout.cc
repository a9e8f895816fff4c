/*
 * Builds the paths once, at construction. Members initialize in declaration order, and the
 * journal, history and auth paths read storeDir_, which reads dataDir_, so that order must stay.
 */
#include "storage/layout.h"

#include <utility>

#include "base/path.h"
#include "storage/document_name.h"

namespace storage {

Layout::Layout(std::string dataDir, const FileSystem& fs)
    : fs_(&fs),
      dataDir_(std::move(dataDir)),
      storeDir_(base::JoinPath(dataDir_, kStoreFolder)),
      journalDir_(storeDir_ + "/journal"),
      historyDir_(storeDir_ + "/history"),
      attachmentsDir_(base::JoinPath(dataDir_, "attachments")),
      authDir_(storeDir_ + "/auth") {}

std::string Layout::document(std::string_view name) const { return base::JoinPath(dataDir_, name); }

}  // namespace storage
