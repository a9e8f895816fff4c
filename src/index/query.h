// A search query and the test of one document against it.
//
// A query is a list of words split on white space; a double-quoted phrase is one word with
// its spaces (an unclosed quote runs to the end). A document matches when every word, case
// folded, is a substring of its folded name or of its folded content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace docindex {

// The folded words of a query; empty when it holds none.
std::vector<std::string> ParseQuery(std::string_view q);

// A query with tag filters: an unquoted word "tag:x" asks for documents tagged x (or a
// sub-tag of x), "-tag:x" for documents without it; every other word is a search word.
struct Query {
  std::vector<std::string> words;    // folded
  std::vector<std::string> tags;     // TagKey
  std::vector<std::string> notTags;  // TagKey
  bool empty() const { return words.empty() && tags.empty() && notTags.empty(); }
};
Query ParseSearch(std::string_view q);

struct LineMatch {
  uint32_t line;     // from 1
  std::string text;  // the line, cut to kMaxLineChars characters around the first match
};

struct Hit {
  std::string name;
  uint32_t nameHits = 0;     // occurrences of the words in the name
  uint32_t headingHits = 0;  // occurrences in heading lines
  uint32_t count = 0;        // occurrences in the whole content
  std::vector<LineMatch> lines;

  // Best first: name, then headings, then count; ties by name bytes.
  bool operator<(const Hit& o) const;
  // One number that orders as operator< does (for the reply).
  uint64_t score() const;
};

constexpr size_t kMaxLineChars = 200;
constexpr size_t kMaxLines = 3;

// The hit for a document, or nullopt when some word is in neither name nor content.
// foldedName is Folded(name).
std::optional<Hit> MatchDocument(std::string_view name, std::string_view foldedName,
                                 std::string_view content, const std::vector<std::string>& words);

// The same test with the content given in pieces, each but the last ending with a line feed,
// so that a large document costs a piece of memory rather than its size.
class DocumentMatcher {
 public:
  explicit DocumentMatcher(const std::vector<std::string>& words);
  // The next piece; last: the final one (it may be empty).
  void feed(std::string_view piece, bool last);
  // The same with the piece's Folded text, when the caller has it.
  void feedFolded(std::string_view piece, std::string_view folded, bool last);
  // Once the last piece is in: what MatchDocument gives for the whole content.
  std::optional<Hit> finish(std::string_view name, std::string_view foldedName);

 private:
  const std::vector<std::string>& words_;
  std::vector<bool> present_;  // per word: seen in some line
  Hit hit_;
  uint32_t lineNo_ = 0;
  std::string folded_;
};

}  // namespace docindex
