// Amounts that balance only modulo 2^64: the core refuses them by their sum, even when no
// single amount is out of the ordinary (each below 2^63, non-zero, paid to a valid key),
// and says so in its log. Each case is followed by its unchanged counterpart, which the
// same core accepts, so the refusal is owed to the wrapped sum alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/TransactionValidation.h"
#include "core/CoreTestChain.h"

namespace CoreTests {
namespace {

const uint64_t BELOW_HALF = UINT64_C(1) << 62;  // four of these make exactly 2^64

class RecordingLogger : public Logging::ILogger {
public:
  void operator()(const std::string&, Logging::Level, boost::posix_time::ptime,
                  const std::string& body) override {
    lines.push_back(body);
  }
  bool saw(const std::string& text) const {
    for (const std::string& line : lines) {
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  std::vector<std::string> lines;
};

Crypto::PublicKey freshKey() {
  Crypto::PublicKey pub;
  Crypto::SecretKey sec;
  Crypto::generate_keys(pub, sec);
  return pub;
}

class CoreOverflow : public ::testing::Test {
protected:
  CoreOverflow()
      : m_currency(CurrencyBuilder(m_logger).currency()), m_chain(m_currency), m_core(m_currency, m_logger) {
    m_to.generate();
    m_blocks.push_back(m_chain.first());
    m_chain.setChain(m_blocks);
    EXPECT_TRUE(m_core.initWithFirstBlock(m_blocks.back()));
  }

  void grow(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const Block b = m_chain.next(m_blocks.back());
      block_verification_context bvc{};
      m_core.handle_incoming_block_blob(toBinaryArray(b), bvc, false, false);
      ASSERT_TRUE(bvc.addedToMainChain);
      m_blocks.push_back(b);
      m_chain.setChain(m_blocks);
    }
  }

  tx_verification_context addTx(const Transaction& tx, bool keptByBlock) {
    tx_verification_context tvc{};
    m_core.handle_incoming_tx(toBinaryArray(tx), tvc, keptByBlock);
    return tvc;
  }

  // Spends block 1's base output with the minimum fee; `mutate` changes it before it is
  // signed again.
  Transaction spend(const std::function<void(Transaction&)>& mutate = nullptr) {
    return m_chain.spend({m_blocks[1]}, m_blocks, 1, m_currency.minimumFee(), m_to, 1, mutate);
  }

  RecordingLogger m_logger;
  Currency m_currency;
  TestChain m_chain;
  core m_core;
  AccountBase m_to;
  std::vector<Block> m_blocks;
};

TEST_F(CoreOverflow, TransactionWhoseOutputsWrapPast2To64IsRefusedThoughEachAmountIsValid) {
  grow(12);
  const Transaction wrapping = spend([](Transaction& tx) {
    for (int i = 0; i < 4; ++i) {
      tx.outputs.push_back(TransactionOutput{BELOW_HALF, KeyOutput{freshKey()}});
    }
  });

  // Every single output would pass; only the sum wraps, back to exactly input - fee.
  std::string outputError;
  ASSERT_TRUE(check_outs_valid(wrapping, &outputError)) << outputError;
  for (const TransactionOutput& output : wrapping.outputs) {
    EXPECT_LT(output.amount, UINT64_C(1) << 63);
  }
  uint64_t inputs = 0;
  ASSERT_TRUE(get_inputs_money_amount(wrapping, inputs));
  EXPECT_EQ(inputs - m_currency.minimumFee(), get_outs_money_amount(wrapping));
  EXPECT_FALSE(check_outs_overflow(wrapping));

  for (bool keptByBlock : {false, true}) {
    SCOPED_TRACE(keptByBlock ? "kept by block" : "from outside");
    m_logger.lines.clear();
    const tx_verification_context tvc = addTx(wrapping, keptByBlock);
    EXPECT_FALSE(tvc.addedToPool);
    EXPECT_TRUE(tvc.verificationFailed);
    EXPECT_TRUE(m_logger.saw("refused: output amounts overflow"));
  }
  EXPECT_EQ(0u, m_core.get_pool_transactions_count());

  // The same spend without the wrapping outputs is taken.
  const tx_verification_context tvc = addTx(spend(), false);
  EXPECT_TRUE(tvc.addedToPool);
  EXPECT_FALSE(tvc.verificationFailed);
}

TEST_F(CoreOverflow, TransactionWhoseInputsWrapPast2To64IsRefused) {
  grow(12);
  // Three inputs of 3/8 of 2^64 each: their sum wraps to 2^61, which covers the output.
  const uint64_t threeEighths = 3 * (UINT64_C(1) << 61);
  const Transaction wrapping = spend([threeEighths](Transaction& tx) {
    KeyInput input = boost::get<KeyInput>(tx.inputs[0]);
    input.amount = threeEighths;
    tx.inputs.clear();
    for (int i = 0; i < 3; ++i) {
      input.spentKeyImage.data[0] = static_cast<uint8_t>(i);
      tx.inputs.push_back(input);
    }
  });
  ASSERT_FALSE(check_inputs_overflow(wrapping));

  m_logger.lines.clear();
  const tx_verification_context tvc = addTx(wrapping, false);
  EXPECT_FALSE(tvc.addedToPool);
  EXPECT_TRUE(tvc.verificationFailed);
  EXPECT_TRUE(m_logger.saw("refused: input amounts overflow"));
}

TEST_F(CoreOverflow, BlockWhoseMinerOutputsWrapPast2To64IsRefused) {
  grow(3);
  const Block honest = m_chain.next(m_blocks.back());
  Block wrapping = honest;
  // Two outputs just below 2^63 and the reward + 2: the sum is the reward modulo 2^64.
  const uint64_t reward = get_outs_money_amount(honest.baseTransaction);
  const TransactionOutputTarget target = honest.baseTransaction.outputs[0].target;
  wrapping.baseTransaction.outputs = {TransactionOutput{(UINT64_C(1) << 63) - 1, target},
                                      TransactionOutput{(UINT64_C(1) << 63) - 1, target},
                                      TransactionOutput{reward + 2, target}};
  ASSERT_EQ(reward, get_outs_money_amount(wrapping.baseTransaction));

  m_logger.lines.clear();
  block_verification_context bvc{};
  m_core.handle_incoming_block_blob(toBinaryArray(wrapping), bvc, false, false);
  EXPECT_FALSE(bvc.addedToMainChain);
  EXPECT_TRUE(bvc.verificationFailed);
  EXPECT_TRUE(m_logger.saw("refused: base transaction output amounts overflow"));

  block_verification_context honestBvc{};
  m_core.handle_incoming_block_blob(toBinaryArray(honest), honestBvc, false, false);
  EXPECT_TRUE(honestBvc.addedToMainChain);
}

}  // namespace
}  // namespace CoreTests
