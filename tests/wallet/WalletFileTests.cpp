// The encrypted wallet file and its atomic replacement.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "Logging/ConsoleLogger.h"
#include "chain/Currency.h"
#include "unit-support/INodeStubs.h"
#include "unit-support/TemporaryWriterProcess.h"
#include "wallet-sealing/WalletErrorCodes.h"
#include "wallet-sealing/WalletFiles.h"
#include "wallet/WalletFile.h"
#include "wallet/WalletLegacy.h"

using namespace Quorvel;

namespace {

std::error_code codeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::system_error& e) {
    return e.code();
  }
  return std::error_code();
}

std::string text(const SecretBytes& bytes) {
  return std::string(bytes.chars(), bytes.size());
}

std::string readSample(const std::string& name) {
  std::ifstream in(std::string(QUORVEL_WALLET_TEST_DATA) + "/" + name, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void putU64(std::string& s, size_t at, uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    s[at + i] = static_cast<char>(value >> (8 * i));
  }
}

TEST(WalletFile, SealedPayloadOpensOnlyWithItsPasswordAndUntouched) {
  std::string payload("keys and cache\0with a zero byte", 31);
  std::string sealed = sealWalletPayload(payload, "right");
  EXPECT_EQ(payload, text(openWalletPayload(sealed, "right")));
  EXPECT_EQ(std::string::npos, sealed.find("keys and cache"));
  EXPECT_NE(sealed, sealWalletPayload(payload, "right"));  // fresh salt and nonce
  EXPECT_EQ(WalletSealing::HEADER_SIZE + payload.size() + WalletSealing::TAG_SIZE, sealed.size());

  auto wrongPassword = error::make_error_code(error::WRONG_PASSWORD);
  auto wrongVersion = error::make_error_code(error::WRONG_VERSION);
  auto damagedData = error::make_error_code(error::INTERNAL_WALLET_ERROR);
  EXPECT_EQ(wrongPassword, codeOf([&] { openWalletPayload(sealed, "wrong"); }));
  EXPECT_EQ(wrongPassword, codeOf([&] { openWalletPayload(sealed, ""); }));

  struct Damage {
    size_t offset;
    std::error_code expected;
  };
  // magic, version, content kind, KDF limits (made huge), salt, key check, nonce, sealed
  // bytes, tag
  for (const Damage& d : {Damage{0, wrongVersion}, Damage{8, wrongVersion}, Damage{9, wrongVersion},
                          Damage{17, wrongVersion}, Damage{25, wrongVersion}, Damage{28, wrongPassword},
                          Damage{45, wrongPassword}, Damage{70, damagedData}, Damage{90, damagedData},
                          Damage{sealed.size() - 1, damagedData}}) {
    std::string damaged = sealed;
    damaged[d.offset] = static_cast<char>(damaged[d.offset] ^ 0x80);
    EXPECT_EQ(d.expected, codeOf([&] { openWalletPayload(damaged, "right"); })) << d.offset;
  }
  EXPECT_EQ(wrongVersion, codeOf([&] { openWalletPayload(sealed.substr(0, 40), "right"); }));
  EXPECT_EQ(damagedData, codeOf([&] { openWalletPayload(sealed.substr(0, sealed.size() - 1), "right"); }));
}

// The earlier format carries its key derivation limits in a header nothing authenticates
// before the derivation: one asking for more than the caps (here 4 passes over 1 GiB) is
// refused before deriving, like a file of the current format.
TEST(WalletFile, KeyDerivationLimitsOfEveryFormatAreCapped) {
  const auto wrongVersion = error::make_error_code(error::WRONG_VERSION);
  const std::string earlier = readSample("legacy-v1.wallet");
  ASSERT_EQ("QVWALLET", earlier.substr(0, 8));
  const std::string current = sealWalletPayload("payload", "legacy sample");
  struct Case {
    const char* name;
    const std::string* file;
    size_t opsAt;
    uint64_t ops;
    uint64_t memory;
  };
  const Case cases[] = {
      {"earlier, 1 GiB and 4 passes", &earlier, 9, 4, 1ull << 30},
      {"earlier, 4 passes", &earlier, 9, 4, 19ull << 20},
      {"earlier, 1 GiB", &earlier, 9, 2, 1ull << 30},
      {"current, 1 GiB and 4 passes", &current, 10, 4, 1ull << 30},
      {"current, below the minimum memory", &current, 10, 2, 1},
  };
  for (const Case& c : cases) {
    std::string asking = *c.file;
    putU64(asking, c.opsAt, c.ops);
    putU64(asking, c.opsAt + 8, c.memory);
    EXPECT_EQ(wrongVersion, codeOf([&] { openWalletPayload(asking, "legacy sample"); })) << c.name;
  }
  EXPECT_LE(WalletSealing::MAX_MEMORY, 256ull << 20);
  EXPECT_LE(WalletSealing::MAX_OPS, 3u);
}

// The kind is authenticated: a sealed wallet container is no legacy wallet file.
TEST(WalletFile, SealedDataOfTheOtherKindIsRefused) {
  const std::string container = sealWalletData(SealedContent::WalletContainer,
                                               reinterpret_cast<const unsigned char*>("x"), 1, "p");
  EXPECT_EQ(error::make_error_code(error::WRONG_VERSION), codeOf([&] { openWalletPayload(container, "p"); }));
}

// A stated derivation cost (what fuzzing seals with) is written into the header and read
// back by the ordinary readers of both kinds; one no reader accepts is not written at all.
TEST(WalletFile, SealingAtAStatedCostOpensWithTheOrdinaryReaders) {
  using WalletSealing::KeyDerivationCost;
  const std::string payload("cheap\0payload", 13);
  const auto* bytes = reinterpret_cast<const unsigned char*>(payload.data());
  const KeyDerivationCost cheapest{WalletSealing::MIN_OPS, WalletSealing::MIN_MEMORY};
  const std::string sealed = sealWalletData(SealedContent::LegacyWallet, bytes, payload.size(), "p", cheapest);
  std::string stated = sealed.substr(10, 16);
  std::string expected;
  for (uint64_t v : {WalletSealing::MIN_OPS, WalletSealing::MIN_MEMORY}) {
    for (int i = 0; i < 8; ++i) {
      expected.push_back(static_cast<char>(v >> (8 * i)));
    }
  }
  EXPECT_EQ(expected, stated);
  EXPECT_EQ(payload, text(openWalletPayload(sealed, "p")));
  EXPECT_EQ(payload, text(openWalletData(SealedContent::WalletContainer,
                                         sealWalletData(SealedContent::WalletContainer, bytes, payload.size(), "p",
                                                        cheapest),
                                         "p")));
  EXPECT_EQ(error::make_error_code(error::WRONG_PASSWORD), codeOf([&] { openWalletPayload(sealed, "q"); }));

  const KeyDerivationCost refused[] = {
      {WalletSealing::MIN_OPS - 1, WalletSealing::MIN_MEMORY},
      {WalletSealing::MAX_OPS + 1, WalletSealing::MIN_MEMORY},
      {WalletSealing::MIN_OPS, WalletSealing::MIN_MEMORY - 1},
      {WalletSealing::MIN_OPS, WalletSealing::MAX_MEMORY + 1},
  };
  for (const KeyDerivationCost& cost : refused) {
    EXPECT_THROW(sealWalletData(SealedContent::LegacyWallet, bytes, payload.size(), "p", cost),
                 std::invalid_argument)
        << cost.ops << " passes over " << cost.memory << " bytes";
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::set<std::string> filesIn(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class ScratchDirectory {
public:
  ScratchDirectory() {
    std::string pattern = testing::TempDir() + "wallet-file-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

TEST(WalletFile, AtomicWriteReplacesTheFileForItsOwnerOnly) {
  ScratchDirectory directory;
  const std::string path = directory.path + "/w.wallet";

  writeFileAtomically(path, "first");
  // A file of another name beside it, readable by all: not ours to remove or to write into.
  { std::ofstream(path + ".new") << "stale"; }
  ::chmod((path + ".new").c_str(), 0644);
  // Temporaries of saves of this file: the one of a save killed before its rename goes at
  // the next save; the one of a save still under way (another process) stays.
  TestSupport::TemporaryWriterProcess dead(path, ".new-"), live(path, ".new-");
  dead.kill();
  const std::string liveName = std::filesystem::path(live.name()).filename().string();
  writeFileAtomically(path, "second");

  EXPECT_EQ("second", readFile(path));
  struct stat st;
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777u);
  EXPECT_EQ("stale", readFile(path + ".new"));
  EXPECT_EQ("live", readFile(live.name()));
  EXPECT_EQ((std::set<std::string>{"w.wallet", "w.wallet.new", liveName}), filesIn(directory.path));
  EXPECT_TRUE(live.release()) << "the writer of " << live.name() << " lost it";

  // A directory that does not exist: the error names the system's cause; nothing is left.
  EXPECT_EQ(std::errc::no_such_file_or_directory,
            codeOf([&] { writeFileAtomically(directory.path + "/missing/w", "x"); }));
  EXPECT_EQ((std::set<std::string>{"w.wallet", "w.wallet.new"}), filesIn(directory.path));
}

int accessModeOf(int fd) {
  return ::fcntl(fd, F_GETFL) & O_ACCMODE;
}

// Exclusive locks are held through descriptors open for writing: where flock is emulated by
// byte-range locks (NFS), an exclusive lock needs one. A file its owner made read-only is
// still saved over (by rename, its directory being writable), as it was before the locks.
TEST(WalletFile, ExclusiveLocksAreHeldThroughDescriptorsOpenForWriting) {
  ScratchDirectory directory;
  const std::string path = directory.path + "/w.wallet";
  writeFileAtomically(path, "first");
  {
    const WalletFiles::FileLock lock =
        WalletFiles::lockFile(path, WalletFiles::LockMode::Exclusive, std::chrono::milliseconds(0));
    EXPECT_NE(O_RDONLY, accessModeOf(lock.fd())) << "the lock of the wallet file";
  }
  {
    const WalletFiles::Temporary temporary = WalletFiles::writeTemporary(path, ".new-", "x");
    EXPECT_NE(O_RDONLY, accessModeOf(temporary.lock.fd())) << "the lock of a temporary";
    ::unlink(temporary.name.c_str());
  }
  {
    const WalletFiles::FileLock installed =
        WalletFiles::replaceFile(path, ".new-", "second", WalletFiles::LOCK_WAIT);
    EXPECT_NE(O_RDONLY, accessModeOf(installed.fd())) << "the lock of the file installed";
  }

  auto saveOverReadOnlyFile = [&] {
    if (::chmod(path.c_str(), 0400) != 0) {
      return std::string("chmod failed");
    }
    try {
      writeFileAtomically(path, "third");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return readFile(path) == "third" ? std::string() : std::string("the file was not replaced");
  };
  if (::geteuid() != 0) {
    EXPECT_EQ("", saveOverReadOnlyFile());
    return;
  }
  // Root may write any file: the owner here is an ordinary user, in a process of its own.
  const uid_t nobody = 65534;
  ASSERT_EQ(0, ::chown(directory.path.c_str(), nobody, nobody));
  ASSERT_EQ(0, ::chown(path.c_str(), nobody, nobody));
  const pid_t child = ::fork();
  ASSERT_LE(0, child);
  if (child == 0) {
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
      ::_exit(77);
    }
    ::_exit(saveOverReadOnlyFile().empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));  // the save itself is bounded by its lock wait
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "no ordinary user to own the read-only file here (setuid refused)";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the owner's read-only file was not saved over";
  EXPECT_EQ("third", readFile(path));
}

// Two writers saving one wallet at once (a wallet opened twice; each thread opens the file
// on its own, as another process would) are serialised: every save succeeds, the file is
// always one of them whole, and no temporary is left.
TEST(WalletFile, ConcurrentSavesOfOneFileAllSucceedAndLeaveOneWholeFile) {
  ScratchDirectory directory;
  const std::string path = directory.path + "/w.wallet";
  const int SAVES = 200;
  auto contentOf = [](char writer, int save) { return std::string(4096, writer) + std::to_string(save); };
  auto saver = [&](char writer) {
    int failures = 0;
    std::string firstFailure;
    for (int i = 0; i < SAVES; ++i) {
      try {
        writeFileAtomically(path, contentOf(writer, i));
      } catch (const std::system_error& e) {
        if (failures++ == 0) {
          firstFailure = e.what();
        }
      }
    }
    return std::make_pair(failures, firstFailure);
  };
  auto a = std::async(std::launch::async, saver, 'a');
  auto b = std::async(std::launch::async, saver, 'b');
  ASSERT_EQ(std::future_status::ready, a.wait_for(std::chrono::minutes(5))) << "saves never ended";
  ASSERT_EQ(std::future_status::ready, b.wait_for(std::chrono::minutes(5))) << "saves never ended";
  const auto resultA = a.get();
  const auto resultB = b.get();
  EXPECT_EQ(0, resultA.first) << resultA.second;
  EXPECT_EQ(0, resultB.first) << resultB.second;
  const std::string last = readFile(path);
  EXPECT_TRUE(last == contentOf('a', SAVES - 1) || last == contentOf('b', SAVES - 1)) << last.size() << " bytes";
  EXPECT_EQ(std::set<std::string>{"w.wallet"}, filesIn(directory.path));
}

// A save waits for a load in progress (its shared lock on the file, here taken as another
// process would) and replaces the file only after it.
TEST(WalletFile, SaveWaitsUntilALoadHoldingTheFileEnds) {
  ScratchDirectory directory;
  const std::string path = directory.path + "/w.wallet";
  writeFileAtomically(path, "old");
  const int loader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_LE(0, loader);
  ASSERT_EQ(0, ::flock(loader, LOCK_SH));

  auto save = std::async(std::launch::async, [&] { writeFileAtomically(path, "new"); });
  // However late the saver runs, it may not replace the file while the load holds it.
  EXPECT_EQ(std::future_status::timeout, save.wait_for(std::chrono::milliseconds(300)));
  EXPECT_EQ("old", readFile(path));
  ::close(loader);
  ASSERT_EQ(std::future_status::ready, save.wait_for(std::chrono::seconds(60))) << "the save never ended";
  save.get();
  EXPECT_EQ("new", readFile(path));
}

// A wallet file written by an earlier build of this library (the sample beside these tests,
// made before the unconfirmed sends were saved with the wallet) opens with its password and
// shows what it held: the account, both transactions, the transfer and the balances.
TEST(WalletFile, FileOfAnEarlierBuildStillOpens) {
  const std::string path = std::string(QUORVEL_WALLET_TEST_DATA) + "/legacy-v1.wallet";
  const std::string password = "legacy sample";
  Logging::ConsoleLogger logger(Logging::ERROR);
  Currency currency(CurrencyBuilder(logger).currency());
  INodeDummyStub node;  // answers with no blocks: the saved state stays as it was
  WalletLegacy wallet(currency, node);

  EXPECT_EQ(error::make_error_code(error::WRONG_PASSWORD), codeOf([&] { loadWalletFile(wallet, path, "legacy"); }));
  loadWalletFile(wallet, path, password);
  EXPECT_EQ("BHyVzCB15wuSsayZa5Qtr9X9st95cF1ukEvx7xgP9gCwRPCh4MNp9f38QUzmCCtscZZtMTFPD4QC72UGMWbwyg767iX7sN5",
            wallet.getAddress());
  EXPECT_EQ(12345678100000u, wallet.actualBalance());
  EXPECT_EQ(11011u, wallet.pendingBalance());
  ASSERT_EQ(2u, wallet.getTransactionCount());
  WalletLegacyTransaction reward, send;
  ASSERT_TRUE(wallet.getTransaction(0, reward));
  ASSERT_TRUE(wallet.getTransaction(1, send));
  EXPECT_TRUE(reward.isCoinbase);
  EXPECT_EQ(12345678123456, reward.totalAmount);
  EXPECT_EQ(2u, reward.blockHeight);
  EXPECT_FALSE(send.isCoinbase);
  EXPECT_EQ(-12445, send.totalAmount);
  EXPECT_EQ(13u, send.blockHeight);
  EXPECT_EQ(100u, send.fee);
  ASSERT_EQ(1u, wallet.getTransferCount());
  WalletLegacyTransfer transfer;
  ASSERT_TRUE(wallet.getTransfer(0, transfer));
  EXPECT_EQ(12345, transfer.amount);
  EXPECT_EQ("BNG2zAKfxvq99nwAnfmrSwZMaUSXfFJcfiAjxzmQ9RYsN57jXtWTrfWMC3qrWN6455T454oDhen67XzVCznbNJqD6GdfJt3",
            transfer.address);
  wallet.shutdown();
}

// The sample wallet of an earlier build, copied into a scratch directory, and what a wallet
// that opens it needs.
class SampleWalletFile : public testing::Test {
protected:
  SampleWalletFile() : logger(Logging::ERROR), currency(CurrencyBuilder(logger).currency()) {
    path = directory.path + "/w.wallet";
    std::filesystem::copy_file(std::string(QUORVEL_WALLET_TEST_DATA) + "/legacy-v1.wallet", path);
  }

  ScratchDirectory directory;
  Logging::ConsoleLogger logger;
  Currency currency;
  INodeDummyStub node;
  std::string path;
  const std::string password = "legacy sample";
};

// A wallet path naming no regular file (a FIFO no one writes into, a directory) is refused at
// once, by every way of loading or saving, with EINVAL and a text naming it: nothing waits
// for a writer of the FIFO, and no save leaves a temporary.
TEST_F(SampleWalletFile, SpecialFileAtTheWalletPathIsRefusedAtOnce) {
  WalletLegacy wallet(currency, node);
  loadWalletFile(wallet, path, password);
  struct Way {
    const char* name;
    std::function<void(const std::string&)> run;
  };
  const Way ways[] = {
      {"loadWalletFile",
       [&](const std::string& special) {
         WalletLegacy other(currency, node);
         loadWalletFile(other, special, password);
       }},
      {"saveWalletFile", [&](const std::string& special) { saveWalletFile(wallet, special); }},
      {"writeFileAtomically", [&](const std::string& special) { writeFileAtomically(special, "x"); }},
      {"a shared lock",
       [&](const std::string& special) {
         WalletFiles::lockFile(special, WalletFiles::LockMode::Shared, WalletFiles::LOCK_WAIT);
       }},
      {"an exclusive lock",
       [&](const std::string& special) {
         WalletFiles::lockFile(special, WalletFiles::LockMode::Exclusive, WalletFiles::LOCK_WAIT);
       }},
  };
  const std::string fifo = directory.path + "/fifo.wallet";
  const std::string folder = directory.path + "/folder.wallet";
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
  for (const Way& way : ways) {
    for (const std::string& special : {fifo, folder}) {
      ::unlink(fifo.c_str());
      ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
      auto attempt = std::async(std::launch::async, [&]() -> std::pair<std::error_code, std::string> {
        try {
          way.run(special);
        } catch (const std::system_error& e) {
          return {e.code(), e.what()};
        }
        return {std::error_code(), "accepted"};
      });
      if (attempt.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
        ADD_FAILURE() << way.name << " on " << special << " still waits after 10 s";
        const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // lets it go on
        attempt.wait();
        ::close(writer);
      }
      const auto result = attempt.get();
      EXPECT_EQ(std::errc::invalid_argument, result.first)
          << way.name << " on " << special << ": " << result.second;
      EXPECT_NE(std::string::npos, result.second.find(special)) << way.name << ": " << result.second;
      EXPECT_EQ((std::set<std::string>{"w.wallet", "fifo.wallet", "folder.wallet"}), filesIn(directory.path))
          << way.name << " on " << special;
    }
  }
  wallet.shutdown();
}

// A wallet path that is a symbolic link to nothing (its target deleted, or on a disk not
// mounted) is refused at once by every way of saving or loading, with ENOENT and a text naming
// it, and nothing is left beside it: no save spins on the link, writes through it or puts a
// file in its place.
TEST_F(SampleWalletFile, DanglingLinkAtTheWalletPathIsRefusedAtOnce) {
#if defined(QUORVEL_TIME_FACTOR)
  const auto bound = std::chrono::seconds(1) * QUORVEL_TIME_FACTOR;
#else
  const auto bound = std::chrono::seconds(1);
#endif
  WalletLegacy wallet(currency, node);
  loadWalletFile(wallet, path, password);
  const std::string saved = readFile(path);
  struct Way {
    const char* name;
    std::function<void(const std::string&)> run;
  };
  const Way ways[] = {
      {"saveWalletFile", [&](const std::string& link) { saveWalletFile(wallet, link); }},
      {"writeFileAtomically", [&](const std::string& link) { writeFileAtomically(link, "x"); }},
      {"replaceFile",
       [&](const std::string& link) { WalletFiles::replaceFile(link, ".new-", "x", WalletFiles::LOCK_WAIT); }},
      {"loadWalletFile",
       [&](const std::string& link) {
         WalletLegacy other(currency, node);
         loadWalletFile(other, link, password);
       }},
      {"an exclusive lock",
       [&](const std::string& link) {
         WalletFiles::lockFile(link, WalletFiles::LockMode::Exclusive, WalletFiles::LOCK_WAIT);
       }},
  };
  struct Target {
    const char* kind;
    std::string target;  // what the link names
    std::string folder;  // made, with the target, to let a save that spins go on
  };
  const Target targets[] = {
      {"a deleted file", directory.path + "/gone.wallet", ""},
      {"an unmounted disk", directory.path + "/disk/w.wallet", directory.path + "/disk"},
  };
  const std::string link = directory.path + "/link.wallet";
  for (const Way& way : ways) {
    for (const Target& target : targets) {
      ::unlink(link.c_str());
      ASSERT_EQ(0, ::symlink(target.target.c_str(), link.c_str()));
      auto attempt = std::async(std::launch::async, [&]() -> std::pair<std::error_code, std::string> {
        try {
          way.run(link);
        } catch (const std::system_error& e) {
          return {e.code(), e.what()};
        }
        return {std::error_code(), "accepted"};
      });
      bool released = false;
      if (attempt.wait_for(bound) == std::future_status::timeout) {
        released = true;
        ADD_FAILURE() << way.name << " on a link to " << target.kind << " still runs after "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(bound).count() << " ms";
        if (!target.folder.empty()) {
          ::mkdir(target.folder.c_str(), 0700);
        }
        std::ofstream(target.target) << "let it go on";
        attempt.wait();
      }
      const auto result = attempt.get();
      EXPECT_EQ(std::errc::no_such_file_or_directory, result.first)
          << way.name << " on a link to " << target.kind << ": " << result.second;
      EXPECT_NE(std::string::npos, result.second.find(link)) << way.name << ": " << result.second;
      std::set<std::string> left = filesIn(directory.path);
      left.erase("link.wallet");
      if (released) {  // what the test made to let it go on
        left.erase("gone.wallet");
        left.erase("disk");
      }
      EXPECT_EQ((std::set<std::string>{"w.wallet"}), left) << way.name << " on a link to " << target.kind;
      struct stat status;
      EXPECT_TRUE(::lstat(link.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
          << way.name << " on a link to " << target.kind << ": the link was replaced";
      std::error_code ignored;
      std::filesystem::remove_all(directory.path + "/disk", ignored);
      std::filesystem::remove(directory.path + "/gone.wallet", ignored);
    }
  }
  EXPECT_EQ(saved, readFile(path));
  wallet.shutdown();
}

// Saves the wallet from within an observer of its load: on initCompleted, or on the balance
// update the load delivers.
class SavingObserver : public IWalletLegacyObserver {
public:
  SavingObserver(IWalletLegacy& wallet, const std::string& path, bool onBalance)
      : m_wallet(wallet), m_path(path), m_onBalance(onBalance) {}
  void initCompleted(std::error_code result) override {
    if (result) {
      outcome = "the load failed: " + result.message();
    } else if (!m_onBalance) {
      save();
    }
  }
  void actualBalanceUpdated(uint64_t) override {
    if (m_onBalance && outcome == "not told") {
      save();
    }
  }
  std::string outcome = "not told";

private:
  void save() {
    try {
      saveWalletFile(m_wallet, m_path);
      outcome = "saved";
    } catch (const std::exception& e) {
      outcome = e.what();
    }
  }

  IWalletLegacy& m_wallet;
  const std::string m_path;
  const bool m_onBalance;
};

// The load holds the file's lock only while it reads the file, not while it derives the key
// and tells its observers: an observer may save the wallet to the same file at once.
TEST_F(SampleWalletFile, ObserverOfALoadSavesTheWalletToItsFile) {
  for (const bool onBalance : {false, true}) {
    const char* when = onBalance ? "on the balance update" : "on initCompleted";
    WalletLegacy wallet(currency, node);
    SavingObserver observer(wallet, path, onBalance);
    wallet.addObserver(&observer);
    auto load = std::async(std::launch::async, [&] { loadWalletFile(wallet, path, password); });
    if (load.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << when
                    << ": the observer's save still waits after 30 s (for the lock its own load holds?)";
    }
    load.get();
    EXPECT_EQ("saved", observer.outcome) << when;
    wallet.removeObserver(&observer);

    WalletLegacy again(currency, node);
    loadWalletFile(again, path, password);
    EXPECT_EQ(wallet.getAddress(), again.getAddress()) << when;
    EXPECT_EQ(wallet.actualBalance(), again.actualBalance()) << when;
    again.shutdown();
    wallet.shutdown();
  }
}

// Loads following each other without a pause (three loaders) leave a save its turn: each
// save of a series gets the file between two reads, well within a generous bound; no load
// fails meanwhile either.
TEST_F(SampleWalletFile, ContinuousLoadsDoNotStarveSaves) {
  WalletLegacy wallet(currency, node);
  loadWalletFile(wallet, path, password);
  std::atomic<bool> saving{true};
  auto loader = [&] {
    std::string firstFailure;
    int loads = 0;
    while (saving || loads == 0) {
      WalletLegacy other(currency, node);
      try {
        loadWalletFile(other, path, password);
      } catch (const std::exception& e) {
        if (firstFailure.empty()) {
          firstFailure = e.what();
        }
      }
      other.shutdown();
      ++loads;
    }
    return firstFailure;
  };
  std::vector<std::future<std::string>> loaders;
  for (int i = 0; i < 3; ++i) {
    loaders.push_back(std::async(std::launch::async, loader));
  }
  const int SAVES = 5;
  auto saves = std::async(std::launch::async, [&] {
    std::string failures;
    for (int i = 0; i < SAVES; ++i) {
      try {
        saveWalletFile(wallet, path);
      } catch (const std::exception& e) {
        failures += std::string(e.what()) + "; ";
      }
    }
    return failures;
  });
  const bool savesEnded = saves.wait_for(std::chrono::seconds(100)) == std::future_status::ready;
  saving = false;
  EXPECT_TRUE(savesEnded) << SAVES << " saves did not end within 100 s beside continuous loads";
  EXPECT_EQ("", saves.get());
  for (auto& loaderResult : loaders) {
    ASSERT_EQ(std::future_status::ready, loaderResult.wait_for(std::chrono::seconds(60)))
        << "a load never ended";
    EXPECT_EQ("", loaderResult.get());
  }
  wallet.shutdown();
}

// Temporaries of saves killed before their rename go at the next load of the file too; the
// one of a save still under way (another process) stays.
TEST_F(SampleWalletFile, LoadRemovesDeadSavesTemporariesOnly) {
  TestSupport::TemporaryWriterProcess dead(path, ".new-"), live(path, ".new-");
  dead.kill();
  WalletLegacy wallet(currency, node);
  loadWalletFile(wallet, path, password);
  EXPECT_EQ((std::set<std::string>{"w.wallet", std::filesystem::path(live.name()).filename().string()}),
            filesIn(directory.path));
  EXPECT_TRUE(live.release()) << "the writer of " << live.name() << " lost it";
  wallet.shutdown();
}

}  // namespace
