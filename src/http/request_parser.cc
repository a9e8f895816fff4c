/*
 * Turns buffered bytes into a request in two resumable stages. parseHeader walks the header line
 * by line, handing the first non-empty line to parseRequestLine and later ones to parseField, and
 * at the empty line decideFraming reads the collected fields to settle how the body is delimited.
 * Only then does parseBody have the framing it needs to copy content out. Progress lives in
 * members, so a caller repeats a call as bytes arrive and runs reset before the next request.
 * Header positions are kept as offsets, which is what lets the buffer move between calls.
 */
#include "http/request_parser.h"

#include <algorithm>
#include <boost/beast/http/field.hpp>

#include "base/ascii.h"

namespace http {
namespace {

// A chunk-size line with its extensions, or one trailer line; longer ones are refused rather
// than buffered.
constexpr size_t kMaxChunkLine = 4096;
constexpr size_t kNpos = std::string_view::npos;

// RFC 9110 5.6.2 tchar.
constexpr bool isTchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// An empty string is no token, so a missing method or a field line such as ":x" is refused by the
// same test that checks the characters.
bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return isTchar(static_cast<unsigned char>(c)); });
}

// field-vchar, SP and HTAB (obs-text included): no CR, LF, NUL or other control.
constexpr bool isValueChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// Returns -1 for a non-digit, which callers use to find where a run of digits ends.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls f on each non-empty element of a comma-separated list, trimmed.
template <typename F>
void forEachElement(std::string_view list, F&& f) {
  while (true) {
    // Without a comma, substr(0, npos) takes the whole remainder, so the last element is handled
    // before the return. "a, ,b" calls f with "a" and "b" only.
    const size_t comma = list.find(',');
    const std::string_view item = base::TrimOws(list.substr(0, comma));
    if (!item.empty()) f(item);
    if (comma == kNpos) return;
    list.remove_prefix(comma + 1);
  }
}

