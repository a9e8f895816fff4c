// Conditional requests: the entity-tag lists of If-Match and If-None-Match, the dates of
// If-Modified-Since and If-Unmodified-Since, and If-Range, read one way for every route.
//
// A list is read up to its first malformed element: the tags before it count, the rest is
// ignored ("\"a\", junk, \"b\"" names only "a"). An empty field value is as if the field
// were not sent. A field sent on several lines is one list, its lines joined by ",".
#pragma once

#include <time.h>

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/entity_tag.h"
#include "http/request.h"

namespace http {

// The length of the entity tag (W/"..." or "...") at the start of s, or 0 when there is none.
size_t EntityTagLength(std::string_view s);

// The entity tags of a list field value, up to its first malformed element; "*" as the first
// element of an item makes the list any.
base::EntityTagList ParseEntityTagList(std::string_view value);

// The request's If-Match / If-None-Match list; nullopt when the field is absent or empty.
std::optional<base::EntityTagList> IfMatchList(const Request& r);
std::optional<base::EntityTagList> IfNoneMatchList(const Request& r);

enum class Precondition {
  kProceed,
  kFailed,       // 412
  kNotModified,  // 304 (GET and HEAD only)
};

// Evaluates the preconditions of r against a resource that exists, with entity tag etag
// (empty: none, so no tag matches) and last modified at modtime ({0, 0}: unknown, so dates
// decide nothing), in the order of RFC 9110 13.2.2: If-Match, else If-Unmodified-Since;
// then If-None-Match, else If-Modified-Since (GET and HEAD only).
Precondition EvaluatePreconditions(const Request& r, std::string_view etag,
                                   const timespec& modtime);

// Whether If-Modified-Since alone answers r (GET or HEAD) with 304: for replies without an
// entity tag that honour no other precondition (directory listings).
bool NotModifiedSince(const Request& r, const timespec& modtime);

// Whether the request's Range is to be honoured: true without If-Range (or for a method other
// than GET and HEAD), else when its strong tag or its exact date names the resource.
bool RangeAllowed(const Request& r, std::string_view etag, const timespec& modtime);

}  // namespace http
