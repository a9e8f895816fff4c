/*
 * Checks what decides who may use the server: whether a request counts as local, which addresses
 * fall in a list of ranges, when repeated failures are refused, and how credentials are stored and
 * expire. Time is passed in rather than read from the wall clock: the rate limit takes time points
 * as arguments, and the credential store gets a callback that reads a fixture member which the
 * tests move forward by hand. Each credentials test has its own temporary directory, so opening
 * the store a second time within a test reads back what the first one left on disk.
 */
#include "api/access.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "auth/credentials.h"
#include "auth/ranges.h"
#include "auth/rate_limit.h"

namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;

// A request is local only when all conditions hold together: a loopback peer, a local or missing
// Host, no forwarding field and the mode flag off. Most refused rows break just one of them.
TEST(LocalRequest, PeerHostForwardingAndMode) {
  struct Case {
    const char* peer;
    const char* host;  // nullptr: no Host field
    // Name of the forwarding field to add, or nullptr for none. Its value is the same in all rows.
    const char* forwarding;
    // When set, even a loopback peer with a loopback Host is not local, as the last two rows show.
    bool always;
    bool local;
  };
  // A missing Host and an empty one differ: the first leaves the request local, the second does
  // not.
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1:8080", nullptr, false, true},
      {"127.0.0.1", "localhost:8080", nullptr, false, true},
      {"127.0.0.1", "app.localhost", nullptr, false, true},
      {"::1", "[::1]:8080", nullptr, false, true},
      {"127.0.0.2", "127.9.9.9", nullptr, false, true},
      {"127.0.0.1", "[::ffff:127.0.0.1]", nullptr, false, true},
      {"127.0.0.1", "box.localhost:8080", nullptr, false, true},
      {"127.0.0.1", nullptr, nullptr, false, true},  // HTTP/1.0 without Host
      // the configured host ("box.localhost") is local, an allowed public name is not
      {"127.0.0.1", "notes.example.org", nullptr, false, false},
      {"127.0.0.1", "10.0.0.5:8080", nullptr, false, false},
      {"127.0.0.1", "[::2]", nullptr, false, false},
      {"127.0.0.1", "", nullptr, false, false},
      // a proxy on this machine forwards other people's requests
      {"127.0.0.1", "localhost", "Forwarded", false, false},
      {"127.0.0.1", "localhost", "X-Forwarded-For", false, false},
      {"127.0.0.1", "localhost", "X-Real-IP", false, false},
      {"10.0.0.7", "127.0.0.1:8080", nullptr, false, false},
      {"192.168.1.20", "localhost", nullptr, false, false},
      {"::ffff:10.0.0.7", "localhost", nullptr, false, false},
      {"127.0.0.1", "127.0.0.1", nullptr, true, false},
      {"127.0.0.1", nullptr, nullptr, true, false},
  };
  const api::HostAllowList hosts("box.localhost", "notes.example.org");
  for (const Case& c : cases) {
    http::RequestHeaders fields;
    if (c.host != nullptr) fields.insert("Host", c.host);
    if (c.forwarding != nullptr) fields.insert(c.forwarding, "203.0.113.4");
    auto r = http::ParseTarget("GET", "/api/files");
    ASSERT_TRUE(r);
    // The request holds only a pointer, so the fields must outlive the call below. They are built
    // anew for each row, so no Host carries over.
    r->headers = &fields;
    r->peer = ip::make_address(c.peer);
    EXPECT_EQ(api::IsLocalRequest(hosts, c.always, *r), c.local)
        << c.peer << " " << (c.host ? c.host : "(no host)") << " "
        << (c.forwarding ? c.forwarding : "") << " always=" << c.always;
  }
  // An absolute-form target names the host in place of Host.
  http::RequestHeaders fields;
  fields.insert("Host", "localhost");
  // Host alone would make this request local. The result is false because the name in the target
  // is allowed but not local.
  auto r = http::ParseTarget("GET", "http://notes.example.org/api/files");
  ASSERT_TRUE(r);
  r->headers = &fields;
  r->peer = ip::make_address("127.0.0.1");
  EXPECT_FALSE(api::IsLocalRequest(hosts, false, *r));
}

