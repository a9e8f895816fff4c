/*
 * Builds a throwaway directory tree for the fuzz targets and checks replies and directory contents
 * against it. The tree is made once per process, and its resolved path is kept in shared state
 * that the exit handler later uses to remove it. That path also serves callers as the base of the
 * root against which they compare served files. A check that finds a broken rule does not return
 * an error: it prints a message and aborts the process, so code after a failed check never runs.
 */
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <variant>
#include <vector>

namespace fuzz {
namespace {

namespace fs = std::filesystem;

// The string is allocated once and not freed, so it still exists when the exit handler reads it.
// Empty means that no tree has been made yet.
std::string& scratchRoot() {
  static std::string* const root = new std::string;
  return *root;
}

// Runs at exit, where an escaping exception would terminate the process, hence the error-code
// overloads. It steps out of the tree before deleting it.
void removeScratch() {
  if (scratchRoot().empty()) return;
  std::error_code ec;
  fs::current_path("/", ec);
  fs::remove_all(scratchRoot(), ec);
}

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open also leaves the stream in a failed state, so this test covers it too.
  if (!out) Fail("cannot write %s", path.c_str());
}

// Creates one level only, so a parent must be made before its children; a directory that already
// exists counts as a failure.
void makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) Fail("cannot make %s", path.c_str());
}

}  // namespace

