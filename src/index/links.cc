/*
 * Collects the names of the documents a markdown text links to, and rewrites those links when a
 * document gets a new name. LinkScanner joins lines cut between pieces in partial_ and passes
 * lines outside fenced code to ScanLine, which gathers names in out_ until Finish sorts them and
 * resets the scanner. RenameLinks splits whole content itself, gets each line's Edits from
 * RenameInLine and splices them in. ScanLine and RenameInLine walk a line by the same steps, so a
 * change to what counts as a link belongs in both.
 */
#include "index/links.h"

#include <string.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "index/markdown_lines.h"
#include "storage/document_name.h"

namespace docindex {
namespace {

// Only a letter followed by letters, digits, "+", "." or "-" up to the first colon makes a scheme.
// So "mailto:" counts, while "docs/a:b.md" stays a local path because of its slash. A leading "//"
// counts without a colon.
bool HasScheme(std::string_view t) {
  if (t.starts_with("//")) return true;
  const size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    const char c = t[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!(alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-'))))
      return false;
  }
  return true;
}

// The last path element, by the same rule as the files API's names.
std::string_view BaseName(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

void AddMarkdownTarget(std::vector<std::string>& out, std::string_view target) {
  target = TrimLine(target);
  if (target.starts_with('<')) {
    // Angle brackets let a destination hold blanks: "<my note.md>" gives "my note.md". Without the
    // closing ">" nothing is added.
    const size_t close = target.find('>');
    if (close == std::string_view::npos) return;
    target = target.substr(1, close - 1);
  } else {
    // A bare destination ends at the first blank, which drops a title: other.md "Title" gives
    // other.md.
    const size_t space = target.find_first_of(" \t");
    if (space != std::string_view::npos) target = target.substr(0, space);
  }
  if (target.empty() || HasScheme(target)) return;
  // The cut comes before decoding, so an escaped "#" stays in the name: "a%23b.md#x" becomes
  // "a%23b.md" and then "a#b.md".
  target = target.substr(0, target.find_first_of("#?"));
  const auto decoded = base::PercentDecode(target);
  // A target that does not decode is taken as written. path owns the bytes name points into, so it
  // must outlive the copy into out.
  const std::string path = decoded ? *decoded : std::string(target);
  const std::string_view name = BaseName(path);
  if (storage::IsDocumentName(name)) out.emplace_back(name);
}

void AddWikiTarget(std::vector<std::string>& out, std::string_view inner) {
  // The label goes first, then the part, then the blanks and the directories:
  // "dir/other#part|label" ends as "other", stored as "other.md".
  inner = inner.substr(0, inner.find('|'));
  inner = TrimLine(inner.substr(0, inner.find('#')));
  std::string name(BaseName(inner));
  // "[[#part]]" leaves an empty name here, as it names no other document.
  if (name.empty() || name == "." || name == "..") return;
  if (!name.ends_with(".md")) name += ".md";
  out.push_back(std::move(name));
}

void ScanLine(std::vector<std::string>& out, std::string_view raw) {
  // Most lines have no code span: those are read where they are.
  std::string blanked;
  if (raw.find('`') != std::string_view::npos) blanked = WithoutCodeSpans(raw);
  // blanked is as long as raw, and raw holds at least the backtick, so an empty blanked can only
  // mean that no blanking was done.
  const std::string_view s = blanked.empty() ? raw : std::string_view(blanked);
  // A reference definition: "[label]: target".
  {
    const std::string_view t = TrimLine(s);
    if (t.starts_with('[') && !t.starts_with("[[")) {
      const size_t close = t.find("]:");
      if (close != std::string_view::npos) AddMarkdownTarget(out, t.substr(close + 2));
    }
  }
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '[' && i + 1 < s.size() && s[i + 1] == '[') {
      const size_t close = s.find("]]", i + 2);
      // With no "]]" left, the walk of this line ends; RenameInLine stops at the same place.
      if (close == std::string_view::npos) break;
      AddWikiTarget(out, s.substr(i + 2, close - i - 2));
      i = close + 2;
      continue;
    }
    // Looking for "](" rather than for the opening bracket covers images and nested links:
    // "[![x](a.md)](b.md)" yields both a.md and b.md.
    if (s[i] == ']' && i + 1 < s.size() && s[i + 1] == '(') {
      // The destination ends at the ")" that balances the opening one.
      size_t j = i + 2, depth = 0;
      // In "](a(1).md)" the inner "(" raises depth to 1 and its ")" brings it back to 0, so the
      // last ")" ends the destination "a(1).md".
      for (; j < s.size(); ++j) {
        if (s[j] == '(') ++depth;
        if (s[j] == ')') {
          if (depth == 0) break;
          --depth;
        }
      }
      if (j < s.size()) AddMarkdownTarget(out, s.substr(i + 2, j - i - 2));
      // j is at least i + 2, so the walk moves forward; without a balancing ")" it is s.size() and
      // the loop ends.
      i = j;
      continue;
    }
    ++i;
  }
}

// A part of a line to write anew: [begin, end) of the line becomes text.
struct Edit {
  size_t begin;
  size_t end;
  std::string text;
};

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("-._~!$&'*+,;=:@", c) != nullptr;
}

std::string PercentEncoded(std::string_view name) {
  std::string out;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // strchr also finds the terminating zero of its set, so a zero byte must be kept from
    // Unreserved or it would pass unescaped.
    if (c != 0 && Unreserved(c)) {
      out.push_back(ch);
    } else {
      // Parentheses, "%", "#", "?" and blanks are escaped too, since bare ones would change where
      // the destination ends or how it decodes: "a (1).md" becomes "a%20%281%29.md".
      out.push_back('%');
      out.push_back(base::kUpperHexDigits[c >> 4]);
      out.push_back(base::kUpperHexDigits[c & 0xF]);
    }
  }
  return out;
}

