#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "Chain/ObjectHash.h"
#include "chain/TransactionExtra.h"
#include "chain/TransactionUtils.h"
#include "logging/ILogger.h"
#include "unit-support/TransactionApiHelpers.h"

using namespace Quorvel;

namespace {

class SilentLogger : public Logging::ILogger {
public:
  void operator()(const std::string&, Logging::Level, boost::posix_time::ptime, const std::string&) override {
  }
};

class FusionTransactionBuilderTest : public testing::Test {
protected:
  FusionTransactionBuilderTest() : currency(CurrencyBuilder(logger).currency()) {}

  std::vector<uint64_t> inputAmounts(const Transaction& tx) {
    std::vector<uint64_t> amounts;
    for (const auto& input : tx.inputs) {
      amounts.push_back(boost::get<KeyInput>(input).amount);
    }
    return amounts;
  }

  std::vector<uint64_t> outputAmounts(const Transaction& tx) {
    std::vector<uint64_t> amounts;
    for (const auto& output : tx.outputs) {
      amounts.push_back(output.amount);
    }
    return amounts;
  }

  SilentLogger logger;
  Currency currency;
};

}  // namespace

TEST_F(FusionTransactionBuilderTest, startsFromTheCurrencyParameters) {
  FusionTransactionBuilder builder(currency, 12345);
  EXPECT_EQ(12345u, builder.getAmount());
  EXPECT_EQ(currency.fusionTxMinInputCount(), builder.getInputCount());
  EXPECT_EQ(0u, builder.getFirstInput());
  EXPECT_EQ(0u, builder.getFirstOutput());
  EXPECT_EQ(0u, builder.getFee());
  EXPECT_EQ(0u, builder.getExtraSize());
}

TEST_F(FusionTransactionBuilderTest, inputsAndOutputsFollowTheSettings) {
  const uint64_t unit = currency.defaultDustThreshold();
  struct Case {
    uint64_t amount, inputCount, firstInput, firstOutput, fee;
    std::vector<uint64_t> inputs;  // expected, in order
  };
  const Case cases[] = {
      {1234567, 1, 0, 0, 0, {1234567}},
      {1234567, 1, 0, 0, 100, {1234567}},
      {1234567, 3, 0, 0, 0, {1234567 - 2 * unit, unit, unit}},
      {1234567, 3, 1000, 0, 0, {1000, 1233567 - 2 * unit, unit, unit}},
      {1234567, 1, 0, 500000, 7, {1234567}},
      {1000, 5, 5000, 0, 0, {5000}},  // the first input alone covers the amount
      {3 * unit, 3, 0, 0, 0, {unit, unit, unit}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.amount << " " << c.inputCount << " " << c.firstInput << " "
                                    << c.firstOutput << " " << c.fee);
    FusionTransactionBuilder builder(currency, c.amount);
    builder.setInputCount(c.inputCount);
    builder.setFirstInput(c.firstInput);
    builder.setFirstOutput(c.firstOutput);
    builder.setFee(c.fee);
    Transaction tx = builder.buildTx();

    EXPECT_EQ(c.inputs, inputAmounts(tx));

    std::vector<uint64_t> expectedOutputs;
    if (c.firstOutput != 0) {
      expectedOutputs.push_back(c.firstOutput);
    }
    std::vector<uint64_t> parts;
    decomposeAmount(c.amount - c.firstOutput - c.fee, unit, parts);
    std::sort(parts.begin(), parts.end());
    expectedOutputs.insert(expectedOutputs.end(), parts.begin(), parts.end());
    EXPECT_EQ(expectedOutputs, outputAmounts(tx));

    uint64_t outputTotal = get_outs_money_amount(tx);
    EXPECT_EQ(c.amount - c.fee, outputTotal);
    auto reader = createTransaction(tx);
    EXPECT_TRUE(reader->validateSignatures());
  }
}

TEST_F(FusionTransactionBuilderTest, refusesSettingsThatWouldWrapAround) {
  const uint64_t unit = currency.defaultDustThreshold();
  struct Case {
    uint64_t amount, inputCount, firstInput, firstOutput, fee;
  };
  const Case cases[] = {
      {1000, 0, 0, 0, 0},                // no input to carry the amount
      {5 * unit - 1, 6, 0, 0, 0},        // five further inputs of D exceed the amount
      {10 * unit, UINT64_MAX, 0, 0, 0},  // the product would overflow
      {1000, 1, 0, 1001, 0},             // first output above the amount
      {1000, 1, 0, 600, 401},            // first output and fee above it
      {1000, 1, 0, 0, 1001},             // fee above it
      {1000, 1, 0, UINT64_MAX, 2},       // their sum would wrap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.amount << " " << c.inputCount << " " << c.firstOutput << " "
                                    << c.fee);
    FusionTransactionBuilder builder(currency, c.amount);
    builder.setInputCount(c.inputCount);
    builder.setFirstInput(c.firstInput);
    builder.setFirstOutput(c.firstOutput);
    builder.setFee(c.fee);
    EXPECT_THROW(builder.buildReader(), std::invalid_argument);
    EXPECT_THROW(builder.buildTx(), std::invalid_argument);
  }
}

TEST_F(FusionTransactionBuilderTest, padsTheExtraToTheWantedSize) {
  FusionTransactionBuilder builder(currency, 1234567);
  builder.setInputCount(2);
  size_t unpadded = getObjectBinarySize(builder.buildTx());

  // Below the unpadded size: nothing is appended.
  Transaction small = builder.createFusionTransactionBySize(unpadded - 10);
  EXPECT_EQ(0u, builder.getExtraSize());
  EXPECT_EQ(unpadded, getObjectBinarySize(small));
  EXPECT_EQ(1u + sizeof(Crypto::PublicKey), small.extra.size());

  // Above it, on both sides of the point where the extra's length prefix grows a byte.
  for (size_t extra : {size_t(40), size_t(94), size_t(96), size_t(200), size_t(1000)}) {
    builder.setExtraSize(0);
    size_t wanted = unpadded + extra;
    Transaction padded = builder.createFusionTransactionBySize(wanted);
    EXPECT_EQ(wanted, getObjectBinarySize(padded)) << extra;
    EXPECT_NE(0u, builder.getExtraSize());
    // The padding does not hide the transaction key.
    EXPECT_NE(Crypto::PublicKey{}, getTransactionPublicKeyFromExtra(padded.extra));
  }

  // One size is out of reach: 127 extra bytes have a one-byte prefix, 128 a two-byte
  // one, so the size between them cannot be made; the builder stays one byte below.
  builder.setExtraSize(0);
  size_t gap = unpadded + 128 - (1 + sizeof(Crypto::PublicKey));
  EXPECT_EQ(gap - 1, getObjectBinarySize(builder.createFusionTransactionBySize(gap)));
}