// Accepts digits only: no sign, no space, no empty string. out is written only on success.
bool parseDecimal(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v = 1844674407370955161 a next digit of 5
    // passes and gives exactly UINT64_MAX, while 6 lowers the quotient to ...160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace

// ---- RequestHeaders ----

RequestHeaders::Field RequestHeaders::at(size_t i) const {
  // i must be below size(); there is no bounds check. The returned views point into the block at
  // base_, so they last only as long as that block stays in place.
  const Span& s = spans_[i];
  return Field{std::string_view(base_ + s.nameAt, s.nameLen),
               std::string_view(base_ + s.valueAt, s.valueLen)};
}

RequestHeaders::const_iterator RequestHeaders::find(std::string_view name) const {
  // A linear scan in the order sent, so the earliest of several equal names wins. The length
  // comparison comes first because it rules out most names without looking at their bytes.
  for (size_t i = 0; i < spans_.size(); ++i) {
    const Span& s = spans_[i];
    if (s.nameLen == name.size() &&
        base::EqualsIgnoreCase(std::string_view(base_ + s.nameAt, s.nameLen), name))
      return {this, i};
  }
  return end();
}

RequestHeaders::const_iterator RequestHeaders::find(boost::beast::http::field name) const {
  const auto text = boost::beast::http::to_string(name);
  return find(std::string_view(text.data(), text.size()));
}

void RequestHeaders::erase(std::string_view name) {
  // Only the spans go; name and value bytes stay where they are, in the caller's buffer or in
  // owned_. Later fields move down, so an iterator, being an index, may then name another field.
  std::erase_if(spans_, [&](const Span& s) {
    return s.nameLen == name.size() &&
           base::EqualsIgnoreCase(std::string_view(base_ + s.nameAt, s.nameLen), name);
  });
}

size_t RequestHeaders::count(std::string_view name) const {
  size_t n = 0;
  for (const Span& s : spans_)
    n += s.nameLen == name.size() &&
         base::EqualsIgnoreCase(std::string_view(base_ + s.nameAt, s.nameLen), name);
  return n;
}

void RequestHeaders::insert(std::string_view name, std::string_view value) {
  // Name and value are stored back to back with no separator. Inserting "Host" and "a" into an
  // empty object gives the span {0, 4, 4, 1}, and the next field starts at 5.
  const auto at = static_cast<uint32_t>(owned_.size());
  owned_.append(name);
  owned_.append(value);
  spans_.push_back({at, static_cast<uint32_t>(name.size()), at + static_cast<uint32_t>(name.size()),
                    static_cast<uint32_t>(value.size())});
  // append may have moved the string's storage, so the base is taken again; the earlier spans stay
  // right because they are offsets.
  base_ = owned_.data();
}

void RequestHeaders::insert(boost::beast::http::field name, std::string_view value) {
  const auto text = boost::beast::http::to_string(name);
  insert(std::string_view(text.data(), text.size()), value);
}

void RequestHeaders::set(std::string_view name, std::string_view value) {
  // Every field of that name is dropped, whatever its letter case, and the new one goes to the
  // end, so set does not keep the old position.
  std::erase_if(spans_, [&](const Span& s) {
    return base::EqualsIgnoreCase(std::string_view(base_ + s.nameAt, s.nameLen), name);
  });
  insert(name, value);
}

void RequestHeaders::set(boost::beast::http::field name, std::string_view value) {
  const auto text = boost::beast::http::to_string(name);
  set(std::string_view(text.data(), text.size()), value);
}

// ---- RequestParser: the header ----

void RequestParser::reset() {
  // With a null base, method() and target() give empty views until the next parseHeader.
  // maxHeaderBytes_ is left alone, being a setting rather than state of one request.
  base_ = nullptr;
  lineStart_ = scanned_ = headerEnd_ = 0;
  haveRequestLine_ = false;
  methodAt_ = methodLen_ = targetAt_ = targetLen_ = 0;
  version_ = 11;
  errorStatus_ = 0;
  headers_.clear();
  framing_ = Framing::kNone;
  contentLength_ = 0;
  keepAlive_ = true;
  expectContinue_ = false;
  bodyState_ = BodyState::kSize;
  chunkLeft_ = bodyLeft_ = 0;
  trailerBytes_ = 0;
}

RequestParser::Result RequestParser::parseHeader(std::string_view data) {
  // The buffer may have been reallocated since the last call, so the base is renewed before any
  // field is read through it.
  rebase(data.data());
  while (true) {
    const size_t nl = data.find('\n', scanned_);
    if (nl == kNpos) {
      // The next call searches only the bytes that arrive after these. lineStart_ stays at the
      // start of the unfinished line, which is read whole once its LF comes.
      scanned_ = data.size();
      return data.size() > maxHeaderBytes_ ? fail(431) : Result::kNeedMore;
    }
    // Checked for complete lines too, so a header that arrives in one piece meets the same limit
    // as one that trickles in. The count runs from the front of data, skipped empty lines
    // included.
    if (nl + 1 > maxHeaderBytes_) return fail(431);
    // Only CRLF ends a line: a bare LF that one hop reads as a line end and another does not
    // is how requests are smuggled.
    if (nl == lineStart_ || data[nl - 1] != '\r') return fail(400);
    const size_t end = nl - 1;
    scanned_ = nl + 1;
    if (end == lineStart_) {
      lineStart_ = nl + 1;
      // Empty lines before the request line are left over from a previous body; skip them.
      if (!haveRequestLine_) continue;
      // The end lies just past the empty line, so headerSize() is also the offset of the first
      // body byte.
      headerEnd_ = nl + 1;
      return decideFraming() ? Result::kDone : Result::kError;
    }
    const bool ok = haveRequestLine_ ? parseField(data, lineStart_, end)
                                     : parseRequestLine(data, lineStart_, end);
    // The helper that failed has already set errorStatus_.
    if (!ok) return Result::kError;
    lineStart_ = nl + 1;
  }
}

bool RequestParser::parseRequestLine(std::string_view data, size_t at, size_t end) {
  const std::string_view line = data.substr(at, end - at);
  // The line splits at its first two spaces. In "GET /a HTTP/1.1" they are at 3 and 6, so the
  // target starts at 4 and is 2 long. A further space ends up in the version part, which then
  // fails the shape test.
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == kNpos ? kNpos : line.find(' ', sp1 + 1);
  if (sp2 == kNpos) {
    errorStatus_ = 400;
    return false;
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const bool versionShape = version.size() == 8 && version.substr(0, 5) == "HTTP/" &&
                            digit(version[5]) && version[6] == '.' && digit(version[7]);
  // Refuses spaces, control bytes and DEL but lets bytes from 0x80 up through; percent-escapes are
  // not looked at here.
  const bool targetOk = !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f;
  });
  if (!isToken(method) || !targetOk || !versionShape) {
    errorStatus_ = 400;
    return false;
  }
  // Reached only with a well-formed version, so "HTTP/2.0" is answered with 505 while "HTTP/x" has
  // already got 400.
  if (version[5] != '1') {
    errorStatus_ = 505;
    return false;
  }
  // A later 1.x is read as 1.1, the highest minor version served.
  version_ = version[7] == '0' ? 10 : 11;
  // The default for the version: persistent from 1.1 on, closing for 1.0. decideFraming may change
  // it when it meets a Connection field.
  keepAlive_ = version_ >= 11;
  methodAt_ = static_cast<uint32_t>(at);
  methodLen_ = static_cast<uint32_t>(sp1);
  targetAt_ = static_cast<uint32_t>(at + sp1 + 1);
  targetLen_ = static_cast<uint32_t>(target.size());
  haveRequestLine_ = true;
  return true;
}