// The last path element of s[begin, end): where it starts.
size_t LastElement(std::string_view s, size_t begin, size_t end) {
  // Without a slash this goes back to begin; with a slash just before end it stays at end, an
  // empty element.
  size_t at = end;
  while (at > begin && s[at - 1] != '/') --at;
  return at;
}

// A markdown destination at s[begin, end) (between the parentheses, or after "]:").
void RenameMarkdownTarget(std::string_view s, size_t begin, size_t end, std::string_view from,
                          std::string_view to, std::vector<Edit>& edits) {
  while (begin < end && (s[begin] == ' ' || s[begin] == '\t')) ++begin;
  size_t stop;
  if (begin < end && s[begin] == '<') {
    ++begin;
    // The search runs over the whole line, so it may find a ">" beyond this destination; the check
    // against end rejects that one.
    stop = s.find('>', begin);
    if (stop == std::string_view::npos || stop > end) return;
  } else {
    stop = begin;
    while (stop < end && s[stop] != ' ' && s[stop] != '\t' && s[stop] != '\r') ++stop;
  }
  const std::string_view target = s.substr(begin, stop - begin);
  if (target.empty() || HasScheme(target)) return;
  // find_first_of gives npos when there is neither "#" nor "?", and min then keeps the whole
  // target.
  stop = begin + std::min(target.size(), target.find_first_of("#?"));
  // A trailing "/" ends no name that can be renamed in place.
  if (stop == begin || s[stop - 1] == '/') return;
  const size_t at = LastElement(s, begin, stop);
  const std::string_view raw = s.substr(at, stop - at);
  // Comparing the decoded element lets "my%20note.md" match the name "my note.md".
  const auto decoded = base::PercentDecode(raw);
  if ((decoded ? std::string_view(*decoded) : raw) != from) return;
  // Only the last element is replaced: in "docs/old.md#part" the edit covers bytes 5 to 11, so the
  // path before it and the part after it stay.
  edits.push_back({at, stop, PercentEncoded(to)});
}

// A wiki link's inside at s[begin, end).
void RenameWikiTarget(std::string_view s, size_t begin, size_t end, std::string_view from,
                      std::string_view to, std::vector<Edit>& edits) {
  // Stopping at whichever of "|" and "#" comes first cuts where AddWikiTarget does.
  size_t stop = begin;
  while (stop < end && s[stop] != '|' && s[stop] != '#') ++stop;
  while (begin < stop && (s[begin] == ' ' || s[begin] == '\t')) ++begin;
  while (stop > begin && (s[stop - 1] == ' ' || s[stop - 1] == '\t' || s[stop - 1] == '\r')) --stop;
  const size_t at = LastElement(s, begin, stop);
  const std::string_view name = s.substr(at, stop - at);
  if (name.empty() || name == "." || name == "..") return;
  if (name == from) {
    // Wiki names are written as they are, not percent-encoded, because AddWikiTarget does not
    // decode them.
    edits.push_back({at, stop, std::string(to)});
  } else if (!name.ends_with(".md") && from.size() == name.size() + 3 && from.starts_with(name) &&
             from.ends_with(".md")) {
    // The link was spelled without ".md", so the new name loses its last three bytes: with from
    // "old.md" and to "new.md", "[[old]]" becomes "[[new]]". This relies on to ending in ".md".
    edits.push_back({at, stop, std::string(to.substr(0, to.size() - 3))});
  }
}

