// The tags of large documents as last hashed, so that a reply need not read a document twice
// (once for its tag, once to send it) while the document stays as it was.
//
// An entry is keyed by the file's whole state as stat reports it: device, inode, size, and
// modification and change times to the nanosecond. Every write changes the change time, so a
// changed file misses; but a time stamp is only as fine as its file system's clock tick, and
// two writes within one tick, the second keeping the size, would look the same. So an entry
// is only recorded once the file's change time is kSettled in the past: any later write then
// stamps a later time. Writers that take no lock and change bytes without changing the time
// (a write through a shared mapping, whose time stamp lags) are not seen.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace storage {

class TagCache {
 public:
  // Longer than the coarsest time stamp tick of the file systems a data directory may lie on
  // (FAT's two seconds).
  static constexpr std::chrono::seconds kSettled{3};
  // Entries kept at most; the whole table is dropped when full (documents large enough to be
  // worth an entry are few).
  static constexpr size_t kCapacity = 4096;

  // The tag recorded for the file in exactly the state st, or nullopt. Thread-safe.
  std::optional<std::string> find(const struct stat& st) const;

  // Records tag for the file in state st (taken before its bytes were hashed, and still its
  // state after), unless st's change time is less than kSettled before now (the wall clock
  // when hashing began). Thread-safe.
  void record(const struct stat& st, const std::string& tag, const struct timespec& now);

 private:
  struct Entry {
    off_t size;
    struct timespec mtime;
    struct timespec ctime;
    std::string tag;
  };
  struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileId&) const = default;
  };
  struct FileIdHash {
    size_t operator()(const FileId& id) const {
      return std::hash<ino_t>()(id.ino) * 31 + std::hash<dev_t>()(id.dev);
    }
  };

  mutable std::mutex mu_;
  std::unordered_map<FileId, Entry, FileIdHash> entries_;
};

// Whether a and b describe the file in the same state (the fields TagCache keys on).
bool SameState(const struct stat& a, const struct stat& b);

}  // namespace storage
