// Search, tags and links: GET /api/search, GET /api/tags and GET /api/links/NAME.
#pragma once

#include "http/reply.h"
#include "http/request.h"
#include "index/index.h"

namespace api {

// GET /api/search?q=TEXT[&limit=N]: a JSON array of {"name","score","matches":[{"line","text"}]};
// tag:x and -tag:x in q filter by tag.
void HandleSearch(const docindex::Index& index, http::ReplyWriter& w, const http::Request& r);
// GET /api/tags: a JSON array of {"tag","count"}, by tag, case folded.
void HandleTags(const docindex::Index& index, http::ReplyWriter& w, const http::Request& r);
// GET /api/links/NAME: {"outgoing":[names],"incoming":[names]}.
void HandleLinks(const docindex::Index& index, http::ReplyWriter& w, const http::Request& r);

}  // namespace api
