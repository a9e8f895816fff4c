/*
 * Checks which Host values the API accepts and which requests it turns away before a handler sees
 * them. The first test asks a HostAllowList directly. The second builds a parsed request and an
 * in-memory reply for each case, passes both through AllowApiRequest, and checks the verdict
 * together with the reply that was or wasn't written.
 */
#include "api/guard.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(HostAllowList, LocalNamesConfiguredHostAndExtraNames) {
  // Both arguments are deliberately untidy: mixed case, trailing dots, spaces, empty items and a
  // lone ".". None of that may change what matches, so "Notes.Box." allows notes.box, and the
  // empty items don't allow an empty host.
  const api::HostAllowList hosts("Notes.Box.", " intranet , .lan,,.,.Corp.Example.");
  const std::vector<std::pair<std::string, bool>> cases = {
      {"localhost", true},
      {"LOCALHOST:8080", true},
      {"localhost.", true},
      {"app.localhost", true},
      {"a.b.localhost:1", true},
      {".localhost", false},
      {"evillocalhost", false},
      {"localhost.evil.example", false},
      {"127.0.0.1", true},
      {"10.1.2.3:8080", true},
      {"[::1]", true},
      {"[::1]:3000", true},
      {"[::1", false},
      {"[nonsense]", false},
      {"::1", false},
      {"127.0.0.1:80a", false},
      {"127.0.0.1:", true},
      {"", false},
      {":8080", false},
      {"notes.box", true},
      {"NOTES.BOX:9", true},
      {"box", false},
      {"intranet", true},
      {"intranet.", true},
      {"www.intranet", false},
      // a leading "." allows the name and every name under it, never a mere suffix
      {"lan", true},
      {"printer.lan", true},
      {"a.b.LAN.", true},
      {"plan", false},
      {".lan", false},
      {"lan.evil.example", false},
      {"corp.example", true},
      {"x.corp.example:443", true},
      {"xcorp.example", false},
      {"example", false},
      {"evil.example", false},
  };
  for (const auto& [host, allowed] : cases) EXPECT_EQ(hosts.allows(host), allowed) << host;
}

// One request and the verdict expected for it. An empty header list means that no Host is sent,
// which differs from a Host sent empty.
struct GuardCase {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string refusal;  // the error text, empty when the request passes
};

TEST(AllowApiRequest, RefusesForeignHostsAndCrossSiteWrites) {
  const api::HostAllowList hosts("127.0.0.1", "");
  // A missing Host passes and an empty one is refused. A host inside an absolute target is checked
  // as well, even when the Host header is fine. The cross-site rules touch writes only: the GET
  // marked cross-site passes. A write with neither Sec-Fetch-Site nor Origin passes too.
  const std::vector<GuardCase> cases = {
      {"GET", "/api/files", {{"Host", "localhost:8080"}}, ""},
      {"GET", "/api/files", {}, ""},
      {"GET", "/api/files", {{"Host", "rebound.example"}}, "host not allowed"},
      {"GET", "/api/files", {{"Host", ""}}, "host not allowed"},
      {"GET", "http://rebound.example/api/files", {{"Host", "localhost"}}, "host not allowed"},
      {"GET", "http://localhost:8080/api/files", {}, ""},
      // writes a browser marks as cross-site
      {"PUT",
       "/api/files/a.md",
       {{"Host", "localhost"}, {"Sec-Fetch-Site", "cross-site"}},
       "cross-site request refused"},
      {"DELETE",
       "/api/files/a.md",
       {{"Host", "localhost"}, {"Sec-Fetch-Site", "same-site"}},
       "cross-site request refused"},
      {"POST", "/api/files", {{"Host", "localhost"}, {"Sec-Fetch-Site", "same-origin"}}, ""},
      {"POST", "/api/files", {{"Host", "localhost"}, {"Sec-Fetch-Site", "none"}}, ""},
      {"GET", "/api/files", {{"Host", "localhost"}, {"Sec-Fetch-Site", "cross-site"}}, ""},
      // without Sec-Fetch-Site, Origin must name the Host
      {"POST", "/api/files", {{"Host", "localhost:8080"}, {"Origin", "http://localhost:8080"}}, ""},
      {"POST", "/api/files", {{"Host", "LocalHost:8080"}, {"Origin", "http://localhost:8080"}}, ""},
      {"POST",
       "/api/files",
       {{"Host", "localhost:8080"}, {"Origin", "http://localhost:9090"}},
       "cross-site request refused"},
      {"PUT",
       "/api/files/a.md",
       {{"Host", "localhost"}, {"Origin", "null"}},
       "cross-site request refused"},
      {"PUT", "/api/files/a.md", {{"Host", "localhost"}}, ""},
      // Sec-Fetch-Site decides when both are sent
      {"PUT",
       "/api/files/a.md",
       {{"Host", "localhost"}, {"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://x.example"}},
       ""},
  };
  for (const auto& c : cases) {
    http::RequestHeaders fields;
    for (const auto& [name, value] : c.headers) fields.insert(name, value);
    auto r = http::ParseTarget(c.method, c.target);
    ASSERT_TRUE(r) << c.target;
    // The request only points at the fields, so they are declared outside it and live until the
    // end of the iteration.
    r->headers = &fields;
    http::ReplyWriter w;
    // True means go on; on false the guard has already written the whole reply.
    const bool passed = api::AllowApiRequest(hosts, w, *r);
    const std::string what = c.method + " " + c.target;
    EXPECT_EQ(passed, c.refusal.empty()) << what;
    if (c.refusal.empty()) {
      // A request let through must leave the writer untouched, so that the handler can still
      // choose its own status and headers.
      EXPECT_FALSE(w.headerWritten()) << what;
      continue;
    }
    EXPECT_EQ(w.status(), 403) << what;
    EXPECT_EQ(w.bodyForTest(), "{\"error\":\"" + c.refusal + "\"}\n") << what;
    EXPECT_EQ(w.sentHeaders()["Content-Type"], "application/json") << what;
  }
}

}  // namespace
