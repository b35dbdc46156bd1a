// The payment service's wallet files: a new wallet never replaces an existing file and
// is written owner-only without leftovers; the service opens it, saves each new address,
// and refuses a damaged, truncated or wrongly keyed file without changing it. The factory
// makes a new wallet per call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "Logging/ConsoleLogger.h"
#include "chain/Currency.h"
#include "dispatcher/Dispatcher.h"
#include "payment-service/WalletFactory.h"
#include "payment-service/WalletFileIo.h"
#include "payment-service/WalletService.h"
#include "unit-support/INodeStubs.h"
#include "unit-support/TemporaryWriterProcess.h"
#include "unit-support/TestBlockchainGenerator.h"
#include "wallet-green/WalletErrorCodes.h"

using namespace PaymentService;
using namespace Quorvel;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

class PaymentServiceTest : public testing::Test {
public:
  PaymentServiceTest()
      : logger(Logging::ERROR),
        currency(CurrencyBuilder(logger).currency()),
        generator(currency),
        node(generator) {
    std::string pattern = testing::TempDir() + "payment-service-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    directory = pattern;
    walletPath = directory + "/wallet.bin";
  }
  ~PaymentServiceTest() override {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }

  WalletConfiguration config(const std::string& password = "vorn") const { return {walletPath, password}; }

  size_t filesInDirectory() const {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      (void)entry;
      ++count;
    }
    return count;
  }

  std::unique_ptr<IWallet> newWallet() {
    return std::unique_ptr<IWallet>(WalletFactory::createWallet(currency, node, dispatcher));
  }

  Logging::ConsoleLogger logger;
  Currency currency;
  TestBlockchainGenerator generator;
  INodeTrivialRefreshStub node;
  System::Dispatcher dispatcher;
  std::string directory;
  std::string walletPath;
};

}  // namespace

TEST_F(PaymentServiceTest, newWalletIsOwnerOnlyAndLeavesNoTemporaryFile) {
  generateNewWallet(currency, config(), logger, dispatcher);
  struct stat status;
  ASSERT_EQ(0, stat(walletPath.c_str(), &status));
  EXPECT_EQ(0600u, status.st_mode & 0777);
  EXPECT_EQ(1u, filesInDirectory());

  auto wallet = newWallet();
  WalletService service(currency, dispatcher, node, *wallet, config(), logger);
  service.init();
  EXPECT_EQ(1u, wallet->getAddressCount());
}

TEST_F(PaymentServiceTest, generateNewWalletNeverOverwrites) {
  // Another wallet's file, and a file that is no wallet at all.
  generateNewWallet(currency, config(), logger, dispatcher);
  const std::string first = readFile(walletPath);
  for (const std::string& existing : {first, std::string("not a wallet")}) {
    writeFile(walletPath, existing);
    try {
      generateNewWallet(currency, config(), logger, dispatcher);
      FAIL() << "an existing wallet file was overwritten";
    } catch (const std::system_error& e) {
      EXPECT_EQ(std::errc::file_exists, e.code()) << e.what();
    }
    EXPECT_EQ(existing, readFile(walletPath));
    EXPECT_EQ(1u, filesInDirectory());
  }
}

TEST_F(PaymentServiceTest, writeNewWalletFileRefusesAFileThatAppearedMeanwhile) {
  // The rename itself refuses: a path present only at rename time is kept.
  writeFile(walletPath, "racing file");
  EXPECT_THROW(writeNewWalletFile(walletPath, "new"), std::system_error);
  EXPECT_EQ("racing file", readFile(walletPath));
  replaceWalletFile(walletPath, "replaced");
  EXPECT_EQ("replaced", readFile(walletPath));
  EXPECT_EQ(1u, filesInDirectory());
}

