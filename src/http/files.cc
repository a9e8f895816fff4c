#include "http/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/dates.h"
#include "base/path.h"
#include "base/result.h"
#include "base/sys_error.h"
#include "base/text.h"
#include "http/conditional.h"
#include "http/encoding.h"
#include "http/file_cache.h"
#include "http/listing.h"
#include "http/mime_types.h"
#include "http/ranges.h"
#include "http/sniff.h"

namespace http {
namespace {

using Field = boost::beast::http::field;

constexpr std::string_view kIndexPage = "/index.html";

std::string_view requestHeader(const Request& r, Field name) {
  if (r.headers == nullptr) return {};
  const auto it = r.headers->find(name);
  if (it == r.headers->end()) return {};
  const auto value = it->value();
  return {value.data(), value.size()};
}

// ---- The open rule and the error mapping ----

struct OpenFile {
  base::UniqueFd fd;
  std::string path;  // as opened, relative to the working directory when root is
};

// When an open fails for a reason other than "missing" or "forbidden", a component on the way
// that is not a directory (static/app.js/x) makes the file missing rather than an error.
int refineOpenError(const std::string& path, int err) {
  for (size_t end = 0; end <= path.size(); ++end) {
    if (end != path.size() && path[end] != '/') continue;
    if (end == 0 || path[end - 1] == '/') continue;  // empty component
    struct stat st {};
    if (::stat(path.substr(0, end).c_str(), &st) != 0) return err;
    if (!S_ISDIR(st.st_mode)) return ENOENT;
  }
  return err;
}

// The path of name inside dir. The name is cleaned as if rooted first, so no name leads out
// of dir. Fails (ENOENT) on a NUL, at which the system call would stop and open another file.
base::Result<std::string> pathInRoot(std::string_view dir, std::string_view name) {
  // The usual case, a clean name under a clean directory, joins without cleaning: every
  // request for a file comes here.
  std::string_view plain = name;
  while (plain.starts_with('/')) plain.remove_prefix(1);
  while (dir.size() > 1 && dir.ends_with('/')) dir.remove_suffix(1);
  if (!plain.empty() && !plain.starts_with("../") && plain != ".." && base::IsCleanPath(plain) &&
      plain.find('\0') == std::string_view::npos && (dir.empty() || base::IsCleanPath(dir))) {
    std::string path;
    if (dir.empty() || dir == ".") {
      path.assign(plain);
    } else {
      path.reserve(dir.size() + 1 + plain.size());
      path.append(dir);
      if (dir != "/") path.push_back('/');
      path.append(plain);
    }
    return path;
  }
  std::string rooted;
  rooted.reserve(name.size() + 1);
  rooted.push_back('/');
  rooted.append(name);
  std::string rel = base::CleanPath(rooted);
  rel.erase(0, 1);
  if (rel.empty()) rel = ".";
  if (rel.find('\0') != std::string::npos) {
    return base::Error("http: invalid or unsafe file path", ENOENT);
  }
  return base::JoinPath(dir.empty() ? "." : dir, rel);
}

// Opens path for reading. Failures carry the errno that the error mapping turns into a status.
base::Result<OpenFile> openPath(std::string path) {
  // O_NONBLOCK: a FIFO under the root would otherwise hold the I/O thread until a writer
  // comes; for regular files and directories it changes nothing.
  const int fd =
      base::RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
  if (fd < 0) {
    int err = errno;
    if (err != ENOENT && err != EACCES && err != EPERM) err = refineOpenError(path, err);
    return base::SysError("open", path, err);
  }
  return OpenFile{base::UniqueFd(fd), std::move(path)};
}

// A file to serve, with its stat: a small regular file held unchanged by the cache comes as
// that entry (no descriptor), anything else open.
struct ServedFile {
  OpenFile file;
  struct stat st {};
  std::shared_ptr<const CachedFile> cached;
};

base::Result<ServedFile> openServed(std::string path, SmallFileCache& cache) {
  if (auto hit = cache.lookup(path)) {
    ServedFile served{OpenFile{base::UniqueFd(), std::move(path)}, hit->st, std::move(hit)};
    return served;
  }
  auto opened = openPath(std::move(path));
  if (!opened) return opened.error();
  ServedFile served{std::move(*opened), {}, nullptr};
  if (::fstat(served.file.fd.get(), &served.st) != 0)
    return base::SysError("stat", served.file.path, errno);
  if (S_ISREG(served.st.st_mode)) {
    served.cached = cache.fill(served.file.path, served.file.fd.get(), served.st);
    if (served.cached) served.file.fd.reset();
  }
  return served;
}

// The failure's own text is neither shown nor logged; only its kind picks the status.
void errorMappingReply(ReplyWriter& w, const base::Error& e) {
  switch (e.cause()) {
    case ENOENT:
      FileErrorReply(w, 404, "404 page not found");
      return;
    case EACCES:
    case EPERM:
      FileErrorReply(w, 403, "403 Forbidden");
      return;
    default:
      FileErrorReply(w, 500, "500 Internal Server Error");
  }
}

// ---- Validators and preconditions ----

bool isUnset(const timespec& t) { return t.tv_sec == 0 && t.tv_nsec == 0; }

void setLastModified(ReplyWriter& w, const timespec& modtime) {
  if (isUnset(modtime)) return;
  char date[29];
  base::FormatHttpDate(modtime.tv_sec, date);
  w.header().set(Field::last_modified, std::string_view(date, sizeof date));
}

// Answers the request when a precondition decides it and returns true. Otherwise returns
// false with range set to the "Range" value still to honour (empty when none).
bool checkPreconditions(ReplyWriter& w, const Request& r, const timespec& modtime,
                        std::string_view etag, std::string_view& range) {
  switch (EvaluatePreconditions(r, etag, modtime)) {
    case Precondition::kFailed:
      w.writeHeader(412);
      return true;
    case Precondition::kNotModified:
      NotModifiedReply(w);
      return true;
    case Precondition::kProceed:
      break;
  }
  range = requestHeader(r, Field::range);
  if (!range.empty() && !RangeAllowed(r, etag, modtime)) range = {};
  return false;
}

// ---- Content type and multipart ----

}  // namespace

std::string DetectContentType(std::string_view name, int fd) {
  if (const std::string_view type = TypeByFileName(name); !type.empty()) return std::string(type);
  // pread leaves the offset alone, so the body is streamed from the start without a seek.
  char buf[kSniffLength];
  size_t n = 0;
  while (n < sizeof buf) {
    const ssize_t got = base::RetryEintr(
        [&] { return ::pread(fd, buf + n, sizeof buf - n, static_cast<off_t>(n)); });
    if (got <= 0) break;
    n += static_cast<size_t>(got);
  }
  return std::string(SniffContentType(std::string_view(buf, n)));
}

namespace {

// 60 lower-case hexadecimal digits from 30 random bytes.
std::string randomBoundary() {
  unsigned char bytes[30];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (got < sizeof bytes) {
    std::random_device device;
    for (; got < sizeof bytes; ++got) bytes[got] = static_cast<unsigned char>(device());
  }
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    out.push_back(base::kLowerHexDigits[b >> 4]);
    out.push_back(base::kLowerHexDigits[b & 15]);
  }
  return out;
}

// ---- The body: a plan from the "Range", then its output ----

// What a content reply's body is made of: the whole file (no ranges), one range, or the parts
// of a multipart/byteranges body, with every size worked out before anything is sent.
struct BodyPlan {
  std::vector<ByteRange> ranges;       // empty: the whole file
  std::vector<std::string> partHeads;  // several ranges: the head before each part
  std::string closing;                 // several ranges: the closing delimiter
  uint64_t length = 0;                 // of the whole body, delimiters included
};

// The plan for rangeValue (empty: none) over a file of size bytes of the given type, or
// nullopt when the "Range" is refused, which has then been answered (416).
std::optional<BodyPlan> planBody(ReplyWriter& w, std::string_view rangeValue, uint64_t size,
                                 std::string_view type) {
  BodyPlan plan;
  plan.length = size;
  if (rangeValue.empty()) return plan;
  ParsedRange parsed = ParseRange(rangeValue, size);
  switch (parsed.status) {
    case ParsedRange::Status::kMalformed:
      FileErrorReply(w, 416, "invalid range");
      return std::nullopt;
    case ParsedRange::Status::kNoOverlap:
      // Clients that add a Range to every request still get an empty file.
      if (size == 0) return plan;
      w.header().set(Field::content_range, "bytes */" + std::to_string(size));
      FileErrorReply(w, 416, "invalid range: failed to overlap");
      return std::nullopt;
    case ParsedRange::Status::kOk:
      break;
  }
  // Asking for more bytes than the file holds (overlapping ranges) gets the file once.
  if (parsed.ranges.empty() || RangesExceedSize(parsed.ranges, size)) return plan;
  plan.ranges = std::move(parsed.ranges);
  if (plan.ranges.size() == 1) {
    plan.length = plan.ranges[0].length;
    return plan;
  }
  const std::string boundary = randomBoundary();
  plan.length = 0;
  for (const ByteRange& range : plan.ranges) {
    std::string head = plan.partHeads.empty() ? "--" : "\r\n--";
    head += boundary;
    head += "\r\nContent-Range: ";
    head += ContentRange(range, size);
    head += "\r\nContent-Type: ";
    head += type;
    head += "\r\n\r\n";
    plan.length += head.size() + range.length;
    plan.partHeads.push_back(std::move(head));
  }
  plan.closing = "\r\n--" + boundary + "--\r\n";
  plan.length += plan.closing.size();
  w.header().set(Field::content_type, "multipart/byteranges; boundary=" + boundary);
  return plan;
}

// Where a content reply's bytes come from: the open file, or a cached copy of it.
struct ContentSource {
  base::UniqueFd file;
  std::shared_ptr<const CachedFile> cached;
};

// Sends the status and the headers of plan, then, unless the method is exactly "HEAD", its
// body: regions of the source (an open file, which w takes over) between the multipart heads.
void sendBody(ReplyWriter& w, const Request& r, const BodyPlan& plan, uint64_t size,
              ContentSource source) {
  if (plan.ranges.size() == 1) {
    w.header().set(Field::content_range, ContentRange(plan.ranges[0], size));
  }
  w.header().set(Field::accept_ranges, "bytes");
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, plan.length).ptr;
  w.header().set(Field::content_length,
                 std::string_view(digits, static_cast<size_t>(end - digits)));
  w.writeHeader(plan.ranges.empty() ? 200 : 206);
  if (r.method == "HEAD") return;

