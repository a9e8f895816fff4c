/*
 * Splits a query into folded words and tag filters, and tests a document's name and content
 * against the words. ParseQuery and ParseSearch share one splitter. MatchDocument turns documents
 * away on the whole text, then hands that text to a DocumentMatcher as a single last piece. Pieces
 * must be fed in order, since line numbers, counts and the words seen so far carry over, and
 * finish comes once, at the end.
 */
#include "index/query.h"

#include <algorithm>
#include <tuple>

#include "base/ascii.h"
#include "index/fold.h"
#include "index/tags.h"

namespace docindex {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

uint32_t CountIn(std::string_view hay, std::string_view word, size_t* first = nullptr) {
  uint32_t n = 0;
  // The search resumes behind each match, so overlapping ones count once: "aa" is in "aaa" one
  // time. word must not be empty, or at would never advance.
  for (size_t at = hay.find(word); at != std::string_view::npos;
       at = hay.find(word, at + word.size())) {
    if (n == 0 && first != nullptr) *first = at;
    ++n;
  }
  return n;
}

bool IsHeading(std::string_view line) {
  // A fourth space stops the scan on a space, so "    # x" is no heading.
  size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  return i < line.size() && line[i] == '#';
}

// The line cut to kMaxLineChars characters, keeping the match at folded byte offset `at`.
std::string CutLine(std::string_view line, std::string_view foldedLine, size_t at) {
  const size_t total = CharCount(line);
  if (total <= kMaxLineChars) return std::string(line);
  // The offset belongs to the folded text, so it is carried over to line as a number of
  // characters, not bytes.
  const size_t matchChar = CharCount(foldedLine.substr(0, at));
  // Some context before the match, the rest after it.
  size_t start = matchChar > kMaxLineChars / 4 ? matchChar - kMaxLineChars / 4 : 0;
  // Near the end of the line the window moves back to stay full: with 500 characters and the match
  // at 450, start drops from 400 to 300. total exceeds kMaxLineChars here, so the subtraction
  // cannot wrap.
  start = std::min(start, total - kMaxLineChars);
  const size_t from = CharOffset(line, start);
  const size_t to = from + CharOffset(line.substr(from), kMaxLineChars);
  return std::string(line.substr(from, to - from));
}

}  // namespace

namespace {

// Calls each(word, quoted) for the words of q.
template <typename F>
void ForEachQueryWord(std::string_view q, F&& each) {
  size_t i = 0;
  while (i < q.size()) {
    if (IsSpace(q[i])) {
      ++i;
      continue;
    }
    std::string_view word;
    const bool quoted = q[i] == '"';
    if (quoted) {
      const size_t close = q.find('"', i + 1);
      const size_t end = close == std::string_view::npos ? q.size() : close;
      word = q.substr(i + 1, end - i - 1);
      i = close == std::string_view::npos ? q.size() : close + 1;
    } else {
      size_t end = i;
      while (end < q.size() && !IsSpace(q[end])) ++end;
      word = q.substr(i, end - i);
      i = end;
    }
    // Two quotes with nothing between them, or a lone quote at the end, give no word.
    if (!word.empty()) each(word, quoted);
  }
}

}  // namespace

std::vector<std::string> ParseQuery(std::string_view q) {
  std::vector<std::string> words;
  ForEachQueryWord(q, [&](std::string_view word, bool) { words.push_back(Folded(word)); });
  return words;
}

Query ParseSearch(std::string_view q) {
  Query out;
  ForEachQueryWord(q, [&](std::string_view word, bool quoted) {
    const bool negated = !quoted && word.starts_with('-');
    std::string_view rest = negated ? word.substr(1) : word;
    if (!quoted && rest.size() > 4 && base::StartsWithIgnoreCase(rest, "tag:")) {
      rest.remove_prefix(4);
      if (rest.starts_with('#')) rest.remove_prefix(1);
      if (!rest.empty()) {
        (negated ? out.notTags : out.tags).push_back(TagKey(rest));
        return;
      }
    }
    // Takes word, not rest: "-draft" is searched with its hyphen, and "tag:" or "tag:#" with no
    // tag behind it is an ordinary word.
    out.words.push_back(Folded(word));
  });
  return out;
}

