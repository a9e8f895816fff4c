#include "api/notes_api.h"

#include <ctime>
#include <string>

#include "api/server.h"
#include "base/dates.h"
#include "base/text.h"
#include "storage/document_info.h"

namespace api {
namespace {

void AppendTime(std::string& out, const struct timespec& t) {
  out += '"';
  out += base::FormatRfc3339Millis(static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000);
  out += '"';
}

}  // namespace

void HandleNotes(const storage::Storage& store, const docindex::Index& index, http::ReplyWriter& w,
                 const http::Request& r) {
  if (r.method != "GET") return sendError(w, 405, "method not allowed");
  const auto notes = storage::ListDocumentInfo(store);
  if (!notes) return sendError(w, 500, notes.error().message());
  std::string body = "[";
  for (size_t i = 0; i < notes->size(); ++i) {
    const auto& n = (*notes)[i];
    if (i > 0) body += ',';
    body += "{\"name\":";
    base::AppendJsonString(body, n.name, base::JsonEscape::kHtmlSafe);
    body += ",\"size\":" + std::to_string(n.size) + ",\"modified\":";
    AppendTime(body, n.modified);
    body += ",\"created\":";
    if (n.created) {
      AppendTime(body, *n.created);
    } else {
      body += "null";
    }
    body += ",\"tags\":[";
    const auto tags = index.TagsOf(n.name);
    for (size_t t = 0; t < tags.size(); ++t) {
      if (t > 0) body += ',';
      base::AppendJsonString(body, tags[t], base::JsonEscape::kHtmlSafe);
    }
    body += "]}";
  }
  body += ']';
  w.header().set("Content-Type", "application/json");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  w.writeOwned(std::move(body));
}

}  // namespace api
