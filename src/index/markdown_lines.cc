/*
 * Holds the line rules that decide what is code: WithoutCodeSpans hides spans within one line,
 * while FenceTracker carries the open fence from line to line and so needs them in document order.
 */
#include "index/markdown_lines.h"

#include <algorithm>

namespace docindex {

std::string_view TrimLine(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::string WithoutCodeSpans(std::string_view line) {
  std::string out(line);
  size_t i = 0;
  while (i < out.size()) {
    if (out[i] != '`') {
      ++i;
      continue;
    }
    size_t run = 0;
    while (i + run < out.size() && out[i + run] == '`') ++run;
    const std::string fence(run, '`');
    const size_t close = out.find(fence, i + run);
    // A run of backticks that is not closed on the line is plain text; the scan goes on after it.
    if (close == std::string::npos) {
      i += run;
      continue;
    }
    // Spaces replace the backticks as well, keeping the length, so offsets still fit the original
    // line.
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(i),
              out.begin() + static_cast<std::ptrdiff_t>(close + run), ' ');
    i = close + run;
  }
  return out;
}

bool FenceTracker::Code(std::string_view line) {
  std::string_view t = line;
  size_t indent = 0;
  while (indent < t.size() && indent < 4 && t[indent] == ' ') ++indent;
  t.remove_prefix(indent);
  if (indent < 4 && (t.starts_with("```") || t.starts_with("~~~"))) {
    size_t run = 0;
    while (run < t.size() && t[run] == t[0]) ++run;
    const std::string_view marker = t.substr(0, run);
    if (fence_.empty()) {
      // The whole run is kept because its length matters: after "````", a "```" line is still code
      // and closes nothing.
      fence_ = marker;
    } else if (marker[0] == fence_[0] && marker.size() >= fence_.size() &&
               TrimLine(t.substr(run)).empty()) {
      fence_.clear();
    }
    return true;
  }
  return !fence_.empty();
}

}  // namespace docindex
