// Line rules the link and tag scanners share: code spans and fenced code blocks.
#pragma once

#include <string>
#include <string_view>

namespace docindex {

// Blanks and tabs off both ends, and a carriage return off the end.
std::string_view TrimLine(std::string_view s);

// The line with its code spans blanked out, so that nothing inside them is seen.
std::string WithoutCodeSpans(std::string_view line);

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
