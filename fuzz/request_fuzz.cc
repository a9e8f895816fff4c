// The request path from the bytes a client sends to the reply: http::RequestParser as the
// connection drives it (header first with the header cap, then the body with the route's
// limit from Router::policyFor), http::ParseTarget, and the real route table of api::Server
// over a store in a scratch data directory and a scratch static tree. Up to a few pipelined
// requests per input. A request that the connection would refuse (bad header, bad framing,
// bad target, body over the limit) ends the input as it ends the connection.
//
// Checks: every reply keeps the reply invariants (fuzz_support.h); a served file lies in the
// static tree; JSON error replies are well-formed and escaped; ParseTarget's decoded path and
// escaped form agree; and, whenever the data directory is reset, the static tree and the files
// beside it are unchanged.
#include <fcntl.h>

#include <array>
#include <boost/beast/http/field.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "api/server.h"
#include "base/text.h"
#include "fuzz/fuzz_support.h"
#include "http/request.h"
#include "http/request_parser.h"
#include "http/router.h"
#include "http/server.h"
#include "logger/logger_testing.h"

namespace {

namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;

// Pipelined requests handled from one input; the rest of the input is dropped.
constexpr int kMaxRequests = 8;
// The data directory is emptied and re-seeded this often, so that saves cannot fill the disk.
constexpr int kResetEvery = 500;

struct Fixture {
  std::string root;
  std::string staticRoot;
  std::string staticPrint;
  std::set<std::string> rootEntries;
  std::unique_ptr<api::Server> server;
  http::Router router;
  http::ServerOptions options;
  int runs = 0;
};

Fixture* fixture = nullptr;

std::set<std::string> entriesOf(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

void resetData() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("data", ec)) fs::remove_all(e.path(), ec);
  for (const auto& [name, content] : std::array<std::pair<const char*, const char*>, 3>{
           {{"a.md", "# A\n"}, {"notes.md", "some <notes> & \"quotes\"\n"}, {"empty.md", ""}}}) {
    std::ofstream(std::string("data/") + name, std::ios::binary) << content;
  }
  // Only the data directory may change: the API writes nowhere else.
  if (entriesOf(fixture->root) != fixture->rootEntries) fuzz::Fail("entries beside data/ changed");
  if (fuzz::Fingerprint(fixture->staticRoot) != fixture->staticPrint) {
    fuzz::Fail("the static tree changed");
  }
}

// The parsed fields lie inside the header's bytes, hold no line break or NUL, and a request
// that the parser accepts has exactly one way to find its end.
void checkHeaders(const http::RequestParser& p, std::string_view input) {
  const std::string_view header = input.substr(0, p.headerSize());
  for (const auto field : p.headers()) {
    for (const std::string_view part : {field.name, field.field_value}) {
      if (part.data() < header.data() || part.data() + part.size() > header.data() + header.size())
        fuzz::Fail("a field outside the header block");
      if (part.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        fuzz::Fail("a field holding CR, LF or NUL");
    }
  }
  const bool chunked = p.headers().find(bhttp::field::transfer_encoding) != p.headers().end();
  const bool length = p.headers().find(bhttp::field::content_length) != p.headers().end();
  if (chunked && length) fuzz::Fail("both Transfer-Encoding and Content-Length accepted");
  if (p.headers().count("host") > 1) fuzz::Fail("two Host fields accepted");
}

// ParseTarget keeps rawPath exactly when the sent path is not the canonical escape of the
// decoded one; either way the escaped form decodes back to the path.
void checkTarget(const http::Request& r) {
  if (r.path == "*" && r.target == "*") return;
  const std::string escaped = r.escapedPath();
  const auto decoded = base::PercentDecode(escaped);
  if (!decoded || *decoded != r.path) fuzz::Fail("escapedPath() does not decode to the path");
  if (!r.rawPath.empty() && r.rawPath == base::EscapePath(r.path)) {
    fuzz::Fail("rawPath kept although it is the canonical escape");
  }
}

// A JSON error reply is one object with an "error" string, escaped so that it is valid UTF-8
// and holds no raw "<", ">" or "&".
void checkJsonError(const http::ReplyWriter& w) {
  if (w.status() < 400) return;
  const auto& h = w.sentHeaders();
  const auto type = h.find(bhttp::field::content_type);
  if (type == h.end() || type->value() != "application/json") return;
  const std::string body = w.bodyForTest();
  constexpr std::string_view kOpen = "{\"error\":\"", kClose = "\"}\n";
  if (body.size() < kOpen.size() + kClose.size() || body.rfind(kOpen, 0) != 0 ||
      body.compare(body.size() - kClose.size(), kClose.size(), kClose) != 0) {
    fuzz::Fail("JSON error reply of the wrong shape");
  }
  if (body.find_first_of("<>&") != std::string::npos) fuzz::Fail("unescaped <, > or & in an error");
  std::string_view rest = body;
  while (!rest.empty()) {
    const size_t n = base::Utf8SequenceLength(rest);
    if (n == 0) fuzz::Fail("JSON error reply that is not valid UTF-8");
    rest.remove_prefix(n);
  }
}

// Handles one request at the front of input; returns whether the connection would go on to
// the next one.
bool handleOne(std::string_view& input) {
  const http::ServerOptions& opt = fixture->options;
  http::RequestParser parser(opt.maxHeaderBytes);
  // Incomplete (the client would time out) or refused with 4xx/5xx: the connection ends.
  if (parser.parseHeader(input) != http::RequestParser::Result::kDone) return false;
  checkHeaders(parser, input);
  auto parsed = http::ParseTarget(parser.method(), parser.target());
  if (!parsed) return false;  // 400
  http::Request request = std::move(*parsed);
  checkTarget(request);
  request.version = parser.version();
  request.headers = &parser.headers();
  const bool keepAlive = parser.keepAlive();

  const uint64_t limit = fixture->router.policyFor(request).maxBodyBytes.value_or(opt.maxBodyBytes);
  std::string body;
  size_t used = 0;
  const auto result = parser.parseBody(input.substr(parser.headerSize()), used, body, limit);
  if (result != http::RequestParser::Result::kDone) return false;  // incomplete, 413 or 400
  input.remove_prefix(parser.headerSize() + used);
  request.body = body;

  http::ReplyWriter w;
  try {
    fixture->router.serve(w, request);
  } catch (const std::exception& e) {
    fuzz::Fail("handler threw: %s", e.what());
  }
  fuzz::CheckReply(w, request.method);
  fuzz::CheckFileInside(w, fixture->staticRoot);
  checkJsonError(w);
  if (w.closeRequested() || !keepAlive) return false;
  const auto& sent = w.sentHeaders();
  const auto connection = sent.find(bhttp::field::connection);
  return connection == sent.end() || connection->value() != "close";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixture = new Fixture;
  fixture->root = fuzz::EnterScratchTree();
  fixture->staticRoot = fixture->root + "/static";
  fixture->staticPrint = fuzz::Fingerprint(fixture->staticRoot);
  fixture->rootEntries = entriesOf(fixture->root);
  // Log lines of successful saves would flood the fuzzer's output.
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  logger::SetOutputForTesting(devNull, "/dev/null");
  fixture->server = api::NewServer("./data", "127.0.0.1", 8080);
  fixture->router = fixture->server->routes();
  resetData();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (++fixture->runs % kResetEvery == 0) resetData();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (int i = 0; i < kMaxRequests && !input.empty(); ++i) {
    if (!handleOne(input)) break;
  }
  return 0;
}
