// Closing the blocking queue, scope exit, the asynchronous context counter and the path tools.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Tools/BlockingQueue.h"
#include "Tools/PathTools.h"
#include "Tools/ScopeExit.h"
#include "Tools/WalletAsyncContextCounter.h"

using namespace std::chrono_literals;

// Covers a closable blocking queue, a scope guard, a counter of outstanding asynchronous work and
// path string functions. The waiting tests share one pattern: start the blocking call on another
// thread, see it still pending after 20 ms, trigger the wake-up, then collect the result. A missed
// wake-up therefore shows as a hang in get, not as a failed check. The path tests run tables of
// edge cases through related functions and need no files on disk.
TEST(BlockingQueueClosing, KeepsQueuedItemsAndRefusesNewOnes) {
  BlockingQueue<int> queue(2);
  ASSERT_TRUE(queue.push(1));
  ASSERT_TRUE(queue.push(2));
  // A producer waiting for room gives up at close without adding its value.
  auto blocked = std::async(std::launch::async, [&queue] { return queue.push(3); });
  // The queue holds its limit of 2, so the third push has to wait.
  EXPECT_EQ(std::future_status::timeout, blocked.wait_for(20ms));
  queue.close();
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(queue.push(4));
  EXPECT_EQ(2u, queue.size());

  int value = 0;
  // Closing stops producers, not consumers: what was queued still comes out in order, and pop
  // fails only once the queue is drained.
  ASSERT_TRUE(queue.pop(value));
  EXPECT_EQ(1, value);
  ASSERT_TRUE(queue.pop(value));
  EXPECT_EQ(2, value);
  // A marker value, different from both queued items, shows that a failed pop leaves its argument
  // alone.
  value = 7;
  EXPECT_FALSE(queue.pop(value));
  EXPECT_EQ(7, value);  // untouched
  queue.close(true);    // already empty: returns at once
}

TEST(BlockingQueueClosing, WakesAConsumerWaitingOnAnEmptyQueue) {
  BlockingQueue<std::string> queue(1);
  auto consumer = std::async(std::launch::async, [&queue] {
    std::string line = "untouched";
    bool got = queue.pop(line);
    // Returns the string along with the result, so the test can also see that pop did not write to
    // it.
    return std::make_pair(got, line);
  });
  EXPECT_EQ(std::future_status::timeout, consumer.wait_for(20ms));
  queue.close();
  EXPECT_EQ(std::make_pair(false, std::string("untouched")), consumer.get());
}

TEST(ScopeExit, RunsOnceUnlessCancelled) {
  int runs = 0;
  {
    Tools::ScopeExit guard([&runs] { ++runs; });
  }
  EXPECT_EQ(1, runs);
  {
    Tools::ScopeExit guard([&runs] { ++runs; });
    guard.cancel();
  }
  // Still 1 from the first block: the cancelled guard added nothing when its scope ended.
  EXPECT_EQ(1, runs);
}

TEST(ScopeExit, AnEmptyHandlerDoesNothing) {
  // Would end the program with bad_function_call from the destructor if called.
  { Tools::ScopeExit guard(std::function<void()>{}); }
  SUCCEED();
}

TEST(WalletAsyncContextCounter, WaitReturnsAtOnceWithNothingOutstanding) {
  Quorvel::WalletAsyncContextCounter counter;
  // No context was ever added, so the wait must test the count itself and not depend on a removal
  // to wake it.
  counter.waitAsyncContextsFinish();
  counter.addAsyncContext();
  counter.delAsyncContext();
  counter.waitAsyncContextsFinish();
}

TEST(WalletAsyncContextCounter, EveryWaiterWakesAfterTheLastRemoval) {
  Quorvel::WalletAsyncContextCounter counter;
  counter.addAsyncContext();
  counter.addAsyncContext();
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 3; ++i) {
    // The counter is declared before the futures, so it outlives them: a future from std::async
    // blocks in its destructor until its task ends.
    waiters.push_back(std::async(std::launch::async, [&counter] { counter.waitAsyncContextsFinish(); }));
  }
  counter.delAsyncContext();
  // One of two contexts is left, so the count is 1 and the waiters must stay blocked. The next
  // removal brings it to 0 and has to wake all three; waking a single one would hang the loop
  // below.
  EXPECT_EQ(std::future_status::timeout, waiters[0].wait_for(20ms));
  counter.delAsyncContext();
  for (auto& w : waiters) {
    w.get();  // each returns: all were woken
  }
}

