/*
 * Holds the consensus arithmetic and text formats of the currency: block rewards and size limits,
 * miner transactions, difficulty, amounts and addresses. A CurrencyBuilder fills in the
 * parameters, and init() checks them and then derives the genesis block from them, so it has to
 * succeed before the rules are used. Reward data flows from baseRewardAt through the size penalty
 * into getBlockReward, and constructMinerTx splits that result into outputs. The rules are const
 * and work only on the parameters and their arguments, so a result changes only if one of these
 * does.
 */
#include "chain/Currency.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "chain/Account.h"
#include "chain/Base58.h"
#include "chain/TransactionExtra.h"
#include "chain/TransactionUtils.h"
#include "crypto/crypto.h"

namespace Quorvel {

namespace {

// The ed25519 base point in compressed form: a valid curve point, used as the genesis
// transaction's public key so that scanning the genesis block is an ordinary scan.
const uint8_t GENESIS_TX_PUBLIC_KEY[32] = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                           0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                           0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};

// Clamping matters because a wrapped product would turn a huge median into a tiny size limit in
// maxBlockSize.
size_t saturatingDouble(size_t value) {
  return value > SIZE_MAX / 2 ? SIZE_MAX : value * 2;
}

// base * size * (2M - size) / M^2 for M < size <= 2M, in 128-bit arithmetic. Medians
// of 4 GiB and more are scaled down by whole bits first, so the product always fits.
uint64_t penalizedReward(uint64_t base, size_t size, size_t median) {
  // Up to the median there is no penalty. Above it the reward falls along a parabola: with base
  // 1000 and median 100, size 150 gives 1000 * 150 * 50 / 10000 = 750, and size 200 gives 0.
  if (size <= median) {
    return base;
  }
  uint64_t m = median;
  uint64_t s = size;
  // Both values shift together, so their ratio is nearly unchanged. With m below 2^32, s * (2m -
  // s) is at most m * m and stays below 2^64, which leaves room for the 64-bit base in the
  // product.
  while (m >= (UINT64_C(1) << 32)) {
    m >>= 1;
    s >>= 1;
  }
  // Scaling stops with m at 2^31 or more, so zero here means the median itself was 0. It would
  // otherwise be the divisor below.
  if (m == 0) {
    return 0;
  }
  // Shifting an odd median drops its low bit, so the scaled size can exceed twice the
  // scaled median by one; 2m - s must not wrap.
  s = std::min(s, 2 * m);
  const unsigned __int128 factor = static_cast<unsigned __int128>(s) * (2 * m - s);
  return static_cast<uint64_t>(static_cast<unsigned __int128>(base) * factor /
                               (static_cast<unsigned __int128>(m) * m));
}

// Non-zero decimal digit parts of an amount, lowest first.
std::vector<uint64_t> digitParts(uint64_t amount) {
  // For 1050 the result is {50, 1000}: the zero digits add nothing. An amount of 0 gives an empty
  // list.
  std::vector<uint64_t> parts;
  uint64_t order = 1;
  while (amount != 0) {
    const uint64_t digit = amount % 10;
    if (digit != 0) {
      parts.push_back(digit * order);
    }
    amount /= 10;
    // A 64-bit amount has at most 20 digits, so the largest order used is 10^19, which fits. The
    // multiplication after the 20th digit wraps, but amount is 0 by then and the value is never
    // read.
    order *= 10;
  }
  return parts;
}

}  // namespace

