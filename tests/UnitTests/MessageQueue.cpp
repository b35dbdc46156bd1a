// Checks of Quorvel::MessageQueue<Quorvel::BlockchainMessage> as a message producer uses it: the
// fixture keeps the list of queues, copies every message into each and stops them all.
#include "BlockchainMessages/MessageQueue.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

#include "BlockchainMessages/BlockchainMessages.h"
#include "BlockchainMessages/IntrusiveList.h"
#include "System/ContextGroup.h"
#include "dispatcher/Dispatcher.h"
#include "dispatcher/Event.h"

using namespace Quorvel;

namespace {

Crypto::Hash randomHash() {
  Crypto::Hash hash;
  for (int k = 0; k < 32; ++k) {
    // The cast keeps the low eight bits of each random number, for example 300 becomes 44.
    hash.data[k] = static_cast<uint8_t>(rand());
  }
  return hash;
}

std::vector<Crypto::Hash> randomHashes() {
  std::vector<Crypto::Hash> hashes;
  // The listeners that count to a literal 10 rely on this length.
  for (int i = 0; i < 10; ++i) {
    hashes.push_back(randomHash());
  }
  return hashes;
}

// A failed fatal assertion in a check body returns early while the listener still waits on the
// body's queues. Declared after the queues, this stops and awaits the listener before they go.
struct ListenerStop {
  System::ContextGroup& group;
  ~ListenerStop() {
    // The interrupt comes first so that a listener still blocked on a queue is woken; waiting
    // alone could last forever. When the body has already waited for the group, no listener is
    // left and both calls have nothing to do.
    group.interrupt();
    group.wait();
  }
};

}  // namespace

// Stands in for the message producer that Guard is given as a template parameter. The list refers
// to queues owned by the check bodies, so a queue has to leave it before being destroyed.
class MessageQueueTest : public testing::Test {
public:
  MessageQueueTest() : contextGroup(dispatcher) {}

  bool addMessageQueue(MessageQueue<BlockchainMessage>& messageQueue) {
    return blockchainMessageQueueList.insert(messageQueue);
  }

  bool removeMessageQueue(MessageQueue<BlockchainMessage>& messageQueue) {
    return blockchainMessageQueueList.remove(messageQueue);
  }

  void sendBlockchainMessage(const BlockchainMessage& message) {
    // Every listed queue gets the same message, so each one can be read and emptied independently
    // of the others.
    blockchainMessageQueueList.forEach([&](MessageQueue<BlockchainMessage>& queue) { queue.push(message); });
  }

  void interruptBlockchainMessageWaiting() {
    // Stopping leaves the queues in the list and their pending messages readable, as
    // interruptWaiting checks.
    blockchainMessageQueueList.forEach([](MessageQueue<BlockchainMessage>& queue) { queue.stop(); });
  }

  void SetUp() override { ASSERT_TRUE(blockchainMessageQueueList.empty()); }

  // Runs after the body's locals are gone, so it also checks that the guards took their queues out
  // of the list.
  void TearDown() override { ASSERT_TRUE(blockchainMessageQueueList.empty()); }

  // Declared before contextGroup, which is constructed from it and is therefore destroyed first.
  System::Dispatcher dispatcher;
  System::ContextGroup contextGroup;
  IntrusiveList<MessageQueue<BlockchainMessage>> blockchainMessageQueueList;
};

using Guard = MesageQueueGuard<MessageQueueTest, BlockchainMessage>;

TEST_F(MessageQueueTest, singleNewBlockMessage) {
  MessageQueue<BlockchainMessage> queue(dispatcher);
  Guard guard(*this, queue);
  ListenerStop stop{contextGroup};
  // The local variable hides the function of the same name, so the call needs the leading colons.
  Crypto::Hash randomHash = ::randomHash();

  contextGroup.spawn([&] {
    // The listener may get here before or after the send: front() waits while the queue is empty.
    // The message is read through a reference, so pop() comes only after the last use of m.
    const BlockchainMessage& m = queue.front();
    // A fatal assertion in here returns from the lambda only; it ends the listener, and the body
    // carries on to its wait.
    ASSERT_EQ(m.getType(), BlockchainMessage::MessageType::NEW_BLOCK_MESSAGE);
    Crypto::Hash h;
    ASSERT_TRUE(m.getNewBlockHash(h));
    ASSERT_EQ(h, randomHash);
    ASSERT_NO_THROW(queue.pop());
  });

  ASSERT_NO_THROW(sendBlockchainMessage(BlockchainMessage(NewBlockMessage(randomHash))));
  contextGroup.wait();
}