TEST_F(PaymentServiceTest, createdAddressesAreSavedToTheFile) {
  generateNewWallet(currency, config(), logger, dispatcher);
  auto wallet = newWallet();
  WalletService service(currency, dispatcher, node, *wallet, config(), logger);

  std::string address = "untouched";
  EXPECT_EQ(makeWalletError(WalletGreenError::NotInitialized), service.createAddress(address));
  EXPECT_EQ("untouched", address);
  uint64_t actual = 7, pending = 7;
  EXPECT_EQ(makeWalletError(WalletGreenError::NotInitialized), service.getBalance(actual, pending));

  service.init();
  address.clear();
  ASSERT_FALSE(service.createAddress(address));
  ASSERT_EQ(0, service.getBalance(actual, pending).value());
  EXPECT_EQ(0u, actual);
  EXPECT_EQ(0u, pending);

  auto reopened = newWallet();
  std::istringstream saved(readFile(walletPath));
  reopened->load(saved, "vorn");
  ASSERT_EQ(2u, reopened->getAddressCount());
  EXPECT_EQ(wallet->getAddress(0), reopened->getAddress(0));
  EXPECT_EQ(address, reopened->getAddress(1));
  EXPECT_EQ(wallet->getAddressSpendKey(1).secretKey, reopened->getAddressSpendKey(1).secretKey);
}

// One writer per wallet file: while a service has the file open, a second one (another
// object here; another process alike, the lock being the open file's) is refused with a
// text naming the file, also after the first replaced the file by saving. So the first
// one's new address is never overwritten by the second one's save.
TEST_F(PaymentServiceTest, secondServiceOnOneFileIsRefusedAndNoAddressIsLost) {
  generateNewWallet(currency, config(), logger, dispatcher);
  auto firstWallet = newWallet();
  auto first = std::make_unique<WalletService>(currency, dispatcher, node, *firstWallet, config(), logger);
  first->init();

  auto secondWallet = newWallet();
  auto refusedInit = [&](const char* when) {
    WalletService second(currency, dispatcher, node, *secondWallet, config(), logger);
    try {
      second.init();
      ADD_FAILURE() << when << ": a second service opened the file";
      std::string ignored;
      second.createAddress(ignored);
    } catch (const std::system_error& e) {
      EXPECT_EQ(std::errc::resource_unavailable_try_again, e.code()) << when << ": " << e.what();
      EXPECT_NE(std::string::npos, std::string(e.what()).find(walletPath)) << when << ": " << e.what();
    }
  };
  refusedInit("after the first opened it");
  std::string address;
  ASSERT_FALSE(first->createAddress(address));
  refusedInit("after the first saved it");
  EXPECT_EQ(1u, filesInDirectory());

  first.reset();  // closing lets the next service in
  auto reopened = newWallet();
  WalletService next(currency, dispatcher, node, *reopened, config(), logger);
  next.init();
  ASSERT_EQ(2u, reopened->getAddressCount());
  EXPECT_EQ(address, reopened->getAddress(1));
}

// A save killed before its rename leaves its temporary behind; the next open removes it,
// and only it (the service's own pattern beside its own file).
TEST_F(PaymentServiceTest, temporaryOfAKilledSaveIsRemovedAtTheNextOpen) {
  generateNewWallet(currency, config(), logger, dispatcher);
  const std::string leftover = walletPath + ".tmp-Ab3xY9";
  const std::string others[] = {walletPath + ".tmp-toolong1", directory + "/other.bin.tmp-Ab3xY9",
                                walletPath + ".new"};
  writeFile(leftover, "half a wallet");
  for (const std::string& other : others) {
    writeFile(other, "not ours");
  }
  auto wallet = newWallet();
  WalletService service(currency, dispatcher, node, *wallet, config(), logger);
  service.init();
  EXPECT_NE(0, ::access(leftover.c_str(), F_OK));
  for (const std::string& other : others) {
    EXPECT_EQ("not ours", readFile(other)) << other;
  }
  EXPECT_EQ(4u, filesInDirectory());
}