// Starts from the main network defaults without checking them. The genesis block and hash stay
// empty until init() runs. The name, address prefix, testnet reward step and file names have no
// builder setter, so these initializers are where they are decided.
Currency::Currency(Logging::ILogger& log)
    : m_name(QUORVEL_NAME),
      m_coin(parameters::COIN),
      m_numberOfDecimalPlaces(parameters::DISPLAY_DECIMAL_POINT),
      m_minimumFee(parameters::MINIMUM_FEE),
      m_defaultDustThreshold(parameters::DEFAULT_DUST_THRESHOLD),
      m_minedMoneyUnlockWindow(parameters::MINED_MONEY_UNLOCK_WINDOW),
      m_baseReward(parameters::BASE_REWARD),
      m_testnetRewardStep(parameters::TESTNET_REWARD_STEP),
      m_blockRewardWindow(parameters::BLOCK_REWARD_WINDOW),
      m_blockGrantedFullRewardZone(parameters::FULL_REWARD_ZONE),
      m_upperLimitParameter(parameters::UPPER_LIMIT_PARAMETER),
      m_blockTimeTarget(parameters::BLOCK_TIME_TARGET),
      m_difficultyWindow(parameters::DIFFICULTY_WINDOW),
      m_difficultyCut(parameters::DIFFICULTY_CUT),
      m_difficultyLag(parameters::DIFFICULTY_LAG),
      m_upgradeVotingThreshold(parameters::UPGRADE_VOTING_THRESHOLD),
      m_upgradeVotingWindow(parameters::UPGRADE_VOTING_WINDOW),
      m_upgradeWindow(parameters::UPGRADE_WINDOW),
      m_upgradeHeight(parameters::UPGRADE_HEIGHT_UNDEFINED),
      m_depositMinAmount(parameters::DEPOSIT_MIN_AMOUNT),
      m_depositMinTerm(parameters::DEPOSIT_MIN_TERM),
      m_depositMaxTerm(parameters::DEPOSIT_MAX_TERM),
      m_publicAddressBase58Prefix(parameters::PUBLIC_ADDRESS_BASE58_PREFIX),
      m_timestampCheckWindow(parameters::TIMESTAMP_CHECK_WINDOW),
      m_blockFutureTimeLimit(parameters::BLOCK_FUTURE_TIME_LIMIT),
      m_mempoolTxLiveTime(parameters::MEMPOOL_TX_LIVETIME),
      m_minerTxBlobReservedSize(parameters::MINER_TX_BLOB_RESERVED_SIZE),
      m_lockedTxAllowedDeltaBlocks(parameters::LOCKED_TX_ALLOWED_DELTA_BLOCKS),
      m_fusionTxMaxSize(parameters::FUSION_TX_MAX_SIZE),
      m_fusionTxMinInputCount(parameters::FUSION_TX_MIN_INPUT_COUNT),
      m_fusionTxMinInOutCountRatio(parameters::FUSION_TX_MIN_IN_OUT_COUNT_RATIO),
      m_blocksFileName("blocks.dat"),
      m_blocksCacheFileName("blockscache.dat"),
      m_blockIndexesFileName("blockindexes.dat"),
      m_txPoolFileName("poolstate.bin"),
      m_blockchainIndicesFileName("blockchainindices.dat"),
      m_testnet(0),
      m_genesisDescription("Vokra genesis: no outputs, base point as transaction key"),
      m_genesisBlock(),
      m_genesisBlockHash(),
      logger(log, "currency") {}

// Only the first broken rule is reported. Validation comes before genesis generation, so a
// rejected parameter set leaves the previous genesis block and hash as they were.
bool Currency::init() {
  const char* problem = nullptr;
  if (m_blockTimeTarget == 0 || m_blockTimeTarget > parameters::MAX_BLOCK_TIME_TARGET) {
    problem = "block time target must be 1 to 3600 seconds";
  } else if (m_coin == 0) {
    problem = "coin must not be 0";
  } else if (m_upgradeVotingWindow == 0) {
    problem = "upgrade voting window must not be 0";
  } else if (m_upgradeVotingThreshold == 0 || m_upgradeVotingThreshold > 100) {
    problem = "upgrade voting threshold must be 1 to 100 percent";
  } else if (m_blockRewardWindow == 0) {
    problem = "block reward window must not be 0";
  } else if (m_blockGrantedFullRewardZone == 0) {
    problem = "full reward zone must not be 0";
  } else if (m_difficultyWindow < 2 || 2 * m_difficultyCut > m_difficultyWindow - 2) {
    // Testing for a window below 2 first keeps the subtraction from wrapping. A window of 10 with
    // a cut of 4 passes (8 <= 8) and leaves nextDifficulty two samples to measure between; a cut
    // of 5 fails.
    problem = "difficulty window must exceed twice the cut by at least 2";
  } else if (m_timestampCheckWindow == 0) {
    problem = "timestamp check window must not be 0";
  } else if (m_fusionTxMinInOutCountRatio == 0) {
    problem = "fusion input to output ratio must not be 0";
  } else if (m_depositMinTerm > m_depositMaxTerm) {
    problem = "deposit minimum term exceeds the maximum term";
  }

  if (problem != nullptr) {
    logger(Logging::ERROR, Logging::BRIGHT_RED) << "Invalid currency parameters: " << problem;
    return false;
  }

  if (!generateGenesisBlock()) {
    logger(Logging::ERROR, Logging::BRIGHT_RED) << "Failed to generate genesis block";
    return false;
  }

  return true;
}

