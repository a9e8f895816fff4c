// The system's HTTP face: the Server record, its route table, the files API under
// "/api/files" and the front end's index page for every other path.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "api/access.h"
#include "api/events.h"
#include "api/guard.h"
#include "base/result.h"
#include "http/reply.h"
#include "http/request.h"
#include "http/router.h"
#include "http/tls.h"
#include "index/index.h"
#include "storage/storage.h"

namespace api {

class Server {
 public:
  // allowedHosts: the extra names the API answers to besides the local ones and host (the
  // comma-separated list of HostAllowList).
  // access: who may use the API from elsewhere (access.h).
  Server(std::unique_ptr<storage::Storage> storage, std::string host, int64_t port,
         std::string_view allowedHosts = {}, AccessSettings access = {});

  // Builds the route table, logs "Starting server on HOST:PORT", listens and serves. Returns
  // only with the failure that ended listening or serving.
  base::Result<void> Start();

  // Serves HTTPS only, with tls's current certificate (set before Start).
  void useTls(std::shared_ptr<http::TlsContext> tls) { tls_ = std::move(tls); }

  // The route table Start serves; handlers are bound to this record, which must outlive it.
  http::Router routes();

  // The files API: dispatch by method to the four handlers below.
  void handleFiles(http::ReplyWriter& w, const http::Request& r);
  // The index page "./static/index.html" for every method and path.
  void handleFrontend(http::ReplyWriter& w, const http::Request& r);

  // For a stop signal: lets no further save start and waits up to limit for the saves
  // already writing (storage::WaitForSaves). True when none is left running.
  bool WaitForSaves(std::chrono::milliseconds limit) const;

 private:
  void handleGetFiles(http::ReplyWriter& w, const http::Request& r);
  // A document GET answered on the I/O thread when the store can read it without waiting;
  // kToPool (nothing written) sends the request to handleFiles on the pool.
  http::Attempt tryGetFileWithoutBlocking(http::ReplyWriter& w, const http::Request& r);
  void handleCreateFile(http::ReplyWriter& w, const http::Request& r);
  void handleUpdateFile(http::ReplyWriter& w, const http::Request& r);
  void saveAndAnswer(http::ReplyWriter& w, const http::Request& r,
                     const storage::DocumentName& name, std::string_view content, int status,
                     const char* verb);
  void handleDeleteFile(http::ReplyWriter& w, const http::Request& r);
  // The policy of every route under /api/: the host and browser guard, the API's reply
  // headers and JSON refusals.
  http::RoutePolicy apiPolicy() const;
  // apiPolicy without the owner's check: the /api/auth/ routes one needs to become the owner.
  http::RoutePolicy publicApiPolicy() const;

  std::unique_ptr<storage::Storage> storage_;
  std::string host_;
  int64_t port_;
  HostAllowList allowedHosts_;
  std::unique_ptr<Access> access_;
  // The hub outlives the index, whose watch thread publishes into it.
  std::unique_ptr<EventHub> events_;
  std::unique_ptr<docindex::Index> index_;
  std::shared_ptr<http::TlsContext> tls_;
};

// Makes the store (creating the data directory, or ending the process through Fatalf) and
// the Server record around it, with the extra host names of INKPOT_ALLOWED_HOSTS and the
// access settings (access.h) as the environment holds them now; bad settings end the process.
std::unique_ptr<Server> NewServer(std::string dataDir, std::string host, int64_t port);

}  // namespace api
