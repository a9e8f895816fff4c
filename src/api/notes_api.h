// GET /api/notes: the editor's list of documents, with what it sorts and filters by.
#pragma once

#include "http/reply.h"
#include "http/request.h"
#include "index/index.h"
#include "storage/storage.h"

namespace api {

// A JSON array of {"name","size","modified","created","tags"} sorted by name bytes: times in
// RFC 3339 UTC ("created" null where the file system keeps no birth time), tags as
// /api/tags spells them.
void HandleNotes(const storage::Storage& store, const docindex::Index& index, http::ReplyWriter& w,
                 const http::Request& r);

}  // namespace api
