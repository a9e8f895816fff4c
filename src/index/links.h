// The links from one document to others: markdown links and images whose target is a local
// ".md" path (`[t](other.md)`, `[t](/docs/other.md#part)`, percent-escapes decoded, the last
// path element counts) and wiki links `[[other]]`, `[[other|label]]`, `[[other#part]]`
// (".md" implied). Links inside fenced code blocks and code spans do not count; targets with
// a URL scheme (https:, mailto:) are not documents.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/markdown_lines.h"

namespace docindex {

// The distinct target names in byte order.
std::vector<std::string> ExtractLinks(std::string_view content);

// content with every link to the document from (a name ending in ".md") pointing at to
// instead, wherever ExtractLinks finds it: a wiki link keeps its "#part", "|label" and its
// spelling with or without ".md"; a markdown link or reference keeps its path before the last
// element, its "#part" or "?query" and its title, the new name percent-encoded where it needs
// to be. All else byte for byte; nullopt when nothing links to from.
std::optional<std::string> RenameLinks(std::string_view content, std::string_view from,
                                       std::string_view to);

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