void Fail(const char* format, ...) {
  std::fputs("fuzz: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  // Abort skips the exit handlers, so the scratch tree stays on disk after a failure.
  std::abort();
}

const std::string& EnterScratchTree() {
  std::string& root = scratchRoot();
  if (!root.empty()) return root;
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/inkpot-fuzz.XXXXXX";
  // Replaces the X characters in place, which is why the template is a writable string.
  if (::mkdtemp(tmpl.data()) == nullptr) Fail("mkdtemp %s failed", tmpl.c_str());
  char resolved[PATH_MAX];
  // Resolved before the chdir, since TMPDIR may be relative. Symbolic links must be gone too,
  // because CheckFileInside compares against the resolved path that /proc reports.
  if (::realpath(tmpl.c_str(), resolved) == nullptr) Fail("realpath %s failed", tmpl.c_str());
  root = resolved;
  std::atexit(removeScratch);
  if (::chdir(root.c_str()) != 0) Fail("chdir %s failed", root.c_str());

  makeDir("static");
  writeFile("static/index.html", "<!doctype html><title>editor</title>\n");
  writeFile("static/app.js", "console.log('app');\n");
  writeFile("static/style.CSS", "body { margin: 0 }\n");
  writeFile("static/notes", "plain text without an extension\n");
  writeFile("static/empty", "");
  // The explicit length keeps the embedded NULs: 8 bytes up to the first of them, then 4, then
  // "IHDR" make 16.
  writeFile("static/LOGO.PNG", std::string_view("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  std::string blob;
  for (int i = 0; i < 256; ++i) blob.push_back(static_cast<char>(i));
  writeFile("static/blob", blob);
  // Whole 41-byte lines are added until 3000 is reached, so the file ends up with 74 lines, 3034
  // bytes.
  std::string big;
  while (big.size() < 3000) big += "0123456789abcdef line of text for ranges\n";
  writeFile("static/big.txt", big);
  makeDir("static/withindex");
  writeFile("static/withindex/index.html", "<p>directory index</p>\n");
  makeDir("static/docs");
  for (const char* name : {"a&b.txt", "what?.md", "c:d.txt", "my notes.md", "<tag>.html", ".hidden",
                           "*", "100%.txt"}) {
    writeFile(std::string("static/docs/") + name, name);
  }
  makeDir("static/docs/sub");
  writeFile("static/docs/sub/x.txt", "x\n");
  // Names that a redirect or a listing must not let through raw.
  makeDir("static/docs/line\r\nbreak");
  writeFile("static/docs/tab\there.txt", "tab\n");

  // Sits directly above the static root, so a single ".." that got through would reach it.
  writeFile("secret.txt", kSentinel);
  makeDir("outside");
  writeFile("outside/outside-only.txt", kSentinel);
  makeDir("data");
  return root;
}

std::string Fingerprint(const std::string& dir) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::path& p = it->path();
    std::string line = p.string();
    if (it->is_directory(ec)) {
      line += " dir";
    } else {
      std::ifstream in(p, std::ios::binary);
      line += " file ";
      line.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    lines.push_back(std::move(line));
  }
  // An error while opening or advancing ends the loop early; failing here keeps a partial walk
  // from passing as a full summary.
  if (ec) Fail("cannot walk %s: %s", dir.c_str(), ec.message().c_str());
  // Directory order is unspecified, so without sorting two walks of an unchanged tree could
  // differ.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

void CheckReply(const http::ReplyWriter& w, std::string_view method) {
  const int status = w.status();
  if (status < 200 || status > 599) Fail("status %d is not a final status", status);

  // The connection writes header fields as they are: a line break would end the head early.
  for (const auto& field : w.sentHeaders()) {
    for (const std::string_view text : {field.name_string(), field.value()}) {
      // The length of 3 puts the NUL into the search set; a plain literal would stop before it.
      if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        Fail("header %.*s holds a line break or NUL", static_cast<int>(field.name_string().size()),
             field.name_string().data());
      }
    }
  }

  uint64_t sum = 0;
  for (const http::ReplyWriter::Part& part : w.parts()) {
    if (const auto* bytes = std::get_if<std::string>(&part)) {
      sum += bytes->size();
      continue;
    }
    if (const auto* shared = std::get_if<http::ReplyWriter::SharedBytes>(&part)) {
      if (shared->owner == nullptr) Fail("shared bytes without an owner to keep them alive");
      sum += shared->bytes.size();
      continue;
    }
    const auto& region = std::get<http::ReplyWriter::FileRegion>(part);
    if (w.file() < 0) Fail("a file region without an adopted file");
    struct stat st {};
    if (::fstat(w.file(), &st) != 0) Fail("fstat of the adopted file failed");
    const auto size = static_cast<uint64_t>(st.st_size);
    // Subtracting avoids the wrap that offset + length could suffer, and the first test keeps the
    // subtraction from going below zero. With size 100 and offset 90, a length of 20 exceeds the
    // 10 bytes left and fails.
    if (region.offset > size || region.length > size - region.offset) {
      Fail("region %llu+%llu outside a file of %llu bytes",
           static_cast<unsigned long long>(region.offset),
           static_cast<unsigned long long>(region.length), static_cast<unsigned long long>(size));
    }
    sum += region.length;
  }
  if (sum != w.bodySize()) {
    Fail("bodySize %llu but the parts hold %llu", static_cast<unsigned long long>(w.bodySize()),
         static_cast<unsigned long long>(sum));
  }

  // HEAD, 204 and 304 replies are sent without a body, whatever length they declare.
  if (method == "HEAD" || status == 204 || status == 304) return;
  const auto& headers = w.sentHeaders();
  const auto it = headers.find(boost::beast::http::field::content_length);
  // A reply that declares no length is accepted.
  if (it == headers.end()) return;
  const std::string_view v = it->value();
  uint64_t declared = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), declared);
  // Parsing stops at the first non-digit, so the end pointer must be compared as well: "12x"
  // yields 12 but is rejected. An empty or overflowing value fails through the error code.
  if (r.ec != std::errc() || r.ptr != v.data() + v.size() || declared != w.bodySize()) {
    Fail("Content-Length %.*s but the body holds %llu bytes", static_cast<int>(v.size()), v.data(),
         static_cast<unsigned long long>(w.bodySize()));
  }
}

void CheckFileInside(const http::ReplyWriter& w, const std::string& root) {
  if (w.file() < 0) return;
  const std::string link = "/proc/self/fd/" + std::to_string(w.file());
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  // readlink adds no terminator and truncates silently, so a completely filled buffer is treated
  // as a failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) Fail("readlink %s failed", link.c_str());
  const std::string_view path(target, static_cast<size_t>(n));
  // The added slash stops a sibling with the same prefix: for root "/t/static", the path
  // "/t/static2/x" is refused.
  if (path.substr(0, root.size() + 1) != root + "/") {
    Fail("served %.*s, outside %s", static_cast<int>(path.size()), path.data(), root.c_str());
  }
}

}  // namespace fuzz