TEST(WalletAsyncContextCounter, NeverGoesBelowZero) {
  Quorvel::WalletAsyncContextCounter counter;
  counter.delAsyncContext();  // unmatched: ignored
  counter.waitAsyncContextsFinish();
  // If the unmatched removal had taken the count to -1, this would bring it to 0 and the waiter
  // would return at once. The timeout shows that the count is 1.
  counter.addAsyncContext();
  auto waiter = std::async(std::launch::async, [&counter] { counter.waitAsyncContextsFinish(); });
  EXPECT_EQ(std::future_status::timeout, waiter.wait_for(20ms));
  counter.delAsyncContext();
  waiter.get();
}

TEST(PathTools, SplitsPathsAtTheLastSlash) {
  // The separating slash belongs to neither part, so "a/b/" has an empty file name. "/c.txt" and
  // "c.txt" both give an empty directory, and only hasParent tells them apart. A backslash is an
  // ordinary character here.
  struct Case {
    std::string path, directory, filename;
    bool hasParent;
  } cases[] = {
      {"a/b/c.txt", "a/b", "c.txt", true},
      {"c.txt", "", "c.txt", false},
      {"/c.txt", "", "c.txt", true},
      {"a/b/", "a/b", "", true},
      {"", "", "", false},
      {"/a", "", "a", true},
      {"a", "", "a", false},
      {"a\\b", "", "a\\b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.directory, Common::GetPathDirectory(c.path));
    EXPECT_EQ(c.filename, Common::GetPathFilename(c.path));
    // Filled beforehand to show that SplitPath overwrites both outputs even when a part is empty.
    std::string directory = "old", filename = "old";
    Common::SplitPath(c.path, directory, filename);
    EXPECT_EQ(c.directory, directory);
    EXPECT_EQ(c.filename, filename);
    EXPECT_EQ(c.hasParent, Common::HasParentPath(c.path));
    EXPECT_EQ(c.path, Common::NativePathToGeneric(c.path));
  }
}

TEST(PathTools, CombineAlwaysAddsOneSlash) {
  EXPECT_EQ("a/b", Common::CombinePath("a", "b"));
  // An existing slash is not detected, so it is doubled. An empty directory still gets one, so
  // splitting "b" and combining the parts gives "/b", not the original.
  EXPECT_EQ("a//b", Common::CombinePath("a/", "b"));
  EXPECT_EQ("/b", Common::CombinePath("", "b"));
  EXPECT_EQ("a/", Common::CombinePath("a", ""));
}

TEST(PathTools, ExtensionsBelongToTheFileName) {
  // The extension starts at the last dot after the last slash: "a.tar.gz" gives ".gz", while the
  // dot in "a/b.c/d" belongs to a folder. A leading dot counts too, so ".hidden" is all extension.
  // In each row, without plus extension gives back the path.
  struct Case {
    std::string path, extension, without, replacedWithX;
  } cases[] = {
      {"a/b.c/d", "", "a/b.c/d", "a/b.c/d.x"}, {"a/b.c/d.e", ".e", "a/b.c/d", "a/b.c/d.x"},
      {"a.tar.gz", ".gz", "a.tar", "a.tar.x"}, {"d.e", ".e", "d", "d.x"},
      {"noext", "", "noext", "noext.x"},       {".hidden", ".hidden", "", ".x"},
      {"dir/", "", "dir/", "dir/.x"},          {"a.", ".", "a", "a.x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.extension, Common::GetExtension(c.path));
    EXPECT_EQ(c.without, Common::RemoveExtension(c.path));
    // Replacing equals removing and then appending, so a name with no extension gains one: "noext"
    // becomes "noext.x".
    EXPECT_EQ(c.replacedWithX, Common::ReplaceExtenstion(c.path, ".x"));
  }
}
