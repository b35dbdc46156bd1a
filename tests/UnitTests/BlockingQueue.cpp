#include "Tools/BlockingQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Winds up the threads of a routine on every way out. A fatal assertion returns early while
// threads may still block on the queue; destroying a joinable std::thread would terminate
// the program, so the queue is closed (waking them) and they are joined first. On the normal
// path every thread is already joined and the queue is left as the routine left it.
template <typename Queue>
class ThreadsGuard {
public:
  ThreadsGuard(Queue& queue, std::vector<std::thread>& threads) : queue(queue), threads(threads) {}
  ~ThreadsGuard() {
    bool running = false;
    for (auto& t : threads) {
      running = running || t.joinable();
    }
    if (!running) {
      return;
    }
    queue.close();
    for (auto& t : threads) {
      if (t.joinable()) {
        t.join();
      }
    }
  }

private:
  Queue& queue;
  std::vector<std::thread>& threads;
};

}  // namespace

void TestQueue_SPMC(uint32_t itemsCount, uint32_t threadsCount, uint32_t queueSize) {
  BlockingQueue<int> bq(queueSize);
  std::atomic<int64_t> result(0);
  std::vector<std::thread> threads;
  ThreadsGuard<BlockingQueue<int>> guard(bq, threads);

  for (uint32_t t = 0; t < threadsCount; ++t) {
    threads.emplace_back([&bq, &result] {
      int value;
      int64_t sum = 0;
      while (bq.pop(value)) {
        sum += value;
      }
      result += sum;
    });
  }

  int64_t expectedSum = 0;
  for (uint32_t i = 0; i < itemsCount; ++i) {
    ASSERT_TRUE(bq.push(i));
    expectedSum += i;
  }

  bq.close();
  for (auto& t : threads) {
    t.join();
  }

  ASSERT_EQ(expectedSum, result.load());
}

void TestQueue_MPSC(uint32_t itemsCount, uint32_t threadsCount, uint32_t queueSize) {
  BlockingQueue<int> bq(queueSize);
  std::atomic<uint32_t> itemCounter(0);
  std::atomic<int64_t> pushed(0);
  std::vector<std::thread> threads;
  ThreadsGuard<BlockingQueue<int>> guard(bq, threads);

  for (uint32_t t = 0; t < threadsCount; ++t) {
    threads.emplace_back([&bq, &itemCounter, &pushed, itemsCount] {
      int64_t sum = 0;
      for (;;) {
        uint32_t i = itemCounter++;
        if (i >= itemsCount) {
          break;
        }
        bq.push(static_cast<int>(i));
        sum += i;
      }
      pushed += sum;
    });
  }

  int64_t expectedSum = 0;
  for (uint32_t i = 0; i < itemsCount; ++i) {
    int value;
    ASSERT_TRUE(bq.pop(value));
    expectedSum += i;
  }

  ASSERT_EQ(0, bq.size());

  for (auto& t : threads) {
    t.join();
  }

  ASSERT_EQ(expectedSum, pushed);
}

TEST(BlockingQueue, SPMC) {
  TestQueue_SPMC(10000, 1, 1);
  TestQueue_SPMC(10000, 4, 1);
  TestQueue_SPMC(10000, 16, 16);
  TestQueue_SPMC(10000, 16, 100);
}

TEST(BlockingQueue, MPSC) {
  TestQueue_MPSC(10000, 1, 1);
  TestQueue_MPSC(10000, 4, 1);
  TestQueue_MPSC(10000, 16, 16);
  TestQueue_MPSC(10000, 16, 100);
}

TEST(BlockingQueue, PerfTest) {}

TEST(BlockingQueue, Close) {
  BlockingQueue<int> bq(4);
  std::vector<std::thread> threads;

  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&bq] {
      int value;
      while (bq.pop(value)) {
      }
    });
  }

  bq.push(10);
  bq.close();

  for (auto& t : threads) {
    t.join();
  }
}

TEST(BlockingQueue, CloseAndWait) {
  size_t queueSize = 100;
  BlockingQueue<int> bq(queueSize);
  std::vector<std::thread> threads;
  std::atomic<size_t> itemsPopped(0);

  for (size_t i = 0; i < queueSize; ++i) {
    bq.push(static_cast<int>(i));
  }

  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&bq, &itemsPopped] {
      int value;
      while (bq.pop(value)) {
        itemsPopped += 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }

  auto first = std::async([&bq] { bq.close(true); });
  auto second = std::async([&bq] { bq.close(true); });
  bq.close(true);

  first.get();
  second.get();

  for (auto& t : threads) {
    t.join();
  }

  ASSERT_EQ(queueSize, itemsPopped.load());
}

TEST(BlockingQueue, AllowsMoveOnly) {
  BlockingQueue<std::unique_ptr<int>> bq(1);

  std::unique_ptr<int> v(new int(100));
  ASSERT_TRUE(bq.push(std::move(v)));

  std::unique_ptr<int> popval;
  bq.pop(popval);

  // Guards the dereference below: a queue that lost the item must fail, not crash.
  ASSERT_NE(nullptr, popval);
  ASSERT_EQ(*popval, 100);
}
