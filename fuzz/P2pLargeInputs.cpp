// Writes two inputs of p2p-fuzz's Levin frame reader (first byte 2) of one mebibyte each, far above
// what a socket buffer holds, into the folder given (made if missing):
//   junk-after-a-refused-header  zeros after the mode byte: the first header is refused, and
//                                the rest of the input is never read;
//   whole-frames                 a frame within the handshake cap, then one frame of all the
//                                rest, which the reader reads to its last byte.
// They are made at test time (see fuzz/node.cmake) so that no mebibyte sits in the tree.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "P2p/LevinProtocol.h"

namespace {

const size_t INPUT_BYTES = 1024 * 1024;
const uint8_t LEVIN_FRAMES = 2;  // p2p-fuzz's mode byte of the frame reader

void putLittleEndian(std::vector<uint8_t>& out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) {
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

// A notification frame with a body of `size` bytes that differ from frame to frame.
void putFrame(std::vector<uint8_t>& out, size_t size, uint8_t seed) {
  putLittleEndian(out, Quorvel::LevinProtocol::SIGNATURE, 8);
  putLittleEndian(out, size, 8);
  out.push_back(0);               // expects no response
  putLittleEndian(out, 1001, 4);  // command
  putLittleEndian(out, 0, 4);     // result code
  putLittleEndian(out, Quorvel::LevinProtocol::FLAG_REQUEST, 4);
  putLittleEndian(out, Quorvel::LevinProtocol::PROTOCOL_VERSION, 4);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(static_cast<uint8_t>(seed + i * 7 + (i >> 8)));
  }
}

bool write(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  file.close();
  if (!file) {
    std::fprintf(stderr, "p2p-large-inputs: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: p2p-large-inputs FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  if (made) {
    std::fprintf(stderr, "p2p-large-inputs: cannot make %s: %s\n", folder.c_str(), made.message().c_str());
    return 1;
  }

  std::vector<uint8_t> junk(INPUT_BYTES, 0);
  junk[0] = LEVIN_FRAMES;

  const size_t header = Quorvel::LevinProtocol::HEADER_SIZE;
  const size_t first = 60000;  // within the 64 KiB handshake cap
  std::vector<uint8_t> frames{LEVIN_FRAMES};
  putFrame(frames, first, 1);
  putFrame(frames, INPUT_BYTES - frames.size() - header, 2);

  return write(folder + "/junk-after-a-refused-header", junk) && write(folder + "/whole-frames", frames) ? 0
                                                                                                         : 1;
}
