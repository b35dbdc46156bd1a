#pragma once

#include <cstddef>
#include <cstdint>

namespace Quorvel {

// The currency's name. The node program is named after it with a trailing "d".
// A character array so it is constant-initialised: module-level strings built from it
// in other units never see it unconstructed.
constexpr char QUORVEL_NAME[] = "Vokra";

// Default currency parameters. Each value is pinned by a unit test that names the
// reason it has this value (tests/chain/CurrencyParametersTests.cpp).
namespace parameters {

constexpr uint64_t COIN = 1000000;
constexpr size_t DISPLAY_DECIMAL_POINT = 6;
constexpr uint64_t MINIMUM_FEE = 100;
constexpr uint64_t DEFAULT_DUST_THRESHOLD = 100;
constexpr size_t MINED_MONEY_UNLOCK_WINDOW = 10;

// Base block reward. Its decimal digits are all non-zero and its 10^6 digit is 8, so
// a miner transaction split into digit parts never pays an output of exactly one coin.
constexpr uint64_t BASE_REWARD = UINT64_C(12345678123456);
// On testnet the reward falls by this much per height (up to the height cap below), so
// that rewards of consecutive heights always differ.
constexpr uint64_t TESTNET_REWARD_STEP = UINT64_C(10000000);
constexpr uint64_t TESTNET_REWARD_STEP_HEIGHT_CAP = UINT64_C(1000000);

constexpr size_t BLOCK_REWARD_WINDOW = 20;
constexpr size_t FULL_REWARD_ZONE = 20000;
constexpr size_t UPPER_LIMIT_PARAMETER = 2000000;

constexpr uint64_t BLOCK_TIME_TARGET = 120;
constexpr uint64_t MAX_BLOCK_TIME_TARGET = 3600;

constexpr size_t DIFFICULTY_WINDOW = 20;
constexpr size_t DIFFICULTY_CUT = 2;
constexpr size_t DIFFICULTY_LAG = 10;
constexpr size_t DIFFICULTY_BLOCKS_COUNT = DIFFICULTY_WINDOW + DIFFICULTY_LAG;

constexpr uint32_t UPGRADE_VOTING_THRESHOLD = 90;
constexpr uint64_t UPGRADE_VOTING_WINDOW = 720;
constexpr uint64_t UPGRADE_WINDOW = 720;
constexpr uint64_t UPGRADE_HEIGHT_UNDEFINED = UINT64_MAX;

constexpr uint64_t DEPOSIT_MIN_AMOUNT = 1000000;
constexpr uint32_t DEPOSIT_MIN_TERM = 10;
constexpr uint32_t DEPOSIT_MAX_TERM = 10 * 720;

constexpr uint64_t TESTNET_DIFFICULTY = 1;

// Node-side limits: timestamps are checked against the median of the last
// TIMESTAMP_CHECK_WINDOW blocks and may lead the clock by at most BLOCK_FUTURE_TIME_LIMIT;
// pool transactions expire after MEMPOOL_TX_LIVETIME seconds; a block template keeps
// MINER_TX_BLOB_RESERVED_SIZE bytes for its miner transaction.
constexpr size_t TIMESTAMP_CHECK_WINDOW = 60;
constexpr uint64_t BLOCK_FUTURE_TIME_LIMIT = 60 * 60 * 2;
constexpr uint64_t MEMPOOL_TX_LIVETIME = 60 * 60 * 24;
constexpr size_t MINER_TX_BLOB_RESERVED_SIZE = 600;
constexpr uint64_t LOCKED_TX_ALLOWED_DELTA_BLOCKS = 1;

// Fusion transactions (many small inputs joined into few outputs, no fee): at most
// FUSION_TX_MAX_SIZE bytes, at least FUSION_TX_MIN_INPUT_COUNT inputs and
// FUSION_TX_MIN_IN_OUT_COUNT_RATIO inputs per output.
constexpr size_t FUSION_TX_MAX_SIZE = FULL_REWARD_ZONE * 30 / 100;
constexpr size_t FUSION_TX_MIN_INPUT_COUNT = 12;
constexpr size_t FUSION_TX_MIN_IN_OUT_COUNT_RATIO = 4;

// Public address texts: one varint prefix byte (below 0x80, so one byte), both public
// keys and a 4-byte checksum give 69 bytes, i.e. 95 characters.
constexpr uint64_t PUBLIC_ADDRESS_BASE58_PREFIX = 0x3d;
constexpr size_t PUBLIC_ADDRESS_TEXT_SIZE = 95;

// Timestamps of the genesis blocks; the nonce tells the networks apart as well.
constexpr uint64_t GENESIS_TIMESTAMP = 1700000000;
constexpr uint32_t GENESIS_NONCE = 70;
constexpr uint32_t TESTNET_GENESIS_NONCE = 71;

}  // namespace parameters

constexpr uint8_t BLOCK_MAJOR_VERSION_1 = 1;
constexpr uint8_t BLOCK_MINOR_VERSION_0 = 0;
constexpr uint8_t TRANSACTION_VERSION_1 = 1;
constexpr uint8_t TRANSACTION_VERSION_2 = 2;

}  // namespace Quorvel