// The edits of one line that is not code, in order.
void RenameInLine(std::string_view raw, std::string_view from, std::string_view to,
                  std::vector<Edit>& edits) {
  std::string blanked;
  if (raw.find('`') != std::string_view::npos) blanked = WithoutCodeSpans(raw);
  const std::string_view s = blanked.empty() ? raw : std::string_view(blanked);
  // The offsets found in s are those of raw: blanking keeps every byte in its place.
  {
    size_t lead = 0;
    while (lead < s.size() && (s[lead] == ' ' || s[lead] == '\t')) ++lead;
    if (lead < s.size() && s[lead] == '[' && s.substr(lead).rfind("[[", 0) != 0) {
      const size_t close = s.find("]:", lead);
      // A definition's destination has no closing mark, so it is given the rest of the line.
      if (close != std::string_view::npos)
        RenameMarkdownTarget(raw, close + 2, s.size(), from, to, edits);
    }
  }
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '[' && i + 1 < s.size() && s[i + 1] == '[') {
      const size_t close = s.find("]]", i + 2);
      if (close == std::string_view::npos) break;
      RenameWikiTarget(raw, i + 2, close, from, to, edits);
      i = close + 2;
      continue;
    }
    if (s[i] == ']' && i + 1 < s.size() && s[i + 1] == '(') {
      size_t j = i + 2, depth = 0;
      for (; j < s.size(); ++j) {
        if (s[j] == '(') ++depth;
        if (s[j] == ')') {
          if (depth == 0) break;
          --depth;
        }
      }
      if (j < s.size()) RenameMarkdownTarget(raw, i + 2, j, from, to, edits);
      i = j;
      continue;
    }
    ++i;
  }
}

}  // namespace

std::vector<std::string> ExtractLinks(std::string_view content) {
  LinkScanner scanner;
  scanner.Feed(content);
  return scanner.Finish();
}

void LinkScanner::line(std::string_view line) {
  // Code has to come first: it updates the fence state, and a fence line often holds no "[".
  // Swapping the two tests would lose such fences.
  if (!fences_.Code(line) && line.find('[') != std::string_view::npos) ScanLine(out_, line);
}

void LinkScanner::Feed(std::string_view piece) {
  if (skipping_ || !partial_.empty()) {
    // The end of a line begun in an earlier piece.
    const size_t nl = piece.find('\n');
    if (!skipping_) {
      // Takes the bytes before the newline, but no more than the room left up to kMaxLine; a
      // missing newline is npos, so the room decides.
      partial_.append(
          piece.substr(0, std::min(nl, kMaxLine - std::min(kMaxLine, partial_.size()))));
      if (nl != std::string_view::npos || partial_.size() >= kMaxLine) {
        line(partial_);
        partial_.clear();
        // A line cut at kMaxLine without its newline has been scanned already; its remaining bytes
        // are dropped until a newline comes.
        skipping_ = nl == std::string_view::npos;
      }
    }
    if (nl == std::string_view::npos) return;
    skipping_ = false;
    piece.remove_prefix(nl + 1);
  }
  const char* const begin = piece.data();
  const auto* lastNl = static_cast<const char*>(memrchr(begin, '\n', piece.size()));
  // Whole lines: only one that holds '[', '`' or '~' can start a fence or hold a link.
  constexpr char kWanted[3] = {'[', '`', '~'};
  ForEachLineWith(piece.substr(0, lastNl == nullptr ? 0 : static_cast<size_t>(lastNl + 1 - begin)),
                  kWanted, kMaxLine, [&](std::string_view l) { line(l); });
  // The line not ended yet.
  const std::string_view tail =
      lastNl == nullptr ? piece : piece.substr(static_cast<size_t>(lastNl + 1 - begin));
  // The tail is copied because the caller's piece need not last until the next Feed.
  partial_.assign(tail.substr(0, kMaxLine));
  if (partial_.size() >= kMaxLine) {
    line(partial_);
    partial_.clear();
    skipping_ = true;
  }
}

std::vector<std::string> LinkScanner::Finish() {
  // The last line counts even without its newline (and an empty one changes nothing).
  if (!skipping_) line(partial_);
  partial_.clear();
  skipping_ = false;
  fences_.Reset();
  // The moved-from out_ is in an unspecified state, hence the clear; with the resets above, the
  // scanner can then take a new document.
  std::vector<std::string> out = std::move(out_);
  out_.clear();
  // unique drops only neighbouring duplicates, so the sort must come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<std::string> RenameLinks(std::string_view content, std::string_view from,
                                       std::string_view to) {
  std::string out;
  bool changed = false;
  FenceTracker fences;
  std::vector<Edit> edits;
  size_t start = 0;
  // start may equal the size: after a final newline one empty line is left, which adds nothing and
  // ends the loop.
  while (start <= content.size()) {
    const size_t nl = content.find('\n', start);
    const size_t end = nl == std::string_view::npos ? content.size() : nl;
    const std::string_view line = content.substr(start, end - start);
    edits.clear();
    if (!fences.Code(line) && line.find('[') != std::string_view::npos)
      RenameInLine(line, from, to, edits);
    if (!edits.empty() && !changed) {
      // The first line with an edit brings in everything before it unchanged; from then on each
      // line is appended, edited or not.
      out.assign(content.substr(0, start));
      changed = true;
    }
    if (changed) {
      // at is where the part of the line not yet written begins. For "see [[old]]" with the edit
      // {6, 9, "new"}, "see [[" is copied, then "new", then "]]".
      size_t at = 0;
      for (const Edit& e : edits) {
        out.append(line.substr(at, e.begin - at));
        out.append(e.text);
        at = e.end;
      }
      out.append(line.substr(at));
      // The newline is put back only where there was one, so a last line without it stays that
      // way.
      if (nl != std::string_view::npos) out.push_back('\n');
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace docindex