// The block is built from the network flag, the unlock window and constants, with nothing random
// or taken from the clock, so nodes with equal parameters get the same block. Changing any value
// used here gives a different genesis block and so a different chain.
bool Currency::generateGenesisBlock() {
  Block genesis{};
  genesis.majorVersion = BLOCK_MAJOR_VERSION_1;
  genesis.minorVersion = BLOCK_MINOR_VERSION_0;
  genesis.timestamp = parameters::GENESIS_TIMESTAMP;
  genesis.nonce = isTestnet() ? parameters::TESTNET_GENESIS_NONCE : parameters::GENESIS_NONCE;
  genesis.parentBlockHash = Crypto::Hash{};

  Transaction& base = genesis.baseTransaction;
  base.version = TRANSACTION_VERSION_1;
  // Same rule as in constructMinerTx, height plus unlock window, with height 0.
  base.lockUntil = m_minedMoneyUnlockWindow;
  base.inputs.push_back(BaseInput{0});
  Crypto::PublicKey txKey;
  std::memcpy(txKey.data, GENESIS_TX_PUBLIC_KEY, sizeof(txKey.data));
  addTransactionPublicKeyToExtra(base.extra, txKey);

  m_genesisBlock = genesis;
  // The hash is taken last, once every field is set; a field changed afterwards would leave the
  // stored pair inconsistent.
  m_genesisBlockHash = get_block_hash(m_genesisBlock);
  return true;
}

uint64_t Currency::baseRewardAt(uint32_t height, uint64_t alreadyGeneratedCoins) const {
  uint64_t base = m_baseReward;
  if (isTestnet()) {
    // Past the cap height the testnet reward stops falling. The product is formed in 128 bits and
    // the result is floored at 0, so a large step cannot wrap into a huge reward.
    const uint64_t steps = std::min<uint64_t>(height, parameters::TESTNET_REWARD_STEP_HEIGHT_CAP);
    const unsigned __int128 drop = static_cast<unsigned __int128>(steps) * m_testnetRewardStep;
    base = drop >= base ? 0 : base - static_cast<uint64_t>(drop);
  }
  // Near the end of the supply only the remainder is paid: with UINT64_MAX - 5 coins already
  // generated, the base reward is at most 5.
  return std::min(base, UINT64_MAX - alreadyGeneratedCoins);
}

size_t Currency::maxBlockSize(size_t medianSize) const {
  // Small recent blocks never shrink the limit below twice the full reward zone, unless the upper
  // limit is lower: with a zone of 100 and a median of 60, the limit is min(200, upper limit).
  const size_t effectiveMedian = std::max(medianSize, m_blockGrantedFullRewardZone);
  return std::min(saturatingDouble(effectiveMedian), m_upperLimitParameter);
}

