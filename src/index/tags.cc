#include "index/tags.h"

#include <string.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "index/fold.h"
#include "index/markdown_lines.h"

namespace docindex {
namespace {

// Longer "tags" are noise (a run of base64, a pasted hash), not something to organise by.
constexpr size_t kMaxTagBytes = 200;

// The length of the tag character at s[i], 0 when there is none there.
size_t TagCharAt(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-' || c == '/';
    return word ? 1 : 0;
  }
  const size_t n = CharLength(s.substr(i));
  if (n == 1) return 0;  // not valid UTF-8
  UChar32 cp = c & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  // Letters and digits of every script; combining marks keep words of Indic scripts whole.
  const bool word = u_isalnum(cp) || (U_GET_GC_MASK(cp) & U_GC_M_MASK) != 0;
  return word ? n : 0;
}

// The tag spelled at the start of s (after its '#', if any), or empty when s starts none.
std::string_view TagAt(std::string_view s) {
  size_t end = 0;
  bool allDigits = true;
  while (end < s.size()) {
    const size_t n = TagCharAt(s, end);
    if (n == 0) break;
    if (n > 1 || s[end] < '0' || s[end] > '9') allDigits = false;
    end += n;
  }
  std::string_view tag = s.substr(0, end);
  while (!tag.empty() && (tag.back() == '/' || tag.back() == '-')) tag.remove_suffix(1);
  if (tag.empty() || tag.front() == '/' || tag.front() == '-' || allDigits ||
      tag.size() > kMaxTagBytes || tag.find("//") != std::string_view::npos)
    return {};
  return tag;
}

bool BeginsWord(std::string_view s, size_t hash) {
  if (hash == 0) return true;
  const char before = s[hash - 1];
  if (before == ' ' || before == '\t' || before == '[' || before == '{' || before == '"' ||
      before == '\'')
    return true;
  // "(#tag)" is a tag, "[text](#part)" is a link to a part of the page.
  return before == '(' && (hash < 2 || s[hash - 2] != ']');
}

// The first n parts of a tag ("a/b/c", 2: "a/b"); empty when it has fewer.
std::string_view FirstParts(std::string_view tag, size_t n) {
  size_t end = 0;
  for (size_t i = 0; i < n; ++i) {
    if (end > tag.size()) return {};
    const size_t slash = tag.find('/', end);
    end = slash == std::string_view::npos ? tag.size() + 1 : slash + 1;
  }
  return tag.substr(0, end - 1);
}

bool Indented(std::string_view line) { return line.starts_with("    ") || line.starts_with('\t'); }

// A front matter value: quotes and a leading '#' dropped.
std::string_view FrontMatterItem(std::string_view item) {
  item = TrimLine(item);
  if (item.size() >= 2 && (item.front() == '"' || item.front() == '\'') &&
      item.back() == item.front())
    item = item.substr(1, item.size() - 2);
  item = TrimLine(item);
  if (item.starts_with('#')) item.remove_prefix(1);
  const std::string_view tag = TagAt(item);
  return tag.size() == item.size() ? tag : std::string_view{};
}

}  // namespace

std::string TagKey(std::string_view tag) { return Folded(tag); }

std::vector<std::string_view> TagWithParents(std::string_view tag) {
  std::vector<std::string_view> out{tag};
  for (size_t slash = tag.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = tag.rfind('/', slash - 1)) {
    out.push_back(tag.substr(0, slash));
  }
  return out;
}

bool IsTag(std::string_view tag) { return !tag.empty() && TagAt(tag).size() == tag.size(); }

std::optional<std::string> RenameTag(std::string_view content, std::string_view from,
                                     std::string_view to) {
  std::vector<std::string_view> places;
  TagScanner scanner;
  scanner.RecordPlaces(&places);
  scanner.Scan(content);
  const std::string fromKey = TagKey(from);
  const size_t parts = 1 + static_cast<size_t>(std::count(from.begin(), from.end(), '/'));
  std::string out;
  size_t copied = 0;
  bool renamed = false;
  for (const std::string_view place : places) {
    // The place's first parts name from, in whatever case they are written.
    const std::string_view head = FirstParts(place, parts);
    if (head.empty() || TagKey(head) != fromKey) continue;
    const auto at = static_cast<size_t>(place.data() - content.data());
    out.append(content.substr(copied, at - copied));
    out.append(to);
    copied = at + head.size();
    renamed = true;
  }
  if (!renamed) return std::nullopt;
  out.append(content.substr(copied));
  return out;
}

std::vector<std::string> ExtractTags(std::string_view content) {
  return TagScanner().Scan(content);
}

std::vector<std::string> TagScanner::Scan(std::string_view whole) {
  Feed(whole);
  // The last line without its line feed, where it is rather than the copy Feed kept.
  if (!skipping_ && !partial_.empty()) {
    const size_t n = partial_.size();
    partial_.clear();
    line(whole.substr(whole.size() - n));
  }
  return Finish();
}

void TagScanner::add(std::string_view tag) {
  if (tag.empty()) return;
  if (places_ != nullptr) places_->push_back(tag);
  std::string key = TagKey(tag);
  if (std::find(keys_.begin(), keys_.end(), key) != keys_.end()) return;
  keys_.push_back(std::move(key));
  out_.emplace_back(tag);
}