TEST_F(MessageQueueTest, singleNewAlternativeBlockMessage) {
  MessageQueue<BlockchainMessage> queue(dispatcher);
  Guard guard(*this, queue);
  ListenerStop stop{contextGroup};
  Crypto::Hash randomHash = ::randomHash();

  contextGroup.spawn([&] {
    const BlockchainMessage& m = queue.front();
    ASSERT_EQ(m.getType(), BlockchainMessage::MessageType::NEW_ALTERNATIVE_BLOCK_MESSAGE);
    Crypto::Hash h;
    ASSERT_TRUE(m.getNewAlternativeBlockHash(h));
    ASSERT_EQ(h, randomHash);
    ASSERT_NO_THROW(queue.pop());
  });

  ASSERT_NO_THROW(sendBlockchainMessage(BlockchainMessage(NewAlternativeBlockMessage(randomHash))));
  contextGroup.wait();
}

TEST_F(MessageQueueTest, singleChainSwitchMessage) {
  MessageQueue<BlockchainMessage> queue(dispatcher);
  Guard guard(*this, queue);
  ListenerStop stop{contextGroup};
  std::vector<Crypto::Hash> randomHashes = ::randomHashes();

  contextGroup.spawn([&] {
    const BlockchainMessage& m = queue.front();
    ASSERT_EQ(m.getType(), BlockchainMessage::MessageType::CHAIN_SWITCH_MESSAGE);
    std::vector<Crypto::Hash> res;
    ASSERT_TRUE(m.getChainSwitch(res));
    ASSERT_EQ(res, randomHashes);
    ASSERT_NO_THROW(queue.pop());
  });

  // The message takes its vector by move, so a copy is given away and randomHashes stays intact
  // for the listener's comparison.
  std::vector<Crypto::Hash> copy = randomHashes;
  ASSERT_NO_THROW(sendBlockchainMessage(BlockchainMessage(ChainSwitchMessage(std::move(copy)))));
  contextGroup.wait();
}

TEST_F(MessageQueueTest, manyMessagesOneListener) {
  MessageQueue<BlockchainMessage> queue(dispatcher);
  Guard guard(*this, queue);
  ListenerStop stop{contextGroup};
  std::vector<Crypto::Hash> randomHashes = ::randomHashes();

  contextGroup.spawn([&] {
    // One round for each hash sent. The i-th message must carry the i-th hash, which checks first
    // in, first out order. A further round would wait for a message that never comes.
    for (std::size_t i = 0; i < 10; ++i) {
      const BlockchainMessage& m = queue.front();
      ASSERT_EQ(m.getType(), BlockchainMessage::MessageType::NEW_BLOCK_MESSAGE);
      Crypto::Hash h;
      ASSERT_TRUE(m.getNewBlockHash(h));
      ASSERT_EQ(h, randomHashes[i]);
      ASSERT_NO_THROW(queue.pop());
    }
  });

  for (const Crypto::Hash& h : randomHashes) {
    ASSERT_NO_THROW(sendBlockchainMessage(BlockchainMessage(NewBlockMessage(h))));
  }
  contextGroup.wait();
}

