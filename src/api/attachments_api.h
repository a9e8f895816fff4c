// The attachments API under "/api/attachments": upload, list, serve and delete the files that
// documents refer to. Attachments are user content served from the editor's own origin, so
// every reply of these routes is marked so that a browser never runs one as a page.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/router.h"
#include "storage/layout.h"

namespace api {

// The handler of "/api/attachments" and everything below it, over the store's layout.
http::Handler AttachmentsHandler(std::shared_ptr<const storage::Layout> layout);

// "X-Content-Type-Options: nosniff" and "Content-Security-Policy: default-src 'none'; sandbox".
void SetAttachmentSecurityHeaders(http::Headers& h);

// The "Content-Disposition" for an attachment served with type: "inline" for images other than
// SVG, audio, video and PDF; "attachment" for everything else. Both carry the name as an ASCII
// filename= fallback and as filename*=UTF-8''... (RFC 6266).
std::string AttachmentDisposition(std::string_view type, std::string_view name);

}  // namespace api
