/*
 * Turns content into quoted hash tags and decides whether a write's conditions hold against such a
 * tag. Bytes in memory, a finished hash and an open file all end in TagOf, so equal content gives
 * equal text whichever way it was hashed. Evaluate reads no document itself; it works on the tag
 * it is handed.
 */
#include "storage/version.h"

#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "base/unique_fd.h"

namespace storage {
namespace {

// Every byte's two digits, so that a tag is 16 lookups: tags are made for every document read.
constexpr auto kHexPairs = [] {
  std::array<std::array<char, 2>, 256> pairs{};
  for (size_t b = 0; b < 256; ++b)
    pairs[b] = {base::kLowerHexDigits[b >> 4], base::kLowerHexDigits[b & 0xF]};
  return pairs;
}();

// Writes exactly 16 characters and no terminator, highest byte first: 0x1F gives fourteen zeros,
// then 1f.
void PutHex(char* out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8, out += 2)
    std::memcpy(out, kHexPairs[(v >> shift) & 0xFF].data(), 2);
}

std::string TagOf(const XXH128_hash_t& h) {
  // Only the first and last quotation marks survive: the halves overwrite positions 1 to 16 and 17
  // to 32.
  std::string tag(34, '"');
  PutHex(tag.data() + 1, h.high64);
  PutHex(tag.data() + 17, h.low64);
  return tag;
}

}  // namespace

std::string ContentTag(std::string_view bytes) {
  return TagOf(XXH3_128bits(bytes.data(), bytes.size()));
}

std::string ContentTagOfHash(uint64_t high64, uint64_t low64) {
  // The library's struct holds the low half first, so the arguments swap places.
  return TagOf(XXH128_hash_t{low64, high64});
}

base::Result<std::string> ContentTagOfFile(int fd, uint64_t size) {
  XXH3_state_t* state = XXH3_createState();
  if (state == nullptr) return base::Error("out of memory", ENOMEM);
  XXH3_128bits_reset(state);
  std::string buf(1 << 16, '\0');
  uint64_t done = 0;
  int err = 0;
  while (done < size) {
    // A size of 70000 asks for 65536 bytes, then 4464; a short read just advances done by what
    // arrived.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - done));
    const ssize_t n =
        base::RetryEintr([&] { return ::pread(fd, buf.data(), want, static_cast<off_t>(done)); });
    if (n <= 0) {
      err = n < 0 ? errno : EIO;  // the copy is never shorter than its size
      break;
    }
    XXH3_128bits_update(state, buf.data(), static_cast<size_t>(n));
    done += static_cast<uint64_t>(n);
  }
  const XXH128_hash_t h = XXH3_128bits_digest(state);
  // Freed before err is looked at, so success and a failed read both release the state.
  XXH3_freeState(state);
  if (err != 0) return base::Error(base::ErrorKind::kIo, "read: hashing failed", err);
  return TagOf(h);
}

Check Evaluate(const Precondition& pre, const std::optional<std::string>& currentTag) {
  // With a tag found in both lists, this test passes and the next returns kExists.
  if (pre.ifMatch &&
      !(currentTag && pre.ifMatch->matches(*currentTag, base::TagComparison::kStrong)))
    return Check::kChanged;
  if (pre.ifNoneMatch && currentTag &&
      pre.ifNoneMatch->matches(*currentTag, base::TagComparison::kWeak))
    return Check::kExists;
  return Check::kPass;
}

}  // namespace storage
