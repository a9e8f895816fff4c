// Serving files from disk. Two responders, the content reply they share, and the small replies
// every file answer is built from:
//
//   - ServeFile: one fixed file (a page answered for many paths);
//   - FileServer: a handler answering from a directory tree below a URL prefix, with
//     canonical-path redirects, index.html in directories and directory listings;
//   - ServeContent: the answer for one open regular file: "Last-Modified", conditional
//     requests, the content type (by extension, else by sniffing), byte ranges.
//
// Small regular files that have not changed for a while are served from the calling thread's
// SmallFileCache (file_cache.h), checked against a stat of their path on every request; any
// other file is opened afresh and its body is never read into memory: the open file is handed
// to the ReplyWriter and its regions are streamed by the connection. Every function here
// writes the whole answer to w and returns nothing; all are safe to call from many threads at
// once (the shared state is the type table; the caches are per thread).
#pragma once

#include <time.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "http/reply.h"
#include "http/request.h"
#include "http/router.h"

namespace http {

class SmallFileCache;

// Removes "Content-Length", sets "Content-Type" "text/plain; charset=utf-8" and
// "X-Content-Type-Options" "nosniff", sends status; the body is message and a line feed.
void PlainErrorReply(ReplyWriter& w, int status, std::string_view message);

// Removes "Cache-Control", "Content-Encoding", "Etag" and "Last-Modified" (so no error carries
// the validators of the file it failed on), then the plain error reply.
void FileErrorReply(ReplyWriter& w, int status, std::string_view message);

// 304 without a body; removes "Content-Type", "Content-Length" and "Content-Encoding", and
// keeps "Last-Modified" when it was set.
void NotModifiedReply(ReplyWriter& w);

// The plain error reply with 404 and "404 page not found".
void NotFoundReply(ReplyWriter& w);

// 301 with "Location" set to target, followed by "?" and the raw query when r has one. The
// target is relative and sent as it is; the client resolves it against the request's URL.
// No body and no "Content-Type".
void RelativeRedirect(ReplyWriter& w, const Request& r, std::string_view target);

// Whether path holds an element that is exactly ".." (elements separated by "/" or "\",
// empty elements ignored). For handlers that refuse such paths before touching a file.
bool ContainsDotDot(std::string_view path);

// The answer for one open regular file of size bytes, last modified at modtime ({0, 0}, the
// epoch exactly, means unset: no "Last-Modified", and date preconditions decide nothing). Only
// the extension of name is used, for the content type. Takes ownership of file: it is handed to w
// when a body is sent (never for "HEAD") and closed otherwise.
//
// Answers, by the request's preconditions and "Range": 200 with the file; 206 with one range
// ("Content-Range") or several (a multipart/byteranges body, parts in the client's order);
// 304; 412 without a body; 416 "invalid range", or "invalid range: failed to overlap" with
// "Content-Range: bytes */size". Sets "Accept-Ranges: bytes" and the exact "Content-Length".
//
// options.etag, when set (a quoted strong tag such as "\"5f-2a\""), is sent as "ETag" and takes
// part in If-Match, If-None-Match and If-Range; without it no tag ever matches.
// options.contentType, when set, is the type sent instead of the one found by extension and
// sniffing (a precompressed file is sent with the type of the file it encodes).
struct ContentOptions {
  std::string etag;
  std::string contentType;
};
void ServeContent(ReplyWriter& w, const Request& r, std::string_view name, const timespec& modtime,
                  uint64_t size, base::UniqueFd file, const ContentOptions& options = {});

// The type ServeContent would send for the file: by the extension of name, else by sniffing
// its first bytes (read with pread, so the offset is left alone).
std::string DetectContentType(std::string_view name, int fd);

// Answers r with the file at path ("./static/index.html"), whatever the method: a request
// path ending in "/index.html" is redirected to "./" before the file is looked at; a missing
// file is 404, one the process may not read 403, any other failure to open it 500. When path
// names a directory, a request path without a trailing "/" is redirected to one; otherwise the
// directory's index.html or its listing is served. Does not check r.path for ".." elements;
// callers that need that use ContainsDotDot first.
void ServeFile(ReplyWriter& w, const Request& r, std::string_view path);

struct FileServerOptions {
  // A file PATH with PATH.br or PATH.gz beside it is answered with the one the request's
  // Accept-Encoding takes best (br before gzip on equal weight), with "Content-Encoding", the
  // type of PATH, and the length, validators and ranges of the encoded bytes; every reply for
  // such a file to a request with Accept-Encoding carries "Vary: Accept-Encoding". A request
  // without Accept-Encoding, or a file without them, is answered exactly as without this.
  bool precompressed = false;
  // Runs before the content reply of a regular file, with the cleaned name asked for below
  // the prefix ("/assets/app.js"; "/" for the root's index.html), to set headers of that
  // reply. An error reply removes "Cache-Control" again.
  std::function<void(Headers&, std::string_view name)> onContent;
  // The cache of small files to use; null: the calling thread's. One given here is used from
  // whatever thread runs the handler, so it suits single-threaded callers only (tests).
  SmallFileCache* cache = nullptr;
};

// A handler that strips prefix ("/static/") from the request's decoded path and raw path
// form (404 when either lacks it) and answers from the tree under root ("./static"). The
// rest of the path is cleaned lexically, so no request leads out of root. A directory
// requested without a trailing "/" is redirected to one, a file with one to "../name", and
// ".../index.html" to "./". A directory is answered with its index.html, else its listing.
Handler FileServer(std::string prefix, std::string root, FileServerOptions options = {});

}  // namespace http
