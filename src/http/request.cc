#include "http/request.h"

#include "base/text.h"

namespace http {
namespace {

bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Whether sent is exactly what EscapePath makes of its decoding, so that rawPath can stay
// empty without building that encoding. sent has valid escapes.
bool isCanonicalEscape(std::string_view sent) {
  for (size_t i = 0; i < sent.size(); ++i) {
    const auto c = static_cast<unsigned char>(sent[i]);
    if (c != '%') {
      if (!base::IsPathSafe(c)) return false;
      continue;
    }
    const char hi = sent[i + 1], lo = sent[i + 2];
    if (!isUpperHex(hi) || !isUpperHex(lo)) return false;
    if (base::IsPathSafe(
            static_cast<unsigned char>(base::HexDigitValue(hi) * 16 + base::HexDigitValue(lo))))
      return false;
    i += 2;
  }
  return true;
}

// "scheme://" with a scheme of RFC 3986 letters; returns the length of the prefix, or 0.
size_t schemePrefix(std::string_view t) {
  size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter || (i > 0 && other)) {
      ++i;
      continue;
    }
    break;
  }
  if (i == 0 || t.substr(i, 3) != "://") return 0;
  return i + 3;
}

}  // namespace

std::string_view Request::header(std::string_view name) const {
  if (headers == nullptr) return {};
  const auto it = headers->find(name);
  if (it == headers->end()) return {};
  return it->value();
}

bool Request::hasHeader(std::string_view name) const {
  return headers != nullptr && headers->find(name) != headers->end();
}

std::string Request::escapedPath() const {
  if (!rawPath.empty()) return rawPath;
  return base::EscapePath(path);
}

bool ParseTargetInto(Request& r, std::string_view method, std::string_view target) {
  r.method.assign(method);
  r.target.assign(target);
  r.path.clear();
  r.rawPath.clear();
  r.rawQuery.clear();
  if (target == "*") {
    r.path = "*";
    return true;
  }
  std::string_view rest = target;
  if (rest.empty()) return false;
  if (rest[0] != '/') {
    // Absolute form: the authority runs to the first "/" or "?". An empty path stays empty,
    // so that the router answers it with its redirect to "/".
    const size_t prefix = schemePrefix(rest);
    if (prefix == 0) return false;
    rest.remove_prefix(prefix);
    const size_t end = rest.find_first_of("/?");
    if (end == 0 || rest.empty()) return false;  // no host
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  std::string_view sentPath = rest;
  const size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    sentPath = rest.substr(0, q);
    r.rawQuery.assign(rest.substr(q + 1));
  }
  if (sentPath.find('%') == std::string_view::npos) {
    r.path.assign(sentPath);  // nothing to decode
  } else {
    auto decoded = base::PercentDecode(sentPath);
    if (!decoded) return false;
    r.path = std::move(*decoded);
  }
  if (!isCanonicalEscape(sentPath)) r.rawPath.assign(sentPath);
  return true;
}

std::optional<Request> ParseTarget(std::string_view method, std::string_view target) {
  Request r;
  if (!ParseTargetInto(r, method, target)) return std::nullopt;
  return r;
}

}  // namespace http
