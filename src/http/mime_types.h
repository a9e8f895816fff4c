// The type table of served files: file-name extension (with its dot) to media type. It holds a
// few built-in entries, then what the host's MIME database adds: the first shared-mime-info
// "globs2" file that opens or, when none does, the "mime.types" files in order.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace http {

// One table. Not thread-safe while it is being filled; safe to read from many threads once
// filled. TypeByExtension below is the process-wide instance.
class TypeTable {
 public:
  // Stores type under ext as written and under ext in lower case, replacing what was there.
  // A "text/" type without a charset parameter gets "; charset=utf-8". A type that is not
  // of the form token or token/token (before any parameters) is not stored.
  void add(std::string_view ext, std::string_view type);

  // The type of ext: looked up as written, then in lower case; empty when there is none.
  // The view stays valid as long as the table is not changed.
  std::string_view lookup(std::string_view ext) const;

  // The fixed entries (".html", ".css", ".js", ".png", ...).
  void addBuiltins();

  // Reads a globs2 file (lines "weight:type:glob[:flags]", "#" comments) and adds the simple
  // "*.ext" globs whose extension has no type yet; the file is in weight order, so the first
  // entry for an extension wins. Returns false, adding nothing, when path cannot be opened.
  bool loadGlobs2(const std::string& path);

  // Reads a mime.types file (lines "type ext ext ...", "#" comments); its entries replace
  // earlier ones. Returns false when path cannot be opened.
  bool loadMimeTypes(const std::string& path);

  // The host database: the first of globs2Paths that opens; only when none does, every one
  // of mimeTypesPaths that opens, in order.
  void loadHost(const std::vector<std::string>& globs2Paths,
                const std::vector<std::string>& mimeTypesPaths);

 private:
  std::unordered_map<std::string, std::string> exact_;
  std::unordered_map<std::string, std::string> lower_;
};

// Where loadHost looks on this host.
extern const std::vector<std::string> kGlobs2Paths;
extern const std::vector<std::string> kMimeTypesPaths;

// The type of a file-name extension (".png", ".PNG") from the process-wide table, or empty
// when it has none. The table is filled on the first call (built-ins, then the host database
// from kGlobs2Paths and kMimeTypesPaths); concurrent first calls wait for that one fill, and
// every later call only reads. The view is valid for the life of the process.
std::string_view TypeByExtension(std::string_view ext);

// TypeByExtension of the extension of path's last element; empty when it has none or the
// extension is not known.
std::string_view TypeByFileName(std::string_view path);

}  // namespace http
