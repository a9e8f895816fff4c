#include "base/json_reader.h"

#include <cstdint>

#include "base/text.h"

namespace base {
namespace {

// Deeper input is refused rather than skipped, so hostile bodies cannot make the skipper's
// bookkeeping grow without bound.
constexpr int kMaxDepth = 10000;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether key equals the ASCII name under simple case folding. The only non-ASCII characters
// that fold to ASCII letters are the Kelvin sign (k) and the long s (s).
bool FoldEquals(std::string_view key, std::string_view name) {
  size_t j = 0;
  for (size_t i = 0; i < key.size();) {
    if (j == name.size()) return false;
    char k;
    if (static_cast<unsigned char>(key[i]) < 0x80) {
      k = AsciiUpper(key[i]);
      ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      k = 'K';
      i += 3;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      k = 'S';
      i += 2;
    } else {
      return false;
    }
    if (k != AsciiUpper(name[j])) return false;
    ++j;
  }
  return j == name.size();
}

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  void skipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }
  bool atEnd() const { return pos_ >= s_.size(); }
  // Only when !atEnd().
  char peek() const { return s_[pos_]; }
  // Consumes c when it is next (after white space).
  bool consume(char c) {
    skipSpace();
    if (atEnd() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Reads the string that starts at the current quotation mark; appends its decoded text to
  // out unless out is null (the string is then only checked).
  bool string(std::string* out) {
    ++pos_;  // the opening quotation mark
    const size_t n = s_.size();
    for (;;) {
      const size_t runStart = pos_;
      while (pos_ < n) {
        const auto c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      if (out != nullptr && pos_ > runStart) out->append(s_.substr(runStart, pos_ - runStart));
      if (pos_ >= n) return false;
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const size_t len = Utf8SequenceLength(s_.substr(pos_));
        if (out != nullptr) out->append(len == 0 ? kReplacement : s_.substr(pos_, len));
        pos_ += len == 0 ? 1 : len;
        continue;
      }
      if (!escape(out)) return false;
    }
  }

  // Checks the value that starts here (after white space), of any type; depth is the number
  // of containers already open around it.
  bool skipValue(int depth) {
    // The containers opened here, innermost last: '{' or '['. Kept between calls, so its
    // memory is only allocated for the deepest nesting seen.
    open_.clear();
    for (;;) {
      // A value is expected.
      skipSpace();
      if (atEnd()) return false;
      const char c = peek();
      if (c == '{' || c == '[') {
        if (depth + static_cast<int>(open_.size()) + 1 > kMaxDepth) return false;
        ++pos_;
        open_.push_back(c);
        skipSpace();
        if (atEnd()) return false;
        if (peek() == (c == '{' ? '}' : ']')) {
          ++pos_;
          open_.pop_back();
        } else {
          if (c == '{' && !memberKey()) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // A value has ended: close containers or move to the next element.
      for (;;) {
        if (open_.empty()) return true;
        skipSpace();
        if (atEnd()) return false;
        const char d = s_[pos_++];
        const bool inObject = open_.back() == '{';
        if (d == ',') {
          if (inObject && !memberKey()) return false;
          break;
        }
        if (d != (inObject ? '}' : ']')) return false;
        open_.pop_back();
      }
    }
  }

  // Reads a member's key and the colon after it, leaving the value next.
  bool memberKey(std::string* key = nullptr) {
    skipSpace();
    if (atEnd() || peek() != '"') return false;
    if (!string(key)) return false;
    return consume(':');
  }

 private:
  bool scalar() {
    switch (peek()) {
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool digits() {
    const size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool number() {
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (atEnd()) return false;
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    return true;
  }

  // The four hexadecimal digits of a \u escape at pos_ + at, or -1.
  int hex4(size_t at) const {
    if (pos_ + at + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t i = 0; i < 4; ++i) {
      const int d = HexDigitValue(s_[pos_ + at + i]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // Decodes the escape at the current reverse solidus.
  bool escape(std::string* out) {
    if (pos_ + 1 >= s_.size()) return false;
    const char e = s_[pos_ + 1];
    char plain;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        const int unit = hex4(2);
        if (unit < 0) return false;
        pos_ += 6;
        auto cp = static_cast<uint32_t>(unit);
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          // A high surrogate pairs with a directly following escaped low one; anything else
          // leaves it alone, and a lone surrogate becomes U+FFFD. The next escape is then read
          // on its own.
          const int low =
              pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u' ? hex4(2) : -1;
          if (cp <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
            pos_ += 6;
          } else {
            cp = 0xFFFD;
          }
        }
        if (out != nullptr) AppendUtf8(*out, cp);
        return true;
      }
      default:
        return false;
    }
    if (out != nullptr) out->push_back(plain);
    pos_ += 2;
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string open_;
};

}  // namespace

bool DecodeJsonFields(std::string_view body, std::span<const std::string_view> fieldNames,
                      std::span<std::string> out) {
  Reader r(body);
  r.skipSpace();
  if (r.atEnd()) return false;
  // Only null and an object can fill the record; every other first value (or a syntax error)
  // fails. Nothing after the first value is looked at.
  if (r.peek() == 'n') return r.literal("null");
  if (r.peek() != '{') return false;
  if (!r.consume('{')) return false;
  if (r.consume('}')) return true;
  std::string key;
  for (;;) {
    key.clear();
    if (!r.memberKey(&key)) return false;
    size_t field = fieldNames.size();
    for (size_t i = 0; i < fieldNames.size(); ++i) {
      if (FoldEquals(key, fieldNames[i])) {
        field = i;
        break;
      }
    }
    r.skipSpace();
    if (r.atEnd()) return false;
    if (field == fieldNames.size()) {
      if (!r.skipValue(1)) return false;
    } else if (r.peek() == '"') {
      out[field].clear();
      if (!r.string(&out[field])) return false;
    } else if (!r.literal("null")) {
      return false;  // a number, true, false, an array or an object (or a syntax error)
    }
    if (r.consume(',')) continue;
    return r.consume('}');
  }
}

}  // namespace base
