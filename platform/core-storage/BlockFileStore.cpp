#include "core-storage/BlockFileStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/BlockchainStorage.h"
#include "crypto/FastHash.h"

namespace Quorvel {

namespace {

const char BLOCKS_MAGIC[8] = {'Q', 'V', 'B', 'L', 'O', 'C', 'K', 'S'};
const char INDEX_MAGIC[8] = {'Q', 'V', 'I', 'N', 'D', 'E', 'X', '1'};
const size_t MAGIC_SIZE = 8;
const size_t RECORD_HEADER = 12;
const char BLOBS_MAGIC[8] = {'Q', 'V', 'B', 'L', 'O', 'B', 'S', '1'};

std::string errorText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

void putLe(uint8_t* out, uint64_t value, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    out[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

uint64_t getLe(const uint8_t* in, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) {
    value |= static_cast<uint64_t>(in[i]) << (8 * i);
  }
  return value;
}

uint64_t checksum(const uint8_t* data, size_t size) {
  Crypto::Hash hash = Crypto::fastHash(data, size);
  return getLe(hash.data, 8);
}

bool readAt(int fd, void* data, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    ssize_t n =
        ::pread(fd, static_cast<uint8_t*>(data) + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Throws StorageError "write of <what> to <path> at offset <offset> failed: <error>".
void writeAt(int fd, const void* data, size_t size, uint64_t offset, const char* what, const std::string& path) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd, static_cast<const uint8_t*>(data) + done, size - done,
                         static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      // A short write leaves errno as it was: say what happened instead.
      const std::string reason = n < 0 ? std::strerror(errno) : "nothing written";
      throw StorageError(std::string("write of ") + what + " to " + path + " at offset " +
                         std::to_string(offset + done) + " failed: " + reason);
    }
    done += static_cast<size_t>(n);
  }
}

uint64_t fileSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    throw StorageError(std::string("BlockFileStore: fstat failed: ") + std::strerror(errno));
  }
  return static_cast<uint64_t>(st.st_size);
}

const int SIDE_FILE_NAMES = 1001;  // per file and height: ".cut-<height>", then ".1" to ".1000"

// Copies bytes [from, end of file) of `fd` into a new file "<path>.cut-<height>" (".1", ".2"
// ... appended when taken) and returns its path; an empty range writes nothing and returns "".
// `clearCommand` is what removes the side files of both chain files, for the message given
// when every name is taken.
std::string keepTail(int fd, const std::string& path, uint64_t from, size_t height, const std::string& clearCommand) {
  const uint64_t end = fileSize(fd);
  if (end <= from) {
    return std::string();
  }
  std::string sidePath;
  int out = -1;
  for (int attempt = 0; out < 0; ++attempt) {
    sidePath = path + ".cut-" + std::to_string(height) + (attempt == 0 ? "" : "." + std::to_string(attempt));
    out = ::open(sidePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0 && errno == EEXIST && attempt + 1 == SIDE_FILE_NAMES) {
      const std::string folder = path.substr(0, path.rfind('/') + 1);
      throw StorageError("cannot create " + sidePath + ": the " + std::to_string(SIDE_FILE_NAMES) +
                         " side file names of height " + std::to_string(height) + " are all taken in " + folder +
                         " by earlier cuts; move them elsewhere or clear them with: " + clearCommand +
                         "; nothing was cut from " + path);
    }
    if (out < 0 && errno != EEXIST) {
      throw StorageError(errorText("cannot create", sidePath) + "; nothing was cut from " + path);
    }
  }
  std::vector<uint8_t> buffer(1 << 20);
  try {
    for (uint64_t at = from; at < end;) {
      size_t chunk = static_cast<size_t>(std::min<uint64_t>(buffer.size(), end - at));
      if (!readAt(fd, buffer.data(), chunk, at)) {
        throw StorageError(errorText("cannot read", path));
      }
      writeAt(out, buffer.data(), chunk, at - from, "cut bytes", sidePath);
      at += chunk;
    }
    if (::fsync(out) != 0) {
      throw StorageError(errorText("cannot flush", sidePath));
    }
  } catch (const StorageError& e) {
    ::close(out);
    ::unlink(sidePath.c_str());
    throw StorageError(std::string(e.what()) + "; nothing was cut from " + path);
  }
  ::close(out);
  return sidePath;
}

int openFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw StorageError(errorText("BlockFileStore: cannot open", path));
  }
  return fd;
}

enum class MagicState { present, missing, foreign };