TEST(AddressRanges, MatchesAddressesAndPrefixes) {
  // Blanks around an entry and empty entries, here after the last commas, are accepted.
  auto ranges = auth::AddressRanges::Parse(" 10.1.0.0/16, 192.0.2.7 ,fd00::/8,172.16.0.0/12,,");
  ASSERT_TRUE(ranges);
  const std::vector<std::pair<const char*, bool>> cases = {
      {"10.1.0.0", true},          {"10.1.255.255", true}, {"10.2.0.1", false},
      {"192.0.2.7", true},         {"192.0.2.8", false},   {"::ffff:10.1.3.4", true},
      {"fd12:3456::1", true},      {"fe80::1", false},     {"172.31.255.1", true},
      {"172.32.0.1", false},       {"172.15.0.1", false},  {"127.0.0.1", false},
      {"::ffff:192.0.2.8", false},
  };
  for (const auto& [address, in] : cases)
    EXPECT_EQ(ranges->contains(ip::make_address(address)), in) << address;

  auto all = auth::AddressRanges::Parse("0.0.0.0/0");
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->contains(ip::make_address("203.0.113.1")));
  // An IPv4 range never takes in IPv6 addresses outside the mapped block.
  EXPECT_FALSE(all->contains(ip::make_address("2001:db8::1")));
  // This prefix ends inside the last byte: /25 from .128 covers .128 to .255, which takes in .200
  // but not .127.
  auto odd = auth::AddressRanges::Parse("10.0.0.128/25");
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->contains(ip::make_address("10.0.0.200")));
  EXPECT_FALSE(odd->contains(ip::make_address("10.0.0.127")));

  // Prefix lengths above 32 or 128, missing, negative or with trailing text fail the parse, and so
  // do host names.
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8x", "nonsense",
                          "10.0.0.0/-1", "example.org"})
    EXPECT_FALSE(auth::AddressRanges::Parse(bad)) << bad;
}

TEST(RateLimit, RefusesPastTheLimitUntilTheOldestFailureLeavesTheWindow) {
  auth::RateLimit limit(3, std::chrono::seconds(60));
  const auto t0 = auth::RateLimit::Clock::time_point() + std::chrono::hours(1);
  using std::chrono::seconds;
  limit.fail("a", t0);
  limit.fail("a", t0 + seconds(10));
  EXPECT_FALSE(limit.blocked("a", t0 + seconds(20)));
  limit.fail("a", t0 + seconds(20));
  ASSERT_TRUE(limit.blocked("a", t0 + seconds(21)));
  // The value is the wait until the oldest failure leaves the window: it happened at t0 and leaves
  // at t0+60, which is 39 seconds after t0+21.
  EXPECT_EQ(*limit.blocked("a", t0 + seconds(21)), seconds(39));
  // Another peer is not held back.
  EXPECT_FALSE(limit.blocked("b", t0 + seconds(21)));
  // The first failure leaves at t0+60: two are left, below the limit.
  EXPECT_FALSE(limit.blocked("a", t0 + seconds(60)));
  limit.fail("a", t0 + seconds(61));
  // Failures at t0+10, t0+20 and t0+61 now count. The oldest leaves at t0+70, hence 9 seconds.
  EXPECT_EQ(*limit.blocked("a", t0 + seconds(61)), seconds(9));
  EXPECT_FALSE(limit.blocked("a", t0 + seconds(200)));
}

class CredentialsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "credentials_test.XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so it needs a writable
    // buffer.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
  }
  void TearDown() override { fs::remove_all(tmp_); }

  std::unique_ptr<auth::Credentials> open() {
    // The callback reads now_ at each call, so a test that moves now_ also moves the time of a
    // store it has already opened.
    auto c = auth::Credentials::Open((tmp_ / ".inkpot" / "auth").string(), [this] { return now_; });
    EXPECT_TRUE(c);
    return c ? std::move(*c) : nullptr;
  }
  // Joins the contents of all regular files under the temporary directory, so a search finds a
  // secret whichever file holds it.
  std::string everythingKept() const {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(tmp_)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      std::stringstream s;
      s << in.rdbuf();
      out += s.str();
    }
    return out;
  }

  fs::path tmp_;
  auth::Time now_ = 1'700'000'000;
};

TEST_F(CredentialsTest, IdleSessionsEndAfterThirtyDaysAndUseKeepsThemAlive) {
  auto c = open();
  const auth::Time day = 24 * 3600;
  const std::string idle = *c->newSession("laptop");
  const std::string used = *c->newSession("phone");
  now_ += 20 * day;
  // Looking a session up counts as using it and restarts its thirty days. The idle session is
  // deliberately not looked up here.
  ASSERT_TRUE(c->session(used));
  now_ += 10 * day;
  EXPECT_FALSE(c->session(idle));  // 30 days since it was made and last used
  EXPECT_TRUE(c->session(used));   // used 10 days ago
  now_ += 30 * day - 1;
  EXPECT_TRUE(c->session(used));  // 30 days less a second
  // The lookup just above renewed the session, so exactly 30 days have passed since its last use.
  // The limit itself is already too late.
  now_ += 30 * day;
  EXPECT_FALSE(c->session(used));
  EXPECT_TRUE(c->sessions().empty());
  EXPECT_FALSE(c->session(""));
}

