// The static-file handler (prefix stripping, the tree responder and its open rule) over a
// fixed scratch tree, with a decoded request path from the input.
//
// Input: one flag byte (method HEAD rather than GET; a "Range" with two ranges; an
// "If-Modified-Since" in the future), then the decoded path below "/static/", any bytes at all
// (NUL, "..", backslashes). The path is handed to the handler as it is, without the router's
// cleaning, so the handler alone must keep every request inside the root.
//
// Checks: a served file lies below the static root; no body equals the content of the files
// outside the root, and no body names an entry that exists only outside it; every reply keeps
// the reply invariants (fuzz_support.h).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "http/files.h"
#include "http/request.h"
#include "http/router.h"

namespace {

struct Fixture {
  std::string staticRoot;
  http::Handler handler;
};

Fixture* fixture = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixture = new Fixture;
  fixture->staticRoot = fuzz::EnterScratchTree() + "/static";
  fixture->handler = http::FileServer("/static/", "./static");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string_view path(reinterpret_cast<const char*>(data) + 1, size - 1);

  http::RequestHeaders headers;
  if (flags & 2) headers.set(boost::beast::http::field::range, "bytes=0-3,-5");
  if (flags & 4) {
    headers.set(boost::beast::http::field::if_modified_since, "Fri, 01 Jan 2100 00:00:00 GMT");
  }
  http::Request r;
  r.method = flags & 1 ? "HEAD" : "GET";
  r.path = "/static/" + std::string(path);
  r.target = r.path;
  r.headers = &headers;

  http::ReplyWriter w;
  try {
    fixture->handler(w, r);
  } catch (const std::exception& e) {
    fuzz::Fail("handler threw: %s", e.what());
  }
  fuzz::CheckReply(w, r.method);
  fuzz::CheckFileInside(w, fixture->staticRoot);
  const std::string body = w.bodyForTest();
  if (body == fuzz::kSentinel) fuzz::Fail("served a file outside the static root");
  for (const std::string_view name : fuzz::kOutsideNames) {
    if (body.find(name) != std::string::npos) {
      fuzz::Fail("listed %.*s, which lies outside the static root", static_cast<int>(name.size()),
                 name.data());
    }
  }
  return 0;
}