// Reads only. A file shorter than the magic is taken for a new one when its bytes begin the
// magic (empty, or the first write cut short); anything else is someone else's file.
MagicState magicState(int fd, const char* magic) {
  const uint64_t size = fileSize(fd);
  char found[MAGIC_SIZE];
  const size_t length = static_cast<size_t>(std::min<uint64_t>(size, MAGIC_SIZE));
  if (length != 0 && !readAt(fd, found, length, 0)) {
    return MagicState::foreign;
  }
  if (std::memcmp(found, magic, length) != 0) {
    return MagicState::foreign;
  }
  return size < MAGIC_SIZE ? MagicState::missing : MagicState::present;
}

void writeMagic(int fd, const char* magic, const std::string& path) {
  if (::ftruncate(fd, 0) != 0) {
    throw StorageError(errorText("BlockFileStore: cannot truncate", path));
  }
  writeAt(fd, magic, MAGIC_SIZE, 0, "magic", path);
}

}  // namespace

BlockFileStore::BlockFileStore() {}

BlockFileStore::~BlockFileStore() {
  close();
}

void BlockFileStore::close() {
  if (blocksFd >= 0) {
    ::close(blocksFd);
  }
  if (indexFd >= 0) {
    ::close(indexFd);
  }
  blocksFd = -1;
  indexFd = -1;
  offsets.clear();
  blocksEnd = 0;
}

size_t BlockFileStore::open(const std::string& directory, const std::string& prefix) {
  close();
  blocksPath = directory + "/" + prefix + "blocks.dat";
  indexPath = directory + "/" + prefix + "blockindexes.dat";
  cut = Cut();
  rebuilt = 0;
  blocksFd = openFile(blocksPath);
  try {
    indexFd = openFile(indexPath);
  } catch (...) {
    close();
    throw;
  }
  // Both files are judged before either is written, so a refused pair is left as it was.
  const MagicState blocksState = magicState(blocksFd, BLOCKS_MAGIC);
  const MagicState indexState = magicState(indexFd, INDEX_MAGIC);
  if (blocksState == MagicState::foreign || indexState == MagicState::foreign) {
    close();
    throw std::runtime_error("BlockFileStore: " + blocksPath + " or " + indexPath + " is not a block file");
  }
  try {
    if (blocksState == MagicState::missing) {
      writeMagic(blocksFd, BLOCKS_MAGIC, blocksPath);
    }
    if (indexState == MagicState::missing) {
      writeMagic(indexFd, INDEX_MAGIC, indexPath);
    }
  } catch (...) {
    close();
    throw;
  }

  const uint64_t blocksSize = fileSize(blocksFd);
  const uint64_t indexSize = fileSize(indexFd);
  const size_t indexed = static_cast<size_t>((indexSize - MAGIC_SIZE) / 8);
  std::vector<uint8_t> indexBytes(indexed * 8);
  if (indexed != 0 && !readAt(indexFd, indexBytes.data(), indexBytes.size(), MAGIC_SIZE)) {
    close();
    throw StorageError(errorText("BlockFileStore: cannot read", indexPath));
  }
  // The records are self-delimiting and checksummed: walking them finds the chain whatever the
  // index says. The index only speeds up reads, so entries it lacks or gets wrong are rebuilt.
  uint64_t at = MAGIC_SIZE;
  std::string damage;
  RecordCheck check = RecordCheck::good;
  uint64_t next = 0;
  while (at < blocksSize && (check = checkRecord(at, blocksSize, next, damage)) == RecordCheck::good) {
    offsets.push_back(at);
    at = next;
  }
  blocksEnd = at;
  const size_t found = offsets.size();
  size_t firstWrong = 0;
  while (firstWrong < std::min(indexed, found) && getLe(&indexBytes[firstWrong * 8], 8) == offsets[firstWrong]) {
    ++firstWrong;
  }
  try {
    // Entries below the chain's end first: the side files below copy only what lies past it.
    if (firstWrong < found) {
      std::vector<uint8_t> entries((found - firstWrong) * 8);
      for (size_t i = firstWrong; i < found; ++i) {
        putLe(&entries[(i - firstWrong) * 8], offsets[i], 8);
        if (i >= indexed || getLe(&indexBytes[i * 8], 8) != offsets[i]) {
          ++rebuilt;
        }
      }
      writeAt(indexFd, entries.data(), entries.size(), MAGIC_SIZE + firstWrong * 8, "rebuilt index entries",
              indexPath);
    }
    if (blocksEnd < blocksSize && (check != RecordCheck::cutShort || indexed > found)) {
      // Damage, or an indexed block that is not all there: keep what is cut, so nothing an
      // operator may want back is lost. It counts as what the index held past the chain, or
      // as the damaged record and those after it that still verify, whichever is more.
      size_t damaged = 1;
      std::string unused;
      for (uint64_t from = next; from != 0 && from < blocksSize; from = next) {
        if (checkRecord(from, blocksSize, next, unused) != RecordCheck::good) {
          break;
        }
        ++damaged;
      }
      cutAt(found, blocksPath, blocksEnd, damage, found + std::max(indexed > found ? indexed - found : 0, damaged));
    } else if (indexed > found) {
      // The block file ends cleanly, yet the index names blocks past its end.
      cutAt(found, indexPath, MAGIC_SIZE + found * 8,
            "index entry names offset " + std::to_string(getLe(&indexBytes[found * 8], 8)) +
                ", past the last record, which ends at " + std::to_string(blocksEnd),
            indexed);
    } else if (blocksEnd < blocksSize) {
      // The start of one record without its index entry: a write that was cut short (a killed
      // process, a full disk). Never part of the chain; cut without a copy.
      truncateBlocks();
    }
    if (fileSize(indexFd) != MAGIC_SIZE + found * 8) {
      truncateIndex();  // half an entry: a write cut short
    }
  } catch (...) {
    close();
    throw;
  }
  return offsets.size();
}

