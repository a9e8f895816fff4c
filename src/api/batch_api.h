// Changes of several notes at once, each applied as one batch of the store (all notes old or
// all new, whatever stops the server): POST /api/tags/rename.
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

}  // namespace api