TEST_F(MessageQueueTest, manyMessagesManyListeners) {
  const std::size_t count = 5;
  // Declared before the guards, so on the way out each guard goes while the queue it refers to
  // still exists.
  std::array<std::unique_ptr<MessageQueue<BlockchainMessage>>, count> queues;
  std::array<std::unique_ptr<Guard>, count> guards;
  for (std::size_t i = 0; i < count; ++i) {
    queues[i] = std::make_unique<MessageQueue<BlockchainMessage>>(dispatcher);
    guards[i] = std::make_unique<Guard>(*this, *queues[i]);
  }
  ListenerStop stop{contextGroup};
  std::vector<Crypto::Hash> randomHashes = ::randomHashes();

  // A single listener serves all five queues, one after another. Ten sends put ten messages in
  // each queue, fifty in total, so the later queues must hold their full backlog until the earlier
  // ones are drained.
  contextGroup.spawn([&] {
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t j = 0; j < randomHashes.size(); ++j) {
        const BlockchainMessage& m = queues[i]->front();
        ASSERT_EQ(m.getType(), BlockchainMessage::MessageType::NEW_BLOCK_MESSAGE);
        Crypto::Hash h;
        ASSERT_TRUE(m.getNewBlockHash(h));
        ASSERT_EQ(h, randomHashes[j]);
        ASSERT_NO_THROW(queues[i]->pop());
      }
    }
  });

  for (const Crypto::Hash& h : randomHashes) {
    ASSERT_NO_THROW(sendBlockchainMessage(BlockchainMessage(NewBlockMessage(h))));
  }
  contextGroup.wait();
}

TEST_F(MessageQueueTest, interruptWaiting) {
  const std::size_t count = 5;
  std::array<std::unique_ptr<MessageQueue<BlockchainMessage>>, count> queues;
  std::array<std::unique_ptr<Guard>, count> guards;
  for (std::size_t i = 0; i < count; ++i) {
    queues[i] = std::make_unique<MessageQueue<BlockchainMessage>>(dispatcher);
    guards[i] = std::make_unique<Guard>(*this, *queues[i]);
  }
  std::vector<Crypto::Hash> randomHashes = ::randomHashes();
  System::Event queuesStopped(dispatcher);
  // Declared last because the listener uses the queues, the hashes and the event; all of them must
  // outlive it.
  ListenerStop stop{contextGroup};

  contextGroup.spawn([&] {
    // Holds the listener back until every message is sent and every queue stopped, so that all
    // reads below are made on stopped queues.
    queuesStopped.wait();
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t j = 0; j < randomHashes.size(); ++j) {
        // A stopped queue still hands out what it held: all ten messages, in order, without
        // throwing.
        const BlockchainMessage& m = queues[i]->front();
        ASSERT_EQ(m.getType(), BlockchainMessage::MessageType::NEW_BLOCK_MESSAGE);
        Crypto::Hash h;
        ASSERT_TRUE(m.getNewBlockHash(h));
        ASSERT_EQ(h, randomHashes[j]);
        ASSERT_NO_THROW(queues[i]->pop());
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      // Once drained, a stopped queue throws instead of waiting. Repeating both calls ten times
      // shows that the stopped state lasts and is not used up by the first exception.
      for (int k = 0; k < 10; ++k) {
        ASSERT_ANY_THROW(queues[i]->front());
        ASSERT_ANY_THROW(queues[i]->pop());
      }
    }
  });

  for (const Crypto::Hash& h : randomHashes) {
    ASSERT_NO_THROW(sendBlockchainMessage(BlockchainMessage(NewBlockMessage(h))));
  }
  // Must precede set(); otherwise the listener could start reading queues that are not stopped
  // yet.
  interruptBlockchainMessageWaiting();
  queuesStopped.set();
  contextGroup.wait();
}

TEST_F(MessageQueueTest, doubleAddQueueToList) {
  MessageQueue<BlockchainMessage> queue(dispatcher);
  ASSERT_TRUE(blockchainMessageQueueList.insert(queue));
  // Non-fatal on purpose of the cleanup below: if this check fails, the body still goes on to
  // remove the queue before it is destroyed.
  EXPECT_FALSE(blockchainMessageQueueList.insert(queue));
  // No guard is used here, so the queue is taken out by hand. One removal must be enough, since
  // TearDown demands an empty list.
  ASSERT_TRUE(blockchainMessageQueueList.remove(queue));
}