void TagScanner::frontMatterLine(std::string_view raw) {
  const std::string_view line = TrimLine(raw);
  if (frontMatter_ == FrontMatter::kTagsList) {
    if (line.starts_with("- ") || line == "-") {
      add(FrontMatterItem(line.substr(1)));
      return;
    }
    if (line.empty() || line.starts_with('#')) return;
    frontMatter_ = FrontMatter::kInside;
  }
  if (line == "---" || line == "...") {
    frontMatter_ = FrontMatter::kDone;
    return;
  }
  // Only a top-level key: an indented "tags:" belongs to another key's value.
  if (!raw.starts_with("tags:")) return;
  std::string_view value = TrimLine(raw.substr(5));
  if (value.empty()) {
    frontMatter_ = FrontMatter::kTagsList;
    return;
  }
  if (value.starts_with('[')) {
    const size_t close = value.find(']');
    value = value.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  }
  while (!value.empty()) {
    const size_t comma = value.find(',');
    add(FrontMatterItem(value.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

void TagScanner::scanTags(std::string_view line) {
  std::string blanked;
  if (line.find('`') != std::string_view::npos) blanked = WithoutCodeSpans(line);
  const std::string_view s = blanked.empty() ? line : std::string_view(blanked);
  for (size_t hash = s.find('#'); hash != std::string_view::npos; hash = s.find('#', hash + 1)) {
    if (!BeginsWord(s, hash)) continue;
    const std::string_view tag = TagAt(s.substr(hash + 1));
    if (tag.empty()) continue;
    // Where it is in the line itself (blanking code spans keeps every offset).
    add(line.substr(static_cast<size_t>(tag.data() - s.data()), tag.size()));
    hash += tag.size();
  }
}

void TagScanner::line(std::string_view line) {
  if (frontMatter_ == FrontMatter::kMaybe) {
    if (TrimLine(line) == "---" && !line.starts_with(' ')) {
      frontMatter_ = FrontMatter::kInside;
      return;
    }
    frontMatter_ = FrontMatter::kDone;
  } else if (frontMatter_ != FrontMatter::kDone) {
    frontMatterLine(line);
    return;
  }
  const bool blank = TrimLine(line).empty();
  const bool indentedCode = !blank && Indented(line) && runHasBlank_;
  if (blank) {
    runHasBlank_ = true;
  } else if (!Indented(line)) {
    runHasBlank_ = false;
  }
  if (fences_.Code(line) || indentedCode || line.find('#') == std::string_view::npos) return;
  scanTags(line);
}

bool TagScanner::runHasBlankAt(const char* begin, const char*& known, const char* at) {
  bool result = runHasBlank_;
  for (const char* p = at; p > known;) {
    const char* const prevEnd = p - 1;  // its line feed
    const auto* nl =
        static_cast<const char*>(memrchr(begin, '\n', static_cast<size_t>(prevEnd - begin)));
    const char* const prevStart = nl == nullptr ? begin : nl + 1;
    const std::string_view prev(prevStart, static_cast<size_t>(prevEnd - prevStart));
    if (TrimLine(prev).empty()) {
      result = true;
      break;
    }
    if (!Indented(prev)) {
      result = false;
      break;
    }
    p = prevStart;
  }
  known = at;
  runHasBlank_ = result;
  return result;
}

void TagScanner::Feed(std::string_view piece) {
  // Line by line while a line is open from the last piece or the front matter is being read.
  while (!piece.empty() && (skipping_ || !partial_.empty() || frontMatter_ != FrontMatter::kDone)) {
    const size_t nl = piece.find('\n');
    const std::string_view part = piece.substr(0, nl);
    if (!skipping_ && partial_.empty() &&
        (nl != std::string_view::npos || part.size() >= kMaxLine)) {
      line(part.substr(0, kMaxLine));  // whole in this piece: read where it is
      skipping_ = nl == std::string_view::npos;
    } else if (!skipping_) {
      partial_.append(part.substr(0, kMaxLine - std::min(kMaxLine, partial_.size())));
      if (nl != std::string_view::npos || partial_.size() >= kMaxLine) {
        line(partial_);
        partial_.clear();
        skipping_ = nl == std::string_view::npos;
      }
    }
    if (nl == std::string_view::npos) return;
    skipping_ = false;
    piece.remove_prefix(nl + 1);
  }
  if (piece.empty()) return;
  // Whole lines: only one that holds '#' can hold a tag, and one that holds '`' or '~' can
  // open or close a fence; finding those is much cheaper than splitting every line. Whether an
  // indented line is code is read back from the lines before it.
  const char* const begin = piece.data();
  const auto* lastNl = static_cast<const char*>(memrchr(begin, '\n', piece.size()));
  const char* const stop = lastNl == nullptr ? begin : lastNl + 1;
  const char* known = begin;  // runHasBlank_ holds for the line that starts here
  constexpr char kWanted[3] = {'#', '`', '~'};
  ForEachLineWith(
      piece.substr(0, static_cast<size_t>(stop - begin)), kWanted, kMaxLine,
      [&](std::string_view l) {
        if (fences_.Code(l) || l.find('#') == std::string_view::npos) return;
        if (Indented(l) && !TrimLine(l).empty() && runHasBlankAt(begin, known, l.data())) return;
        scanTags(l);
      });
  if (stop > begin) runHasBlankAt(begin, known, stop);
  // The line not ended yet.
  const std::string_view tail = piece.substr(static_cast<size_t>(stop - begin));
  if (tail.size() >= kMaxLine) {
    line(tail.substr(0, kMaxLine));
    skipping_ = true;
  } else {
    partial_.assign(tail);
  }
}

std::vector<std::string> TagScanner::Finish() {
  if (!skipping_ && !partial_.empty()) line(partial_);
  std::vector<std::string> out = std::move(out_);
  *this = TagScanner();
  return out;
}

}  // namespace docindex
