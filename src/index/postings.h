// The index's posting lists, grouped into kParts parts by the top bits of the bucket. A part
// holds one record per document that has buckets in it, in increasing id order: the id less
// the previous record's as a varint, the number of its buckets in the part less one, and each
// bucket's low byte, increasing.
//
// Why records by document and not a list per bucket: the build appends each document to
// kParts streams, which stay in cache, and those streams are the index as they are. Lists
// per bucket would have to be made from them in a second pass over every posting (or appended
// to directly, missing the cache at nearly every posting). A query pays instead: a bucket's
// documents are found by reading its part's records, a few bytes per document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "index/scan.h"

namespace docindex {

inline constexpr uint32_t kPartBits = 8;
inline constexpr uint32_t kParts = 1u << kPartBits;
inline constexpr uint32_t kSubBits = kBucketBits - kPartBits;
static_assert(kSubBits == 8, "a bucket within its part is one byte");

// A run of records, written through a raw pointer: a vector's per-byte size checks and zeroing
// cost more than the writes here.
class RecordRun {
 public:
  // A run keeps this many bytes of room past its end, so that a record's bytes can be read
  // sixteen at a time.
  static constexpr size_t kReadSlack = 16;

  RecordRun() = default;
  RecordRun(RecordRun&& o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_), prev_(o.prev_) {
    o.data_ = nullptr;
    o.size_ = o.cap_ = 0;
    o.prev_ = 0;
  }
  RecordRun& operator=(RecordRun&& o) noexcept {
    if (this != &o) {
      std::free(data_);
      data_ = o.data_;
      size_ = o.size_;
      cap_ = o.cap_;
      prev_ = o.prev_;
      o.data_ = nullptr;
      o.size_ = o.cap_ = 0;
      o.prev_ = 0;
    }
    return *this;
  }
  RecordRun(const RecordRun&) = delete;
  RecordRun& operator=(const RecordRun&) = delete;
  ~RecordRun() { std::free(data_); }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  const uint8_t* data() const { return data_; }
  // The id of the last record (0 when empty).
  uint32_t last() const { return prev_; }

  // Sets aside room for n bytes ahead of the end.
  void reserve(size_t n) {
    if (size_ + n > cap_) grow(size_ + n);
  }
  // Appends a record of id with the buckets whose low bytes are subs[0..count), increasing.
  // Ids must increase from record to record.
  void append(uint32_t id, const uint8_t* subs, size_t count);
  // Appends the record of id whose buckets are the bits set among the 256 at bits (not all
  // zero).
  void appendFromBits(uint32_t id, const uint64_t* bits);
  // Gives the room past the end back.
  void shrink();

 private:
  void grow(size_t want);

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
  uint32_t prev_ = 0;
};

// The records of one part: runs, each after the previous one in id order (the build makes one
// per range of documents; later changes are appended to the last).
class PartPostings {
 public:
  // run's records must all come after those held.
  void take(RecordRun&& run) {
    if (!run.empty()) runs_.push_back(std::move(run));
  }
  // The run to append a new document's records to.
  RecordRun& tail() {
    if (runs_.empty()) runs_.emplace_back();
    return runs_.back();
  }
  void clear() { runs_.clear(); }
  size_t capacity() const {
    size_t n = runs_.capacity() * sizeof(RecordRun);
    for (const auto& r : runs_) n += r.capacity();
    return n;
  }

  // Calls f(id, subs, count) for every record, ids increasing.
  template <class F>
  void forEach(F&& f) const {
    for (const RecordRun& run : runs_) {
      const uint8_t* at = run.data();
      const uint8_t* const end = at + run.size();
      uint32_t id = 0;
      while (at < end) {
        uint32_t v = 0;
        for (int shift = 0;; shift += 7) {
          const uint8_t b = *at++;
          v |= uint32_t{b & 0x7Fu} << shift;
          if ((b & 0x80) == 0) break;
        }
        id += v;
        const size_t count = size_t{*at++} + 1;
        f(id, at, count);
        at += count;
      }
    }
  }

  // Sets bit id of out (room for every id) for every document that has all the buckets of
  // this part whose low bytes are want[0..n), increasing.
  void markDocuments(const uint8_t* want, size_t n, uint64_t* out) const;

 private:
  std::vector<RecordRun> runs_;
};

// Calls f(part, subs, count) for each part that buckets (increasing) have buckets in, with
// the low bytes of those buckets.
template <class F>
void ForEachPartOf(const std::vector<uint32_t>& buckets, F&& f) {
  uint8_t subs[1u << kSubBits];
  for (size_t i = 0; i < buckets.size();) {
    const uint32_t part = buckets[i] >> kSubBits;
    size_t count = 0;
    for (; i < buckets.size() && (buckets[i] >> kSubBits) == part; ++i)
      subs[count++] = static_cast<uint8_t>(buckets[i]);
    f(part, subs, count);
  }
}

// Appends document id's records to runOf(part) for every part it has buckets in, from the set
// of its buckets (kBuckets bits, scan.h), which it zeroes.
template <class RunOf>
void AppendDocument(uint32_t id, uint64_t* seen, RunOf&& runOf) {
  constexpr uint32_t kWords = (1u << kSubBits) / 64;
  for (uint32_t part = 0; part < kParts; ++part) {
    uint64_t* const w = seen + size_t{part} * kWords;
    if ((w[0] | w[1] | w[2] | w[3]) == 0) continue;
    RecordRun& run = runOf(part);
    run.appendFromBits(id, w);
    w[0] = w[1] = w[2] = w[3] = 0;
  }
}

}  // namespace docindex
