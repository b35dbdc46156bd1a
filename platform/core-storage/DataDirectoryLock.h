#pragma once

#include <string>

namespace Quorvel {

// An exclusive lock on a data directory, so that two nodes never write one chain: flock(2) on
// a lock file in the directory, held as long as the object lives (the kernel releases it when
// the process ends, however it ends). The file holds the holder's process id, for the message
// the next one gets. Not thread-safe; one per directory and process.
class DataDirectoryLock {
public:
  DataDirectoryLock() = default;
  ~DataDirectoryLock();
  DataDirectoryLock(const DataDirectoryLock&) = delete;
  DataDirectoryLock& operator=(const DataDirectoryLock&) = delete;

  // Locks "<directory>/<fileName>" (created when absent). False with a message for the
  // operator in `error` when another process holds it or the file cannot be opened.
  bool acquire(const std::string& directory, const std::string& fileName, std::string& error);
  void release();
  bool held() const { return fd >= 0; }

private:
  int fd = -1;
};

}  // namespace Quorvel