bool RequestParser::parseField(std::string_view data, size_t at, size_t end) {
  const std::string_view line = data.substr(at, end - at);
  const size_t colon = line.find(':');
  // obs-fold (a line starting with white space) and white space before the colon are both
  // refused (RFC 9112 5.1, 5.2): hops disagree about what they mean.
  if (colon == kNpos || !isToken(line.substr(0, colon))) {
    errorStatus_ = 400;
    return false;
  }
  size_t vStart = colon + 1, vEnd = line.size();
  while (vStart < vEnd && base::IsOws(line[vStart])) ++vStart;
  while (vEnd > vStart && base::IsOws(line[vEnd - 1])) --vEnd;
  // Runs after trimming, over the value alone. An all-blank value leaves vStart equal to vEnd,
  // passes, and is stored with length 0.
  for (size_t i = vStart; i < vEnd; ++i) {
    if (!isValueChar(static_cast<unsigned char>(line[i]))) {
      errorStatus_ = 400;
      return false;
    }
  }
  // Positions are made relative to the whole buffer by adding at. For "Host:  a " starting at 20,
  // the colon is at 4 and the trimmed value runs from 7 to 8, giving valueAt 27 and valueLen 1.
  headers_.add(static_cast<uint32_t>(at), static_cast<uint32_t>(colon),
               static_cast<uint32_t>(at + vStart), static_cast<uint32_t>(vEnd - vStart));
  return true;
}

