// The links from one document to others: markdown links and images whose target is a local
// ".md" path (`[t](other.md)`, `[t](/docs/other.md#part)`, percent-escapes decoded, the last
// path element counts) and wiki links `[[other]]`, `[[other|label]]`, `[[other#part]]`
// (".md" implied). Links inside fenced code blocks and code spans do not count; targets with
// a URL scheme (https:, mailto:) are not documents.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "index/markdown_lines.h"

namespace docindex {

// The distinct target names in byte order.
std::vector<std::string> ExtractLinks(std::string_view content);

// The same for content given in pieces. A line is kept until its end is seen, up to
// kMaxLine bytes; the rest of a longer line is not looked at.
class LinkScanner {
 public:
  static constexpr size_t kMaxLine = 1u << 20;
  void Feed(std::string_view piece);
  // The links of everything fed.
  std::vector<std::string> Finish();

 private:
  void line(std::string_view line);

  std::vector<std::string> out_;
  FenceTracker fences_;
  std::string partial_;    // the line not ended yet
  bool skipping_ = false;  // in a line past kMaxLine
};

}  // namespace docindex
