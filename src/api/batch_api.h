// Changes of several notes at once, each applied as one batch of the store (all notes old or
// all new, whatever stops the server): POST /api/tags/rename and POST /api/rename.
#pragma once

#include "http/reply.h"
#include "http/request.h"
#include "index/index.h"
#include "storage/storage.h"

namespace api {

// POST /api/tags/rename with {"from":"old","to":"new"}: the tag and its sub-tags renamed in
// every note that has them (inline and front matter), each note's old version kept in history.
// 200 {"renamed":N}; 400 when from or to is not a tag.
void HandleTagRename(const storage::Storage& store, const docindex::Index& index,
                     http::ReplyWriter& w, const http::Request& r);

// POST /api/rename with {"from":"a.md","to":"b.md"}: the document renamed in place (same file),
// its history with it, and the links to it in other notes rewritten, all as one batch.
// If-Match on from (412 with its current ETag); 404 when from is missing, 409 when to exists.
// 200 {"name":"b.md","from":"a.md","etag":...,"relinked":N}.
void HandleRename(const storage::Storage& store, docindex::Index& index, http::ReplyWriter& w,
                  const http::Request& r);

}  // namespace api
