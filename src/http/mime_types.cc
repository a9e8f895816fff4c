/*
 * Finds the content type that belongs to a file name's extension. TypeByFileName cuts out the
 * extension and TypeByExtension looks it up in one process-wide table, filled on first use with
 * the built-in types and then with the host's type files. The loaders parse lines and store
 * through TypeTable::add, which rejects malformed types and gives text types a charset. Load order
 * matters, because the two host formats treat an extension that is already known differently.
 */
#include "http/mime_types.h"

#include <fstream>
#include <mutex>

#include "base/ascii.h"

namespace http {
namespace {

using base::ToLowerAscii;
using base::TrimOws;

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Checks only the part before the first ";", so parameters pass unexamined. A type without a slash
// is accepted if it is one token; "a/b/c" fails because "/" is not a token character.
bool isMediaType(std::string_view type) {
  const std::string_view bare = TrimOws(type.substr(0, type.find(';')));
  const size_t slash = bare.find('/');
  if (slash == std::string_view::npos) return isToken(bare);
  return isToken(bare.substr(0, slash)) && isToken(bare.substr(slash + 1));
}

// Walks the parameters after each ";". For "text/html; charset=utf-8" the first one is "
// charset=utf-8", trimmed and split at "=". A charset with an empty value does not count.
bool hasCharset(std::string_view type) {
  size_t semi = type.find(';');
  while (semi != std::string_view::npos) {
    type.remove_prefix(semi + 1);
    semi = type.find(';');
    const std::string_view param = TrimOws(type.substr(0, semi));
    const size_t eq = param.find('=');
    if (eq != std::string_view::npos &&
        base::EqualsIgnoreCase(TrimOws(param.substr(0, eq)), "charset") &&
        !TrimOws(param.substr(eq + 1)).empty()) {
      return true;
    }
  }
  return false;
}

// Lines without their terminator; a trailing carriage return is dropped.
template <class F>
bool forEachLine(const std::string& path, F&& f) {
  std::ifstream in(path);
  if (!in.is_open()) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    f(std::string_view(line));
  }
  return true;
}

}  // namespace

// Order is priority: loadHost stops at the first of these that opens.
const std::vector<std::string> kGlobs2Paths = {
    "/usr/local/share/mime/globs2",
    "/usr/share/mime/globs2",
};

const std::vector<std::string> kMimeTypesPaths = {
    "/etc/mime.types",
    "/etc/apache2/mime.types",
    "/etc/apache/mime.types",
    "/etc/httpd/conf/mime.types",
};

// A later call for the same extension replaces the earlier type. A malformed type is dropped
// silently, leaving any earlier one in place. ext is stored as given, so callers include the
// leading dot.
void TypeTable::add(std::string_view ext, std::string_view type) {
  if (!isMediaType(type)) return;
  std::string value(type);
  if (type.starts_with("text/") && !hasCharset(type)) value += "; charset=utf-8";
  exact_[std::string(ext)] = value;
  lower_[ToLowerAscii(ext)] = std::move(value);
}

// The exact spelling wins, so types added for ".C" and ".c" stay distinct; ".JPG" falls through to
// the entry for ".jpg". An unknown extension gives an empty view.
std::string_view TypeTable::lookup(std::string_view ext) const {
  if (auto it = exact_.find(std::string(ext)); it != exact_.end()) return it->second;
  if (auto it = lower_.find(ToLowerAscii(ext)); it != lower_.end()) return it->second;
  return {};
}

void TypeTable::addBuiltins() {
  static constexpr std::string_view kBuiltins[][2] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  for (const auto& [ext, type] : kBuiltins) add(ext, type);
}

bool TypeTable::loadGlobs2(const std::string& path) {
  return forEachLine(path, [this](std::string_view line) {
    if (line.empty() || line[0] == '#') return;
    const size_t c1 = line.find(':');
    if (c1 == 0 || c1 == std::string_view::npos) return;
    const size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) return;
    const std::string_view type = line.substr(c1 + 1, c2 - c1 - 1);
    // For "50:text/css:*.css" the colons are at 2 and 11, giving "text/css" and "*.css". Without a
    // third colon the length is huge and substr cuts it at the end of the line; with one, later
    // fields are left out.
    const std::string_view glob = line.substr(c2 + 1, line.find(':', c2 + 1) - c2 - 1);
    if (glob.size() < 3 || glob[0] != '*' || glob[1] != '.') return;
    const std::string_view ext = glob.substr(1);
    // Other wildcards ("*.so.[0-9]*") are patterns, not extensions.
    if (ext.find_first_of("?*[") != std::string_view::npos) return;
    // The first type found is kept, so built-in types and earlier lines are not overridden here,
    // unlike in loadMimeTypes.
    if (!lookup(ext).empty()) return;
    add(ext, type);
  });
}

bool TypeTable::loadMimeTypes(const std::string& path) {
  return forEachLine(path, [this](std::string_view line) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && base::IsOws(line[i])) ++i;
      const size_t start = i;
      while (i < line.size() && !base::IsOws(line[i])) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    // A type with no extensions after it adds nothing. Fields are never empty, so reading their
    // first character is valid.
    if (fields.size() < 2 || fields[0][0] == '#') return;
    for (size_t f = 1; f < fields.size(); ++f) {
      if (fields[f][0] == '#') break;
      // Extensions are listed without a dot, so "text/html html htm" adds ".html" and ".htm". This
      // replaces existing entries, built-in ones included.
      add("." + std::string(fields[f]), fields[0]);
    }
  });
}

// The mime.types files are a fallback, read only when no globs2 file opens. All of them are then
// read, later ones overriding earlier ones, and those that cannot be opened are skipped.
void TypeTable::loadHost(const std::vector<std::string>& globs2Paths,
                         const std::vector<std::string>& mimeTypesPaths) {
  for (const std::string& path : globs2Paths) {
    if (loadGlobs2(path)) return;
  }
  for (const std::string& path : mimeTypesPaths) (void)loadMimeTypes(path);
}

std::string_view TypeByExtension(std::string_view ext) {
  static TypeTable table;
  static std::once_flag filled;
  // Concurrent first callers wait here until the table is filled. After that it is only read, so
  // lookups need no lock, and later changes to the host's files go unnoticed.
  std::call_once(filled, [] {
    table.addBuiltins();
    table.loadHost(kGlobs2Paths, kMimeTypesPaths);
  });
  return table.lookup(ext);
}

std::string_view TypeByFileName(std::string_view path) {
  // Without a slash rfind gives npos, and adding 1 wraps to 0, keeping the whole path. Cutting the
  // directory first stops "/a.d/README" from yielding an extension; "x.tar.gz" yields ".gz".
  const std::string_view base = path.substr(path.rfind('/') + 1);
  const size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : TypeByExtension(base.substr(dot));
}

}  // namespace http