bool Hit::operator<(const Hit& o) const {
  const auto a = std::tie(nameHits, headingHits, count);
  const auto b = std::tie(o.nameHits, o.headingHits, o.count);
  if (a != b) return a > b;
  return name < o.name;  // char_traits compares as unsigned bytes
}

uint64_t Hit::score() const {
  const auto cap = [](uint64_t v, uint64_t m) { return std::min(v, m); };
  // Each cap keeps a count within its own decimal digits: 2 name hits, 3 heading hits and a count
  // of 4 give 2000003000004. Past a cap, hits can score equal though operator< still tells them
  // apart.
  return cap(nameHits, 999) * 1000000000000ULL + cap(headingHits, 999999) * 1000000ULL +
         cap(count, 999999);
}

std::optional<Hit> MatchDocument(std::string_view name, std::string_view foldedName,
                                 std::string_view content, const std::vector<std::string>& words) {
  const std::string folded = Folded(content);
  // Most candidates of the index are rejected here, on the whole text, before any line work.
  for (const auto& word : words) {
    if (foldedName.find(word) == std::string_view::npos && folded.find(word) == std::string::npos)
      return std::nullopt;
  }
  DocumentMatcher matcher(words);
  matcher.feedFolded(content, folded, true);
  return matcher.finish(name, foldedName);
}

// Keeps a reference, so words must outlive the matcher.
DocumentMatcher::DocumentMatcher(const std::vector<std::string>& words)
    : words_(words), present_(words.size(), false) {}

void DocumentMatcher::feed(std::string_view piece, bool last) {
  folded_.clear();
  AppendFolded(folded_, piece);
  feedFolded(piece, folded_, last);
}

void DocumentMatcher::feedFolded(std::string_view content, std::string_view folded, bool last) {
  // Folding keeps every line feed where it was, so the lines of both texts pair up. A piece
  // that is not the last ends with a line feed: the empty rest after it is no line.
  size_t pos = 0, fpos = 0;
  // When last, a final line feed is followed by one more, empty line; otherwise the next piece
  // begins with that line and numbers it.
  while (pos < content.size() || (last && pos == content.size())) {
    size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    size_t fend = folded.find('\n', fpos);
    if (fend == std::string_view::npos) fend = folded.size();
    std::string_view line = content.substr(pos, end - pos);
    std::string_view fline = folded.substr(fpos, fend - fpos);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
      fline.remove_suffix(1);
    }
    ++lineNo_;
    size_t first = std::string::npos;
    uint32_t inLine = 0;
    for (size_t w = 0; w < words_.size(); ++w) {
      size_t at = std::string::npos;
      const uint32_t n = CountIn(fline, words_[w], &at);
      if (n == 0) continue;
      present_[w] = true;
      inLine += n;
      // The leftmost match of any word decides where CutLine cuts.
      first = std::min(first, at);
    }
    if (inLine > 0) {
      hit_.count += inLine;
      if (IsHeading(line)) hit_.headingHits += inLine;
      if (hit_.lines.size() < kMaxLines)
        hit_.lines.push_back({lineNo_, CutLine(line, fline, first)});
    }
    if (end == content.size()) break;
    pos = end + 1;
    fpos = fend + 1;
  }
}

std::optional<Hit> DocumentMatcher::finish(std::string_view name, std::string_view foldedName) {
  for (size_t w = 0; w < words_.size(); ++w) {
    const uint32_t n = CountIn(foldedName, words_[w]);
    hit_.nameHits += n;
    // One word may be in the name and another in the content; a word in neither ends the match.
    if (n == 0 && !present_[w]) return std::nullopt;
  }
  hit_.name = std::string(name);
  // Moves the result out, so the matcher is spent afterwards.
  return std::move(hit_);
}

}  // namespace docindex
