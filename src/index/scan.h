// Reading one document for the index in bounded blocks: the buckets of its folded trigrams,
// its links, its tags and its hash come out as if it had been read whole, so a document of any size
// costs the index a block of memory, not its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace docindex {

inline constexpr uint32_t kBucketBits = 16;
inline constexpr uint32_t kBuckets = 1u << kBucketBits;
// Longer documents are indexed and searched up to this size.
inline constexpr size_t kMaxDocumentBytes = 64u << 20;
inline constexpr size_t kReadBlock = 64u << 10;

// trigram: three bytes, the first in the low bits.
constexpr uint32_t TrigramBucket(uint32_t trigram) {
  return (trigram * 2654435761u) >> (32 - kBucketBits);
}

// Folds text (as AppendFolded does) and sets the bits of the buckets of the trigrams of the
// result in a set of kBuckets bits. The text may come in pieces: the last two folded bytes
// carry over, and Feed leaves a UTF-8 sequence cut by the end of a piece for the next call,
// which must start with it. A set of bits rather than a list: marking a trigram is then one
// store whether it was seen or not, and the buckets come out of it in order.
class TrigramMarker {
 public:
  // seen: a zeroed set of kBuckets bits; folded: scratch, kept by the caller so that its room
  // is reused.
  TrigramMarker(uint64_t* seen, std::string& folded) : seen_(seen), folded_(folded) {
    folded_.clear();
  }
  // Returns how many bytes at the end of text were left unread (at most 3; 0 when last).
  size_t Feed(std::string_view text, bool last);

 private:
  uint64_t* seen_;
  std::string& folded_;  // of the current piece, after the previous piece's last two bytes
};

// Moves the buckets set in seen to out (room for kBuckets), increasing, and zeroes seen.
// Returns how many there are.
size_t TakeBuckets(uint64_t* seen, uint32_t* out);

// What reading needs, kept from one document to the next. A scan leaves the document's buckets
// set in seen: whoever called it takes them (TakeBuckets) before the next scan.
struct ScanScratch {
  std::vector<uint64_t> seen = std::vector<uint64_t>(kBuckets / 64);
  // Left uninitialised: most of it is never touched.
  std::unique_ptr<uint32_t[]> buckets = std::make_unique_for_overwrite<uint32_t[]>(kBuckets);
  std::string buf;
  std::string folded;
};

// Whether a scan takes the shared lock that saves and deletes exclude (storage.h), so that it
// reads a document wholly old or wholly new, as a read through the store does.
enum class SaveLock {
  kNone,  // the build: whatever a save in progress changes, the watch reports after it
  kWait,
  kUnlessHeld,  // a save or delete holding the document leaves it unread (Scanned::held)
};

struct Scanned {
  bool present = false;   // false: the name is not there
  bool held = false;      // SaveLock::kUnlessHeld found the document locked: nothing was read
  uint64_t hashHigh = 0;  // XXH3-128 of all the bytes
  uint64_t hashLow = 0;
  std::vector<std::string> links;
  std::vector<std::string> tags;  // ExtractTags of the content
};

// Reads the document at path in blocks (of the given size) as if it were read whole. A FIFO
// or a device named like a document reads as empty, so it never blocks; only regular files
// are locked.
Scanned ScanDocument(const std::string& path, ScanScratch& scratch, size_t block = kReadBlock,
                     SaveLock lock = SaveLock::kNone);
// The same for a name in the directory open at dirFd: one name to look up, not a whole path.
// listedRegular: the directory's listing said it is a regular file.
Scanned ScanDocumentAt(int dirFd, const std::string& name, ScanScratch& scratch,
                       size_t block = kReadBlock, bool listedRegular = false,
                       SaveLock lock = SaveLock::kNone);

}  // namespace docindex
