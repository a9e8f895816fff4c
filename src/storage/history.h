// Earlier versions of the documents, kept in the store's hidden folder (.inkpot/history/ in
// the data directory) so that a save or a delete never loses what it replaced.
//
// One file per version, named by its id (names never end in ".md"): a small header (the
// document's name, the time, the size, why it was kept) and the bytes compressed with zstd.
// Files are written under a temporary name, synced and renamed, so a crash leaves either a
// whole version or none. A crash is not the only harm a file on disk can come to: the header
// carries a checksum of itself and one of the compressed bytes, and the zstd frame its own
// checksum of the content, all checked before a version is served. Files written before
// versions carried checksums are still read; only their length and the frame's structure can
// be checked. The index of versions is held in memory, read from the folder when
// the store opens, and changed only by this process; versions written meanwhile by another
// process on the same directory are seen at its next start.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "storage/layout.h"
#include "storage/version.h"

namespace storage {

// Why a version was kept; decides how long it lives.
enum class KeptFor : uint8_t {
  kSave = 0,            // replaced by a save: thinned out as it ages
  kConflictChoice = 1,  // replaced by a save the user chose over it in a conflict
  kDelete = 2,          // the last content of a deleted document
};

// A version file as fstat saw it when it was last checked; any change made through the file
// system shows in it (the change time cannot be set back).
struct FileStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = -1;  // -1: never checked
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};

struct Version {
  std::string id;
  int64_t timeMs = 0;        // when it was replaced, milliseconds since the epoch (UTC)
  uint64_t size = 0;         // bytes of the version itself
  uint64_t storedBytes = 0;  // bytes its file takes
  KeptFor reason = KeptFor::kSave;
  bool checksummed = true;  // false: written before versions carried checksums
  bool damaged = false;     // its file failed a check when it was last looked at
  FileStamp checkedAs;      // the file as it was then; an unchanged file is not checked again
};

// Which versions of one document retention keeps at nowMs (same order as the input; any
// input order). Nothing older than 30 days is kept. Versions kept for a conflict choice or a
// delete are kept for those 30 days whatever their neighbours; the others are all kept for
// the last 10 minutes, then thinned to the oldest one per minute for the last hour, per hour
// for the last day, per day before that (calendar buckets of UTC time).
std::vector<bool> Retain(const std::vector<Version>& versions, int64_t nowMs);

struct HistoryOptions {
  // The clock retention runs on; empty: the system clock.
  std::function<int64_t()> nowMs;
  // The cap on the bytes of all versions: the larger of these two, the oldest dropped first.
  uint64_t minCapBytes = uint64_t{1} << 30;
  unsigned capPercentOfData = 20;  // of the bytes of the documents in the data directory
};

class History {
 public:
  // Removes temporary files a crash left, reads the index and applies retention. The folder
  // is made when the first version is kept. Error: "failed to open history: <system error>".
  static base::Result<std::unique_ptr<History>> Open(std::shared_ptr<const Layout> layout,
                                                     HistoryOptions options = {});
  static base::Result<std::unique_ptr<History>> Open(std::string dataDir,
                                                     HistoryOptions options = {}) {
    return Open(Layout::Make(std::move(dataDir)), std::move(options));
  }

  // Stores content as the newest version of name, durably (its file and the folder's entry
  // synced), then applies retention and the cap. Callers hold the document's exclusive lock.
  // Error: "failed to keep version: <system error>"; nothing is kept then.
  base::Result<void> keep(std::string_view name, std::string_view content, KeptFor reason);

  // Moves every version of from to to (a renamed document): each file is written again naming
  // to, under a temporary name, synced and renamed over itself, so a crash leaves each version
  // under one name or the other, and calling it again finishes the move. Callers hold the
  // renamed document's lock. Error: "failed to move versions: <system error>".
  base::Result<void> rename(std::string_view from, std::string_view to);

  struct Summary {
    std::string name;
    size_t versions = 0;
  };
  // Every document with at least one version, sorted by name bytes.
  std::vector<Summary> documents() const;
  // The versions of one document, newest first (empty when it has none), with damaged set by
  // a check of every file that changed since it was last checked. The check reads the stored
  // bytes against their checksum but decompresses nothing (except for files without one), so
  // that listing many large versions stays cheap; read() checks everything.
  std::vector<Version> versions(std::string_view name);
  // The bytes of one version, once every check passed; nullopt when the name has no version of
  // that id. Errors: kind kDamaged, "version damaged: <name>/<id>: <why>" (the version is then
  // listed as damaged); "failed to read version: <system error>".
  base::Result<std::optional<std::string>> read(std::string_view name, std::string_view id);

  uint64_t storedBytes() const;
  const std::string& dir() const { return layout_->historyDir(); }

  History(std::shared_ptr<const Layout> layout, HistoryOptions options);

 private:
  int64_t now() const;
  // With mu_ held: retention for one document, then the cap over all of them.
  void pruneLocked(const std::string& name, int64_t nowMs);
  void capLocked();
  void dropLocked(const std::string& name, size_t index);
  // Records the outcome of a check of one version's file (stamp: the file checked, size -1 to
  // have it checked again next time); false when the version is no longer kept.
  bool noteChecked(const std::string& name, std::string_view id, const FileStamp& stamp,
                   bool damaged);

  std::shared_ptr<const Layout> layout_;
  const std::string& dir_;  // layout_->historyDir()
  HistoryOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Version>> index_;  // oldest first per document
  uint64_t stored_ = 0;
  uint64_t seq_ = 0;
};

}  // namespace storage