// Temporaries of writes killed before their rename go at the next save of the file as well
// as at the next open; the one of a write still under way in another process stays.
TEST_F(PaymentServiceTest, deadWritersTemporariesGoAtTheNextSaveOrOpenAndLiveOnesStay) {
  generateNewWallet(currency, config(), logger, dispatcher);
  const std::string wallet = readFile(walletPath);
  TestSupport::TemporaryWriterProcess live(walletPath, ".tmp-");
  struct Way {
    const char* name;
    std::function<void()> run;
  };
  auto newWalletObject = newWallet();
  const Way ways[] = {
      {"replaceWalletFile", [&] { replaceWalletFile(walletPath, wallet); }},
      {"opening a service",
       [&] {
         WalletService service(currency, dispatcher, node, *newWalletObject, config(), logger);
         service.init();
       }},
  };
  for (const Way& way : ways) {
    TestSupport::TemporaryWriterProcess dead(walletPath, ".tmp-");
    dead.kill();
    way.run();
    EXPECT_NE(0, ::access(dead.name().c_str(), F_OK)) << way.name << " kept " << dead.name();
    EXPECT_EQ("live", readFile(live.name())) << way.name;
    EXPECT_EQ(2u, filesInDirectory()) << way.name;
  }
  EXPECT_TRUE(live.release()) << "the writer of " << live.name() << " lost it";
  EXPECT_EQ(1u, filesInDirectory());
}

namespace {

// Watches the directory of `path` for files named "<name of path><suffix>..." closed after
// writing; set up before the writer starts, so none goes unseen.
class WrittenFileWatch {
public:
  WrittenFileWatch(const std::string& path, const std::string& suffix)
      : m_directory(std::filesystem::path(path).parent_path()),
        m_prefix(std::filesystem::path(path).filename().string() + suffix),
        m_watch(::inotify_init1(IN_CLOEXEC)) {
    if (m_watch < 0 || ::inotify_add_watch(m_watch, m_directory.c_str(), IN_CLOSE_WRITE) < 0) {
      throw std::runtime_error("cannot watch " + m_directory.string());
    }
  }
  WrittenFileWatch(const WrittenFileWatch&) = delete;
  WrittenFileWatch& operator=(const WrittenFileWatch&) = delete;
  ~WrittenFileWatch() { ::close(m_watch); }

  // The first such file, waited for up to 30 s; "" when none was written.
  std::string wait() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count();
      pollfd ready{m_watch, POLLIN, 0};
      if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) != 1) {
        return "";
      }
      alignas(inotify_event) char buffer[4096];
      const ssize_t n = ::read(m_watch, buffer, sizeof(buffer));
      for (ssize_t at = 0; n > 0 && at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && std::string(event->name).compare(0, m_prefix.size(), m_prefix) == 0) {
          return (m_directory / event->name).string();
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

private:
  const std::filesystem::path m_directory;
  const std::string m_prefix;
  const int m_watch;
};

// This process's descriptors of the file now at `path`, by their access mode.
std::vector<int> accessModesOfDescriptorsOf(const std::string& path) {
  std::vector<int> modes;
  struct stat file;
  if (::stat(path.c_str(), &file) != 0) {
    return modes;
  }
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    struct stat status;
    if (::fstat(fd, &status) == 0 && status.st_dev == file.st_dev && status.st_ino == file.st_ino) {
      modes.push_back(::fcntl(fd, F_GETFL) & O_ACCMODE);
    }
  }
  return modes;
}

}  // namespace

