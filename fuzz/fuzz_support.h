// What the libFuzzer targets share: a failure report that stops the run, a scratch working
// directory with a fixed static tree and files outside it that must never be served, and the
// invariants every reply of a handler must keep.
//
// Each target is one single-threaded process; nothing here is thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "http/reply.h"

namespace fuzz {

// Prints "fuzz: <message>" on standard error and aborts, which libFuzzer records as a crash
// with the input that caused it.
[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Content of the files outside the static root; no reply body may ever equal it.
inline constexpr std::string_view kSentinel = "outside the static root: never served\n";
// Names that exist only outside the static root; no listing may show them.
inline constexpr std::string_view kOutsideNames[] = {"secret.txt", "outside-only.txt"};

// Makes a scratch directory under $TMPDIR (or /tmp), enters it with chdir and fills it:
//   static/     a small tree (index page, typed and untyped files, an empty file, a
//               directory with an index page, one to be listed with awkward names, line
//               breaks and tabs included)
//   secret.txt, outside/outside-only.txt   kSentinel, outside the static root
//   data/       empty, for a target that runs a store there
// The directory is removed when the process exits normally. Returns its absolute path.
// Call once, from LLVMFuzzerInitialize.
const std::string& EnterScratchTree();

// A summary of every entry under dir (path, type, size, content), to show that nothing
// changed there.
std::string Fingerprint(const std::string& dir);

// The invariants of a reply that a handler gave to a request with this method: the status is
// a final one (200..599); no header name or value holds CR, LF or NUL; the body size equals
// the sum of its parts; every file region lies
// inside the adopted file; a "Content-Length" set by the handler matches the body that will be
// sent. Fails otherwise.
void CheckReply(const http::ReplyWriter& w, std::string_view method);

// Fails when the file that w streams is not below root (an absolute, resolved path).
void CheckFileInside(const http::ReplyWriter& w, const std::string& root);

}  // namespace fuzz