BlockFileStore::RecordCheck BlockFileStore::checkRecord(uint64_t at, uint64_t end, uint64_t& next,
                                                        std::string& reason) const {
  next = 0;
  uint8_t header[RECORD_HEADER];
  if (end - at < RECORD_HEADER) {
    reason = "record header cut short by the end of the file";
    return RecordCheck::cutShort;
  }
  if (!readAt(blocksFd, header, RECORD_HEADER, at)) {
    reason = std::string("record header unreadable: ") + std::strerror(errno);
    return RecordCheck::damaged;
  }
  const uint32_t size = static_cast<uint32_t>(getLe(header, 4));
  if (size > MAX_RECORD_SIZE) {
    reason = "record size " + std::to_string(size) + " is above the limit";
    return RecordCheck::damaged;
  }
  if (end - at - RECORD_HEADER < size) {
    reason = "record of " + std::to_string(size) + " bytes runs past the end of the file";
    return RecordCheck::cutShort;
  }
  next = at + RECORD_HEADER + size;
  std::vector<uint8_t> payload(size);
  if (size != 0 && !readAt(blocksFd, payload.data(), size, at + RECORD_HEADER)) {
    reason = std::string("record unreadable: ") + std::strerror(errno);
    return RecordCheck::damaged;
  }
  if (checksum(payload.data(), size) != getLe(header + 4, 8)) {
    reason = "checksum mismatch";
    return RecordCheck::damaged;
  }
  return RecordCheck::good;
}

void BlockFileStore::cutFrom(size_t height, const std::string& reason) {
  if (height >= offsets.size()) {
    return;
  }
  cutAt(height, blocksPath, offsets[height], reason, offsets.size());
}

void BlockFileStore::cutAt(size_t height, const std::string& file, uint64_t offset, const std::string& reason,
                           size_t indexed) {
  Cut made;
  made.height = height;
  made.blocks = indexed - height;
  made.file = file;
  made.offset = offset;
  made.reason = reason;
  const uint64_t keepBlocks = height < offsets.size() ? offsets[height] : blocksEnd;
  const std::string clearCommand = "rm '" + blocksPath + "'.cut-* '" + indexPath + "'.cut-*";
  // Both side files are written before anything is cut.
  std::string keptBlocks = keepTail(blocksFd, blocksPath, keepBlocks, height, clearCommand);
  std::string keptIndex;
  try {
    keptIndex = keepTail(indexFd, indexPath, MAGIC_SIZE + height * 8, height, clearCommand);
  } catch (...) {
    if (!keptBlocks.empty()) {
      ::unlink(keptBlocks.c_str());
    }
    throw;
  }
  blocksEnd = keepBlocks;
  truncateTo(height);
  // A second cut at the same open (a record the caller refused) lies below the first.
  made.blocks += cut.blocks;
  made.keptFiles = cut.keptFiles;
  for (const std::string& kept : {keptBlocks, keptIndex}) {
    if (!kept.empty()) {
      made.keptFiles.push_back(kept);
    }
  }
  cut = made;
}

void BlockFileStore::truncateTo(size_t count) {
  offsets.resize(count);
  truncateIndex();
  truncateBlocks();
}

void BlockFileStore::truncateIndex() {
  if (::ftruncate(indexFd, static_cast<off_t>(MAGIC_SIZE + offsets.size() * 8)) != 0) {
    throw StorageError(errorText("BlockFileStore: cannot truncate", indexPath));
  }
}

void BlockFileStore::truncateBlocks() {
  if (::ftruncate(blocksFd, static_cast<off_t>(blocksEnd)) != 0) {
    throw StorageError(errorText("BlockFileStore: cannot truncate", blocksPath));
  }
}

