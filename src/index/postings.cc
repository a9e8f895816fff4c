#include "index/postings.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace docindex {
namespace {

uint8_t* PutVarint(uint8_t* at, uint32_t v) {
  while (v >= 0x80) {
    *at++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *at++ = static_cast<uint8_t>(v);
  return at;
}

// The most a record takes: the id, the count, a byte per bucket of the part, and one more
// that appendFromBits may store past its end; and the bytes a query may read past a run's end.
constexpr size_t kMaxRecord = 5 + 1 + (1u << kSubBits) + 1 + RecordRun::kReadSlack;

}  // namespace

void RecordRun::grow(size_t want) {
  want = std::max({want, cap_ * 2, size_t{256}});
  auto* grown = static_cast<uint8_t*>(std::realloc(data_, want));
  if (grown == nullptr) throw std::bad_alloc();
  data_ = grown;
  cap_ = want;
}

void RecordRun::shrink() {
  if (size_ + kReadSlack >= cap_) return;
  if (size_ == 0) {
    std::free(data_);
    data_ = nullptr;
    cap_ = 0;
    return;
  }
  // Shrinking in place: glibc's realloc splits the block rather than copying it.
  if (auto* fit = static_cast<uint8_t*>(std::realloc(data_, size_ + kReadSlack)); fit != nullptr) {
    data_ = fit;
    cap_ = size_ + kReadSlack;
  }
}

void RecordRun::append(uint32_t id, const uint8_t* subs, size_t count) {
  reserve(kMaxRecord);
  uint8_t* at = PutVarint(data_ + size_, id - prev_);
  prev_ = id;
  *at++ = static_cast<uint8_t>(count - 1);
  std::memcpy(at, subs, count);
  size_ = static_cast<size_t>(at + count - data_);
}

void RecordRun::appendFromBits(uint32_t id, const uint64_t* bits) {
  reserve(kMaxRecord);
  uint8_t* at = PutVarint(data_ + size_, id - prev_);
  prev_ = id;
  uint8_t* const count = at++;
  const uint8_t* const first = at;
  // A word holds two or three of a document's buckets on average: six steps that store
  // whether or not there is a bit, and a loop only for the rare rest, keep the branches on
  // the data out of the common case (a mispredicted loop exit per word cost more than all the
  // rest here).
  for (uint32_t k = 0; k < 4; ++k) {
    uint64_t b = bits[k];
    const auto base = static_cast<uint8_t>(k * 64);
    const auto step = [&] {
      // The top bit keeps the count defined when b is zero; that byte is not kept then.
      *at = static_cast<uint8_t>(base + __builtin_ctzll(b | (uint64_t{1} << 63)));
      at += b != 0;
      b &= b - 1;
    };
    step();
    step();
    step();
    step();
    step();
    step();
    for (; b != 0; b &= b - 1) *at++ = static_cast<uint8_t>(base + __builtin_ctzll(b));
  }
  *count = static_cast<uint8_t>(at - first - 1);
  size_ = static_cast<size_t>(at - data_);
  // The build appends to hundreds of runs in turn, too many for the hardware to see as
  // streams: the line the next records go to is fetched well before they do.
  __builtin_prefetch(at + 128, 1);
}

namespace {

// Whether the increasing bytes subs[0..count) hold want; up to 16 bytes past subs are readable.
// The document's records are read one after another, and a loop that ends where the bytes say
// mispredicts nearly once a record: sixteen bytes at once do not branch on them.
bool Holds(const uint8_t* subs, size_t count, uint8_t want) {
#if defined(__SSE2__)
  const __m128i w = _mm_set1_epi8(static_cast<char>(want));
  for (;; subs += 16, count -= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(subs));
    const auto eq = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, w)));
    if (count <= 16) return (eq & ((uint32_t{1} << count) - 1)) != 0;
    if (eq != 0) return true;
  }
#else
  return std::binary_search(subs, subs + count, want);
#endif
}

}  // namespace

void PartPostings::markDocuments(const uint8_t* want, size_t n, uint64_t* out) const {
  forEach([&](uint32_t id, const uint8_t* subs, size_t count) {
    bool all = true;
    for (size_t j = 0; j < n; ++j) all &= Holds(subs, count, want[j]);
    out[id >> 6] |= uint64_t{all} << (id & 63);
  });
}

}  // namespace docindex
