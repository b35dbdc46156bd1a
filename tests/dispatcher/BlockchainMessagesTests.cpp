// Blockchain message value semantics, the intrusive list of queues and the queue's waiting rules.
#include <gtest/gtest.h>

#include <vector>

#include "BlockchainMessages/BlockchainMessages.h"
#include "BlockchainMessages/IntrusiveList.h"
#include "BlockchainMessages/MessageQueue.h"
#include "System/ContextGroup.h"
#include "System/InterruptedException.h"
#include "dispatcher/Dispatcher.h"

using namespace Quorvel;

namespace {

// Fills the 32 bytes with seed, seed + 1 and so on, so hashOf(9) holds 9 to 40. Different seeds
// differ in each byte, which lets the tests tell hashes apart by seed alone. The cast wraps past
// 255, which happens only for seeds above 224.
Crypto::Hash hashOf(uint8_t seed) {
  Crypto::Hash hash;
  for (int i = 0; i < 32; ++i) {
    hash.data[i] = static_cast<uint8_t>(seed + i);
  }
  return hash;
}

// Builds the hashes from consecutive seeds: chainSwitch(10, 10) carries hashOf(10) to hashOf(19),
// in that order. As no two are equal, a lost, repeated or reordered hash shows up in a vector
// comparison.
BlockchainMessage chainSwitch(uint8_t first, int count) {
  std::vector<Crypto::Hash> hashes;
  for (int i = 0; i < count; ++i) {
    hashes.push_back(hashOf(static_cast<uint8_t>(first + i)));
  }
  return BlockchainMessage(ChainSwitchMessage(std::move(hashes)));
}

// EXPECT_TRUE does not end the test, so a message of another kind records a failure here and the
// caller still gets a vector back to compare.
std::vector<Crypto::Hash> hashesOf(const BlockchainMessage& message) {
  std::vector<Crypto::Hash> hashes;
  EXPECT_TRUE(message.getChainSwitch(hashes));
  return hashes;
}

using Queue = MessageQueue<BlockchainMessage>;
using QueueList = IntrusiveList<Queue>;

}  // namespace

TEST(BlockchainMessageUnit, GettersAnswerOnlyForTheirOwnKind) {
  // Bytes 200 to 231, shared with none of the messages below, so a getter that writes its output
  // despite answering false is noticed.
  const Crypto::Hash untouched = hashOf(200);
  BlockchainMessage messages[] = {BlockchainMessage(NewBlockMessage(hashOf(1))),
                                  BlockchainMessage(NewAlternativeBlockMessage(hashOf(2))),
                                  chainSwitch(3, 2)};
  for (const BlockchainMessage& m : messages) {
    Crypto::Hash hash = untouched;
    std::vector<Crypto::Hash> hashes{untouched};
    auto type = m.getType();
    EXPECT_EQ(type == BlockchainMessage::MessageType::NEW_BLOCK_MESSAGE, m.getNewBlockHash(hash));
    if (type != BlockchainMessage::MessageType::NEW_BLOCK_MESSAGE) {
      EXPECT_EQ(untouched, hash);
    }
    // The new-block getter has filled `hash` for a new-block message. Without this reset the
    // untouched check after the next getter would fail for that message.
    hash = untouched;
    EXPECT_EQ(type == BlockchainMessage::MessageType::NEW_ALTERNATIVE_BLOCK_MESSAGE,
              m.getNewAlternativeBlockHash(hash));
    if (type != BlockchainMessage::MessageType::NEW_ALTERNATIVE_BLOCK_MESSAGE) {
      EXPECT_EQ(untouched, hash);
    }
    EXPECT_EQ(type == BlockchainMessage::MessageType::CHAIN_SWITCH_MESSAGE, m.getChainSwitch(hashes));
    if (type != BlockchainMessage::MessageType::CHAIN_SWITCH_MESSAGE) {
      EXPECT_EQ(std::vector<Crypto::Hash>{untouched}, hashes);
    }
  }
  // Pins the numeric value of each kind; the array above lists them in the order 0, 1, 2.
  EXPECT_EQ(0u, static_cast<uint32_t>(messages[0].getType()));
  EXPECT_EQ(1u, static_cast<uint32_t>(messages[1].getType()));
  EXPECT_EQ(2u, static_cast<uint32_t>(messages[2].getType()));
}

TEST(BlockchainMessageUnit, CopiesAndAssignmentsOwnTheirHashesIndependently) {
  BlockchainMessage original = chainSwitch(10, 10);
  const std::vector<Crypto::Hash> expected = hashesOf(original);
  ASSERT_EQ(10u, expected.size());
  {
    BlockchainMessage copy(original);
    EXPECT_EQ(expected, hashesOf(copy));
  }  // the copy's hashes are freed; the original's stay
  EXPECT_EQ(expected, hashesOf(original));

  // Every kind assigned onto every kind, copy and move, self-assignment included.
  std::vector<BlockchainMessage> all{BlockchainMessage(NewBlockMessage(hashOf(1))),
                                     BlockchainMessage(NewAlternativeBlockMessage(hashOf(2))),
                                     chainSwitch(3, 3)};
  // Both loops walk temporary copies of `all`, and `to` is taken by value, so each of the 3 x 3
  // pairs starts with a fresh target that still has its own kind.
  for (const BlockchainMessage& from : std::vector<BlockchainMessage>(all)) {
    for (BlockchainMessage to : std::vector<BlockchainMessage>(all)) {
      to = from;
      EXPECT_EQ(from.getType(), to.getType());
      // `from` is const, so a copy is made to serve as the source that the move may empty.
      BlockchainMessage moved(from);
      to = std::move(moved);
      EXPECT_EQ(from.getType(), to.getType());
      // A second name for the same object, so the assignment below has one message as both source
      // and target.
      const BlockchainMessage& self = to;
      to = self;
      EXPECT_EQ(from.getType(), to.getType());
    }
  }
  // The target goes from a single hash to a list of ten, and the contents are compared here, not
  // just the kind.
  BlockchainMessage target = BlockchainMessage(NewBlockMessage(hashOf(9)));
  target = original;
  EXPECT_EQ(expected, hashesOf(target));
  // Growing a vector moves the messages; each chain switch must survive intact.
  std::vector<BlockchainMessage> many;
  for (int i = 0; i < 100; ++i) {
    many.push_back(original);
  }
  for (const BlockchainMessage& m : many) {
    EXPECT_EQ(expected, hashesOf(m));
  }
}