TEST_F(CredentialsTest, SecretsAreKeptOnlyAsHashesAndSurviveAReopen) {
  const std::string password = "a long enough password";
  std::string session, token;
  {
    // This store is destroyed at the end of the block, so the checks after it depend on what was
    // written to disk.
    auto c = open();
    EXPECT_FALSE(c->setUp());
    ASSERT_TRUE(c->setPassword(password));
    // The tab and the line feed in the device name come back as spaces, which is checked after the
    // reopen.
    session = *c->newSession("laptop\tone\nline");
    auto made = c->newToken("cli", auth::Scope::kRead);
    ASSERT_TRUE(made);
    token = made->secret;
    EXPECT_NE(made->token.id, token);
  }
  const std::string kept = everythingKept();
  for (const std::string& secret : {password, session, token})
    EXPECT_EQ(kept.find(secret), std::string::npos) << secret;
  EXPECT_EQ(fs::status(tmp_ / ".inkpot" / "auth").permissions() & fs::perms::all,
            fs::perms::owner_all);
  auto c = open();
  EXPECT_TRUE(c->setUp());
  EXPECT_TRUE(c->checkPassword(password));
  EXPECT_FALSE(c->checkPassword(password + "x"));
  const auto s = c->session(session);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->device, "laptop one line");
  EXPECT_NE(s->id, session);
  ASSERT_TRUE(c->token(token));
  EXPECT_EQ(c->token(token)->scope, auth::Scope::kRead);
  EXPECT_FALSE(c->token(token + "x"));
  // Tokens are ended by their id, not by the secret that the client presents.
  ASSERT_TRUE(c->endToken(c->tokens().at(0).id));
  EXPECT_FALSE(c->token(token));
}

TEST_F(CredentialsTest, SetupSecretHoldsForAnHourAndEndsWhenTaken) {
  auto c = open();
  const std::string secret = c->newSetupSecret();
  EXPECT_FALSE(c->setupSecretValid(""));
  EXPECT_FALSE(c->setupSecretValid(secret + "x"));
  now_ += 3599;
  EXPECT_TRUE(c->setupSecretValid(secret));
  // At 3600 seconds the secret has expired; one second earlier it still held.
  now_ += 1;
  EXPECT_FALSE(c->setupSecretValid(secret));
  const std::string next = c->newSetupSecret();
  EXPECT_TRUE(c->setupSecretValid(next));
  c->endSetupSecret();
  EXPECT_FALSE(c->setupSecretValid(next));
}

TEST_F(CredentialsTest, EndingOtherSessionsKeepsTheCurrentOne) {
  auto c = open();
  const std::string mine = *c->newSession("a");
  const std::string other = *c->newSession("b");
  const std::string id = c->session(mine)->id;
  c->endSessionsExcept(id);
  EXPECT_TRUE(c->session(mine));
  EXPECT_FALSE(c->session(other));
  EXPECT_TRUE(c->endSession(id));
  // Ending a session that is already gone reports false.
  EXPECT_FALSE(c->endSession(id));
  EXPECT_FALSE(c->session(mine));
}

TEST(RequestHeaders, EraseDropsEveryFieldOfTheName) {
  http::RequestHeaders h;
  h.insert("Remote-User", "a");
  h.insert("Host", "x");
  h.insert("remote-user", "b");
  // Names compare without regard to case, so both spellings of the field go and only Host is left.
  h.erase("REMOTE-USER");
  EXPECT_EQ(h.count("Remote-User"), 0u);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h.at(0).value(), "x");
}

}  // namespace

namespace {

TEST(HostAllowList, ABoundNameIsLocalOnlyWhenItResolvesToLoopback) {
  EXPECT_TRUE(api::ResolvesToLoopbackOnly("localhost"));
  // Address literals give false here, even loopback ones: the function answers for names.
  for (const char* notAName : {"", "127.0.0.1", "::1", "0.0.0.0"})
    EXPECT_FALSE(api::ResolvesToLoopbackOnly(notAName)) << notAName;
  // The third argument decides whether the configured name counts as local. Without it the name is
  // still an allowed Host, as publicName shows.
  const api::HostAllowList loopbackName("box", "", true);
  EXPECT_TRUE(loopbackName.isLocal("BOX:8080"));
  EXPECT_TRUE(loopbackName.configuredIsLocal());
  const api::HostAllowList publicName("box", "", false);
  EXPECT_FALSE(publicName.isLocal("box:8080"));
  EXPECT_TRUE(publicName.allows("box:8080"));
  EXPECT_FALSE(publicName.configuredIsLocal());
  EXPECT_TRUE(api::HostAllowList("0.0.0.0", "").allows("0.0.0.0"));
  EXPECT_FALSE(api::HostAllowList("0.0.0.0", "").configuredIsLocal());
  EXPECT_TRUE(api::HostAllowList("::1", "").configuredIsLocal());
}

}  // namespace