// Collects facts from all fields first and judges them after the loop, so the outcome does not
// depend on whether Content-Length or Transfer-Encoding came first.
bool RequestParser::decideFraming() {
  size_t hosts = 0;
  bool haveLength = false, haveCoding = false, bad = false;
  bool chunkedLast = false, chunkedEarlier = false, otherCoding = false;
  uint64_t length = 0;
  for (const auto field : headers_) {
    const std::string_view name = field.name, value = field.field_value;
    if (base::EqualsIgnoreCase(name, "host")) {
      ++hosts;
      if (value.find(',') != kNpos) bad = true;  // a list is no host
    } else if (base::EqualsIgnoreCase(name, "content-length")) {
      // Repeats of one value ("5, 5", or the field twice) are one length (RFC 9112 6.3);
      // anything else is refused.
      bool any = false;
      forEachElement(value, [&](std::string_view item) {
        uint64_t v = 0;
        any = true;
        // length and haveLength live outside the loop over fields, so "5, 5" and two separate
        // fields take the same path. In "5, 6" the second item differs from length and sets bad.
        if (!parseDecimal(item, v) || (haveLength && v != length)) bad = true;
        length = v;
        haveLength = true;
      });
      // A field with no element at all, such as an empty value or ",", is refused rather than read
      // as zero.
      if (!any) bad = true;
    } else if (base::EqualsIgnoreCase(name, "transfer-encoding")) {
      haveCoding = true;
      forEachElement(value, [&](std::string_view item) {
        // The flags carry over from field to field, so several Transfer-Encoding fields act as one
        // list. "gzip, chunked" ends with chunkedLast and otherCoding set and gets 501; "chunked,
        // gzip" and "chunked, chunked" set chunkedEarlier and get 400.
        if (chunkedLast) chunkedEarlier = true;  // something after chunked
        chunkedLast = base::EqualsIgnoreCase(item, "chunked");
        if (!chunkedLast) otherCoding = true;
      });
    } else if (base::EqualsIgnoreCase(name, "connection")) {
      if (base::ListHasToken(value, "close")) keepAlive_ = false;
      if (version_ == 10 && base::ListHasToken(value, "keep-alive")) keepAlive_ = true;
    } else if (base::EqualsIgnoreCase(name, "expect")) {
      expectContinue_ = version_ >= 11 && base::EqualsIgnoreCase(value, "100-continue");
    }
  }
  // A Host field is required from 1.1 on, though its value may be empty; a 1.0 request may leave
  // it out.
  if (bad || hosts > 1 || (hosts == 0 && version_ >= 11)) return refuse(400);
  if (haveCoding) {
    // A body whose end the last coding does not mark, a second framing beside it, or
    // chunked in an HTTP/1.0 request: no two readers would agree where it ends (RFC 9112 6.1,
    // 6.3).
    if (!chunkedLast || chunkedEarlier || haveLength || version_ == 10) return refuse(400);
    // Codings under chunked are well framed but not decoded here.
    if (otherCoding) return refuse(501);
    framing_ = Framing::kChunked;
    return true;
  }
  // A length of 0 keeps Framing::kNone, so parseBody is done at once without touching its input.
  if (haveLength && length > 0) {
    framing_ = Framing::kLength;
    contentLength_ = length;
    bodyLeft_ = length;
  }
  return true;
}

// ---- RequestParser: the body ----

bool RequestParser::chunkLine(std::string_view in, size_t& lineLen) {
  // The search window is the longest allowed line plus its CRLF, 4098 bytes. With no LF in a full
  // window the line is too long; with fewer bytes buffered it may still end in time, so the answer
  // is "not yet".
  const size_t nl = in.substr(0, kMaxChunkLine + 2).find('\n');
  if (nl == kNpos) {
    if (in.size() >= kMaxChunkLine + 2) return false;
    lineLen = kNpos;
    return true;
  }
  // CRLF only, and no CR inside the line: a bare LF here once left the connection waiting.
  if (nl == 0 || in[nl - 1] != '\r') return false;
  if (in.substr(0, nl - 1).find('\r') != kNpos) return false;
  lineLen = nl - 1;
  return true;
}