TEST(IntrusiveListUnit, RemovesFromEveryPositionAndRefusesForeignElements) {
  System::Dispatcher dispatcher;
  Queue a(dispatcher), b(dispatcher), c(dispatcher), stranger(dispatcher);
  QueueList list;
  QueueList other;
  ASSERT_TRUE(list.insert(a));
  ASSERT_TRUE(list.insert(b));
  ASSERT_TRUE(list.insert(c));
  ASSERT_TRUE(other.insert(stranger));
  // Both refusals must also leave the element where it was: the next two checks find `stranger`
  // still linked and at the front of `other`.
  EXPECT_FALSE(list.insert(stranger)) << "already in another list";
  EXPECT_FALSE(list.remove(stranger));
  EXPECT_EQ(&stranger, other.front());
  EXPECT_TRUE(stranger.getHook().isLinked());

  EXPECT_TRUE(list.remove(b));  // middle
  EXPECT_EQ(&c, QueueList::next(a));
  EXPECT_EQ(&a, QueueList::previous(c));
  EXPECT_FALSE(list.remove(b));
  EXPECT_TRUE(list.remove(a));  // first
  EXPECT_EQ(&c, list.front());
  // Insertion appends, so the list is now c, a, and removing `a` again covers the last position.
  EXPECT_TRUE(list.insert(a));
  EXPECT_TRUE(list.remove(a));  // last
  EXPECT_EQ(&c, list.back());
  EXPECT_TRUE(list.remove(c));  // only
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(nullptr, list.back());
  EXPECT_TRUE(other.remove(stranger));
}

TEST(IntrusiveListUnit, QueueDestroyedWhileRegisteredLeavesTheList) {
  System::Dispatcher dispatcher;
  QueueList list;
  Queue first(dispatcher);
  list.insert(first);
  {
    // At the end of the block `third` is destroyed before `second`, so each one leaves from the
    // tail of the list, and `first` must end up as both front and back.
    Queue second(dispatcher);
    list.insert(second);
    Queue third(dispatcher);
    list.insert(third);
  }
  EXPECT_EQ(&first, list.front());
  EXPECT_EQ(&first, list.back());
  EXPECT_EQ(nullptr, QueueList::next(first));
  int visited = 0;
  list.forEach([&](Queue& queue) {
    queue.push(BlockchainMessage(NewBlockMessage(hashOf(1))));
    ++visited;
  });
  EXPECT_EQ(1, visited);
  list.remove(first);
}

// Contexts switch only where they wait or yield, so the plain counters need no locking and each
// yield marks a point where their values are known. Stopping is checked with a message still
// queued, then on an empty queue; the second half interrupts a waiting context instead, which must
// leave the queue usable.
TEST(MessageQueueUnit, WaitingRulesOfAStoppedAndAnInterruptedQueue) {
  System::Dispatcher dispatcher;
  Queue queue(dispatcher);
  System::ContextGroup group(dispatcher);
  int received = 0;
  int stopped = 0;
  for (int listener = 0; listener < 3; ++listener) {  // several waiters, each re-examines the queue
    group.spawn([&] {
      try {
        for (;;) {
          queue.pop();
          ++received;
        }
      } catch (const System::InterruptedException&) {
        ++stopped;
      }
    });
  }
  // Lets all three listeners block in pop before anything is pushed.
  dispatcher.yield();
  queue.push(BlockchainMessage(NewBlockMessage(hashOf(1))));
  queue.push(BlockchainMessage(NewBlockMessage(hashOf(2))));
  dispatcher.yield();
  EXPECT_EQ(2, received);
  EXPECT_EQ(0, stopped);
  queue.push(BlockchainMessage(NewBlockMessage(hashOf(3))));
  // No yield separates this from the push, so the third message is still queued when the queue
  // stops. It must be delivered all the same: received reaches 3 before the listeners end.
  queue.stop();
  group.wait();
  EXPECT_EQ(3, received);
  EXPECT_EQ(3, stopped);
  // Stopped and empty, the queue must throw at once; a wait here would have no one left to end it.
  EXPECT_THROW(queue.front(), System::InterruptedException);
  EXPECT_THROW(queue.pop(), System::InterruptedException);

  // Declared after `group`, so it is destroyed first; the group.wait() below makes sure that no
  // context still uses it by then.
  Queue quiet(dispatcher);
  bool interrupted = false;
  group.spawn([&] {
    try {
      quiet.front();
    } catch (const System::InterruptedException&) {
      interrupted = true;
    }
  });
  // The context has to be waiting in front() before the interrupt, so that it is the wait that
  // gets cut.
  dispatcher.yield();
  group.interrupt();
  group.wait();
  EXPECT_TRUE(interrupted);
  // Only the context was interrupted, not the queue, so a later push and front() work as usual.
  quiet.push(BlockchainMessage(NewBlockMessage(hashOf(4))));
  Crypto::Hash hash;
  EXPECT_TRUE(quiet.front().getNewBlockHash(hash));
  EXPECT_EQ(hashOf(4), hash);
}