void BlockFileStore::pushBack(const std::vector<uint8_t>& record) {
  if (record.size() > MAX_RECORD_SIZE) {
    throw std::runtime_error("BlockFileStore: record too large");
  }
  std::vector<uint8_t> bytes(RECORD_HEADER + record.size());
  putLe(bytes.data(), record.size(), 4);
  putLe(bytes.data() + 4, checksum(record.data(), record.size()), 8);
  if (!record.empty()) {
    std::memcpy(bytes.data() + RECORD_HEADER, record.data(), record.size());
  }
  uint64_t offset = blocksEnd;
  uint8_t entry[8];
  putLe(entry, offset, 8);
  try {
    writeAt(blocksFd, bytes.data(), bytes.size(), offset, "a block record", blocksPath);
    writeAt(indexFd, entry, 8, MAGIC_SIZE + offsets.size() * 8, "an index entry", indexPath);
  } catch (const StorageError&) {
    // Give back what the partial write took; were that to fail too, what is left is an
    // unindexed tail, which the next write overwrites and the next open cuts.
    (void)::ftruncate(indexFd, static_cast<off_t>(MAGIC_SIZE + offsets.size() * 8));
    (void)::ftruncate(blocksFd, static_cast<off_t>(blocksEnd));
    throw;
  }
  offsets.push_back(offset);
  blocksEnd = offset + bytes.size();
}

void BlockFileStore::popBack() {
  if (offsets.empty()) {
    return;
  }
  // Index first: once its entry is gone the block is gone; the record left behind is an
  // unindexed tail, which the next write overwrites and the next open cuts.
  if (::ftruncate(indexFd, static_cast<off_t>(MAGIC_SIZE + (offsets.size() - 1) * 8)) != 0) {
    throw StorageError(errorText("BlockFileStore: cannot truncate", indexPath));
  }
  blocksEnd = offsets.back();
  offsets.pop_back();
  (void)::ftruncate(blocksFd, static_cast<off_t>(blocksEnd));
}

std::vector<uint8_t> BlockFileStore::get(size_t index) const {
  uint64_t offset = offsets.at(index);
  uint8_t header[RECORD_HEADER];
  if (!readAt(blocksFd, header, RECORD_HEADER, offset)) {
    throw std::runtime_error("BlockFileStore: read failed");
  }
  std::vector<uint8_t> payload(static_cast<size_t>(getLe(header, 4)));
  if (!payload.empty() && !readAt(blocksFd, payload.data(), payload.size(), offset + RECORD_HEADER)) {
    throw std::runtime_error("BlockFileStore: read failed");
  }
  return payload;
}

bool saveBlobList(const std::string& path, const std::vector<std::vector<uint8_t>>& blobs) {
  std::vector<uint8_t> bytes(BLOBS_MAGIC, BLOBS_MAGIC + MAGIC_SIZE);
  std::vector<uint8_t> body;
  for (const auto& blob : blobs) {
    uint8_t size[4];
    putLe(size, blob.size(), 4);
    body.insert(body.end(), size, size + 4);
    body.insert(body.end(), blob.begin(), blob.end());
  }
  uint8_t header[16];
  putLe(header, body.size(), 8);
  putLe(header + 8, checksum(body.data(), body.size()), 8);
  bytes.insert(bytes.end(), header, header + 16);
  bytes.insert(bytes.end(), body.begin(), body.end());
  std::string temporary = path + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return false;
  }
  bool ok = true;
  try {
    writeAt(fd, bytes.data(), bytes.size(), 0, "list", temporary);
  } catch (const std::exception&) {
    ok = false;
  }
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.c_str());  // a partial list only takes space (the disk may be full)
  }
  return ok;
}

bool loadBlobList(const std::string& path, std::vector<std::vector<uint8_t>>& blobs) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  uint64_t size = fileSize(fd);
  uint8_t header[MAGIC_SIZE + 16];
  bool ok = size >= sizeof(header) && readAt(fd, header, sizeof(header), 0) &&
            std::memcmp(header, BLOBS_MAGIC, MAGIC_SIZE) == 0 &&
            getLe(header + 8, 8) == size - sizeof(header);
  std::vector<uint8_t> body;
  if (ok) {
    body.resize(static_cast<size_t>(size - sizeof(header)));
    ok = (body.empty() || readAt(fd, body.data(), body.size(), sizeof(header))) &&
         checksum(body.data(), body.size()) == getLe(header + 16, 8);
  }
  ::close(fd);
  if (!ok) {
    return false;
  }
  std::vector<std::vector<uint8_t>> result;
  size_t position = 0;
  while (position < body.size()) {
    if (body.size() - position < 4) {
      return false;
    }
    size_t length = static_cast<size_t>(getLe(&body[position], 4));
    position += 4;
    if (body.size() - position < length) {
      return false;
    }
    result.emplace_back(body.begin() + position, body.begin() + position + length);
    position += length;
  }
  blobs = std::move(result);
  return true;
}

}  // namespace Quorvel
