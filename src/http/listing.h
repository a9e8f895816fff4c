// Directory listings of the static-file handler: the entries of an open directory, sorted by
// name and written as a small HTML page of links, one per entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "http/reply.h"

namespace http {

struct DirEntry {
  std::string name;
  bool isDir = false;  // a directory itself, not a symbolic link to one
};

// Reads every entry of the open directory dir (without "." and ".."), in the order the file
// system returns them. Consumes dir. Fails with an error whose text names path and the
// system's reason (for example when dir is not a directory).
base::Result<std::vector<DirEntry>> ReadDirEntries(base::UniqueFd dir, std::string_view path);

// The link of a display name (an entry's name, plus "/" for a directory): the name
// percent-encoded as a URL path, with "./" in front when its first segment holds ":" (so it
// is not read as a scheme); "*" stays "*".
std::string ListingLink(std::string_view displayName);

// The listing page: entries sorted by name (bytes compared), each as
// <a href="LINK">TEXT</a> on its own line, with TEXT HTML-escaped. No parent link, no sizes,
// no dates.
std::string ListingHtml(std::vector<DirEntry> entries);

// Answers a request for a directory with its listing: 200, "Content-Type"
// "text/html; charset=utf-8", the page as the body. Headers already set on w stay. When the
// entries cannot be read, writes one line "http: error reading directory: <reason>" with a
// time stamp to standard error and answers the plain error reply with 500 and
// "Error reading directory". Consumes dir; path is used only in the error text.
void DirectoryListingReply(ReplyWriter& w, base::UniqueFd dir, std::string_view path);

}  // namespace http
