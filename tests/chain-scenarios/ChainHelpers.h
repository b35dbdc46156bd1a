#pragma once

// Chain helpers of the scenarios: they read an event vector the way a wallet would,
// without a node. They rebuild the chain ending at a given block, list every key output
// of that chain by amount, find the outputs an account owns and whether they are spent,
// compute balances, choose outputs to spend with decoys and build signed transfers.
//
// Pointers inside output_index and tx_by_hash point into the event vector and into the
// chain vector the caller passes; both must outlive them and stay unchanged.

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chain-scenarios/TestChainUnitBase.h"
#include "logging/ILogger.h"

// One key output of a chain.
struct output_index {
  Quorvel::TransactionOutputTarget target;
  uint64_t amount = 0;
  size_t block_height = 0;  // height carried by the holding block's base input
  size_t tx_position = 0;   // 0 for the base transaction, then the listed transactions
  size_t out_position = 0;  // position in its transaction's outputs
  uint32_t global_index = 0;
  bool spent = false;
  const Quorvel::Block* block = nullptr;
  const Quorvel::Transaction* tx = nullptr;
};

typedef std::unordered_map<Crypto::Hash, const Quorvel::Transaction*> tx_by_hash;
typedef std::map<uint64_t, std::vector<output_index>> amount_outputs;
typedef std::map<uint64_t, std::vector<size_t>> own_outputs;
typedef std::pair<uint32_t, Crypto::PublicKey> output_entry;

// The block and transaction hashes of an event vector, each computed once. The helpers
// below that take the events hash every block and transaction event on every call; a
// scenario that builds thousands of transfers from one growing vector hands them an
// index instead, which hashes only the events appended since its last use. Results are
// those of the forms that take the events.
//
// REQUIRES: the vector outlives the index and only grows while the index is in use
// (events already indexed are never changed, removed or reordered); a vector shorter than
// what was indexed throws std::logic_error.
class event_index {
public:
  explicit event_index(const std::vector<chain_event>& events);

  const std::vector<chain_event>& events() const { return m_events; }
  // Indexes the events appended since the last call (every query calls it).
  void update();
  // find_block_chain over the indexed events.
  bool find_block_chain(std::vector<Quorvel::Block>& blockchain, tx_by_hash& mtx, const Crypto::Hash& head);

private:
  const std::vector<chain_event>& m_events;
  size_t m_indexed = 0;
  std::unordered_map<Crypto::Hash, size_t> m_blocks;   // block hash -> event position
  std::vector<std::pair<Crypto::Hash, size_t>> m_txs;  // transaction hash, event position
};

// The chain ending at `head`, first block first, and every transaction event by hash.
// False (chain unchanged) when `head` is not a block of the vector or its ancestry does
// not reach a block whose parent is the all-zero hash.
bool find_block_chain(const std::vector<chain_event>& events, std::vector<Quorvel::Block>& blockchain,
                      tx_by_hash& mtx, const Crypto::Hash& head);

// The transactions of `mtx` that some block of the chain lists.
void get_confirmed_txs(const std::vector<Quorvel::Block>& blockchain, const tx_by_hash& mtx,
                       tx_by_hash& confirmed);

// Every key output of the chain by amount (global index = position in its amount's
// list) and the global indexes of the account's outputs. Throws std::runtime_error
// "block contains an unknown tx hash" for a listed hash `mtx` lacks, boost::bad_get for a
// key output in a block whose base transaction does not start with a base input.
bool init_output_indices(amount_outputs& outs, own_outputs& outs_mine,
                         const std::vector<Quorvel::Block>& blockchain, const tx_by_hash& mtx,
                         const Quorvel::AccountBase& from);

// Marks the account's outputs whose key image some key input of `mtx` spends.
bool init_spent_output_indices(amount_outputs& outs, own_outputs& outs_mine,
                               const std::vector<Quorvel::Block>& blockchain, const tx_by_hash& mtx,
                               const Quorvel::AccountBase& from);

// The ring of one output: the real output and the first `nmix` unspent others of its
// amount, ascending by global index. False when there are not more outputs than `nmix`,
// when the real output is spent or absent, or when too few unspent others exist.
bool fill_output_entries(std::vector<output_index>& out_indices, size_t sender_out, size_t nmix,
                         size_t& real_entry_idx, std::vector<output_entry>& output_entries);

// Unspent amount the account owns on the chain; only transactions the chain confirms
// count, both as payments and as spends.
uint64_t get_balance(const Quorvel::AccountBase& addr, const std::vector<Quorvel::Block>& blockchain,
                     const tx_by_hash& mtx);

// Outputs of `from` on the chain ending at `blk_head` worth at least `amount`, largest
// amounts first, each with `nmix` decoys. Every transaction event of the vector counts
// as a spender. False when they do not cover the amount (chosen entries stay).
bool fill_tx_sources(std::vector<Quorvel::TransactionSourceEntry>& sources,
                     const std::vector<chain_event>& events, const Quorvel::Block& blk_head,
                     const Quorvel::AccountBase& from, uint64_t amount, size_t nmix);
bool fill_tx_sources(std::vector<Quorvel::TransactionSourceEntry>& sources, event_index& events,
                     const Quorvel::Block& blk_head, const Quorvel::AccountBase& from, uint64_t amount,
                     size_t nmix);

bool fill_tx_destination(Quorvel::TransactionDestinationEntry& de, const Quorvel::AccountBase& to,
                         uint64_t amount);

// Sources for amount + fee, the payment, and a change entry back to `from` when the
// sources exceed amount + fee. Throws std::runtime_error "couldn't fill transaction
// sources" when the sender cannot cover amount + fee. Sums wrap modulo 2^64 as the
// chain's do: the overflow scenarios build transfers of amounts near 2^64 on purpose.
void fill_tx_sources_and_destinations(const std::vector<chain_event>& events, const Quorvel::Block& blk_head,
                                      const Quorvel::AccountBase& from, const Quorvel::AccountBase& to,
                                      uint64_t amount, uint64_t fee, size_t nmix,
                                      std::vector<Quorvel::TransactionSourceEntry>& sources,
                                      std::vector<Quorvel::TransactionDestinationEntry>& destinations);
void fill_tx_sources_and_destinations(event_index& events, const Quorvel::Block& blk_head,
                                      const Quorvel::AccountBase& from, const Quorvel::AccountBase& to,
                                      uint64_t amount, uint64_t fee, size_t nmix,
                                      std::vector<Quorvel::TransactionSourceEntry>& sources,
                                      std::vector<Quorvel::TransactionDestinationEntry>& destinations);

// Builds and signs the transfer (unlock time 0, no extra); the result of the signing.
bool construct_tx_to_key(Logging::ILogger& logger, const std::vector<chain_event>& events,
                         Quorvel::Transaction& tx, const Quorvel::Block& blk_head,
                         const Quorvel::AccountBase& from, const Quorvel::AccountBase& to, uint64_t amount,
                         uint64_t fee, size_t nmix);
bool construct_tx_to_key(Logging::ILogger& logger, event_index& events, Quorvel::Transaction& tx,
                         const Quorvel::Block& blk_head, const Quorvel::AccountBase& from,
                         const Quorvel::AccountBase& to, uint64_t amount, uint64_t fee, size_t nmix);

// The transfer with no decoys, appended to the events and returned.
Quorvel::Transaction construct_tx_with_fee(Logging::ILogger& logger, std::vector<chain_event>& events,
                                           const Quorvel::Block& blk_head,
                                           const Quorvel::AccountBase& acc_from,
                                           const Quorvel::AccountBase& acc_to, uint64_t amount, uint64_t fee);
