/*
 * Checks how convolution weights are decoded, how int8 parameters are derived and how padding is
 * computed. Tests build a Convolution2DT by hand, pack it into a flatbuffer and pass the packed
 * table to ConvolutionCommon, so the code under test reads the same kind of table as it would from
 * a model. Weight blocks are spelled out byte by byte, and the expected codes follow from those
 * bytes. One test gets its bit streams from numpy instead, as an independent encoder. The failure
 * cases also match the printed messages, so the wording of those messages is part of what is
 * checked.
 */
#include "ulmo/core/convolution_common.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "ulmo/core/model.h"

namespace Ulmo {
namespace {

// A Convolution2D table packed on its own.
struct PackedConv {
  // The builder frees its memory when the constructor returns, so the finished table is copied
  // into `bytes` first.
  explicit PackedConv(const Convolution2DT& t) {
    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(Convolution2D::Pack(fbb, &t));
    bytes.assign(fbb.GetBufferPointer(),
                 fbb.GetBufferPointer() + fbb.GetSize());
  }
  // The returned table, and the block inside it, point into `bytes`: a PackedConv has to outlive
  // every pointer taken from it.
  const Convolution2D* conv() const {
    return flatbuffers::GetRoot<Convolution2D>(bytes.data());
  }
  const WeightQuantBlock* block() const { return conv()->quantBlock(); }
  std::vector<uint8_t> bytes;
};

// Gives a table with default common parameters and one quantized block. Callers set further
// fields, such as asymmetric or keepInt8, on the result before packing it, since the packed copy
// no longer follows the object.
Convolution2DT WithBlock(int storage,
                         std::vector<uint8_t> buffer,
                         std::vector<float> scales = {}) {
  Convolution2DT t;
  t.common = std::make_unique<ConvolutionParamsT>();
  t.quantBlock = std::make_unique<WeightQuantBlockT>();
  t.quantBlock->storageType = storage;
  // Assigning through iterators converts element by element, so the bytes keep their bit patterns
  // even where the field holds signed values: 0xFD is stored as -3.
  t.quantBlock->buffer.assign(buffer.begin(), buffer.end());
  t.quantBlock->channelScales = std::move(scales);
  return t;
}

// Widens the codes to int so that they compare with plain lists and print as numbers when a check
// fails. An empty weight array gives an empty vector.
std::vector<int> Codes(const std::shared_ptr<QuantizedWeights>& q) {
  std::vector<int> v;
  for (int i = 0; i < q->weight.size(); ++i)
    v.push_back(q->weight.get()[i]);
  return v;
}

// Decoding to 8-bit codes, case by case (forced int8, so no scales are
// needed for the conversion).
TEST(ConvolutionWeightsTest, DecodesCodebookSparseAndRawBlocks) {
  // The entry count is one byte, so 256 is written as 0. The codebook runs from -1 down to -128
  // and then from 127 down to 0; once sorted, index i stands for i - 128, which turns indices 0,
  // 255 and 128 into -128, 127 and 0.
  std::vector<uint8_t> all256 = {1, 3, 0, 0};  // D 1, extent 3, T 0 (256)
  for (int i = 0; i < 256; ++i)
    all256.push_back(static_cast<uint8_t>(255 - i));  // unsorted codebook
  for (uint8_t b : {0, 255, 128})
    all256.push_back(b);
  struct Case {
    const char* name;
    int storage;
    // Extents are two bytes each, low byte first, after a byte that counts them. A sparse block
    // then has a four-byte count of stored weights and the bit width of its steps.
    std::vector<uint8_t> buffer;
    std::vector<float> scales;
    std::vector<int> codes;
  };
  // In the first case 0x1B 0x10 reads as 2-bit indices 0 1 2 3 0 1 into the sorted codebook -3 0 5
  // 7. In the sparse 2 x 2 cases 0xC0 starts with step 3, so only position 3 gets the 9; the rest
  // is filled with -128 when scales come in pairs and with 0 otherwise. With duplicates, 0x50 is
  // read as 1, 1 because the width comes from the 3 declared entries. The 2 distinct values would
  // need 1 bit, and the same byte would then give 0, 1.
  const Case kCases[] = {
      {"codebook sorted before lookup",
       1,
       {2, 2, 0, 3, 0, 4, 5, 0xFD, 0, 7, 0x1B, 0x10},
       {},
       {-3, 0, 5, 7, -3, 0}},
      {"codebook of 256 entries", 1, all256, {}, {-128, 127, 0}},
      // Steps of 2 bits: [3]; one 1-bit index 0 into codebook [9].
      {"sparse with (offset, scale) pairs",
       2,
       {2, 2, 0, 2, 0, 1, 0, 0, 0, 2, 0xC0, 1, 9, 0x00},
       {0.0f, 1.0f, 0.0f, 1.0f},
       {-128, -128, -128, 9}},
      {"sparse with one scale per channel",
       2,
       {2, 2, 0, 2, 0, 1, 0, 0, 0, 2, 0xC0, 1, 9, 0x00},
       {1.0f, 1.0f},
       {0, 0, 0, 9}},
      // Distinct values in first-appearance order, then sorted: index 1
      // is 4 whatever the duplicates (steps 0, 1).
      {"sparse codebook with duplicates",
       2,
       {1, 3, 0, 2, 0, 0, 0, 2, 0x10, 3, 4, 4, 0xFD, 0x50},
       {},
       {4, 4, 0}},
      {"raw codes", 4, {0x80, 0x7F, 0x01}, {}, {-128, 127, 1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PackedConv p(WithBlock(c.storage, c.buffer, c.scales));
    // The second argument forces float and the third forces int8.
    auto q = ConvolutionCommon::loadQuantizedWeights(p.block(), false, true);
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(c.codes, Codes(q));
    // The scales are handed on in `alpha` even when the codes stay int8, and no float array is
    // made.
    EXPECT_EQ(static_cast<int>(c.scales.size()), q->alpha.size());
    EXPECT_EQ(nullptr, q->weightFloat.get());
  }
}

TEST(ConvolutionWeightsTest, ConvertsToFloatByChannelScales) {
  // fp16: exact conversion, infinities included.
  {
    // Half floats are stored low byte first: 0x3C00 is 1 and 0xFC00 is minus infinity. No scales
    // are given, so this storage must not ask for them.
    PackedConv p(WithBlock(3, {0x00, 0x3C, 0x00, 0xFC}));
    auto q = ConvolutionCommon::loadQuantizedWeights(p.block(), false, false);
    ASSERT_NE(nullptr, q);
    ASSERT_EQ(2, q->weightFloat.size());
    EXPECT_EQ(1.0f, q->weightFloat.get()[0]);
    EXPECT_EQ(-std::numeric_limits<float>::infinity(), q->weightFloat.get()[1]);
    EXPECT_EQ(0, q->weight.size());
  }
  // Pairs without a zero offset: code -128 is the channel's offset times M.
  {
    // Two channels of two codes, each with an (offset, scale) pair. Code -127 in the first channel
    // gives ((-127 + 128) x 2 + 0.5) x 3 = 7.5, and code 0 in the second gives (128 x 0.25 - 1) x
    // 3 = 93.
    Convolution2DT t =
        WithBlock(4, {0x80, 0x81, 0x80, 0x00}, {0.5f, 2.0f, -1.0f, 0.25f});
    t.quantBlock->asymmetric = 1;
    t.quantBlock->weightMultiplier = 3.0f;
    PackedConv p(t);
    auto q = ConvolutionCommon::loadQuantizedWeights(p.block(), false, false);
    ASSERT_NE(nullptr, q);
    ASSERT_EQ(4, q->weightFloat.size());
    EXPECT_FLOAT_EQ(1.5f, q->weightFloat.get()[0]);
    EXPECT_FLOAT_EQ(7.5f, q->weightFloat.get()[1]);
    EXPECT_FLOAT_EQ(-3.0f, q->weightFloat.get()[2]);
    EXPECT_FLOAT_EQ(((0 + 128) * 0.25f - 1.0f) * 3.0f, q->weightFloat.get()[3]);
    EXPECT_EQ(nullptr, q->weight.get());  // codes freed
  }
  // keepInt8 keeps codes and scales unless float is forced.
  {
    // One scale covers both codes. Forced to float, code 2 becomes 2 x 0.5 x 2 = 2 and code 4
    // becomes 4.
    Convolution2DT t = WithBlock(4, {2, 4}, {0.5f});
    t.quantBlock->keepInt8 = true;
    t.quantBlock->weightMultiplier = 2.0f;
    PackedConv p(t);
    auto kept =
        ConvolutionCommon::loadQuantizedWeights(p.block(), false, false);
    ASSERT_NE(nullptr, kept);
    EXPECT_EQ((std::vector<int>{2, 4}), Codes(kept));
    EXPECT_EQ(1, kept->alpha.size());
    EXPECT_EQ(nullptr, kept->weightFloat.get());
    auto forced =
        ConvolutionCommon::loadQuantizedWeights(p.block(), true, false);
    ASSERT_NE(nullptr, forced);
    ASSERT_EQ(2, forced->weightFloat.size());
    EXPECT_FLOAT_EQ(2.0f, forced->weightFloat.get()[0]);
    EXPECT_FLOAT_EQ(4.0f, forced->weightFloat.get()[1]);
  }
}

// Malformed blocks fail with a message and never read past their bytes;
// getWeights then hands out the float weights.
TEST(ConvolutionWeightsTest, RefusesMalformedBlocks) {
  struct Case {
    const char* name;
    int storage;
    std::vector<uint8_t> buffer;
    std::vector<float> scales;
    // Matched as a part of the captured output, so other printed lines do not disturb the check.
    const char* message;
  };
  // Each block breaks one rule. "Short indices" has nine 1-bit indices but only one byte for them.
  // In "index past the codebook" 0x3C reads as 0, 3 while a codebook of 3 ends at index 2. In
  // "sparse position past the weights" 0x60 starts with the 3-bit step 3, but there are only 2
  // weights. The overflowing extents are 65535 four times, whose product does not fit a signed
  // 64-bit integer. The two cases about channel scales have readable codes and fail only on the
  // way to float.
  const Case kCases[] = {
      {"five extents",
       1,
       {5, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0},
       {1.0f},
       "Read shape error!"},
      {"no extents",
       1,
       {0},
       {1.0f},
       "Alloc memory error for extract idst int8"},
      {"short extents",
       1,
       {2, 2, 0},
       {1.0f},
       "Alloc memory error for extract idst int8"},
      {"short codebook",
       1,
       {1, 4, 0, 4, 5, 0xFD},
       {1.0f},
       "Alloc memory error for extract idst int8"},
      {"short indices",
       1,
       {1, 9, 0, 2, 1, 2, 0xFF},
       {1.0f},
       "Alloc memory error for extract idst int8"},
      {"index past the codebook",
       1,
       {1, 2, 0, 3, 1, 2, 3, 0x3C},
       {1.0f},
       "iNeedBits is 2\nRead quan weights error with idx:3"},
      {"sparse position past the weights",
       2,
       {1, 2, 0, 1, 0, 0, 0, 3, 0x60, 1, 9, 0x00},
       {1.0f},
       "Read quan weights error with idx:0"},
      {"sparse count above the weights",
       2,
       {1, 2, 0, 3, 0, 0, 0, 1, 0x00, 1, 9, 0x00},
       {1.0f},
       "Alloc memory error for extract idst int8"},
      {"sparse steps of 0 bits",
       2,
       {1, 2, 0, 1, 0, 0, 0, 0, 1, 9, 0x00},
       {1.0f},
       "Alloc memory error for extract idst int8"},
      {"empty channel scales", 4, {1, 2, 3, 4}, {}, "channel scales"},
      {"channels that do not divide the codes",
       4,
       {1, 2, 3},
       {1.0f, 2.0f},
       "channel scales"},
      {"extents whose product overflows",
       2,
       {4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 1, 0x00,
        1, 9, 0x00},
       {1.0f},
       "Alloc memory error for extract idst int8"},
      {"unknown storage",
       7,
       {1, 2},
       {1.0f},
       "Alloc memory error for extract idst int8"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Convolution2DT t = WithBlock(c.storage, c.buffer, c.scales);
    // These float weights are what getWeights has to fall back on once the block is refused.
    t.weight = {0.25f, 0.5f};
    t.quantBlock->weightMultiplier = 1.0f;
    PackedConv p(t);
    testing::internal::CaptureStdout();
    // Neither float nor int8 is forced, so decoding is followed by the conversion to float and the
    // channel scale cases are reached.
    auto q = ConvolutionCommon::loadQuantizedWeights(p.block(), false, false);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(nullptr, q);
    EXPECT_NE(std::string::npos, out.find(c.message)) << out;
    std::shared_ptr<QuantizedWeights> holder;
    const float* w = nullptr;
    int count = 0;
    // The second capture only keeps the repeated messages out of the test log.
    testing::internal::CaptureStdout();
    ConvolutionCommon::getWeights(p.conv(), &holder, &w, &count);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(2, count);
    EXPECT_EQ(0.25f, w[0]);
  }
}

TEST(ConvolutionWeightsTest, Int8ParametersNeedOutputsAndLengths) {
  float scales[2];
  int32_t biases[2];
  const int8_t* w = nullptr;
  int count = 0;
  std::shared_ptr<QuantizedWeights> holder;
  // Two channels hold the codes 1, 2 and 3, 4, so the sums taken off the biases are 3 and 7.
  Convolution2DT t = WithBlock(4, {1, 2, 3, 4}, {0.5f, 0.25f});
  t.bias = {1.0f, 2.0f};
  t.quantBlock->param1 = 0.5f;
  t.quantBlock->param2 = 1.0f;
  {
    PackedConv p(t);  // outputCount 0: no channels to divide by
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ConvolutionCommon::getConvInt8Parameters(
        p.conv(), &holder, &w, &count, scales, biases, 0, 0, 0, 0));
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStdout().find("No weight data!"));
  }
  // With two outputs the four codes split into two per channel, and the same call now succeeds.
  t.common->outputCount = 2;
  PackedConv p(t);
  ASSERT_TRUE(ConvolutionCommon::getConvInt8Parameters(
      p.conv(), &holder, &w, &count, scales, biases, 0, 0, 1, 0));
  EXPECT_EQ(4, count);
  EXPECT_FLOAT_EQ(0.25f, scales[0]);  // (0.5 / 1) x 0.5
  // trunc(1 / (0.5 x 0.5)) + 0 - (1 + 2)
  EXPECT_EQ(4 - 3, biases[0]);
  // 2 / (0.25 x 0.5) is 16, and 16 - 7 leaves 9.
  EXPECT_EQ(static_cast<int32_t>(2.0f / (0.25f * 0.5f)) - 7, biases[1]);
}

// Index streams of every width against numpy's packbits (most significant
// bit first, values running on across bytes).
TEST(ConvolutionWeightsTest, CodebookIndicesMatchNumpyPackbits) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  test::PyOracle py;
  std::mt19937 rng(131);
  // These counts sit on both sides of several powers of two, where the index width changes: 2
  // entries need 1 bit, 3 need 2, 5 need 3 and 9 need 4. The script below repeats the list, so
  // both must change together.
  const int kEntries[] = {1, 2, 3, 5, 9, 17, 33, 100, 200};
  std::string script = "import numpy as np\n";
  std::vector<std::vector<int32_t>> indices;
  for (size_t n = 0; n < std::size(kEntries); ++n) {
    const int t = kEntries[n];
    // The lengths run from 37 to 45, which fits the low byte of the extent. Many streams also end
    // inside a byte: 37 one-bit indices fill 5 bytes with 3 bits left over.
    std::vector<int32_t> idx(37 + n);
    for (int32_t& i : idx)
      i = std::uniform_int_distribution<int>(0, t - 1)(rng);
    indices.push_back(idx);
    ASSERT_TRUE(py.Put(
        "i" + std::to_string(n),
        test::NpyArray::Of<int32_t>({static_cast<int64_t>(idx.size())}, idx)));
  }
  // A single entry has a base-2 logarithm of 0, so the width is raised to 1 bit.
  script +=
      "for n, t in enumerate([1, 2, 3, 5, 9, 17, 33, 100, 200]):\n"
      "  b = max(1, int(np.ceil(np.log2(t))))\n"
      "  i = np.load('i%d.npy' % n).astype(np.uint32)\n"
      "  bits = ((i[:, None] >> np.arange(b - 1, -1, -1)) & "
      "1).astype(np.uint8)\n"
      "  np.save('p%d.npy' % n, np.packbits(bits.reshape(-1)))\n";
  std::string error;
  ASSERT_TRUE(py.Run(script, &error)) << error;
  for (size_t n = 0; n < std::size(kEntries); ++n) {
    const int t = kEntries[n];
    SCOPED_TRACE(t);
    const std::vector<uint8_t> packed =
        py.Get("p" + std::to_string(n)).As<uint8_t>();
    const int count = static_cast<int>(indices[n].size());
    std::vector<uint8_t> block = {1, static_cast<uint8_t>(count), 0,
                                  static_cast<uint8_t>(t)};
    // Values go from 100 down to at most -99, so they fit int8 without duplicates. Sorting
    // reverses them: with 3 entries 100, 99, 98 become 98, 99, 100, and index 0 means 98.
    for (int v = 0; v < t; ++v)
      block.push_back(static_cast<uint8_t>(100 - v));  // descending
    block.insert(block.end(), packed.begin(), packed.end());
    PackedConv p(WithBlock(1, block));
    auto q = ConvolutionCommon::loadQuantizedWeights(p.block(), false, true);
    ASSERT_NE(nullptr, q);
    std::vector<int> want;
    for (int32_t i : indices[n])
      want.push_back(100 - (t - 1) + i);  // the sorted codebook
    EXPECT_EQ(want, Codes(q));
  }
}

TEST(ConvolutionPadTest, SameAndExplicitPadding) {
  struct Case {
    int padMode, kernel, stride, in, out;
    std::vector<int> pads;
    int padX, padY;
  };
  // Mode 2 takes half of the missing extent, rounded down: (224 - 1) x 1 + 3 - 224 = 2 gives 1,
  // while stride 2 gives (112 - 1) x 2 + 3 - 224 = 1 and so 0. In mode 0 the list holds y before
  // x, so {2, 1} gives padX 1 and padY 2, and an empty list falls back to the stored 3.
  const Case kCases[] = {
      {2, 3, 1, 224, 224, {}, 1, 1}, {2, 3, 2, 224, 112, {}, 0, 0},
      {0, 3, 1, 8, 8, {2, 1}, 1, 2}, {0, 3, 1, 8, 8, {}, 3, 3},
      {1, 3, 1, 8, 6, {}, 0, 0},  // valid pads nothing, whatever is stored
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.padMode << " " << c.in);
    ConvolutionParamsT t;
    t.padMode = static_cast<int8_t>(c.padMode);
    t.kernelX = t.kernelY = c.kernel;
    t.strideX = t.strideY = c.stride;
    // The stored 3 differs from the pads that modes 1 and 2 expect, so a wrong use of it shows up.
    t.padX = t.padY = 3;
    t.pads = c.pads;
    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(ConvolutionParams::Pack(fbb, &t));
    // `common` points into the builder's memory, so the builder has to live until computePad
    // returns.
    const auto* common =
        flatbuffers::GetRoot<ConvolutionParams>(fbb.GetBufferPointer());
    std::unique_ptr<Tensor> in(Tensor::create({1, 1, c.in, c.in}, kFloat32));
    std::unique_ptr<Tensor> out(Tensor::create({1, 1, c.out, c.out}, kFloat32));
    const auto pad = ConvolutionCommon::computePad(in.get(), out.get(), common);
    EXPECT_EQ(c.padX, pad.first);
    EXPECT_EQ(c.padY, pad.second);
  }
}

}  // namespace
}  // namespace Ulmo
