/*
 * Answers GET with a JSON array of notes, joining the store's sizes and times with the index's
 * tags.
 */
#include "api/notes_api.h"

#include <ctime>
#include <string>

#include "api/reply.h"
#include "base/dates.h"
#include "storage/document_info.h"

namespace api {
namespace {

std::string Rfc3339(const struct timespec& t) {
  // Widened before multiplying, so a 32-bit time_t cannot overflow. Nanoseconds are cut, not
  // rounded: 5 s and 7999999 ns give 5007 ms.
  return base::FormatRfc3339Millis(static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000);
}

}  // namespace

void HandleNotes(const storage::Storage& store, const docindex::Index& index, http::ReplyWriter& w,
                 const http::Request& r) {
  if (r.method != "GET") return sendError(w, 405, "method not allowed");
  const auto notes = storage::ListDocumentInfo(store);
  if (!notes) return sendStoreError(w, notes.error(), kFailsAs500);
  JsonReply reply(kIndexReply);
  reply.beginArray();
  for (const auto& n : *notes) {
    reply.beginObject().key("name").string(n.name).key("size").number(n.size);
    reply.key("modified").string(Rfc3339(n.modified)).key("created");
    // An unknown creation time is sent as null, so the key is present for each note.
    if (n.created) {
      reply.string(Rfc3339(*n.created));
    } else {
      reply.null();
    }
    reply.key("tags").beginArray();
    for (const auto& tag : index.TagsOf(n.name)) reply.string(tag);
    reply.endArray().endObject();
  }
  reply.endArray();
  std::move(reply).send(w);
}

}  // namespace api
