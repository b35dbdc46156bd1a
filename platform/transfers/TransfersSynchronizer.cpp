#include "transfers/TransfersSynchronizer.h"

#include <sstream>
#include <stdexcept>

#include "Common/StdInputStream.h"
#include "Common/StdOutputStream.h"
#include "transfers/StateCoding.h"

namespace Quorvel {

namespace {
constexpr uint8_t STATE_VERSION = 1;
}

TransfersSyncronizer::TransfersSyncronizer(const Currency& currency, IBlockchainSynchronizer& sync,
                                           INode& node)
    : m_currency(currency), m_sync(sync), m_node(node) {}

TransfersSyncronizer::~TransfersSyncronizer() {
  std::map<Crypto::PublicKey, std::shared_ptr<TransfersConsumer>> consumers;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    consumers.swap(m_consumers);
  }
  for (auto& entry : consumers) {
    m_sync.removeConsumer(entry.second.get());
  }
}

std::shared_ptr<TransfersConsumer> TransfersSyncronizer::findConsumer(const Crypto::PublicKey& viewKey) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_consumers.find(viewKey);
  return it == m_consumers.end() ? nullptr : it->second;
}

ITransfersSubscription& TransfersSyncronizer::addSubscription(const AccountSubscription& account) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto& consumer = m_consumers[account.keys.address.viewingPublicKey];
  if (!consumer) {
    consumer = std::make_shared<TransfersConsumer>(m_currency, m_node, account.keys.viewingSecretKey);
    m_sync.addConsumer(consumer.get());
    return consumer->addSubscription(account);
  }
  if (consumer->getSubscription(account.keys.address) == nullptr) {
    // The view key was fed past the new account's start: feed it again from the genesis
    // block. The other subscriptions see those blocks again, which changes nothing.
    auto known = m_sync.getConsumerKnownBlocks(consumer.get());
    if (known.size() > 1 && account.syncStart.height < known.size()) {
      m_sync.setConsumerKnownBlocks(consumer.get(), {known.front()});
    }
  }
  return consumer->addSubscription(account);
}

bool TransfersSyncronizer::removeSubscription(const AccountPublicAddress& address) {
  auto consumer = findConsumer(address.viewingPublicKey);
  // Without our lock: the consumer waits for the worker to leave the subscription, and the
  // worker's observers may call us meanwhile.
  if (!consumer || !consumer->removeSubscription(address)) {
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_consumers.find(address.viewingPublicKey);
    if (it == m_consumers.end() || it->second != consumer || !consumer->empty()) {
      return true;
    }
    m_consumers.erase(it);
    // Kept until we end: removed from inside one of its own notifications, the consumer
    // is still on the worker's stack.
    m_retiredConsumers.push_back(consumer);
  }
  m_sync.removeConsumer(consumer.get());
  return true;
}

void TransfersSyncronizer::getSubscriptions(std::vector<AccountPublicAddress>& subscriptions) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& entry : m_consumers) {
    entry.second->getSubscriptions(subscriptions);
  }
}

ITransfersSubscription* TransfersSyncronizer::getSubscription(const AccountPublicAddress& address) {
  auto consumer = findConsumer(address.viewingPublicKey);
  return consumer ? consumer->getSubscription(address) : nullptr;
}

void TransfersSyncronizer::save(std::ostream& stream) {
  using namespace StateCoding;
  std::map<Crypto::PublicKey, std::shared_ptr<TransfersConsumer>> consumers;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    consumers = m_consumers;
  }
  Common::StdOutputStream out(stream);
  writePod(out, STATE_VERSION);
  writeNumber(out, consumers.size());
  for (const auto& entry : consumers) {
    TransfersConsumer& consumer = *entry.second;
    writePod(out, entry.first);
    // Blocks before containers: a container ahead of its blocks only gets blocks again,
    // which changes nothing; the other way round would lose them.
    auto known = m_sync.getConsumerKnownBlocks(&consumer);
    writeNumber(out, known.size());
    for (const auto& hash : known) {
      writePod(out, hash);
    }
    std::vector<AccountPublicAddress> addresses;
    consumer.getSubscriptions(addresses);
    std::vector<std::pair<AccountPublicAddress, std::string>> states;
    for (const auto& address : addresses) {
      TransfersSubscription* subscription = consumer.getSubscription(address);
      if (subscription != nullptr) {
        std::ostringstream state;
        subscription->getTransfersContainer().save(state);
        states.emplace_back(address, state.str());
      }
    }
    writeNumber(out, states.size());
    for (const auto& state : states) {
      writePod(out, state.first.spendingPublicKey);
      writePod(out, state.first.viewingPublicKey);
      writeString(out, state.second);
    }
  }
}

void TransfersSyncronizer::load(std::istream& stream) {
  using namespace StateCoding;
  struct Loaded {
    std::shared_ptr<TransfersConsumer> consumer;  // null: no such view key here
    std::vector<Crypto::Hash> known;
    std::vector<std::pair<TransfersSubscription*, std::string>> containers;
  };
  std::vector<Loaded> loaded;
  Common::StdInputStream in(stream);
  if (readPod<uint8_t>(in) != STATE_VERSION) {
    throw std::runtime_error("transfers state: unknown version");
  }
  for (uint64_t n = readCount(in); n > 0; --n) {
    Loaded entry;
    auto viewKey = readPod<Crypto::PublicKey>(in);
    entry.consumer = findConsumer(viewKey);
    for (uint64_t m = readCount(in); m > 0; --m) {
      entry.known.push_back(readPod<Crypto::Hash>(in));
    }
    // Checked here, not left to setConsumerKnownBlocks: by then the containers are replaced.
    if (!entry.known.empty() && entry.known.front() != m_currency.genesisBlockHash()) {
      throw std::runtime_error("transfers state: known blocks do not start with the genesis block");
    }
    for (uint64_t m = readCount(in); m > 0; --m) {
      AccountPublicAddress address;
      address.spendingPublicKey = readPod<Crypto::PublicKey>(in);
      address.viewingPublicKey = readPod<Crypto::PublicKey>(in);
      std::string state = readString(in);
      TransfersSubscription* subscription =
          entry.consumer ? entry.consumer->getSubscription(address) : nullptr;
      // Every saved container must read back, also those no subscription here takes.
      TransfersContainer check(m_currency, 0);
      std::istringstream source(state);
      check.load(source);
      if (subscription != nullptr) {
        entry.containers.emplace_back(subscription, std::move(state));
      }
    }
    if (entry.consumer) {
      loaded.push_back(std::move(entry));
    }
  }
  for (auto& entry : loaded) {
    for (auto& container : entry.containers) {
      std::istringstream source(container.second);
      container.first->getTransfersContainer().load(source);
    }
    entry.consumer->containersReplaced();
    if (!entry.known.empty()) {
      m_sync.setConsumerKnownBlocks(entry.consumer.get(), entry.known);
    }
  }
}

}  // namespace Quorvel
