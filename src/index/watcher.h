// An inotify watch on one directory that reports the names that changed, coalesced: the
// events of one name are gathered until it has been quiet for a moment (longer while a
// writer still has it open), so a save made of many write calls is usually reported once.
// Every event is followed by a report of its name, so the last report of a name comes after
// its last change. Only names that end in ".md" are reported.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace docindex {

class DirWatcher {
 public:
  // names: the changed names; overflow: the kernel dropped events, so anything may have changed.
  // Returns the names that could not be read yet (a save holds them): they are reported again
  // once they have been quiet as a name still open for writing.
  using Batch =
      std::function<std::vector<std::string>(const std::vector<std::string>& names, bool overflow)>;

  // Opens the watch; events from now on are kept until Start.
  static base::Result<std::unique_ptr<DirWatcher>> Open(const std::string& dir);
  DirWatcher(base::UniqueFd inotify, base::UniqueFd wake);
  DirWatcher(const DirWatcher&) = delete;
  DirWatcher& operator=(const DirWatcher&) = delete;
  ~DirWatcher();  // stops the thread

  // Runs first() and then the watch on a thread of its own, calling onBatch there. Events
  // that arrive while first() runs are kept and reported after it.
  void Start(std::function<void()> first, Batch onBatch);

 private:
  void run(const Batch& onBatch);

  base::UniqueFd inotify_;
  base::UniqueFd wake_;  // an eventfd that ends the thread
  std::thread thread_;
};

}  // namespace docindex
