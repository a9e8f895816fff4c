/*
 * Renders an open directory as an HTML page of links. The entries are read completely into a
 * vector before any of the reply is sent, so a failure halfway through reading still becomes a 500
 * instead of a truncated page. Sorting and escaping then work on that vector.
 */
#include "http/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "base/dates.h"
#include "base/fd_io.h"
#include "base/sys_error.h"
#include "base/text.h"
#include "http/files.h"

namespace http {
namespace {

// The error log of the HTTP facility: standard error, each line whole in one write, stamped
// as the process's log lines are.
void logError(std::string_view message) {
  std::string line;
  base::AppendLocalTime(line, std::time(nullptr));
  line.append(" ").append(message).push_back('\n');
  base::WriteAll(STDERR_FILENO, line);  // nowhere left to report a failure
}

}  // namespace

base::Result<std::vector<DirEntry>> ReadDirEntries(base::UniqueFd dir, std::string_view path) {
  // Borrowed with get() so that, when fdopendir fails, dir still owns the descriptor and closes
  // it.
  DIR* d = ::fdopendir(dir.get());
  if (d == nullptr) return base::SysError("readdir", path, errno);
  dir.release();  // the stream owns the descriptor now
  std::vector<DirEntry> entries;
  int err = 0;
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart; calls
    // in the loop body may leave it set, so each pass clears it.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      // Some file systems give no type in the entry; ask without following a link.
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Leaves the loop rather than returning, so that closedir still runs.
        err = errno;
        break;
      }
      isDir = S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), isDir});
  }
  ::closedir(d);
  if (err != 0) return base::SysError("readdir", path, err);
  return entries;
}

std::string ListingLink(std::string_view displayName) {
  if (displayName == "*") return "*";
  std::string link;
  const std::string_view first = displayName.substr(0, displayName.find('/'));
  // For "a:b/c" the first segment is "a:b" and "./" goes in front; "a/b:c" gets no prefix.
  if (first.find(':') != std::string_view::npos) link = "./";
  base::AppendEscapedPath(link, displayName);
  return link;
}

std::string ListingHtml(std::vector<DirEntry> entries) {
  // Names are compared before the slash is added: directory "a" comes ahead of "a.txt", although
  // "a/" would sort after it.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  std::string out =
      "<!doctype html>\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n"
      "<pre>\n";
  for (const DirEntry& e : entries) {
    std::string display = e.name;
    if (e.isDir) display.push_back('/');
    out += "<a href=\"";
    out += ListingLink(display);
    out += "\">";
    base::AppendHtmlEscaped(out, display);
    out += "</a>\n";
  }
  out += "</pre>\n";
  return out;
}

void DirectoryListingReply(ReplyWriter& w, base::UniqueFd dir, std::string_view path) {
  auto entries = ReadDirEntries(std::move(dir), path);
  if (!entries) {
    logError("http: error reading directory: " + entries.error().message());
    PlainErrorReply(w, 500, "Error reading directory");
    return;
  }
  // Must precede writeHeader, which moves the header map away; later changes are not sent.
  w.header().set(boost::beast::http::field::content_type, "text/html; charset=utf-8");
  w.writeHeader(200);
  w.write(ListingHtml(std::move(*entries)));
}

}  // namespace http
