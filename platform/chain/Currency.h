#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Logging/LoggerRef.h"
#include "chain/ChainTypes.h"
#include "chain/QuorvelConfig.h"

namespace Quorvel {

class AccountBase;

// The currency rules as a value: parameters, the reward and fee rules, the genesis
// block, amount and address texts. Built by CurrencyBuilder; copyable (callers keep
// their own copies). The logger given to the builder must outlive every copy.
// Const operations are thread-safe.
class Currency {
public:
  // Completes the value (derived parameters, genesis block and its hash). Repeatable:
  // each call starts from the set parameters. False when they are inconsistent (for
  // instance a block time target of 0 or above 3600 seconds), after an error line.
  bool init();

  uint64_t coin() const { return m_coin; }
  size_t numberOfDecimalPlaces() const { return m_numberOfDecimalPlaces; }
  uint64_t minimumFee() const { return m_minimumFee; }
  uint64_t defaultDustThreshold() const { return m_defaultDustThreshold; }
  size_t minedMoneyUnlockWindow() const { return m_minedMoneyUnlockWindow; }

  uint64_t baseReward() const { return m_baseReward; }
  size_t blockRewardWindow() const { return m_blockRewardWindow; }
  size_t blockGrantedFullRewardZone() const { return m_blockGrantedFullRewardZone; }
  size_t upperLimitParameter() const { return m_upperLimitParameter; }
  uint64_t blockTimeTarget() const { return m_blockTimeTarget; }

  size_t difficultyWindow() const { return m_difficultyWindow; }
  size_t difficultyCut() const { return m_difficultyCut; }
  size_t difficultyLag() const { return m_difficultyLag; }
  size_t difficultyBlocksCount() const { return m_difficultyWindow + m_difficultyLag; }

  uint32_t upgradeVotingThreshold() const { return m_upgradeVotingThreshold; }
  uint64_t upgradeVotingWindow() const { return m_upgradeVotingWindow; }
  uint64_t upgradeWindow() const { return m_upgradeWindow; }
  // All ones: no fixed height, the upgrade follows the miners' votes.
  uint64_t upgradeHeight() const { return m_upgradeHeight; }

  uint64_t depositMinAmount() const { return m_depositMinAmount; }
  uint32_t depositMinTerm() const { return m_depositMinTerm; }
  uint32_t depositMaxTerm() const { return m_depositMaxTerm; }

  size_t timestampCheckWindow() const { return m_timestampCheckWindow; }
  uint64_t blockFutureTimeLimit() const { return m_blockFutureTimeLimit; }
  uint64_t mempoolTxLiveTime() const { return m_mempoolTxLiveTime; }
  size_t minerTxBlobReservedSize() const { return m_minerTxBlobReservedSize; }
  uint64_t lockedTxAllowedDeltaBlocks() const { return m_lockedTxAllowedDeltaBlocks; }
  // Locked transactions may unlock this many seconds early (one block's worth).
  uint64_t lockedTxAllowedDeltaSeconds() const { return m_blockTimeTarget * m_lockedTxAllowedDeltaBlocks; }

  size_t fusionTxMaxSize() const { return m_fusionTxMaxSize; }
  size_t fusionTxMinInputCount() const { return m_fusionTxMinInputCount; }
  size_t fusionTxMinInOutCountRatio() const { return m_fusionTxMinInOutCountRatio; }

  bool isTestnet() const { return m_testnet != 0; }
  const std::string& name() const { return m_name; }

  // Seed-chain file names of the node's data directory ("testnet_" in front on testnet).
  std::string blocksFileName() const { return filePrefix() + m_blocksFileName; }
  std::string blocksCacheFileName() const { return filePrefix() + m_blocksCacheFileName; }
  std::string blockIndexesFileName() const { return filePrefix() + m_blockIndexesFileName; }
  std::string txPoolFileName() const { return filePrefix() + m_txPoolFileName; }
  std::string blockchainIndicesFileName() const { return filePrefix() + m_blockchainIndicesFileName; }

  // REQUIRES: init() returned true.
  const Block& genesisBlock() const { return m_genesisBlock; }
  const Crypto::Hash& genesisBlockHash() const { return m_genesisBlockHash; }

  // The base reward at a height, before the size rule: fixed on the main network,
  // falling by a step per height on testnet; capped so that the coins generated never
  // pass 2^64 - 1.
  uint64_t baseRewardAt(uint32_t height, uint64_t alreadyGeneratedCoins) const;

  // The largest block size the size rule accepts for a median of recent block sizes.
  size_t maxBlockSize(size_t medianSize) const;

