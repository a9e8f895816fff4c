/*
 * Keeps the password hash, the sessions, the tokens and a short-lived setup secret. Open loads
 * three text files from one directory into memory; lookups are answered from there, and a change
 * to the password, sessions or tokens rewrites its whole file. Session and token secrets are
 * handed out once, at creation: the maps and files hold only their hashes, so a lookup hashes what
 * was presented and searches for that key. mu_ guards this state and is held during file writes.
 * The load, drop and save helpers take no lock themselves; their callers hold it, except Open,
 * whose object nobody else has yet.
 */
#include "auth/credentials.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include "base/fd_io.h"
#include "base/sys_error.h"
#include "base/unique_fd.h"

namespace auth {
namespace {

constexpr const char* kPasswordFile = "password";
constexpr const char* kSessionsFile = "sessions";
constexpr const char* kTokensFile = "tokens";
// How stale a kept last use may grow before it is written again: a use is cheap only when it
// rarely touches the disk.
constexpr Time kUsePersistEvery = 3600;
// Counted in bytes, not characters, so a cut may fall inside a character; Label repairs that.
constexpr size_t kMaxLabelBytes = 200;

// Returns random bytes as URL-safe base64 without padding: 32 bytes give 43 characters, 12 bytes
// give 16. The alphabet has no tab or line feed, so an id can stand as a field in the kept files.
std::string RandomText(size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  std::string out(sodium_base64_ENCODED_LEN(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                    raw.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The encoded length counts the terminating NUL, which must not become part of the secret.
  out.resize(out.find('\0'));
  sodium_memzero(raw.data(), raw.size());
  return out;
}

// Secrets carry 256 random bits, so a fast hash is enough to keep them from being read back.
std::string HashSecret(std::string_view secret) {
  unsigned char digest[32];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(secret.data()),
                     secret.size(), nullptr, 0);
  // Two hex digits a byte and the NUL: 65 chars for the 32-byte digest, returned as a string of
  // 64.
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// A device or token name as kept: one line, no tabs, bounded.
std::string Label(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, kMaxLabelBytes)) {
    const auto u = static_cast<unsigned char>(c);
    // Tabs and line feeds separate the fields and records of the kept files, so a label holding
    // one would break its record when loaded.
    out += u < 0x20 || u == 0x7f ? ' ' : c;
  }
  // A cut inside a UTF-8 sequence drops the partial character.
  size_t end = out.size();
  while (end > 0 && (static_cast<unsigned char>(out[end - 1]) & 0xC0) == 0x80) --end;
  // After the step back over continuation bytes, out[end - 1] is the last character's first byte.
  // If the cut left only 0xC3 of a two-byte "é", 1 byte is there where 2 are needed, and it is
  // dropped; a whole "€" has its 3 of 3 and stays.
  if (end > 0 && static_cast<unsigned char>(out[end - 1]) >= 0xC0) {
    const auto lead = static_cast<unsigned char>(out[end - 1]);
    const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (out.size() - (end - 1) < need) out.resize(end - 1);
  }
  return out;
}

// Splits at the first n - 1 tabs and leaves the rest of the line, further tabs included, in the
// last field. A line with too few tabs gives an empty vector, which load skips. The views point
// into line, so they must not outlive it.
std::vector<std::string_view> Fields(std::string_view line, size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return {};
    out.push_back(line.substr(0, tab));
    line.remove_prefix(tab + 1);
  }
  out.push_back(line);
  return out;
}

// The number must fill the whole field: "12x" and an empty field both fail.
bool ToTime(std::string_view s, Time& t) {
  const auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), t);
  return err == std::errc() && end == s.data() + s.size();
}