  const std::shared_ptr<const CachedFile> cached = std::move(source.cached);
  if (!cached) w.adoptFile(std::move(source.file));
  auto region = [&](uint64_t start, uint64_t length) {
    if (cached)
      w.writeShared(cached, std::string_view(cached->content).substr(start, length));
    else
      w.writeFileRegion(start, length);
  };
  if (plan.ranges.empty()) {
    region(0, size);
    return;
  }
  for (size_t i = 0; i < plan.ranges.size(); ++i) {
    if (!plan.partHeads.empty()) w.write(plan.partHeads[i]);
    region(plan.ranges[i].start, plan.ranges[i].length);
  }
  if (!plan.closing.empty()) w.write(plan.closing);
}

// ServeContent over either source; a cached file brings its type and Last-Modified value.
void serveContent(ReplyWriter& w, const Request& r, std::string_view name, const timespec& modtime,
                  uint64_t size, ContentSource source, std::string_view etag,
                  std::string_view contentType) {
  if (source.cached && !source.cached->lastModified.empty())
    w.header().set(Field::last_modified, source.cached->lastModified);
  else
    setLastModified(w, modtime);
  if (!etag.empty()) w.header().set(Field::etag, etag);
  std::string_view rangeValue;
  if (checkPreconditions(w, r, modtime, etag, rangeValue)) return;

  std::string detected;
  if (contentType.empty()) {
    if (source.cached) {
      contentType = source.cached->contentType;
    } else {
      detected = DetectContentType(name, source.file.get());
      contentType = detected;
    }
  }
  w.header().set(Field::content_type, contentType);

  const std::optional<BodyPlan> plan = planBody(w, rangeValue, size, contentType);
  if (!plan) return;
  sendBody(w, r, *plan, size, std::move(source));
}

