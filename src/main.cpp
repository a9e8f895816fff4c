// The command `server`: reads the command line, then runs the server until a stop signal
// arrives (exit status 0) or serving fails (exit status 1). With INKPOT_TLS_CERT and
// INKPOT_TLS_KEY it serves HTTPS, and SIGHUP reads the two files again.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "base/fd_io.h"
#include "cli/cli.h"
#include "http/tls.h"
#include "logger/logger.h"

namespace {

// A stop signal waits this long at most for saves that are already writing, so that no
// document is left half-written; nothing else is drained.
constexpr std::chrono::seconds kSaveDrainLimit{5};

constexpr const char* kTlsCertVariable = "INKPOT_TLS_CERT";
constexpr const char* kTlsKeyVariable = "INKPOT_TLS_KEY";

// The certificate and key files named in the environment; empty when TLS is off.
struct TlsFiles {
  std::string cert;
  std::string key;
  bool on() const { return !cert.empty(); }
};

TlsFiles tlsFilesFromEnvironment() {
  auto get = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v == nullptr ? "" : v);
  };
  TlsFiles files{get(kTlsCertVariable), get(kTlsKeyVariable)};
  if (files.cert.empty() != files.key.empty()) {
    logger::Fatalf("TLS: %s is set but %s is not; set both or neither",
                   files.cert.empty() ? kTlsKeyVariable : kTlsCertVariable,
                   files.cert.empty() ? kTlsCertVariable : kTlsKeyVariable);
  }
  return files;
}

// The watch for SIGINT and SIGTERM (and SIGHUP when asked): while it exists the signals are
// blocked in every thread and arrive on a descriptor; release gives them back their default
// effect.
class SignalWatch {
 public:
  explicit SignalWatch(bool hangup) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    if (hangup) sigaddset(&set_, SIGHUP);
    // Threads started after this inherit the mask, so only the descriptor sees the signals.
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    fd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  ~SignalWatch() {
    // Take the signals that arrived, or unblocking would deliver them and end the process
    // with the signal instead of status 0.
    signalfd_siginfo info;
    while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    if (fd_ >= 0) ::close(fd_);
    pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  int fd() const { return fd_; }
  // The next signal that arrived, or 0 when none is waiting.
  int take() {
    signalfd_siginfo info;
    if (::read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
    return static_cast<int>(info.ssi_signo);
  }

 private:
  sigset_t set_{};
  int fd_ = -1;
};

// The result queue between the serving task and the main task: room for one error. The
// serving task's put never waits.
class ErrChan {
 public:
  ErrChan() : fd_(eventfd(0, EFD_CLOEXEC)) {}
  ~ErrChan() { ::close(fd_); }
  ErrChan(const ErrChan&) = delete;
  ErrChan& operator=(const ErrChan&) = delete;
  void put(base::Error error) {
    {
      std::lock_guard lock(mu_);
      error_ = std::move(error);
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  }
  int fd() const { return fd_; }
  // Valid once fd() has become readable. The lock, not the eventfd, is what orders the read
  // after the put for the memory model: a poll on the descriptor synchronises nothing.
  base::Error error() const {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  int fd_;
  mutable std::mutex mu_;
  base::Error error_;
};

void runServer(const cli::Settings& settings) {
  const auto port = static_cast<long long>(settings.port);
  logger::Init();
  logger::Info("Starting Inkpot Server");
  logger::Infof("Data directory: %s", settings.dataDir.c_str());
  logger::Infof("Server will bind to %s:%lld", settings.host.c_str(), port);

  const TlsFiles tlsFiles = tlsFilesFromEnvironment();
  std::shared_ptr<http::TlsContext> tls;
  if (tlsFiles.on()) {
    auto loaded = http::TlsContext::Load(tlsFiles.cert, tlsFiles.key);
    if (!loaded) logger::Fatalf("TLS: %s", loaded.error().message().c_str());
    tls = std::move(*loaded);
    logger::Infof("TLS on: HTTPS only, certificate %s", tlsFiles.cert.c_str());
  }

  // Never destroyed: I/O threads may still be using it when the process ends.
  api::Server* server = api::NewServer(settings.dataDir, settings.host, settings.port).release();
  if (tls) server->useTls(tls);

  SignalWatch watch(tls != nullptr);
  // Lives until the process ends: the serving task may still hold it after we return.
  auto* errChan = new ErrChan();
  std::thread([srv = server, errChan, host = settings.host, port] {
    // Before Start, not after the listen: Start returns only when serving ends, and the start
    // lines keep a fixed order (this one, then Start's), also when the listen then fails.
    logger::Infof("Server listening on %s:%lld", host.c_str(), port);
    auto result = srv->Start();
    errChan->put(result ? base::Error("server stopped") : result.error());
  }).detach();

  pollfd fds[2] = {{watch.fd(), POLLIN, 0}, {errChan->fd(), POLLIN, 0}};
  for (;;) {
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    if (fds[1].revents & POLLIN)
      logger::Fatalf("Server error: %s", errChan->error().message().c_str());
    // A hangup reloads the certificate; any other watched signal stops the server.
    int signo = 0;
    while ((signo = watch.take()) == SIGHUP) {
      if (auto reloaded = tls->reload(tlsFiles.cert, tlsFiles.key); reloaded) {
        logger::Infof("TLS certificate reloaded: %s", tlsFiles.cert.c_str());
      } else {
        logger::Errorf("TLS reload failed, the previous certificate stays: %s",
                       reloaded.error().message().c_str());
      }
    }
    if (signo != 0) break;
  }

  logger::Info("Shutdown signal received");
  server->WaitForSaves(kSaveDrainLimit);
  logger::Info("Server stopped gracefully");
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const cli::Outcome outcome = cli::Parse(args);
  switch (outcome.kind) {
    case cli::Outcome::Kind::kHelp:
      base::WriteAll(STDOUT_FILENO, cli::HelpText());
      return 0;
    case cli::Outcome::Kind::kError:
      base::WriteAll(STDERR_FILENO, cli::ErrorOutput(outcome.error));
      return 1;
    case cli::Outcome::Kind::kRun:
      break;
  }
  runServer(outcome.settings);
  // The I/O threads are still running; ending here skips static destructors they could race
  // with. Log lines are written unbuffered, so nothing is lost.
  std::_Exit(0);
}
