// Reading one document for the index in bounded blocks: the buckets of its folded trigrams,
// its links and its hash come out as if it had been read whole, so a document of any size
// costs the index a block of memory, not its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace docindex {

inline constexpr uint32_t kBucketBits = 17;
inline constexpr uint32_t kBuckets = 1u << kBucketBits;
// Longer documents are indexed and searched up to this size.
inline constexpr size_t kMaxDocumentBytes = 64u << 20;
inline constexpr size_t kReadBlock = 64u << 10;

// trigram: three bytes, the first in the low bits.
constexpr uint32_t TrigramBucket(uint32_t trigram) {
  return (trigram * 2654435761u) >> (32 - kBucketBits);
}

// Folds text (as AppendFolded does) and collects the distinct buckets of the trigrams of the
// result. The text may come in pieces: the last two folded bytes carry over, and Feed leaves
// a UTF-8 sequence cut by the end of a piece for the next call, which must start with it.
class TrigramMarker {
 public:
  // seen: a zeroed set of kBuckets bits, zeroed again by Finish; out: room for kBuckets + 1;
  // folded: scratch, kept by the caller so that its room is reused.
  TrigramMarker(uint64_t* seen, uint32_t* out, std::string& folded)
      : seen_(seen), out_(out), folded_(folded) {
    folded_.clear();
  }
  // Returns how many bytes at the end of text were left unread (at most 3; 0 when last).
  size_t Feed(std::string_view text, bool last);
  // The number of buckets in out, in first-seen order.
  size_t Finish();

 private:
  uint64_t* seen_;
  uint32_t* out_;
  size_t used_ = 0;
  std::string& folded_;  // of the current piece, after the previous piece's last two bytes
};

// What reading needs, kept from one document to the next.
struct ScanScratch {
  std::vector<uint64_t> seen = std::vector<uint64_t>(kBuckets / 64);
  // Left uninitialised: most of it is never touched.
  std::unique_ptr<uint32_t[]> buckets = std::make_unique_for_overwrite<uint32_t[]>(kBuckets + 1);
  std::string buf;
  std::string folded;
};

struct Scanned {
  bool present = false;   // false: the name is not there
  uint64_t hashHigh = 0;  // XXH3-128 of all the bytes
  uint64_t hashLow = 0;
  std::vector<std::string> links;
  size_t buckets = 0;  // distinct trigram buckets, first in scratch.buckets
};

// Reads the document at path in blocks (of the given size) as if it were read whole. A FIFO
// or a device named like a document reads as empty, so it never blocks.
Scanned ScanDocument(const std::string& path, ScanScratch& scratch, size_t block = kReadBlock);
// The same for a name in the directory open at dirFd: one name to look up, not a whole path.
Scanned ScanDocumentAt(int dirFd, const std::string& name, ScanScratch& scratch,
                       size_t block = kReadBlock);

}  // namespace docindex