void serveServed(ReplyWriter& w, const Request& r, std::string_view name, ServedFile&& served,
                 std::string_view contentType = {}) {
  serveContent(w, r, name, served.st.st_mtim, static_cast<uint64_t>(served.st.st_size),
               ContentSource{std::move(served.file.fd), std::move(served.cached)}, {}, contentType);
}

// ---- Precompressed variants ----

// The codings a file may lie beside itself in, in the order they are preferred on equal
// weight, with the suffix of their file.
struct Coding {
  std::string_view name;
  std::string_view suffix;
};
constexpr std::array<Coding, 2> kCodings = {{{"br", ".br"}, {"gzip", ".gz"}}};

// Every Accept-Encoding field of r as one list; nullopt when r has none.
std::optional<std::string> acceptEncoding(const Request& r) {
  if (r.headers == nullptr) return std::nullopt;
  std::optional<std::string> joined;
  for (const auto& field : *r.headers) {
    if (!base::EqualsIgnoreCase(field.name_string(), "Accept-Encoding")) continue;
    if (joined) {
      joined->push_back(',');
    } else {
      joined.emplace();
    }
    joined->append(std::string_view(field.value()));
  }
  return joined;
}

// Answers r with the encoded form of file (PATH.br, PATH.gz beside it) that the client's
// Accept-Encoding takes best, and returns true; returns false, leaving the answer to the
// caller, when the request has no Accept-Encoding, no encoded form exists or the client takes
// none. Headers, validators and ranges are those of the encoded bytes, under the type of
// the file itself; "Vary" is set whenever an encoded form exists.
bool servePrecompressed(ReplyWriter& w, const Request& r, const ServedFile& file,
                        SmallFileCache& cache) {
  const std::optional<std::string> accept = acceptEncoding(r);
  if (!accept) return false;
  std::array<std::optional<ServedFile>, kCodings.size()> found;
  std::array<std::string_view, kCodings.size()> available;
  std::array<size_t, kCodings.size()> foundIndex{};
  size_t count = 0;
  for (size_t i = 0; i < kCodings.size(); ++i) {
    auto variant = openServed(file.file.path + std::string(kCodings[i].suffix), cache);
    if (!variant || !S_ISREG(variant->st.st_mode)) continue;
    found[i].emplace(std::move(*variant));
    available[count] = kCodings[i].name;
    foundIndex[count++] = i;
  }
  if (count == 0) return false;
  w.header().set(Field::vary, "Accept-Encoding");
  const std::optional<size_t> choice =
      ChooseEncoding(*accept, std::span<const std::string_view>(available.data(), count));
  if (!choice) return false;
  ServedFile& chosen = *found[foundIndex[*choice]];
  w.header().set(Field::content_encoding, kCodings[foundIndex[*choice]].name);
  const std::string name = base::BaseName(file.file.path);
  const std::string type =
      file.cached ? file.cached->contentType : DetectContentType(name, file.file.fd.get());
  serveServed(w, r, name, std::move(chosen), type);
  return true;
}

