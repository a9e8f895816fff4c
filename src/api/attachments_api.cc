/*
 * Serves the attachment routes from one shared Api object, which AttachmentsHandler() wraps in a
 * handler. serve() sets the security headers first, then picks an operation by path and method:
 * the bare path lists and uploads, a path below it reads or deletes one file. Upload cleans the
 * requested name and stores under the result, whereas get and remove accept only names that
 * cleaning would leave unchanged. The served file's headers are all derived from the one opened
 * file, so they agree with each other.
 */
#include "api/attachments_api.h"

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/reply.h"
#include "base/ascii.h"
#include "base/text.h"
#include "http/files.h"
#include "http/query.h"
#include "logger/logger.h"
#include "storage/attachments.h"

namespace api {
namespace {

// Without a trailing slash; serve() and Url() add or skip the slash themselves.
constexpr std::string_view kPath = "/api/attachments";

std::string Url(std::string_view name) {
  std::string url(kPath);
  url += '/';
  base::AppendEscapedPath(url, name);
  return url;
}

// A strong tag: attachments are never rewritten in place, and a name that is deleted and taken
// again gets a new inode and modification time.
std::string EntityTag(const struct stat& st) {
  // Inode 255, size 4096 and a time of exactly one second give "ff-1000-3b9aca00", quotes
  // included. Three numbers of at most 16 digits, two dashes, two quotes and the final zero take
  // 53 bytes, so the buffer cannot cut a tag short.
  const auto mtime = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                     static_cast<uint64_t>(st.st_mtim.tv_nsec);
  char buf[80];
  std::snprintf(buf, sizeof buf, "\"%" PRIx64 "-%" PRIx64 "-%" PRIx64 "\"",
                static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size), mtime);
  return buf;
}

bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Parameters and case are dropped before comparing: "Image/PNG; q=1" is judged as "image/png". The
// SVG test has to stay ahead of the "image/" prefix, which would let it through.
bool ServedInline(std::string_view type) {
  const std::string media = base::ToLowerAscii(base::TrimOws(type.substr(0, type.find(';'))));
  if (media == "image/svg+xml") return false;  // scripts run in an SVG opened as a page
  return media.starts_with("image/") || media.starts_with("audio/") ||
         media.starts_with("video/") || media == "application/pdf";
}

class Api {
 public:
  explicit Api(std::shared_ptr<const storage::Layout> layout) : store_(std::move(layout)) {}

  // The headers go on before any branch, so that error replies carry them as well.
  void serve(http::ReplyWriter& w, const http::Request& r) const {
    SetAttachmentSecurityHeaders(w.header());
    if (r.path == kPath || r.path == std::string(kPath) + "/") {
      if (r.method == "GET" || r.method == "HEAD") return list(w);
      if (r.method == "POST") return upload(w, r);
      return sendError(w, 405, "method not allowed");
    }
    // Skips the 16 characters of kPath and the slash: "/api/attachments/a.png" gives "a.png". This
    // relies on the router passing only paths at or below kPath, since substr() throws when its
    // start lies past the end.
    const std::string name = r.path.substr(kPath.size() + 1);
    if (r.method == "GET" || r.method == "HEAD") return get(w, r, name);
    if (r.method == "DELETE") return remove(w, name);
    sendError(w, 405, "method not allowed");
  }

 private:
  // Only names the store could have given are looked up: no hidden files, no sub-paths.
  static bool Valid(std::string_view name) { return storage::SafeAttachmentName(name) == name; }

  void list(http::ReplyWriter& w) const {
    auto items = store_.List();
    if (!items) return sendStoreError(w, items.error(), kFailsAs500);
    JsonReply reply(kAttachmentsReply);
    reply.beginArray();
    for (const auto& item : *items)
      reply.beginObject().key("name").string(item.name).key("size").number(item.size).endObject();
    reply.endArray();
    std::move(reply).send(w);
  }