  // Reward for a block of `currentBlockSize` bytes at `height`: the base reward, scaled
  // down between the effective median and twice it, plus the fees. `emissionChange` is
  // the newly minted part. False for a block above twice the median or above the upper
  // limit, or when the reward plus the fees would pass 2^64 - 1.
  bool getBlockReward(size_t medianSize, size_t currentBlockSize, uint64_t alreadyGeneratedCoins,
                      uint64_t fee, uint32_t height, uint64_t& reward, int64_t& emissionChange) const;

  // A miner transaction for a block at `height` paying `minerAddress` the reward plus
  // `fee`, split into decimal digit parts (lowest first); with maxOuts > 0 the lowest
  // parts are merged until at most maxOuts remain. Outputs unlock after the unlock
  // window. False (after a log line) when the block is too big or the keys are bad.
  bool constructMinerTx(uint32_t height, size_t medianSize, uint64_t alreadyGeneratedCoins,
                        size_t currentBlockSize, uint64_t fee, const AccountPublicAddress& minerAddress,
                        Transaction& tx, const std::vector<uint8_t>& extraNonce = std::vector<uint8_t>(),
                        size_t maxOuts = 1) const;

  // Inputs minus outputs; 0 for a miner transaction and when outputs exceed inputs
  // (the bool form returns false then). Sums wrap as uint64 arithmetic does.
  bool getTransactionFee(const Transaction& tx, uint64_t& fee, uint32_t height) const;
  uint64_t getTransactionFee(const Transaction& tx, uint32_t height) const;

  // Difficulty for the next block from the last difficultyBlocksCount() timestamps and
  // cumulative difficulties (oldest first). Always 1 on testnet. Never 0: a result past
  // 2^64 - 1 gives 2^64 - 1.
  uint64_t nextDifficulty(std::vector<uint64_t> timestamps,
                          std::vector<uint64_t> cumulativeDifficulties) const;

  // "12.345678": the amount in coins with all decimal places.
  std::string formatAmount(uint64_t amount) const;
  std::string formatAmount(int64_t amount) const;
  // Parses "12.345678", "12" or "0.5"; false on anything else or on overflow.
  bool parseAmount(const std::string& text, uint64_t& amount) const;

  // 95-character public address text with a checksum.
  std::string accountAddressAsString(const AccountPublicAddress& address) const;
  std::string accountAddressAsString(const AccountBase& account) const;
  // False for any text that is not an address of this currency: wrong length or
  // alphabet, a changed character (checksum), another prefix, keys that are not points.
  bool parseAccountAddressString(const std::string& text, AccountPublicAddress& address) const;

private:
  friend class CurrencyBuilder;
  Currency(Logging::ILogger& log);

  std::string filePrefix() const { return isTestnet() ? "testnet_" : ""; }
  bool generateGenesisBlock();

  std::string m_name;

  uint64_t m_coin;
  size_t m_numberOfDecimalPlaces;
  uint64_t m_minimumFee;
  uint64_t m_defaultDustThreshold;
  size_t m_minedMoneyUnlockWindow;
  uint64_t m_baseReward;
  uint64_t m_testnetRewardStep;
  size_t m_blockRewardWindow;
  size_t m_blockGrantedFullRewardZone;
  size_t m_upperLimitParameter;
  uint64_t m_blockTimeTarget;
  size_t m_difficultyWindow;
  size_t m_difficultyCut;
  size_t m_difficultyLag;
  uint32_t m_upgradeVotingThreshold;
  uint64_t m_upgradeVotingWindow;
  uint64_t m_upgradeWindow;
  uint64_t m_upgradeHeight;
  uint64_t m_depositMinAmount;
  uint32_t m_depositMinTerm;
  uint32_t m_depositMaxTerm;
  uint64_t m_publicAddressBase58Prefix;
  size_t m_timestampCheckWindow;
  uint64_t m_blockFutureTimeLimit;
  uint64_t m_mempoolTxLiveTime;
  size_t m_minerTxBlobReservedSize;
  uint64_t m_lockedTxAllowedDeltaBlocks;
  size_t m_fusionTxMaxSize;
  size_t m_fusionTxMinInputCount;
  size_t m_fusionTxMinInOutCountRatio;

  std::string m_blocksFileName;
  std::string m_blocksCacheFileName;
  std::string m_blockIndexesFileName;
  std::string m_txPoolFileName;
  std::string m_blockchainIndicesFileName;

  uint8_t m_testnet;

  std::string m_genesisDescription;

  Block m_genesisBlock;
  Crypto::Hash m_genesisBlockHash;

  Logging::LoggerRef logger;
};

// Collects currency parameters, then builds the Currency. Setters store the value as
// given (read back exactly through the built currency); currency() validates them.
class CurrencyBuilder {
public:
  explicit CurrencyBuilder(Logging::ILogger& log);