bool Currency::getBlockReward(size_t medianSize, size_t currentBlockSize, uint64_t alreadyGeneratedCoins,
                              uint64_t fee, uint32_t height, uint64_t& reward,
                              int64_t& emissionChange) const {
  const size_t effectiveMedian = std::max(medianSize, m_blockGrantedFullRewardZone);
  // This check also keeps the size within twice the effective median, the range the penalty
  // formula is meant for. Both outputs are written only after every check has passed, so a false
  // return leaves them untouched.
  if (currentBlockSize > maxBlockSize(medianSize)) {
    logger(Logging::TRACE, Logging::BRIGHT_RED) << "Block cumulative size is too big: " << currentBlockSize
                                                << ", expected less than " << maxBlockSize(medianSize);
    return false;
  }

  const uint64_t minted =
      penalizedReward(baseRewardAt(height, alreadyGeneratedCoins), currentBlockSize, effectiveMedian);
  if (fee > UINT64_MAX - minted) {
    logger(Logging::TRACE, Logging::BRIGHT_RED) << "Block reward plus fees overflows";
    return false;
  }

  // Only the signed figure is clamped; the reward keeps the full minted amount.
  emissionChange = minted > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(minted);
  reward = minted + fee;
  return true;
}

bool Currency::constructMinerTx(uint32_t height, size_t medianSize, uint64_t alreadyGeneratedCoins,
                                size_t currentBlockSize, uint64_t fee,
                                const AccountPublicAddress& minerAddress, Transaction& tx,
                                const std::vector<uint8_t>& extraNonce, size_t maxOuts) const {
  // The transaction is cleared before anything is checked, so after a false return it is partly
  // filled and must not be used.
  tx.inputs.clear();
  tx.outputs.clear();
  tx.extra.clear();
  tx.signatures.clear();

  KeyPair txKey;
  // Each call draws a new key pair, so two calls with equal arguments give different transactions.
  // The public half goes into the extra, where the receiver needs it to recognise the outputs; the
  // secret half is dropped on return.
  Crypto::crypto_ops::generate_keys(txKey.publicKey, txKey.secretKey);
  addTransactionPublicKeyToExtra(tx.extra, txKey.publicKey);
  if (!extraNonce.empty() && !addExtraNonceToTransactionExtra(tx.extra, extraNonce)) {
    logger(Logging::ERROR, Logging::BRIGHT_RED)
        << "Extra nonce of " << extraNonce.size() << " bytes is too long";
    return false;
  }

  uint64_t blockReward;
  int64_t emissionChange;
  if (!getBlockReward(medianSize, currentBlockSize, alreadyGeneratedCoins, fee, height, blockReward,
                      emissionChange)) {
    logger(Logging::INFO) << "Block is too big";
    return false;
  }

  // A reward of 0 has no digit parts, and the transaction then has no outputs.
  std::vector<uint64_t> parts = digitParts(blockReward);
  if (maxOuts > 0) {
    while (parts.size() > maxOuts) {
      // Merging keeps the sum. For 1234 and maxOuts 2, {4, 30, 200, 1000} becomes {34, 200, 1000}
      // and then {234, 1000}. Index 1 exists because the size is above maxOuts, which is at least
      // 1.
      parts[1] += parts[0];
      parts.erase(parts.begin());
    }
  }

  Crypto::KeyDerivation derivation;
  // This shared secret can be recomputed from the transaction public key and the miner's secret
  // view key, which is how the miner finds the outputs later.
  if (!Crypto::crypto_ops::generate_key_derivation(minerAddress.viewingPublicKey, txKey.secretKey,
                                                   derivation)) {
    logger(Logging::ERROR, Logging::BRIGHT_RED) << "Miner address has an invalid view key";
    return false;
  }

  for (size_t i = 0; i < parts.size(); ++i) {
    KeyOutput target;
    // The index goes into the key, so outputs to one address get different keys. It must equal the
    // output's position in the transaction, so outputs may not be reordered or skipped afterwards.
    if (!Crypto::crypto_ops::derive_public_key(derivation, i, minerAddress.spendingPublicKey, target.key)) {
      logger(Logging::ERROR, Logging::BRIGHT_RED) << "Miner address has an invalid spend key";
      return false;
    }
    TransactionOutput output;
    output.amount = parts[i];
    output.target = target;
    tx.outputs.push_back(output);
  }

  tx.version = TRANSACTION_VERSION_1;
  tx.lockUntil = static_cast<uint64_t>(height) + m_minedMoneyUnlockWindow;
  tx.inputs.push_back(BaseInput{height});
  return true;
}

