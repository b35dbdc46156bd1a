// A save whose every new temporary is taken by another process (locked, or locked and removed,
// between its creation and the writer's own lock) gives up after its bounded restarts with an
// error that says so. To win each race for certain, the other holder here takes the file the
// moment it is created: this program's mkostemp is wrapped, and the taker holds the file through
// a description of its own, exactly as another process's lock would.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "wallet-sealing/WalletFiles.h"
#include "wallet/WalletFile.h"

namespace {

// Takes every temporary created while it lives; lets them go when it goes.
class Taker {
public:
  explicit Taker(bool removes) : removes(removes) { current = this; }
  ~Taker() {
    current = nullptr;
    for (int fd : held) {
      ::close(fd);
    }
  }
  void take(const char* name) {
    const int fd = ::open(name, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      return;
    }
    ::flock(fd, LOCK_EX | LOCK_NB);
    if (removes) {
      ::unlink(name);
    }
    std::lock_guard<std::mutex> lock(mutex);
    held.push_back(fd);
    ++taken;
  }
  static std::atomic<Taker*> current;
  std::atomic<int> taken{0};

private:
  const bool removes;
  std::mutex mutex;
  std::vector<int> held;
};

std::atomic<Taker*> Taker::current{nullptr};

}  // namespace

extern "C" int mkostemp(char* pattern, int flags) {
  using Real = int (*)(char*, int);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "mkostemp"));
  const int fd = real(pattern, flags);
  if (Taker* taker = Taker::current.load(); fd >= 0 && taker != nullptr) {
    taker->take(pattern);
  }
  return fd;
}

namespace {

std::set<std::string> filesIn(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

}  // namespace

TEST(WalletFileTakenTemporary, aSaveWhoseTemporariesAreAllTakenSaysSoAfterTenTries) {
  std::string pattern = testing::TempDir() + "taken-temporary-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(&pattern[0]));
  const std::string directory = pattern;
  const std::string path = directory + "/w.wallet";
  Quorvel::writeFileAtomically(path, "old");
  struct Case {
    const char* name;
    bool removes;
  };
  const Case cases[] = {{"locks each temporary", false}, {"locks and removes each temporary", true}};
  for (const Case& c : cases) {
    std::error_code code;
    std::string what = "accepted";
    int taken = 0;
    {
      Taker taker(c.removes);
      try {
        Quorvel::writeFileAtomically(path, "new");
      } catch (const std::system_error& e) {
        code = e.code();
        what = e.what();
      }
      taken = taker.taken;
    }
    EXPECT_EQ(10, taken) << c.name << ": the bound of ten temporaries";
    EXPECT_EQ(std::errc::resource_unavailable_try_again, code) << c.name << ": " << what;
    EXPECT_NE(std::string::npos, what.find("another process")) << c.name << ": " << what;
    EXPECT_NE(std::string::npos, what.find(path)) << c.name << ": " << what;
    EXPECT_EQ(std::string::npos, what.find("No such file")) << c.name << ": " << what;
    std::ifstream in(path);
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ("old", contents) << c.name;
    // Once the taker is gone its leftovers are dead writers' and the next save removes them.
    Quorvel::writeFileAtomically(path, "old");
    EXPECT_EQ((std::set<std::string>{"w.wallet"}), filesIn(directory)) << c.name;
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}
