// The tags of a document: inline `#tag` words and the front matter's `tags:` field.
//
// Inline: a '#' that begins a word (at the start of a line or after a blank or an opening
// bracket) followed by letters, digits, '_', '-' or '/', with at least one character that is
// not a digit ("#12" is an issue number, not a tag). Not inside fenced or indented code
// blocks or code spans; a heading's own marks ("## Title") are no tag, and a '#' inside a
// word or a URL ("page#part") does not begin one. Front matter: a first line "---", up to a
// line "---" or "...", whose `tags:` is a flow list (`[a, b]`), a comma separated string
// (`a, b`) or a block list of "- a" lines; quotes and a leading '#' are dropped.
//
// Tags are hierarchical with '/': "recipes/italian" also counts for "recipes" (TagWithParents).
// They compare case-insensitively (TagKey); each keeps the spelling it was first seen with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/markdown_lines.h"

namespace docindex {

// The distinct tags of content in the order first seen, each with its first spelling.
std::vector<std::string> ExtractTags(std::string_view content);

// The same for content given in pieces. A line is kept until its end is seen, up to
// kMaxLine bytes; the rest of a longer line is not looked at.
class TagScanner {
 public:
  static constexpr size_t kMaxLine = 1u << 20;
  void Feed(std::string_view piece);
  // The tags of everything fed; the scanner is ready for another document.
  std::vector<std::string> Finish();
  // The tags of one whole text: Feed and Finish.
  std::vector<std::string> Scan(std::string_view whole);
  // Also record where every tag is written, repeats included: views into the text (exact for
  // Scan; with Feed, a line that two pieces cut is the scanner's copy, gone by the next Feed).
  void RecordPlaces(std::vector<std::string_view>* places) { places_ = places; }

 private:
  enum class FrontMatter { kMaybe, kInside, kTagsList, kDone };
  void line(std::string_view line);
  void frontMatterLine(std::string_view line);
  void scanTags(std::string_view line);
  // runHasBlank_ for the line that starts at at, read back from the lines before it down to
  // known (where it is known); known moves to at.
  bool runHasBlankAt(const char* begin, const char*& known, const char* at);
  void add(std::string_view tag);

  std::vector<std::string_view>* places_ = nullptr;
  std::vector<std::string> out_;
  std::vector<std::string> keys_;  // TagKey of out_, same order
  FrontMatter frontMatter_ = FrontMatter::kMaybe;
  FenceTracker fences_;
  // Whether the lines since the last one that is neither blank nor indented hold a blank one
  // (or there is no such line): an indented line is code then.
  bool runHasBlank_ = true;
  std::string partial_;    // the line not ended yet
  bool skipping_ = false;  // in a line past kMaxLine
};

// Whether tag is one tag's text ("recipes/italian"; not "#x", "a b", "12").
bool IsTag(std::string_view tag);
// content with the tag from and its sub-tags renamed to to (from/x becomes to/x) wherever
// ExtractTags finds them, inline and in the front matter, all else byte for byte; nullopt when
// content has none of them. from and to are tags (IsTag).
std::optional<std::string> RenameTag(std::string_view content, std::string_view from,
                                     std::string_view to);

// The key tags compare by: case folded.
std::string TagKey(std::string_view tag);
// The tag and each of its parents, the tag itself first: "a/b/c" -> "a/b/c", "a/b", "a".
std::vector<std::string_view> TagWithParents(std::string_view tag);

}  // namespace docindex
