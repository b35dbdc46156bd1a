#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace Quorvel {

// File handling both wallet kinds share: one writer per wallet file, temporaries with unique
// names, and replacement by rename that reaches the disk.
//
// Locks are flock(2) locks on the wallet file itself, so they belong to one open file
// description: two objects of one process that open the file each are refused like two
// processes, and the kernel drops a lock when its holder dies. A file is replaced by renaming
// a new file over it, so every lock is taken on the file the path names at that moment (one
// found replaced while waiting is opened again), and a new file is locked before it is
// renamed into place: the lock passes from the old file to the new one without a gap.
// A legacy load or save holds the lock only while it reads the file or renames the new one
// in, never across the key derivation or the observers told of a load (the payment service
// holds its file's lock for as long as it has the file open).
//
// Paths are opened without waiting (O_NONBLOCK), so a FIFO or a device at a wallet's path is
// refused at once (EINVAL) instead of waiting for a writer. Exclusive locks are taken through
// descriptors open for writing: where flock is emulated with byte-range locks (NFS), an
// exclusive lock needs one.
//
// A temporary is locked by its writer from its creation until it is renamed into place or
// removed, so a temporary no one holds is a leftover of a writer that died, and only such
// leftovers are removed (removeDeadTemporaries).
//
// Failures are std::system_error with the system's error code and a text naming the file.
namespace WalletFiles {

// Far above any wallet (a container of a million addresses makes about 72 MB); a larger file
// is refused before it is read.
const uint64_t MAX_FILE_SIZE = uint64_t(128) << 20;

// How long a legacy save or load waits for a lock another holds before it gives up.
const std::chrono::milliseconds LOCK_WAIT = std::chrono::seconds(60);

// An owned descriptor with its lock; released when it goes. Move-only.
class FileLock {
public:
  FileLock() = default;
  explicit FileLock(int fd) : m_fd(fd) {}
  FileLock(FileLock&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  bool held() const { return m_fd >= 0; }
  int fd() const { return m_fd; }
  void release();

private:
  int m_fd = -1;
};

enum class LockMode { Shared, Exclusive };

// The file now at `path`, open without waiting on it (then back to blocking reads), for
// reading, or also for writing with `forWriting` (on a file its owner made read-only, or a
// read-only mount, for reading only: replaced by rename, it needs no more, and local flock
// locks it all the same). EINVAL, naming the file, for anything but a regular file (a FIFO,
// a device, a directory); the system's error (ENOENT when there is no file) otherwise.
FileLock openRegularFile(const std::string& path, bool forWriting);

// Opens the file now at `path` (openRegularFile; for writing when exclusive) and locks it.
// A lock held elsewhere is waited for up to `wait` (zero: refused at once). Errors: the
// system's (ENOENT when there is no file, EINVAL when it is no regular file); EWOULDBLOCK
// when another holder keeps the lock past the wait, the text naming the file.
FileLock lockFile(const std::string& path, LockMode mode, std::chrono::milliseconds wait);

// Refuses (ENOENT, the text naming the file) a symbolic link at `path` whose target is
// missing, a deleted file or an unmounted disk: the wallet belongs where the link points, and
// writing there anyway (or putting a file in the link's place) would leave it where the user
// will not look for it. Saves check this before their slow work and again when installing.
void refuseDanglingLink(const std::string& path);

// The whole file behind the lock. EINVAL for a directory or device, EFBIG beyond
// MAX_FILE_SIZE (refused before reading).
std::string readLockedFile(const FileLock& lock, const std::string& path);

// A new file beside `path`, named `path` + `suffix` + six random characters, created for its
// owner only (0600) and locked exclusively at once (through a descriptor of its own), then
// holding `contents`, flushed and closed (a failed close is a failed write). Removed again on
// failure. The lock is held until `lock` goes: the temporary is not taken for a leftover.
struct Temporary {
  std::string name;
  FileLock lock;
};
Temporary writeTemporary(const std::string& path, const std::string& suffix, const std::string& contents);

// Makes renames in the directory holding `path` durable; a failure is a failed save.
void syncDirectoryOf(const std::string& path);

// Removes the leftovers of dead writers beside `path`: files named `path` + `suffix` + six
// characters that no one holds locked. A temporary whose writer still lives (locked), and
// anything that is no regular file, stays. Best effort: a failure only leaves a file behind.
void removeDeadTemporaries(const std::string& path, const std::string& suffix) noexcept;

// Writes `contents` to a temporary (see writeTemporary), takes the exclusive lock of the file
// now at `path` (waiting up to `wait`), renames the temporary over it (or, when there is
// none, into place without replacing one that appears meanwhile) and syncs the directory.
// A crash leaves the old file or the new one whole; the temporary never outlives a failure.
// Leftovers of dead writers with the same suffix go after a save (removeDeadTemporaries).
// Returns the lock on the file installed, so a caller may keep holding it.
FileLock replaceFile(const std::string& path, const std::string& suffix, const std::string& contents,
                     std::chrono::milliseconds wait);

}  // namespace WalletFiles
}  // namespace Quorvel
