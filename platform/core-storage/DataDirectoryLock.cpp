/*
 * Takes and gives up an advisory flock on a file inside a directory. acquire() first drops a lock
 * the object already has, then opens the file, tries the lock without waiting and only on success
 * stores the descriptor in fd, so fd >= 0 means the lock is held. A loser reads the winner's
 * process id from the file for its message.
 */
#include "core-storage/DataDirectoryLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Quorvel {

DataDirectoryLock::~DataDirectoryLock() {
  release();
}

bool DataDirectoryLock::acquire(const std::string& directory, const std::string& fileName, std::string& error) {
  release();
  const std::string path = directory + "/" + fileName;
  // No O_TRUNC here: the file may carry the current holder's id, which the EWOULDBLOCK branch
  // below reads.
  int lockFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd < 0) {
    error = "cannot open the lock file " + path + ": " + std::strerror(errno);
    return false;
  }
  int result;
  do {
    result = ::flock(lockFd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // Saved before pread and close can overwrite errno.
    const int lockErrno = errno;
    if (lockErrno == EWOULDBLOCK) {
      char text[32] = {};
      ssize_t n = ::pread(lockFd, text, sizeof(text) - 1, 0);
      std::string holder = n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
      while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) {
        holder.pop_back();
      }
      error = "the data directory " + directory + " is in use by another node" +
              (holder.empty() ? std::string() : " (process " + holder + ")") + "; lock file " + path;
    } else {
      error = "cannot lock " + path + ": " + std::strerror(lockErrno);
    }
    ::close(lockFd);
    return false;
  }
  fd = lockFd;
  // The holder's id, for the message another node gets; the lock works without it (a full
  // disk may refuse even these bytes).
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied first because a shorter id would leave old digits behind: 99 written over 12345 would
  // read as 99, a newline, then 45.
  if (::ftruncate(fd, 0) == 0) {
    (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return true;
}

void DataDirectoryLock::release() {
  if (fd >= 0) {
    ::close(fd);  // closing the only descriptor releases the lock
    fd = -1;
  }
}

}  // namespace Quorvel
