// The links from one document to others: markdown links and images whose target is a local
// ".md" path (`[t](other.md)`, `[t](/docs/other.md#part)`, percent-escapes decoded, the last
// path element counts) and wiki links `[[other]]`, `[[other|label]]`, `[[other#part]]`
// (".md" implied). Links inside fenced code blocks and code spans do not count; targets with
// a URL scheme (https:, mailto:) are not documents.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace docindex {

// The distinct target names in byte order.
std::vector<std::string> ExtractLinks(std::string_view content);

}  // namespace docindex