  // Runs Currency::init on the builder's currency and returns a copy. Throws
  // std::runtime_error "Failed to initialize currency object" when init fails. The
  // builder stays usable; a second call initialises and copies again.
  Currency currency();

  CurrencyBuilder& coin(uint64_t val) {
    m_currency.m_coin = val;
    return *this;
  }
  CurrencyBuilder& numberOfDecimalPlaces(size_t val) {
    m_currency.m_numberOfDecimalPlaces = val;
    return *this;
  }
  CurrencyBuilder& minimumFee(uint64_t val) {
    m_currency.m_minimumFee = val;
    return *this;
  }
  CurrencyBuilder& defaultDustThreshold(uint64_t val) {
    m_currency.m_defaultDustThreshold = val;
    return *this;
  }
  CurrencyBuilder& minedMoneyUnlockWindow(size_t val) {
    m_currency.m_minedMoneyUnlockWindow = val;
    return *this;
  }
  CurrencyBuilder& baseReward(uint64_t val) {
    m_currency.m_baseReward = val;
    return *this;
  }
  CurrencyBuilder& blockRewardWindow(size_t val) {
    m_currency.m_blockRewardWindow = val;
    return *this;
  }
  CurrencyBuilder& blockGrantedFullRewardZone(size_t val) {
    m_currency.m_blockGrantedFullRewardZone = val;
    return *this;
  }
  CurrencyBuilder& upperLimitParameter(size_t val) {
    m_currency.m_upperLimitParameter = val;
    return *this;
  }
  CurrencyBuilder& blockTimeTarget(uint64_t val) {
    m_currency.m_blockTimeTarget = val;
    return *this;
  }
  CurrencyBuilder& difficultyWindow(size_t val) {
    m_currency.m_difficultyWindow = val;
    return *this;
  }
  CurrencyBuilder& difficultyCut(size_t val) {
    m_currency.m_difficultyCut = val;
    return *this;
  }
  CurrencyBuilder& difficultyLag(size_t val) {
    m_currency.m_difficultyLag = val;
    return *this;
  }
  CurrencyBuilder& upgradeVotingThreshold(uint32_t val) {
    m_currency.m_upgradeVotingThreshold = val;
    return *this;
  }
  CurrencyBuilder& upgradeVotingWindow(uint64_t val) {
    m_currency.m_upgradeVotingWindow = val;
    return *this;
  }
  CurrencyBuilder& upgradeWindow(uint64_t val) {
    m_currency.m_upgradeWindow = val;
    return *this;
  }
  CurrencyBuilder& upgradeHeight(uint64_t val) {
    m_currency.m_upgradeHeight = val;
    return *this;
  }
  CurrencyBuilder& depositMinAmount(uint64_t val) {
    m_currency.m_depositMinAmount = val;
    return *this;
  }
  CurrencyBuilder& depositMinTerm(uint32_t val) {
    m_currency.m_depositMinTerm = val;
    return *this;
  }
  CurrencyBuilder& depositMaxTerm(uint32_t val) {
    m_currency.m_depositMaxTerm = val;
    return *this;
  }
  CurrencyBuilder& timestampCheckWindow(size_t val) {
    m_currency.m_timestampCheckWindow = val;
    return *this;
  }
  CurrencyBuilder& blockFutureTimeLimit(uint64_t val) {
    m_currency.m_blockFutureTimeLimit = val;
    return *this;
  }
  CurrencyBuilder& mempoolTxLiveTime(uint64_t val) {
    m_currency.m_mempoolTxLiveTime = val;
    return *this;
  }
  CurrencyBuilder& minerTxBlobReservedSize(size_t val) {
    m_currency.m_minerTxBlobReservedSize = val;
    return *this;
  }
  CurrencyBuilder& lockedTxAllowedDeltaBlocks(uint64_t val) {
    m_currency.m_lockedTxAllowedDeltaBlocks = val;
    return *this;
  }
  CurrencyBuilder& fusionTxMaxSize(size_t val) {
    m_currency.m_fusionTxMaxSize = val;
    return *this;
  }
  CurrencyBuilder& fusionTxMinInputCount(size_t val) {
    m_currency.m_fusionTxMinInputCount = val;
    return *this;
  }
  CurrencyBuilder& fusionTxMinInOutCountRatio(size_t val) {
    m_currency.m_fusionTxMinInOutCountRatio = val;
    return *this;
  }
  CurrencyBuilder& testnet(bool val) {
    m_currency.m_testnet = val ? 1 : 0;
    return *this;
  }

private:
  Currency m_currency;
};

}  // namespace Quorvel
