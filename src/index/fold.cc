/*
 * Folds text for search and converts between character counts and byte offsets. Folding alternates
 * between ASCII runs, handled eight bytes at a time, and single decoded code points. Both halves
 * step by the same sequence-length test, so a character number found in folded text is valid in
 * the original.
 */
#include "index/fold.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <cstring>

#include "base/text.h"

namespace docindex {

size_t CharLength(std::string_view s) {
  if (static_cast<unsigned char>(s[0]) < 0x80) return 1;
  // An invalid byte counts as 1, never 0, so loops that step by this length always advance. s must
  // not be empty.
  const size_t n = base::Utf8SequenceLength(s);
  return n == 0 ? 1 : n;
}

size_t CharCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); i += CharLength(s.substr(i))) ++count;
  return count;
}

size_t CharOffset(std::string_view s, size_t n) {
  size_t i = 0;
  for (; i < s.size() && n > 0; --n) i += CharLength(s.substr(i));
  return i;
}

void AppendFolded(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  size_t i = 0;
  while (i < s.size()) {
    // A run of ASCII, folded in place: the common case by far.
    size_t run = i;
    for (uint64_t v = 0; run + 8 <= s.size(); run += 8) {
      std::memcpy(&v, s.data() + run, 8);
      if ((v & 0x8080808080808080ULL) != 0) break;
    }
    while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80) ++run;
    if (run > i) {
      const size_t at = out.size();
      out.append(s.substr(i, run - i));
      char* d = out.data() + at;
      const size_t len = run - i;
      size_t j = 0;
      // Eight ASCII bytes at a time: a byte's high bit is set where it is from 'A' to 'Z',
      // and no sum carries into the next byte.
      for (uint64_t v = 0; j + 8 <= len; j += 8) {
        std::memcpy(&v, d + j, 8);
        // For 'A', 0x41 + 0x3F = 0x80 sets the high bit and 0x41 + 0x25 = 0x66 does not, so it is
        // marked; '[' gives 0x80 in the second sum and is excluded. Shifting the mark right by 2
        // gives 0x20, the lower-case bit.
        const uint64_t upper = (v + 0x3F3F3F3F3F3F3F3FULL) & ~(v + 0x2525252525252525ULL);
        v |= (upper & 0x8080808080808080ULL) >> 2;
        std::memcpy(d + j, &v, 8);
      }
      for (; j < len; ++j) d[j] = static_cast<char>(d[j] + ((d[j] >= 'A' && d[j] <= 'Z') ? 32 : 0));
      i = run;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = base::Utf8SequenceLength(s.substr(i));
    if (n == 0) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    UChar32 cp = 0;
    if (n == 2) {
      cp = (c & 0x1F) << 6 | (s[i + 1] & 0x3F);
    } else if (n == 3) {
      cp = (c & 0x0F) << 12 | (s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F);
    } else {
      cp = (c & 0x07) << 18 | (s[i + 1] & 0x3F) << 12 | (s[i + 2] & 0x3F) << 6 | (s[i + 3] & 0x3F);
    }
    const UChar32 f = u_foldCase(cp, U_FOLD_CASE_DEFAULT);
    if (f == cp) {
      out.append(s.substr(i, n));
    } else {
      // The folded form may differ in byte length: U+212A takes three bytes and folds to the
      // one-byte 'k'. Byte offsets therefore do not carry over, only character counts.
      base::AppendUtf8(out, static_cast<uint32_t>(f));
    }
    i += n;
  }
}

std::string Folded(std::string_view s) {
  std::string out;
  AppendFolded(out, s);
  return out;
}

}  // namespace docindex
