#include "index/scan.h"

// The hash states live on the stack.
#define XXH_STATIC_LINKING_ONLY
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "base/unique_fd.h"
#include "index/fold.h"
#include "index/links.h"
#include "index/tags.h"
#include "storage/durable_file.h"

namespace docindex {
namespace {

// The length a UTF-8 lead byte announces (0 for a byte that leads nothing).
size_t Announced(unsigned char c) {
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 0;
}

// The length of the part of s that holds no UTF-8 sequence cut by its end. Only a lead byte
// in the last three can start a cut one, and no valid sequence holds a lead byte past its
// first, so everything before the earliest such lead reads the same with or without the rest.
size_t Complete(std::string_view s) {
  const size_t n = s.size();
  for (size_t i = n > 3 ? n - 3 : 0; i < n; ++i) {
    const size_t want = Announced(static_cast<unsigned char>(s[i]));
    if (want != 0 && i + want > n) return i;
  }
  return n;
}

// Sets the bits of the buckets of the m - 2 trigrams at f in seen.
void MarkTrigrams(const unsigned char* f, size_t m, uint64_t* seen) {
  // Each trigram is read on its own (the terminating NUL makes the last read safe), so the
  // iterations do not wait for each other.
  const auto mark = [&](size_t i) {
    uint32_t t = 0;
    std::memcpy(&t, f + i, sizeof t);
    const uint32_t b = TrigramBucket(t & 0xFFFFFF);
    seen[b >> 6] |= uint64_t{1} << (b & 63);
  };
  size_t i = 0;
  for (; i + 6 <= m; i += 4) {
    mark(i);
    mark(i + 1);
    mark(i + 2);
    mark(i + 3);
  }
  for (; i + 3 <= m; ++i) mark(i);
}

void Digest(XXH3_state_t& state, Scanned& out) {
  const XXH128_hash_t h = XXH3_128bits_digest(&state);
  out.hashHigh = h.high64;
  out.hashLow = h.low64;
}

}  // namespace

size_t TrigramMarker::Feed(std::string_view text, bool last) {
  const size_t end = last ? text.size() : Complete(text);
  // The folded bytes behind the previous piece's last trigram lead this piece's first ones.
  folded_.erase(0, folded_.size() - std::min<size_t>(folded_.size(), 2));
  AppendFolded(folded_, text.substr(0, end));
  MarkTrigrams(reinterpret_cast<const unsigned char*>(folded_.data()), folded_.size(), seen_);
  return text.size() - end;
}

size_t TakeBuckets(uint64_t* seen, uint32_t* out) {
  size_t n = 0;
  for (uint32_t w = 0; w < kBuckets / 64; ++w) {
    for (uint64_t bits = seen[w]; bits != 0; bits &= bits - 1)
      out[n++] = w * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
    seen[w] = 0;
  }
  return n;
}

Scanned ScanDocument(const std::string& path, ScanScratch& scratch, size_t block, SaveLock lock) {
  return ScanDocumentAt(AT_FDCWD, path, scratch, block, false, lock);
}

Scanned ScanDocumentAt(int dirFd, const std::string& name, ScanScratch& scratch, size_t block,
                       bool listedRegular, SaveLock lock) {
  Scanned out;
  const auto open = [&](int extra) {
    return base::RetryEintr(
        [&] { return ::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra); });
  };
  // A symbolic link put in the place of a file listed as regular is opened the usual way.
  int raw = listedRegular ? open(O_NOFOLLOW) : -1;
  if (raw < 0 && (!listedRegular || errno == ELOOP)) {
    listedRegular = false;
    raw = open(0);
  }
  base::UniqueFd fd(raw);
  if (!fd.valid()) {
    out.present = errno != ENOENT && errno != ENOTDIR;
    return out;
  }
  out.present = true;
  XXH3_state_t hash;
  XXH3_128bits_reset(&hash);
  // What the file is and its size come from fstat, but for one listed as a regular file whose
  // first read comes short of a block: then that read is all of it, and the call is saved.
  uint64_t size = 0;
  bool sized = false;
  const auto regular = [&] {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = static_cast<uint64_t>(st.st_size);
    sized = true;
    return true;
  };
  if (!listedRegular && !regular()) {
    Digest(hash, out);
    return out;
  }
  if (lock != SaveLock::kNone) {
    const int err = storage::LockFile(fd.get(), /*exclusive=*/false, lock == SaveLock::kWait);
    if (err == EAGAIN || err == EACCES) {
      out.held = true;
      return out;
    }
    // Taken, or not to be had on this file system (read unlocked then): the size to read to
    // is the one it has now.
    regular();
  }
  // Room for a block behind the bytes of a sequence the last block cut.
  std::string& buf = scratch.buf;
  buf.resize(block + 3);
  TrigramMarker marker(scratch.seen.data(), scratch.folded);
  LinkScanner links;
  TagScanner tags;
  uint64_t total = 0;
  size_t kept = 0;     // bytes at buf[0] waiting for the rest of their sequence
  size_t indexed = 0;  // bytes given to the marker and the scanners, up to kMaxDocumentBytes
  for (;;) {
    const ssize_t n = base::RetryEintr([&] { return ::read(fd.get(), buf.data() + kept, block); });
    if (n <= 0) break;
    const auto got = static_cast<size_t>(n);
    // A whole block: there may be more, so what the file is matters (nothing is taken yet).
    if (!sized && total == 0 && got == block && !regular()) break;
    XXH3_128bits_update(&hash, buf.data() + kept, got);
    if (indexed >= kMaxDocumentBytes) continue;  // hashed only
    const size_t take = std::min(got, kMaxDocumentBytes - indexed);
    indexed += take;
    links.Feed(std::string_view(buf.data() + kept, take));
    tags.Feed(std::string_view(buf.data() + kept, take));
    const size_t held =
        marker.Feed(std::string_view(buf.data(), kept + take), indexed >= kMaxDocumentBytes);
    std::memmove(buf.data(), buf.data() + kept + take - held, held);
    kept = held;
    // Read to the size it had: the read that would find the end is saved (a change since
    // then is a change the watch reports).
    total += got;
    if (sized ? total >= size && size > 0 : got < block) break;
  }
  if (kept > 0) marker.Feed(std::string_view(buf.data(), kept), true);
  Digest(hash, out);
  out.links = links.Finish();
  out.tags = tags.Finish();
  return out;
}

}  // namespace docindex
