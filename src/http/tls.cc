/*
 * Builds an OpenSSL server context from a certificate and key on disk, and drives one SSL object
 * per connection over a descriptor the caller owns. Load and reload both go through build, which
 * gives a finished context or an error, so the mutex guards only the pointer's swap and copy.
 * Handshake, read and write share one pattern: empty the thread's error queue, make a single
 * OpenSSL call, and let fail turn any result but 1 into a status.
 */
#include "http/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/ssl/context.hpp>
#pragma GCC diagnostic pop

#include "base/sys_error.h"

namespace http {
namespace {

namespace ssl = boost::asio::ssl;

// For TLS 1.2: ECDHE key exchange and AEAD ciphers only. TLS 1.3's suites are all of that
// kind, and OpenSSL's default list of them stands.
constexpr const char* kCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr unsigned char kSessionContext[] = "inkpot";
constexpr long kSessionCacheSize = 20480;

// The reason OpenSSL queued last, for a log line; clears the queue.
std::string openSslReason(std::string fallback) {
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  // Zero means the queue was empty; a code without a registered text gives null below. Both end in
  // the caller's fallback.
  if (last == 0) return fallback;
  const char* reason = ERR_reason_error_string(last);
  return reason != nullptr ? reason : fallback;
}

// Opens the file first, so that a missing or unreadable one is said in the system's words.
base::Result<void> readable(const std::string& what, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return base::Error(what + " " + path + ": " + base::ErrnoReason(errno), errno);
  std::fclose(f);
  return {};
}

base::Result<std::shared_ptr<ssl::context>> build(const std::string& certFile,
                                                  const std::string& keyFile) {
  if (auto r = readable("certificate", certFile); !r) return r.error();
  if (auto r = readable("key", keyFile); !r) return r.error();
  std::shared_ptr<ssl::context> context;
  try {
    context = std::make_shared<ssl::context>(ssl::context::tls_server);
  } catch (const std::exception& e) {
    return base::Error(std::string("TLS context: ") + e.what());
  }
  SSL_CTX* ctx = context->native_handle();
  // Errors left by earlier calls on this thread would otherwise be reported as the reason for a
  // failure below.
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (SSL_CTX_set_cipher_list(ctx, kCiphers) != 1)
    return base::Error("TLS ciphers: " + openSslReason("refused"));
  // With partial writes, a call given 40000 bytes can report 16384 and leave 23616 for the next. A
  // retry may pass the same bytes at another address, and idle connections give their record
  // buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  // Resumption: a session cache for TLS 1.2 ids, tickets (on by default) for both versions.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(ctx, kSessionCacheSize);
  // The length leaves out the terminating NUL: 6 bytes.
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  // The certificate goes in before the key, because OpenSSL drops a key already set when a
  // certificate that does not match it is loaded.
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
    return base::Error("certificate " + certFile + ": " + openSslReason("not a PEM certificate"));
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return base::Error("key " + keyFile + ": " + openSslReason("not a PEM private key"));
  if (SSL_CTX_check_private_key(ctx) != 1)
    return base::Error("key " + keyFile + ": " + openSslReason("does not match the certificate"));
  return context;
}

}  // namespace

base::Result<std::shared_ptr<TlsContext>> TlsContext::Load(const std::string& certFile,
                                                           const std::string& keyFile) {
  auto context = build(certFile, keyFile);
  if (!context) return context.error();
  std::shared_ptr<TlsContext> tls(new TlsContext());
  tls->context_ = std::move(*context);
  return tls;
}

TlsContext::~TlsContext() = default;

base::Result<void> TlsContext::reload(const std::string& certFile, const std::string& keyFile) {
  // Built before the lock is taken, so file reads and parsing never hold up current().
  auto context = build(certFile, keyFile);
  if (!context) return context.error();
  std::lock_guard lock(mu_);
  context_ = std::move(*context);
  return {};
}

std::shared_ptr<ssl::context> TlsContext::current() const {
  std::lock_guard lock(mu_);
  return context_;
}

TlsSession::TlsSession(std::shared_ptr<ssl::context> context, int fd)
    : context_(std::move(context)) {
  ssl_ = SSL_new(context_->native_handle());
  if (ssl_ == nullptr) return;
  // The descriptor is attached without ownership: SSL_free leaves it open, here and in the
  // destructor.
  if (SSL_set_fd(ssl_, fd) != 1) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  SSL_set_accept_state(ssl_);
}

TlsSession::~TlsSession() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

// Must directly follow the failed call on the same thread. SSL_get_error also looks at the error
// queue, so a stale entry would make a mere want-read look fatal; hence the clearing before each
// call.
TlsSession::Status TlsSession::fail(int rc) {
  switch (SSL_get_error(ssl_, rc)) {
    case SSL_ERROR_WANT_READ:
      return Status::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return Status::kWantWrite;
    default:
      // A peer that went, spoke no TLS, or offered nothing we accept: the session is over.
      ERR_clear_error();
      return Status::kClosed;
  }
}

TlsSession::Status TlsSession::handshake() {
  ERR_clear_error();
  const int rc = SSL_do_handshake(ssl_);
  return rc == 1 ? Status::kDone : fail(rc);
}

TlsSession::Status TlsSession::read(char* buf, size_t size, size_t& n) {
  ERR_clear_error();
  const int rc = SSL_read_ex(ssl_, buf, size, &n);
  return rc == 1 ? Status::kDone : fail(rc);
}

TlsSession::Status TlsSession::write(const char* buf, size_t size, size_t& n) {
  ERR_clear_error();
  const int rc = SSL_write_ex(ssl_, buf, size, &n);
  return rc == 1 ? Status::kDone : fail(rc);
}

void TlsSession::detach() {
  if (ssl_ == nullptr) return;
  // A socket BIO on no descriptor: every later call fails, and touches nothing.
  SSL_set_fd(ssl_, -1);
  ERR_clear_error();
}

// After a 16384-byte record is read into a 4096-byte buffer, 12288 bytes wait here while the
// socket may stay silent.
bool TlsSession::pending() const { return SSL_pending(ssl_) > 0; }

// Makes one attempt and does not wait for the peer's close_notify; the result is ignored and any
// error it queued is cleared.
void TlsSession::shutdown() {
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

}  // namespace http