// A save by another process (replaceWalletFile), waiting for the file's lock with its
// temporary written when a service opens the file, keeps its temporary: the service removes
// only leftovers of writers that are gone. The save then goes through once the service has
// closed the file.
TEST_F(PaymentServiceTest, liveWritersTemporaryOutlivesTheOpeningOfAService) {
  generateNewWallet(currency, config(), logger, dispatcher);
  const std::string wallet = readFile(walletPath);
  // A reader holding the file (as another process would): the writer waits for it.
  const int reader = ::open(walletPath.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_LE(0, reader);
  ASSERT_EQ(0, ::flock(reader, LOCK_SH));
  WrittenFileWatch written(walletPath, ".tmp-");
  const pid_t writer = ::fork();
  ASSERT_LE(0, writer);
  if (writer == 0) {
    ::close(reader);  // the reader's lock is the parent's to end
    int status = 1;
    try {
      replaceWalletFile(walletPath, wallet);
      status = 0;
    } catch (const std::system_error& e) {
      status = e.code() == std::errc::no_such_file_or_directory ? 3 : 2;
    }
    ::_exit(status);
  }
  const std::string temporary = written.wait();
  if (temporary.empty()) {
    ::kill(writer, SIGKILL);
  }
  // Stopped while waiting for the lock: alive, but in no hurry.
  ::kill(writer, SIGSTOP);
  int status = 0;
  ASSERT_EQ(writer, ::waitpid(writer, &status, WUNTRACED));
  ASSERT_FALSE(temporary.empty()) << "the writer wrote no temporary within 30 s";
  ASSERT_TRUE(WIFSTOPPED(status)) << "the writer ended before the service opened the file";
  ::close(reader);
  {
    auto opened = newWallet();
    WalletService service(currency, dispatcher, node, *opened, config(), logger);
    service.init();
    EXPECT_EQ(0, ::access(temporary.c_str(), F_OK)) << "the live writer's " << temporary << " was removed";
  }
  ::kill(writer, SIGCONT);
  ASSERT_EQ(writer, ::waitpid(writer, &status, 0));  // its save is bounded by its lock wait
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << (WEXITSTATUS(status) == 3 ? "the writer lost its temporary (ENOENT)"
                                                                 : "the writer's save failed");
  EXPECT_EQ(wallet, readFile(walletPath));
  EXPECT_EQ(1u, filesInDirectory());
}

// The service holds its file through a descriptor open for writing, as an exclusive lock
// needs where flock is emulated by byte-range locks (NFS): after opening and after saving.
TEST_F(PaymentServiceTest, serviceLocksItsFileThroughADescriptorOpenForWriting) {
  generateNewWallet(currency, config(), logger, dispatcher);
  auto wallet = newWallet();
  WalletService service(currency, dispatcher, node, *wallet, config(), logger);
  service.init();
  for (const char* when : {"after opening", "after saving"}) {
    const std::vector<int> modes = accessModesOfDescriptorsOf(walletPath);
    ASSERT_FALSE(modes.empty()) << when << ": the service holds no descriptor of its file";
    for (const int mode : modes) {
      EXPECT_NE(O_RDONLY, mode) << when;
    }
    std::string address;
    ASSERT_FALSE(service.createAddress(address));
  }
}

// A wallet path naming no regular file (a FIFO no one writes into, a directory) is refused at
// once by every way of opening, reading or saving it, with EINVAL and a text naming it; no
// save leaves a temporary.
TEST_F(PaymentServiceTest, specialFileAtTheWalletPathIsRefusedAtOnce) {
  struct Way {
    const char* name;
    std::function<void()> run;
  };
  auto wallet = newWallet();
  const Way ways[] = {
      {"opening a service",
       [&] {
         WalletService service(currency, dispatcher, node, *wallet, config(), logger);
         service.init();
       }},
      {"readWalletFile", [&] { readWalletFile(walletPath); }},
      {"replaceWalletFile", [&] { replaceWalletFile(walletPath, "new"); }},
  };
  for (const Way& way : ways) {
    for (const bool fifo : {true, false}) {
      std::filesystem::remove_all(walletPath);
      ASSERT_EQ(0, fifo ? ::mkfifo(walletPath.c_str(), 0600) : ::mkdir(walletPath.c_str(), 0700));
      const char* kind = fifo ? "a FIFO" : "a directory";
      auto attempt = std::async(std::launch::async, [&]() -> std::pair<std::error_code, std::string> {
        try {
          way.run();
        } catch (const std::system_error& e) {
          return {e.code(), e.what()};
        }
        return {std::error_code(), "accepted"};
      });
      if (attempt.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
        ADD_FAILURE() << way.name << " on " << kind << " still waits after 10 s";
        const int writer = ::open(walletPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // lets it go on
        attempt.wait();
        ::close(writer);
      }
      const auto result = attempt.get();
      EXPECT_EQ(std::errc::invalid_argument, result.first)
          << way.name << " on " << kind << ": " << result.second;
      EXPECT_NE(std::string::npos, result.second.find(walletPath)) << way.name << ": " << result.second;
      EXPECT_EQ(1u, filesInDirectory()) << way.name << " on " << kind;
    }
  }
}

// A wallet path that is a symbolic link to nothing (a deleted target, an unmounted disk) is
// refused at once by every way of opening or writing the service's file, with a text naming it,
// and nothing is left beside it; the link stays.
TEST_F(PaymentServiceTest, danglingLinkAtTheWalletPathIsRefusedAtOnce) {
#if defined(QUORVEL_TIME_FACTOR)
  const auto bound = std::chrono::seconds(1) * QUORVEL_TIME_FACTOR;
#else
  const auto bound = std::chrono::seconds(1);
#endif
  struct Way {
    const char* name;
    std::function<void()> run;
    std::errc expected;
  };
  auto wallet = newWallet();
  const Way ways[] = {
      {"opening a service",
       [&] {
         WalletService service(currency, dispatcher, node, *wallet, config(), logger);
         service.init();
       },
       std::errc::no_such_file_or_directory},
      {"OpenWalletFile", [&] { OpenWalletFile file(walletPath); }, std::errc::no_such_file_or_directory},
      {"readWalletFile", [&] { readWalletFile(walletPath); }, std::errc::no_such_file_or_directory},
      {"replaceWalletFile", [&] { replaceWalletFile(walletPath, "new"); }, std::errc::no_such_file_or_directory},
      {"writeNewWalletFile", [&] { writeNewWalletFile(walletPath, "new"); }, std::errc::file_exists},
  };
  const std::string disk = directory + "/disk";
  const std::string targets[] = {directory + "/gone.bin", disk + "/wallet.bin"};
  for (const Way& way : ways) {
    for (const std::string& target : targets) {
      std::filesystem::remove_all(walletPath);
      ASSERT_EQ(0, ::symlink(target.c_str(), walletPath.c_str()));
      auto attempt = std::async(std::launch::async, [&]() -> std::pair<std::error_code, std::string> {
        try {
          way.run();
        } catch (const std::system_error& e) {
          return {e.code(), e.what()};
        }
        return {std::error_code(), "accepted"};
      });
      if (attempt.wait_for(bound) == std::future_status::timeout) {
        ADD_FAILURE() << way.name << " on a link to " << target << " still runs after "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(bound).count() << " ms";
        ::mkdir(disk.c_str(), 0700);
        writeFile(target, "let it go on");
        attempt.wait();
      }
      const auto result = attempt.get();
      EXPECT_EQ(way.expected, result.first) << way.name << " on a link to " << target << ": " << result.second;
      EXPECT_NE(std::string::npos, result.second.find(walletPath)) << way.name << ": " << result.second;
      std::error_code ignored;
      std::filesystem::remove_all(disk, ignored);
      std::filesystem::remove(directory + "/gone.bin", ignored);
      EXPECT_EQ(1u, filesInDirectory()) << way.name << " on a link to " << target << ": something was left";
      struct stat status;
      EXPECT_TRUE(::lstat(walletPath.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
          << way.name << " on a link to " << target << ": the link was replaced";
    }
  }
}

// A service opened through a symbolic link whose target then goes (deleted, or its disk
// unmounted) saves nothing in the link's place: its next save is refused with a text naming the
// path, the link stays and nothing is left beside it.
TEST_F(PaymentServiceTest, aServiceWhoseLinkTargetWentRefusesToSaveInTheLinksPlace) {
  const std::string target = directory + "/elsewhere.bin";
  const std::string targetPath = target;
  {
    WalletConfiguration atTarget{targetPath, "vorn"};
    generateNewWallet(currency, atTarget, logger, dispatcher);
  }
  ASSERT_EQ(0, ::symlink(target.c_str(), walletPath.c_str()));
  auto wallet = newWallet();
  WalletService service(currency, dispatcher, node, *wallet, config(), logger);
  service.init();

  ASSERT_EQ(0, ::unlink(target.c_str()));
  std::string address = "untouched";
  EXPECT_EQ(std::make_error_code(std::errc::no_such_file_or_directory), service.createAddress(address));
  EXPECT_EQ("untouched", address);
  struct stat status;
  EXPECT_TRUE(::lstat(walletPath.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) << "the link was replaced";
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(1u, filesInDirectory()) << "something was left beside the link";

  // OpenWalletFile itself, as every other save entry point.
  ASSERT_EQ(0, ::unlink(walletPath.c_str()));
  writeFile(target, "old");
  ASSERT_EQ(0, ::symlink(target.c_str(), walletPath.c_str()));
  OpenWalletFile file(walletPath);
  ASSERT_EQ(0, ::unlink(target.c_str()));
  try {
    file.replace("new");
    ADD_FAILURE() << "replace took a dangling link";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::errc::no_such_file_or_directory, e.code()) << e.what();
    EXPECT_NE(std::string::npos, std::string(e.what()).find(walletPath)) << e.what();
  }
  EXPECT_TRUE(::lstat(walletPath.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) << "the link was replaced";
  EXPECT_EQ(1u, filesInDirectory());
}

TEST_F(PaymentServiceTest, refusedWalletFilesAreLeftUntouched) {
  generateNewWallet(currency, config(), logger, dispatcher);
  const std::string good = readFile(walletPath);
  struct Case {
    const char* name;
    std::string contents;
    std::string password;
    int expected;
  };
  std::string flipped = good;
  flipped[good.size() / 2] ^= 0x40;
  const Case cases[] = {
      {"wrong password", good, "wrong", WalletGreenError::WrongPassword},
      {"truncated", good.substr(0, good.size() - 20), "vorn", WalletGreenError::InternalError},
      {"truncated into the header", good.substr(0, 40), "vorn", WalletGreenError::WrongVersion},
      {"empty", "", "vorn", WalletGreenError::WrongVersion},
      {"corrupted", flipped, "vorn", WalletGreenError::InternalError},
  };
  for (const Case& c : cases) {
    writeFile(walletPath, c.contents);
    auto wallet = newWallet();
    WalletService service(currency, dispatcher, node, *wallet, config(c.password), logger);
    try {
      service.init();
      ADD_FAILURE() << c.name << ": the file was accepted";
    } catch (const std::system_error& e) {
      EXPECT_EQ(&error::WalletErrorCategory::INSTANCE, &e.code().category()) << c.name;
      EXPECT_EQ(c.expected, e.code().value()) << c.name << ": " << e.what();
    }
    EXPECT_EQ(c.contents, readFile(walletPath)) << c.name;
    EXPECT_EQ(1u, filesInDirectory()) << c.name;
    std::string address;
    EXPECT_EQ(makeWalletError(WalletGreenError::NotInitialized), service.createAddress(address)) << c.name;
  }
}

TEST_F(PaymentServiceTest, missingWalletFileIsReported) {
  auto wallet = newWallet();
  WalletService service(currency, dispatcher, node, *wallet, config(), logger);
  try {
    service.init();
    FAIL() << "a missing file was accepted";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::errc::no_such_file_or_directory, e.code()) << e.what();
  }
  EXPECT_EQ(0u, filesInDirectory());
}

TEST_F(PaymentServiceTest, directoryOrOversizedFileIsNoWalletFile) {
  ASSERT_EQ(0, mkdir(walletPath.c_str(), 0700));
  try {
    readWalletFile(walletPath);
    FAIL() << "a directory was read";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::errc::invalid_argument, e.code()) << e.what();
  }
  const std::string big = directory + "/big.bin";
  writeFile(big, "x");
  ASSERT_EQ(0, truncate(big.c_str(), off_t(129) << 20));  // sparse: nothing is written
  try {
    readWalletFile(big);
    FAIL() << "an oversized file was read";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::errc::file_too_large, e.code()) << e.what();
  }
}

TEST_F(PaymentServiceTest, factoryMakesADistinctWalletPerCall) {
  auto first = newWallet();
  auto second = newWallet();
  ASSERT_NE(nullptr, first.get());
  EXPECT_NE(first.get(), second.get());
  first->initialize("a");
  EXPECT_EQ(WalletGreenError::NotInitialized, [&] {
    try {
      second->getAddressCount();
    } catch (const std::system_error& e) {
      return e.code().value();
    }
    return 0;
  }());
}
