// Line rules the link and tag scanners share: code spans and fenced code blocks.
#pragma once

#include <string.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace docindex {

// Blanks and tabs off both ends, and a carriage return off the end.
std::string_view TrimLine(std::string_view s);

// The line with its code spans blanked out, so that nothing inside them is seen.
std::string WithoutCodeSpans(std::string_view line);

// Calls each(line) for every line of lines (whole lines, each ending in '\n', the line feed not
// passed) that holds one of the three wanted bytes, in order, cut to maxLine bytes. Finding those
// bytes is much cheaper than splitting every line.
template <typename F>
void ForEachLineWith(std::string_view lines, const char (&wanted)[3], size_t maxLine, F&& each) {
  const char* const begin = lines.data();
  const char* const stop = begin + lines.size();
  const char* next[3];
  for (int k = 0; k < 3; ++k)
    next[k] = static_cast<const char*>(std::memchr(begin, wanted[k], lines.size()));
  for (const char* cur = begin; cur < stop;) {
    const char* m = stop;
    for (int k = 0; k < 3; ++k) {
      if (next[k] != nullptr && next[k] < cur)
        next[k] =
            static_cast<const char*>(std::memchr(cur, wanted[k], static_cast<size_t>(stop - cur)));
      if (next[k] != nullptr && next[k] < m) m = next[k];
    }
    if (m == stop) break;
    const auto* nl = static_cast<const char*>(memrchr(cur, '\n', static_cast<size_t>(m - cur)));
    const char* const start = nl == nullptr ? cur : nl + 1;
    const auto* end = static_cast<const char*>(std::memchr(m, '\n', static_cast<size_t>(stop - m)));
    cur = end + 1;
    each(std::string_view(start, std::min(static_cast<size_t>(end - start), maxLine)));
  }
}

// Follows the fenced code blocks of a document line by line.
class FenceTracker {
 public:
  // Whether the line opens, closes or lies inside a fenced code block.
  bool Code(std::string_view line);
  void Reset() { fence_.clear(); }

 private:
  std::string fence_;  // the open fence's marker run, empty outside fences
};

}  // namespace docindex