// ---- The responders ----

// Answers r from name inside dir; url is the request's path as the responder sees it (below
// its prefix). With options (the tree responder), a directory must be asked for with a
// trailing "/" and a file without one, and options apply to the files served.
void serveFile(ReplyWriter& w, const Request& r, std::string_view url, std::string_view dir,
               std::string_view name, const FileServerOptions* options) {
  const bool canonical = options != nullptr;
  // Before the file is looked at, so the redirect holds even when it is missing.
  if (url.ends_with(kIndexPage)) {
    RelativeRedirect(w, r, "./");
    return;
  }
  SmallFileCache& cache =
      options != nullptr && options->cache != nullptr ? *options->cache : ThisThreadFileCache();
  auto path = pathInRoot(dir, name);
  if (!path) {
    errorMappingReply(w, path.error());
    return;
  }
  auto opened = openServed(std::move(*path), cache);
  if (!opened) {
    errorMappingReply(w, opened.error());
    return;
  }
  bool isDir = S_ISDIR(opened->st.st_mode);
  if (canonical && !isDir && url.ends_with("/")) {
    const std::string base = base::BaseName(url);
    if (base == "/" || base == ".") {
      FileErrorReply(w, 500, "http: attempting to traverse a non-directory");
    } else {
      RelativeRedirect(w, r, "../" + base);
    }
    return;
  }
  if (isDir) {
    if (!url.ends_with("/")) {
      RelativeRedirect(w, r, base::BaseName(url) + "/");
      return;
    }
    std::string_view dirName = name;
    while (!dirName.empty() && dirName.back() == '/') dirName.remove_suffix(1);
    auto indexPath = pathInRoot(dir, std::string(dirName) + std::string(kIndexPage));
    if (indexPath) {
      if (auto index = openServed(std::move(*indexPath), cache)) {
        opened = std::move(index);
        isDir = S_ISDIR(opened->st.st_mode);
      }
    }
  }
  if (isDir) {
    if (NotModifiedSince(r, opened->st.st_mtim)) {
      NotModifiedReply(w);
      return;
    }
    setLastModified(w, opened->st.st_mtim);
    DirectoryListingReply(w, std::move(opened->file.fd), opened->file.path);
    return;
  }
  if (options != nullptr && options->onContent) options->onContent(w.header(), name);
  if (options != nullptr && options->precompressed && servePrecompressed(w, r, *opened, cache))
    return;
  const std::string base = base::BaseName(opened->file.path);
  serveServed(w, r, base, std::move(*opened));
}

}  // namespace