base::Result<std::string> ReadFile(const std::string& path, bool& exists) {
  std::ifstream in(path, std::ios::binary);
  exists = static_cast<bool>(in);
  if (!in) {
    // A file that does not exist yet reads as empty, so a first start has no password, sessions or
    // tokens; other open failures are errors.
    if (errno == ENOENT) return std::string();
    return base::Error("read " + path + ": " + base::ErrnoReason(errno));
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Wall-clock seconds rather than a steady clock, because the times are written to disk and
// compared again after a restart.
Time SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "né" is 3 bytes and counts 2.
size_t CharacterCount(std::string_view text) {
  size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

base::Result<std::unique_ptr<Credentials>> Credentials::Open(std::string dir, Now now) {
  // A repeated sodium_init returns 1, which is no failure; only a negative result is.
  if (sodium_init() < 0) return base::Error("libsodium failed to start");
  std::unique_ptr<Credentials> c(new Credentials(std::move(dir), std::move(now)));
  if (auto loaded = c->load(); !loaded) return loaded.error();
  return c;
}

base::Result<void> Credentials::load() {
  bool exists = false;
  auto password = ReadFile(dir_ + "/" + kPasswordFile, exists);
  if (!password) return password.error();
  // The file ends with a line feed that is not part of the hash; with none found, the whole text
  // is taken.
  passwordHash_ = password->substr(0, password->find('\n'));
  auto sessions = ReadFile(dir_ + "/" + kSessionsFile, exists);
  if (!sessions) return sessions.error();
  std::istringstream ls(*sessions);
  for (std::string line; std::getline(ls, line);) {
    const auto f = Fields(line, 5);
    StoredSession s;
    // A damaged line is skipped rather than failing the start. It also vanishes from the file at
    // the next save, which writes only what is in memory.
    if (f.empty() || !ToTime(f[2], s.info.created) || !ToTime(f[3], s.info.lastUsed)) continue;
    s.info.id = f[1];
    s.info.device = f[4];
    s.persistedUse = s.info.lastUsed;
    sessions_[std::string(f[0])] = std::move(s);
  }
  auto tokens = ReadFile(dir_ + "/" + kTokensFile, exists);
  if (!tokens) return tokens.error();
  std::istringstream ts(*tokens);
  for (std::string line; std::getline(ts, line);) {
    const auto f = Fields(line, 6);
    StoredToken t;
    if (f.empty() || !ToTime(f[3], t.info.created) || !ToTime(f[4], t.info.lastUsed)) continue;
    t.info.id = f[1];
    // Anything but the exact word "write" loads as read-only, so a damaged scope never grants
    // more.
    t.info.scope = f[2] == "write" ? Scope::kWrite : Scope::kRead;
    t.info.name = f[5];
    t.persistedUse = t.info.lastUsed;
    tokens_[std::string(f[0])] = std::move(t);
  }
  // Drops idle sessions from memory only; the file loses them when sessions are next saved.
  dropIdle(now_());
  return {};
}

// Written whole to a temporary file, synced, then renamed over the old one: a crash leaves
// the old file or the new, and the file is never readable by others.
base::Result<void> Credentials::writeFile(const std::string& name,
                                          const std::string& content) const {
  // Makes the parent directory too, one level up and no further. Its result is ignored, because a
  // parent that is really missing makes the mkdir below fail.
  const size_t slash = dir_.rfind('/');
  if (slash != std::string::npos && slash > 0) ::mkdir(dir_.substr(0, slash).c_str(), 0700);
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Error("mkdir " + dir_ + ": " + base::ErrnoReason(errno));
  const std::string path = dir_ + "/" + name;
  // The temporary name is fixed for each file, so two writers at once would overwrite each other's
  // text; holding mu_ prevents that within the process.
  const std::string temp = path + ".tmp";
  base::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::Error("open " + temp + ": " + base::ErrnoReason(errno));
  if (const int err = base::WriteAll(fd.get(), content); err != 0)
    return base::Error("write " + temp + ": " + base::ErrnoReason(err));
  // The data must reach the disk before the rename, or a crash could leave the new name on a file
  // with missing content.
  if (::fsync(fd.get()) != 0) return base::Error("sync " + temp + ": " + base::ErrnoReason(errno));
  if (::rename(temp.c_str(), path.c_str()) != 0)
    return base::Error("rename " + temp + ": " + base::ErrnoReason(errno));
  // Syncing the directory makes the rename itself last through a crash. It is best effort: the new
  // file is already in place, so a failure here is not reported.
  base::UniqueFd dirFd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.valid()) ::fsync(dirFd.get());
  return {};
}

// The field order must match what load reads. The device comes last, where Fields takes the rest
// of the line.
base::Result<void> Credentials::saveSessions() const {
  std::string out;
  for (const auto& [hash, s] : sessions_) {
    out += hash + "\t" + s.info.id + "\t" + std::to_string(s.info.created) + "\t" +
           std::to_string(s.info.lastUsed) + "\t" + s.info.device + "\n";
  }
  return writeFile(kSessionsFile, out);
}

base::Result<void> Credentials::saveTokens() const {
  std::string out;
  for (const auto& [hash, t] : tokens_) {
    out += hash + "\t" + t.info.id + "\t" + (t.info.scope == Scope::kWrite ? "write" : "read") +
           "\t" + std::to_string(t.info.created) + "\t" + std::to_string(t.info.lastUsed) + "\t" +
           t.info.name + "\n";
  }
  return writeFile(kTokensFile, out);
}

void Credentials::dropIdle(Time now) {
  const Time idle = std::chrono::duration_cast<std::chrono::seconds>(kSessionIdle).count();
  // A session unused for exactly kSessionIdle already counts as idle, the same bound that
  // session() and sessions() apply.
  std::erase_if(sessions_, [&](const auto& e) { return now - e.second.info.lastUsed >= idle; });
}

bool Credentials::setUp() const {
  const std::lock_guard lock(mu_);
  return !passwordHash_.empty();
}

base::Result<void> Credentials::setPassword(std::string_view password) {
  char hash[crypto_pwhash_STRBYTES];
  // Hashing is slow and memory-hungry by design, so it runs before the lock is taken. The
  // resulting string carries its own salt and cost settings, which is all that checkPassword needs
  // to verify against it.
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return base::Error("password hashing ran out of memory");
  const std::lock_guard lock(mu_);
  // The file goes first: if writing fails, the old password stays in force in memory as well as on
  // disk.
  if (auto written = writeFile(kPasswordFile, std::string(hash) + "\n"); !written)
    return written.error();
  passwordHash_ = hash;
  return {};
}

// False while no password is set, whatever is presented.
bool Credentials::checkPassword(std::string_view password) const {
  std::string hash;
  {
    const std::lock_guard lock(mu_);
    hash = passwordHash_;
  }
  // The check takes its time and memory outside the lock.
  return !hash.empty() &&
         crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

// Replaces any earlier setup secret, so only the latest one works. Its hash lives in memory alone
// and does not survive a restart.
std::string Credentials::newSetupSecret() {
  std::string secret = RandomText(32);
  const std::lock_guard lock(mu_);
  setupHash_ = HashSecret(secret);
  setupExpires_ = now_() + std::chrono::duration_cast<std::chrono::seconds>(kSetupLinkLife).count();
  return secret;
}

bool Credentials::setupSecretValid(std::string_view secret) const {
  const std::string hash = HashSecret(secret);
  const std::lock_guard lock(mu_);
  // The emptiness check must come first: it ensures that both hashes are 64 characters long when
  // compared, in constant time. A valid secret is not used up here; endSetupSecret does that.
  return !setupHash_.empty() && now_() < setupExpires_ &&
         sodium_memcmp(hash.data(), setupHash_.data(), hash.size()) == 0;
}

void Credentials::endSetupSecret() {
  const std::lock_guard lock(mu_);
  setupHash_.clear();
}

base::Result<std::string> Credentials::newSession(std::string_view device) {
  std::string secret = RandomText(32);
  StoredSession s;
  s.info.id = RandomText(12);
  s.info.device = Label(device);
  s.info.created = s.info.lastUsed = s.persistedUse = now_();
  const std::lock_guard lock(mu_);
  // Each new login also clears out idle sessions, and the save below removes them from the file.
  dropIdle(s.info.created);
  sessions_[HashSecret(secret)] = std::move(s);
  if (auto saved = saveSessions(); !saved) return saved.error();
  return secret;
}

// Looks up a session by its secret and counts as a use of it, which restarts its idle time.
std::optional<Session> Credentials::session(std::string_view secret) {
  if (secret.empty()) return std::nullopt;
  const std::string hash = HashSecret(secret);
  const Time now = now_();
  const std::lock_guard lock(mu_);
  const auto it = sessions_.find(hash);
  if (it == sessions_.end()) return std::nullopt;
  const Time idle = std::chrono::duration_cast<std::chrono::seconds>(kSessionIdle).count();
  // Checked again at lookup, since dropIdle runs only at load and at a new login.
  if (now - it->second.info.lastUsed >= idle) {
    sessions_.erase(it);
    (void)saveSessions();
    return std::nullopt;
  }
  it->second.info.lastUsed = now;
  // The last use is updated in memory every time but saved at most hourly on this path: if saved
  // at 1000, a use at 4599 stays in memory and one at 4600 is written. After a crash a session may
  // therefore seem up to an hour more idle than it was. A failed save does not refuse the session.
  if (now - it->second.persistedUse >= kUsePersistEvery) {
    it->second.persistedUse = now;
    (void)saveSessions();
  }
  return it->second.info;
}

std::vector<Session> Credentials::sessions() const {
  const std::lock_guard lock(mu_);
  std::vector<Session> out;
  const Time now = now_();
  const Time idle = std::chrono::duration_cast<std::chrono::seconds>(kSessionIdle).count();
  for (const auto& [hash, s] : sessions_)
    if (now - s.info.lastUsed < idle) out.push_back(s.info);
  std::sort(out.begin(), out.end(),
            [](const Session& a, const Session& b) { return a.created < b.created; });
  return out;
}

bool Credentials::endSession(std::string_view id) {
  const std::lock_guard lock(mu_);
  const auto n = std::erase_if(sessions_, [&](const auto& e) { return e.second.info.id == id; });
  if (n > 0) (void)saveSessions();
  return n > 0;
}

// An id that matches no session ends them all.
void Credentials::endSessionsExcept(std::string_view id) {
  const std::lock_guard lock(mu_);
  std::erase_if(sessions_, [&](const auto& e) { return e.second.info.id != id; });
  (void)saveSessions();
}

base::Result<Credentials::NewToken> Credentials::newToken(std::string_view name, Scope scope) {
  NewToken t;
  // The prefix is part of the secret and is hashed with it, so a client must present the whole
  // string.
  t.secret = "inkpot_" + RandomText(32);
  t.token.id = RandomText(12);
  t.token.name = Label(name);
  t.token.scope = scope;
  t.token.created = now_();
  const std::lock_guard lock(mu_);
  tokens_[HashSecret(t.secret)] = StoredToken{t.token, t.token.created};
  if (auto saved = saveTokens(); !saved) return saved.error();
  return t;
}

// Unlike a session, a token has no idle limit: it works until endToken removes it. Its last use is
// saved as sparingly as a session's.
std::optional<Token> Credentials::token(std::string_view secret) {
  if (secret.empty()) return std::nullopt;
  const std::string hash = HashSecret(secret);
  const Time now = now_();
  const std::lock_guard lock(mu_);
  const auto it = tokens_.find(hash);
  if (it == tokens_.end()) return std::nullopt;
  it->second.info.lastUsed = now;
  if (now - it->second.persistedUse >= kUsePersistEvery) {
    it->second.persistedUse = now;
    (void)saveTokens();
  }
  return it->second.info;
}

std::vector<Token> Credentials::tokens() const {
  const std::lock_guard lock(mu_);
  std::vector<Token> out;
  for (const auto& [hash, t] : tokens_) out.push_back(t.info);
  std::sort(out.begin(), out.end(),
            [](const Token& a, const Token& b) { return a.created < b.created; });
  return out;
}

// Takes the public id, not the secret, so the map, keyed by hash, is searched entry by entry. The
// file is rewritten only if something was removed.
bool Credentials::endToken(std::string_view id) {
  const std::lock_guard lock(mu_);
  const auto n = std::erase_if(tokens_, [&](const auto& e) { return e.second.info.id == id; });
  if (n > 0) (void)saveTokens();
  return n > 0;
}

}  // namespace auth
