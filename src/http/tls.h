// TLS for the server's port: the certificate and key in use, swapped whole on a reload, and a
// connection's session over its non-blocking socket.
//
// A TlsContext holds an OpenSSL context built through Asio's ssl::context: TLS 1.2 and 1.3
// only, forward-secret AEAD suites, session resumption by cache and tickets. A reload builds
// a new context first, so a pair that does not load leaves the one in use untouched;
// connections keep the context they started with.
//
// A TlsSession runs OpenSSL directly on the connection's descriptor rather than through
// Asio's ssl::stream: the connection tries reads and writes at once and waits only when the
// kernel says so, and a non-blocking SSL_read or SSL_write reports exactly that (want read,
// want write), where the stream's synchronous calls on a non-blocking socket would drop a
// write cut short.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"

struct ssl_st;
struct ssl_ctx_st;

namespace boost::asio::ssl {
class context;
}

namespace http {

class TlsContext {
 public:
  // Reads the PEM certificate chain and private key; fails with a text naming the file and
  // the reason.
  static base::Result<std::shared_ptr<TlsContext>> Load(const std::string& certFile,
                                                        const std::string& keyFile);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Builds a context from the files as they are now and, when it loads, serves new
  // connections with it; otherwise keeps the current one. Thread-safe.
  base::Result<void> reload(const std::string& certFile, const std::string& keyFile);

  // The context new connections start with (kept alive by the returned reference).
  std::shared_ptr<boost::asio::ssl::context> current() const;

 private:
  TlsContext() = default;
  mutable std::mutex mu_;
  std::shared_ptr<boost::asio::ssl::context> context_;
};

class TlsSession {
 public:
  // What a call achieved: bytes moved, or what it waits for, or the end of the session.
  enum class Status { kDone, kWantRead, kWantWrite, kClosed };

  TlsSession(std::shared_ptr<boost::asio::ssl::context> context, int fd);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // False when OpenSSL could not make the session (out of memory).
  bool valid() const { return ssl_ != nullptr; }

  Status handshake();
  // Reads decrypted bytes into buf; n is set on kDone (never 0 there).
  Status read(char* buf, size_t size, size_t& n);
  // Writes up to one record of buf; n is set on kDone. After kWantRead or kWantWrite the
  // next call must pass the same bytes again (at least as many).
  Status write(const char* buf, size_t size, size_t& n);
  // Decrypted bytes OpenSSL holds that the socket's readiness will not announce.
  bool pending() const;
  // Sends close_notify if the socket takes it at once; the connection closes either way.
  void shutdown();
  // Lets go of the descriptor, which is being closed: its number may soon name another
  // socket, which no late call may write to.
  void detach();

 private:
  Status fail(int rc);
  std::shared_ptr<boost::asio::ssl::context> context_;
  ssl_st* ssl_ = nullptr;
};

}  // namespace http