void PlainErrorReply(ReplyWriter& w, int status, std::string_view message) {
  Headers& h = w.header();
  h.erase(Field::content_length);
  h.set(Field::content_type, "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.write(body);
}

void FileErrorReply(ReplyWriter& w, int status, std::string_view message) {
  Headers& h = w.header();
  h.erase(Field::cache_control);
  h.erase(Field::content_encoding);
  h.erase(Field::etag);
  h.erase(Field::last_modified);
  PlainErrorReply(w, status, message);
}

void NotModifiedReply(ReplyWriter& w) {
  Headers& h = w.header();
  h.erase(Field::content_type);
  h.erase(Field::content_length);
  h.erase(Field::content_encoding);
  w.writeHeader(304);
}

void NotFoundReply(ReplyWriter& w) { PlainErrorReply(w, 404, "404 page not found"); }

void RelativeRedirect(ReplyWriter& w, const Request& r, std::string_view target) {
  std::string location(target);
  if (!r.rawQuery.empty()) location.append("?").append(r.rawQuery);
  w.header().set(Field::location, location);
  w.writeHeader(301);
}

bool ContainsDotDot(std::string_view path) {
  auto separator = [&](size_t i) { return path[i] == '/' || path[i] == '\\'; };
  for (size_t i = path.find(".."); i != std::string_view::npos; i = path.find("..", i + 1)) {
    if ((i == 0 || separator(i - 1)) && (i + 2 == path.size() || separator(i + 2))) return true;
  }
  return false;
}

void ServeContent(ReplyWriter& w, const Request& r, std::string_view name, const timespec& modtime,
                  uint64_t size, base::UniqueFd file, const ContentOptions& options) {
  serveContent(w, r, name, modtime, size, ContentSource{std::move(file), nullptr}, options.etag,
               options.contentType);
}

void ServeFile(ReplyWriter& w, const Request& r, std::string_view path) {
  const size_t split = path.rfind('/') + 1;  // npos + 1 == 0: no directory part
  serveFile(w, r, r.path, path.substr(0, split), path.substr(split), nullptr);
}

Handler FileServer(std::string prefix, std::string root, FileServerOptions options) {
  // Cleaned once here, so that joining a clean name to it needs no cleaning per request.
  return [prefix = std::move(prefix), root = base::CleanPath(root), options = std::move(options)](
             ReplyWriter& w, const Request& r) {
    if (!r.path.starts_with(prefix)) {
      NotFoundReply(w);
      return;
    }
    // A prefix spelled with a percent-escape (/stat%69c/) is routed here but is not ours.
    if (!r.rawPath.empty() && !r.rawPath.starts_with(prefix)) {
      NotFoundReply(w);
      return;
    }
    // The path below the prefix, rooted again (the prefix took its leading "/").
    std::string_view rest = std::string_view(r.path).substr(prefix.size());
    std::string rooted;
    if (!rest.starts_with("/")) {
      rooted.reserve(rest.size() + 1);
      rooted.push_back('/');
      rooted.append(rest);
      rest = rooted;
    }
    serveFile(w, r, rest, root, base::CleanPath(rest), &options);
  };
}

}  // namespace http
