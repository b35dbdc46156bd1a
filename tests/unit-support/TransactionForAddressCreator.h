#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Logging/ConsoleLogger.h"
#include "chain/Account.h"
#include "chain/Currency.h"
#include "chain/TransactionExtra.h"
#include "chain/TransactionUtils.h"

// A ring source for test transactions: RingSize fresh accounts, each paid by a miner
// transaction of its own (one output of the same amount), and one key input whose ring
// holds those outputs (global indexes 0 to RingSize - 1) with account 2's as the real one.
// The miner transactions enter no chain. Not copyable (the key pointers point into the
// object). One thread at a time.
template <size_t RingSize>
class multi_tx_test_base {
  static_assert(RingSize > 2, "the real member sits at position 2");

public:
  static constexpr size_t realSourceIndex = 2;

  multi_tx_test_base() : m_source_amount(0), m_logger(Logging::DEBUGGING) {}
  multi_tx_test_base(const multi_tx_test_base&) = delete;
  multi_tx_test_base& operator=(const multi_tx_test_base&) = delete;

  // Prepares the ring source. False when a miner transaction cannot be built; throws
  // std::runtime_error "Failed to initialize currency object" when the default currency
  // cannot be initialised.
  bool init() {
    Quorvel::Currency currency = Quorvel::CurrencyBuilder(m_logger).currency();

    std::vector<std::pair<uint32_t, Crypto::PublicKey>> ring;
    for (size_t i = 0; i < RingSize; ++i) {
      m_miner_accounts[i].generate();
      if (!currency.constructMinerTx(0, 0, 0, 2, 0, m_miner_accounts[i].getAccountKeys().address,
                                     m_miner_txs[i], std::vector<uint8_t>(), 1)) {
        return false;
      }
      const auto& key = boost::get<Quorvel::KeyOutput>(m_miner_txs[i].outputs.at(0).target).key;
      ring.emplace_back(static_cast<uint32_t>(i), key);
      m_public_keys[i] = key;
      m_public_key_ptrs[i] = &m_public_keys[i];
    }

    m_source_amount = m_miner_txs[0].outputs[0].amount;

    Quorvel::TransactionSourceEntry source;
    source.ringMembers = ring;
    source.realMemberIndex = realSourceIndex;
    source.sourceTransactionKey =
        Quorvel::getTransactionPublicKeyFromExtra(m_miner_txs[realSourceIndex].extra);
    source.sourceOutputIndex = 0;
    source.amount = m_source_amount;
    m_sources.push_back(source);
    return true;
  }

protected:
  Quorvel::AccountBase m_miner_accounts[RingSize];
  Quorvel::Transaction m_miner_txs[RingSize];
  uint64_t m_source_amount;
  Logging::ConsoleLogger m_logger;
  std::vector<Quorvel::TransactionSourceEntry> m_sources;
  Crypto::PublicKey m_public_keys[RingSize];
  const Crypto::PublicKey* m_public_key_ptrs[RingSize];
};

// Spends the ring source's input to one address, split into the non-zero decimal digits
// of the source amount, lowest first (1234 pays 4, 30, 200, 1000): the outputs add up to
// the source amount, so the fee is 0.
class TransactionForAddressCreator : public multi_tx_test_base<5> {
public:
  // REQUIRES: init() returned true. False (after a log line) when the transaction cannot
  // be built; `tx` is then not to be used.
  bool generate(const Quorvel::AccountPublicAddress& address, Quorvel::Transaction& tx,
                uint64_t unlockTime = 0) {
    std::vector<Quorvel::TransactionDestinationEntry> destinations;
    uint64_t rest = m_source_amount;
    uint64_t order = 1;
    while (rest != 0) {
      const uint64_t digit = rest % 10;
      if (digit != 0) {
        destinations.push_back(Quorvel::TransactionDestinationEntry{digit * order, address});
      }
      rest /= 10;
      if (rest != 0) {
        order *= 10;  // only while digits remain, so it never passes 10^19
      }
    }
    return Quorvel::constructTransaction(m_miner_accounts[realSourceIndex].getAccountKeys(), m_sources,
                                         destinations, std::vector<Quorvel::tx_message_entry>(), 0,
                                         std::vector<uint8_t>(), tx, unlockTime, m_logger);
  }

  uint64_t sourceAmount() const { return m_source_amount; }
  // A transfer of exactly `amount` to the address; the rest of the source is the fee.
  bool generateSingleOutput(const Quorvel::AccountPublicAddress& address, uint64_t amount,
                            Quorvel::Transaction& tx) {
    std::vector<Quorvel::TransactionDestinationEntry> destinations{{amount, address}};
    return Quorvel::constructTransaction(m_miner_accounts[realSourceIndex].getAccountKeys(), m_sources,
                                         destinations, std::vector<Quorvel::tx_message_entry>(), 0,
                                         std::vector<uint8_t>(), tx, 0, m_logger);
  }
};