  void upload(http::ReplyWriter& w, const http::Request& r) const {
    // "+" stays "+", as in paths: the editor encodes blanks as %20.
    const auto requested = http::FindQueryValue(r.rawQuery, "name", http::Plus::kLiteral);
    // A name that is present but cannot be decoded is told apart from a missing one, and must be
    // caught here because the next test dereferences the decoded value.
    if (requested && !requested->decoded)
      return sendError(w, 400, "invalid attachment name: malformed percent-escape");
    if (!requested || requested->decoded->empty()) {
      return sendError(w, 400, "attachment name is required (?name=...)");
    }
    const std::string name = storage::SafeAttachmentName(*requested->decoded);
    if (name.empty()) {
      return sendError(w, 400, "attachment name is empty once unsafe characters are removed");
    }
    // From here on, the log, the URL and the reply use the name Save() returned, not the one
    // passed in, so the client refers to the file that was really stored.
    auto saved = store_.Save(name, r.body);
    if (!saved) return sendStoreError(w, saved.error(), kFailsAs500);
    logger::Infof("Uploaded attachment: %s", saved->c_str());
    const std::string url = Url(*saved);
    JsonReply reply(kUploadReply);
    reply.beginObject().key("name").string(*saved).key("url").string(url).endObject();
    std::move(reply).send(w, 201, url);
  }

  void get(http::ReplyWriter& w, const http::Request& r, const std::string& name) const {
    // A name cleaning would change is answered as not found, and never reaches the store.
    if (!Valid(name)) return sendError(w, 404, "attachment not found: " + name);
    auto opened = store_.Open(name);
    if (!opened) return sendStoreError(w, opened.error(), kMissingAs404);
    http::ContentOptions options;
    options.etag = EntityTag(opened->st);
    // Has to come before ServeContent(), which takes over the descriptor. Tag, size and
    // modification time come from the stat data delivered with that descriptor, not from a second
    // lookup by name.
    options.contentType = http::DetectContentType(name, opened->fd.get());
    w.header().set("Content-Disposition", AttachmentDisposition(options.contentType, name));
    http::ServeContent(w, r, name, opened->st.st_mtim, static_cast<uint64_t>(opened->st.st_size),
                       std::move(opened->fd), options);
  }

  void remove(http::ReplyWriter& w, const std::string& name) const {
    if (!Valid(name)) return sendError(w, 404, "attachment not found: " + name);
    if (auto deleted = store_.Delete(name); !deleted)
      return sendStoreError(w, deleted.error(), kMissingAs404);
    logger::Infof("Deleted attachment: %s", name.c_str());
    w.writeHeader(200);
  }

  storage::Attachments store_;
};

}  // namespace

http::Handler AttachmentsHandler(std::shared_ptr<const storage::Layout> layout) {
  // The handler holds the object through a shared pointer, so copies of the handler share one Api
  // and keep it alive.
  auto api = std::make_shared<const Api>(std::move(layout));
  return [api](http::ReplyWriter& w, const http::Request& r) { api->serve(w, r); };
}

// nosniff stops browsers from guessing a type other than the declared one. The policy blocks
// loading of any resource, and sandbox denies scripts and the editor's origin to an attachment
// opened as a page.
void SetAttachmentSecurityHeaders(http::Headers& h) {
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Content-Security-Policy", "default-src 'none'; sandbox");
}

// The name is written twice. For a name of a, a double quote, é and .png, the fallback is
// a___.png, as é is two bytes in UTF-8, and the extended form is a%22%C3%A9.png.
std::string AttachmentDisposition(std::string_view type, std::string_view name) {
  std::string out = ServedInline(type) ? "inline" : "attachment";
  // The fallback for clients without filename*: printable ASCII only, and no "%", which some
  // clients would decode.
  out += "; filename=\"";
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u >= 0x7F || c == '"' || c == '\\' || c == '%') ? '_' : c;
  }
  out += "\"; filename*=UTF-8''";
  // The punctuation that the extended form allows unescaped, besides letters and digits.
  // Everything else is written as bytes in percent form.
  constexpr std::string_view kAttrChars = "!#$&+-.^_`|~";
  constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : name) {
    // char may be signed; without the cast a byte above 0x7F could become a negative index into
    // kHex.
    const auto u = static_cast<unsigned char>(c);
    if (IsAsciiAlnum(c) || kAttrChars.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace api