bool Currency::getTransactionFee(const Transaction& tx, uint64_t& fee, uint32_t /*height*/) const {
  uint64_t inputs = 0;
  // When no input sum is available the fee counts as 0 and the call succeeds; miner transactions
  // take this path.
  if (!get_inputs_money_amount(tx, inputs)) {
    fee = 0;
    return true;
  }
  const uint64_t outputs = get_outs_money_amount(tx);
  if (outputs > inputs) {
    fee = 0;
    return false;
  }
  fee = inputs - outputs;
  return true;
}

uint64_t Currency::getTransactionFee(const Transaction& tx, uint32_t height) const {
  uint64_t fee = 0;
  // The result is dropped, so 0 can mean either no fee or outputs above inputs. Use the bool form
  // where that difference matters.
  getTransactionFee(tx, fee, height);
  return fee;
}

uint64_t Currency::nextDifficulty(std::vector<uint64_t> timestamps,
                                  std::vector<uint64_t> cumulativeDifficulties) const {
  if (isTestnet()) {
    return parameters::TESTNET_DIFFICULTY;
  }

  // Samples come oldest first, so cutting the tail drops the newest ones, the lag: with a window
  // of 10 and a lag of 2, the first 10 of 12 remain.
  if (timestamps.size() > m_difficultyWindow) {
    timestamps.resize(m_difficultyWindow);
    cumulativeDifficulties.resize(m_difficultyWindow);
  }

  const size_t length = std::min(timestamps.size(), cumulativeDifficulties.size());
  if (length <= 1) {
    return 1;
  }

  // Block timestamps need not rise with height; sorting keeps the span below from going negative.
  // The cumulative difficulties are left in chain order, in which they already grow.
  std::sort(timestamps.begin(), timestamps.begin() + length);

  const size_t kept = m_difficultyWindow - 2 * m_difficultyCut;
  size_t cutBegin = 0;
  size_t cutEnd = length;
  if (length > kept) {
    // Outliers are trimmed at both ends, with the odd one taken from the oldest. With window 10
    // and cut 2, kept is 6; for length 9, cutBegin is 2 and cutEnd is 8, dropping two old samples
    // and one new.
    cutBegin = (length - kept + 1) / 2;
    cutEnd = cutBegin + kept;
  }

  uint64_t timeSpan = timestamps[cutEnd - 1] - timestamps[cutBegin];
  if (timeSpan == 0) {
    timeSpan = 1;
  }

  // Work per second times the target time, rounded up: work 1000, target 120 and span 700 give
  // (120000 + 699) / 700 = 172. The 128-bit product cannot overflow with a 64-bit work value and
  // the target limit set by init().
  const uint64_t totalWork = cumulativeDifficulties[cutEnd - 1] - cumulativeDifficulties[cutBegin];
  const unsigned __int128 scaled =
      static_cast<unsigned __int128>(totalWork) * m_blockTimeTarget + timeSpan - 1;
  const unsigned __int128 difficulty = scaled / timeSpan;
  if (difficulty > UINT64_MAX) {
    // Saturate: 0 would be the one difficulty that every hash meets.
    return UINT64_MAX;
  }
  return difficulty == 0 ? 1 : static_cast<uint64_t>(difficulty);
}

std::string Currency::formatAmount(uint64_t amount) const {
  std::string text = std::to_string(amount);
  // Padding guarantees a digit before the point: with 6 places, 12345 becomes 0012345 and then
  // 0.012345.
  if (text.size() < m_numberOfDecimalPlaces + 1) {
    text.insert(0, m_numberOfDecimalPlaces + 1 - text.size(), '0');
  }
  if (m_numberOfDecimalPlaces > 0) {
    text.insert(text.size() - m_numberOfDecimalPlaces, ".");
  }
  return text;
}

