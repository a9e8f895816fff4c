// The history API under "/api/history": which documents have earlier versions, the versions of
// one, and the bytes of one version. Read-only: a version is restored by a normal save.
#pragma once

#include "http/router.h"
#include "storage/storage.h"

namespace api {

// The handler of "/api/history" and every path below it; the store must outlive it.
http::Handler HistoryHandler(const storage::Storage& store);

}  // namespace api