// On kNeedMore the bytes past consumed, perhaps half a line, were not used, and the caller must
// present them again with more behind them. The same body string has to be passed each time, since
// content is appended and its size counts against limit for chunked bodies.
RequestParser::Result RequestParser::parseBody(std::string_view in, size_t& consumed,
                                               std::string& body, uint64_t limit) {
  consumed = 0;
  if (framing_ == Framing::kNone) return Result::kDone;
  if (framing_ == Framing::kLength) {
    // The declared length is judged before any byte is taken, so a body that is too large is
    // refused without being read.
    if (contentLength_ > limit) return fail(413);
    const size_t take = static_cast<size_t>(std::min<uint64_t>(bodyLeft_, in.size()));
    body.append(in.substr(0, take));
    consumed = take;
    bodyLeft_ -= take;
    return bodyLeft_ == 0 ? Result::kDone : Result::kNeedMore;
  }
  while (true) {
    // Taken afresh on each turn, because a break below leaves only the switch and the loop goes on
    // with the next state at the new consumed.
    std::string_view rest = in.substr(consumed);
    switch (bodyState_) {
      case BodyState::kSize: {
        size_t len = 0;
        if (!chunkLine(rest, len)) return fail(400);
        if (len == kNpos) return Result::kNeedMore;
        const std::string_view line = rest.substr(0, len);
        size_t i = 0;
        uint64_t size = 0;
        while (i < line.size() && hexValue(line[i]) >= 0) {
          // Sixteen hex digits fill 64 bits exactly, so refusing a seventeenth keeps size from
          // overflowing. Leading zeros count as digits too. "1a" gives 1 * 16 + 10 = 26.
          if (i >= 16) return fail(400);
          size = size * 16 + static_cast<uint64_t>(hexValue(line[i]));
          ++i;
        }
        if (i == 0) return fail(400);
        // Chunk extensions are allowed and ignored: BWS ";" ... with no control bytes.
        size_t j = i;
        while (j < line.size() && base::IsOws(line[j])) ++j;
        if (j < line.size() && line[j] != ';') return fail(400);
        for (; j < line.size(); ++j)
          if (!isValueChar(static_cast<unsigned char>(line[j]))) return fail(400);
        consumed += len + 2;
        if (size == 0) {
          bodyState_ = BodyState::kTrailer;
          break;
        }
        // Written as a subtraction so that the sum cannot overflow; the first test keeps limit -
        // size from wrapping. With limit 10 and 6 bytes in body, a chunk of 5 fails since 6 > 5,
        // and a chunk of 4 passes.
        if (size > limit || body.size() > limit - size) return fail(413);
        chunkLeft_ = size;
        bodyState_ = BodyState::kData;
        break;
      }
      case BodyState::kData: {
        if (rest.empty()) return Result::kNeedMore;
        // chunkLeft_ is above zero here because a size of 0 went to the trailer, so each turn
        // makes progress. A chunk may be spread over many calls.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(chunkLeft_, rest.size()));
        body.append(rest.substr(0, take));
        consumed += take;
        chunkLeft_ -= take;
        if (chunkLeft_ == 0) bodyState_ = BodyState::kDataEnd;
        break;
      }
      case BodyState::kDataEnd:
        if (rest.size() < 2) {
          // A wrong first byte is refused at once instead of waiting for a second. A lone CR is
          // left unconsumed and seen again on the next call.
          if (!rest.empty() && rest[0] != '\r') return fail(400);
          return Result::kNeedMore;
        }
        if (rest[0] != '\r' || rest[1] != '\n') return fail(400);
        consumed += 2;
        bodyState_ = BodyState::kSize;
        break;
      case BodyState::kTrailer: {
        size_t len = 0;
        if (!chunkLine(rest, len)) return fail(400);
        if (len == kNpos) return Result::kNeedMore;
        const std::string_view line = rest.substr(0, len);
        consumed += len + 2;
        // The empty line ends the body even when no trailer field came before it, so "0" CRLF CRLF
        // is a complete ending.
        if (line.empty()) {
          bodyState_ = BodyState::kDone;
          return Result::kDone;
        }
        // The sum over all trailer lines is held to the header limit, as chunkLine bounds only one
        // line at a time. Trailer fields are checked for form and then dropped; they never reach
        // headers_.
        trailerBytes_ += len + 2;
        const size_t colon = line.find(':');
        if (trailerBytes_ > maxHeaderBytes_ || colon == kNpos || !isToken(line.substr(0, colon)))
          return fail(400);
        for (size_t k = colon + 1; k < line.size(); ++k)
          if (!isValueChar(static_cast<unsigned char>(line[k]))) return fail(400);
        break;
      }
      // Calling again after the end is harmless: nothing is consumed and the answer stays kDone
      // until reset.
      case BodyState::kDone:
        return Result::kDone;
    }
  }
}

}  // namespace http
