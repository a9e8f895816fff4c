// The owner's credentials: the password (Argon2id), the sessions of signed-in devices, the
// API tokens and the one-time setup link. Secrets are kept only as hashes, on disk in a folder
// of the store's own (mode 0700, files 0600), never in the clear; what is shown of a session
// or a token is a public id of its own. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace auth {

inline constexpr size_t kMinPasswordLength = 10;  // characters (code points)
inline constexpr std::chrono::hours kSessionIdle{24 * 30};
inline constexpr std::chrono::hours kSetupLinkLife{1};

// Unix seconds.
using Time = int64_t;
using Now = std::function<Time()>;
Time SystemNow();

// Code points of UTF-8 text (bytes that do not continue a sequence).
size_t CharacterCount(std::string_view text);

struct Session {
  std::string id;  // public
  std::string device;
  Time created = 0;
  Time lastUsed = 0;
};

enum class Scope { kRead, kWrite };

struct Token {
  std::string id;  // public
  std::string name;
  Scope scope = Scope::kRead;
  Time created = 0;
  Time lastUsed = 0;
};

class Credentials {
 public:
  // dir: where the credentials lie (made on the first write). Fails when what is there
  // cannot be read.
  static base::Result<std::unique_ptr<Credentials>> Open(std::string dir, Now now = SystemNow);

  bool setUp() const;

  // Replaces the password (setting up the owner when there was none). Fails on a write error.
  base::Result<void> setPassword(std::string_view password);
  bool checkPassword(std::string_view password) const;

  // A fresh setup secret, valid for kSetupLinkLife and one use; replaces any earlier one.
  std::string newSetupSecret();
  // Whether secret is the setup secret, unused and unexpired.
  bool setupSecretValid(std::string_view secret) const;
  void endSetupSecret();

  // A new session; returns its secret (the cookie value), which nothing keeps.
  base::Result<std::string> newSession(std::string_view device);
  // The session whose secret this is, unexpired; marks it used.
  std::optional<Session> session(std::string_view secret);
  std::vector<Session> sessions() const;
  // False when no such session.
  bool endSession(std::string_view id);
  void endSessionsExcept(std::string_view id);

  struct NewToken {
    Token token;
    std::string secret;
  };
  base::Result<NewToken> newToken(std::string_view name, Scope scope);
  std::optional<Token> token(std::string_view secret);
  std::vector<Token> tokens() const;
  bool endToken(std::string_view id);

 private:
  Credentials(std::string dir, Now now) : dir_(std::move(dir)), now_(std::move(now)) {}
  base::Result<void> load();
  base::Result<void> saveSessions() const;
  base::Result<void> saveTokens() const;
  base::Result<void> writeFile(const std::string& name, const std::string& content) const;
  void dropIdle(Time now);

  struct StoredSession {
    Session info;
    Time persistedUse = 0;
  };
  struct StoredToken {
    Token info;
    Time persistedUse = 0;
  };

  std::string dir_;
  Now now_;
  mutable std::mutex mu_;
  std::string passwordHash_;  // Argon2id string; empty: no owner
  std::string setupHash_;
  Time setupExpires_ = 0;
  // By the hash of the secret.
  std::map<std::string, StoredSession> sessions_;
  std::map<std::string, StoredToken> tokens_;
};

}  // namespace auth