std::string Currency::formatAmount(int64_t amount) const {
  // Negating after the cast to unsigned also works for INT64_MIN, whose magnitude does not fit in
  // int64_t.
  const uint64_t magnitude = amount < 0 ? 0 - static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount);
  std::string text = formatAmount(magnitude);
  if (amount < 0) {
    text.insert(0, "-");
  }
  return text;
}

bool Currency::parseAmount(const std::string& text, uint64_t& amount) const {
  const size_t point = text.find('.');
  std::string whole = text.substr(0, point);
  std::string fraction = point == std::string::npos ? std::string() : text.substr(point + 1);
  // An empty text and a lone point are rejected here, and "5." just below, but ".5" is accepted as
  // one half.
  if (whole.empty() && fraction.empty()) {
    return false;
  }
  if (point != std::string::npos && fraction.empty()) {
    return false;
  }
  if (fraction.size() > m_numberOfDecimalPlaces) {
    return false;
  }
  // Padding turns the text into a count of the smallest units: with 6 places, "0.5" gives the
  // digits 0500000, so 500000. Extra decimals were refused above instead of being rounded.
  fraction.append(m_numberOfDecimalPlaces - fraction.size(), '0');
  const std::string digits = whole + fraction;

  uint64_t value = 0;
  for (char c : digits) {
    // Signs, spaces and a second point, which ends up in the fraction, all fail here.
    if (c < '0' || c > '9') {
      return false;
    }
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since a wrapped value could look valid. 18446744073709551615 still
    // passes, while the same number ending in 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) {
      return false;
    }
    value = value * 10 + digit;
  }
  amount = value;
  return true;
}

std::string Currency::accountAddressAsString(const AccountPublicAddress& address) const {
  // Spending key first, then viewing key; parseAccountAddressString splits the data in this order,
  // so the two must change together.
  std::string data(reinterpret_cast<const char*>(address.spendingPublicKey.data),
                   sizeof(address.spendingPublicKey.data));
  data.append(reinterpret_cast<const char*>(address.viewingPublicKey.data),
              sizeof(address.viewingPublicKey.data));
  return Base58::encodeAddress(m_publicAddressBase58Prefix, data);
}

std::string Currency::accountAddressAsString(const AccountBase& account) const {
  return accountAddressAsString(account.getAccountKeys().address);
}

bool Currency::parseAccountAddressString(const std::string& text, AccountPublicAddress& address) const {
  if (text.size() != parameters::PUBLIC_ADDRESS_TEXT_SIZE) {
    return false;
  }

  uint64_t prefix = 0;
  std::string data;
  if (!Base58::decodeAddress(text, prefix, data)) {
    return false;
  }

  AccountPublicAddress parsed;
  // The size test must stay ahead of the copies below, which read exactly that many bytes from
  // data.
  if (prefix != m_publicAddressBase58Prefix ||
      data.size() != sizeof(parsed.spendingPublicKey.data) + sizeof(parsed.viewingPublicKey.data)) {
    return false;
  }

  std::memcpy(parsed.spendingPublicKey.data, data.data(), sizeof(parsed.spendingPublicKey.data));
  std::memcpy(parsed.viewingPublicKey.data, data.data() + sizeof(parsed.spendingPublicKey.data),
              sizeof(parsed.viewingPublicKey.data));
  if (!Crypto::crypto_ops::check_key(parsed.spendingPublicKey) ||
      !Crypto::crypto_ops::check_key(parsed.viewingPublicKey)) {
    return false;
  }

  // Assigned only after every check, so a rejected text leaves the caller's address unchanged.
  address = parsed;
  return true;
}

CurrencyBuilder::CurrencyBuilder(Logging::ILogger& log) : m_currency(log) {}

Currency CurrencyBuilder::currency() {
  if (!m_currency.init()) {
    throw std::runtime_error("Failed to initialize currency object");
  }
  // The caller gets a copy, so setters called on the builder later do not affect currencies
  // already handed out.
  return m_currency;
}

}  // namespace Quorvel
