#include "core-storage/BlockFileStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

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

void writeAt(int fd, const void* data, size_t size, uint64_t offset, const char* what) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd, static_cast<const uint8_t*>(data) + done, size - done,
                         static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      throw std::runtime_error(std::string("BlockFileStore: write of ") + what +
                               " failed: " + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
}

uint64_t fileSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    throw std::runtime_error(std::string("BlockFileStore: fstat failed: ") + std::strerror(errno));
  }
  return static_cast<uint64_t>(st.st_size);
}

int openFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw std::runtime_error(errorText("BlockFileStore: cannot open", path));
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

void writeMagic(int fd, const char* magic) {
  if (::ftruncate(fd, 0) != 0) {
    throw std::runtime_error(std::string("BlockFileStore: truncate failed: ") + std::strerror(errno));
  }
  writeAt(fd, magic, MAGIC_SIZE, 0, "magic");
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
  std::string blocksPath = directory + "/" + prefix + "blocks.dat";
  std::string indexPath = directory + "/" + prefix + "blockindexes.dat";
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
      writeMagic(blocksFd, BLOCKS_MAGIC);
    }
    if (indexState == MagicState::missing) {
      writeMagic(indexFd, INDEX_MAGIC);
    }
  } catch (...) {
    close();
    throw;
  }

  uint64_t blocksSize = fileSize(blocksFd);
  uint64_t indexSize = fileSize(indexFd);
  size_t indexed = static_cast<size_t>((indexSize - MAGIC_SIZE) / 8);
  std::vector<uint8_t> indexBytes(indexed * 8);
  if (indexed != 0 && !readAt(indexFd, indexBytes.data(), indexBytes.size(), MAGIC_SIZE)) {
    indexed = 0;
  }
  uint64_t expected = MAGIC_SIZE;
  std::vector<uint8_t> payload;
  for (size_t i = 0; i < indexed; ++i) {
    uint64_t offset = getLe(&indexBytes[i * 8], 8);
    uint8_t header[RECORD_HEADER];
    // Records follow each other without gaps; anything else is damage.
    if (offset != expected || offset + RECORD_HEADER > blocksSize ||
        !readAt(blocksFd, header, RECORD_HEADER, offset)) {
      break;
    }
    uint32_t size = static_cast<uint32_t>(getLe(header, 4));
    if (size > MAX_RECORD_SIZE || offset + RECORD_HEADER + size > blocksSize) {
      break;
    }
    payload.resize(size);
    if (!readAt(blocksFd, payload.data(), size, offset + RECORD_HEADER) ||
        checksum(payload.data(), size) != getLe(header + 4, 8)) {
      break;
    }
    offsets.push_back(offset);
    expected = offset + RECORD_HEADER + size;
  }
  dropped = indexed - offsets.size();
  blocksEnd = expected;
  // Cut the unindexed or damaged tail of both files.
  if (blocksSize != blocksEnd || indexSize != MAGIC_SIZE + offsets.size() * 8) {
    truncateTo(offsets.size());
  }
  return offsets.size();
}

void BlockFileStore::truncateTo(size_t count) {
  offsets.resize(count);
  if (::ftruncate(indexFd, static_cast<off_t>(MAGIC_SIZE + count * 8)) != 0 ||
      ::ftruncate(blocksFd, static_cast<off_t>(blocksEnd)) != 0) {
    throw std::runtime_error(std::string("BlockFileStore: truncate failed: ") + std::strerror(errno));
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
  writeAt(blocksFd, bytes.data(), bytes.size(), offset, "block");
  uint8_t entry[8];
  putLe(entry, offset, 8);
  writeAt(indexFd, entry, 8, MAGIC_SIZE + offsets.size() * 8, "index");
  offsets.push_back(offset);
  blocksEnd = offset + bytes.size();
}

void BlockFileStore::popBack() {
  if (offsets.empty()) {
    return;
  }
  // Index first: a crash between the two cuts leaves an unindexed tail, which open cuts.
  blocksEnd = offsets.back();
  offsets.pop_back();
  if (::ftruncate(indexFd, static_cast<off_t>(MAGIC_SIZE + offsets.size() * 8)) != 0 ||
      ::ftruncate(blocksFd, static_cast<off_t>(blocksEnd)) != 0) {
    throw std::runtime_error(std::string("BlockFileStore: truncate failed: ") + std::strerror(errno));
  }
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
    writeAt(fd, bytes.data(), bytes.size(), 0, "list");
  } catch (const std::exception&) {
    ok = false;
  }
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  return ok && ::rename(temporary.c_str(), path.c_str()) == 0;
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
