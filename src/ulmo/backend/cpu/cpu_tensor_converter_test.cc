/*
 * Checks the bytes that CPUTensorConverter::convert() writes, the codes it returns and the memory
 * it must leave alone. The helpers wrap vectors owned by the test as tensors of a chosen layout
 * and element width. The first test hands random arrays to numpy, reads back the expected bytes
 * for three layouts and converts between each pair with one to eight workers. The other tests use
 * small buffers with known contents for plain copies, unknown layouts, missing kernels, idle
 * workers and mismatched tensors.
 */
#include "ulmo/backend/cpu/cpu_tensor_converter.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/core/tensor_utils.h"

namespace Ulmo {
namespace {

// The flush must come before the capture is read, or text still held in the stdio buffer would be
// missing from the result.
std::string CaptureConverterOutput(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Only width 4 yields a float type, so that width tests the branch of elementBytes() that asks the
// core table; the others go through the bit count.
ElementType ConverterElementType(int bytes) {
  switch (bytes) {
    case 1:
      return kInt8;
    case 2:
      return ElementType(ElementType::kInt, 16);
    case 4:
      return kFloat32;
    default:
      return ElementType(ElementType::kInt, 64);
  }
}

// A tensor over `data` (n, c, h, w) in `layout`.
std::unique_ptr<Tensor> MakeConverterTensor(int n,
                                            int c,
                                            int h,
                                            int w,
                                            int bytes,
                                            DataFormat layout,
                                            void* data) {
  // The arguments are always n, c, h, w; for channel-last layouts the shape is reordered here, so
  // callers can pass the same numbers for both sides of a conversion.
  const bool last = layout == DataFormat::NHWC || layout == DataFormat::NHWC4;
  std::vector<int> shape =
      last ? std::vector<int>{n, h, w, c} : std::vector<int>{n, c, h, w};
  const int dimType = layout == DataFormat::NC4HW4 ? Tensor::CAFFE_C4
                      : last                       ? Tensor::TENSORFLOW
                                                   : Tensor::CAFFE;
  std::unique_ptr<Tensor> t(
      Tensor::create(shape, ConverterElementType(bytes), data, dimType));
  // Set by hand because the dimension type passed to create() tells only three cases apart, while
  // the tests also need NHWC4 and UNKNOWN.
  TensorUtils::describe(t.get())->layout = layout;
  return t;
}

// Four-byte values are labelled as integers although they hold floats, so numpy moves them as bit
// patterns and the comparison can be exact.
const char* ConverterDescr(int bytes) {
  return bytes == 1 ? "|u1" : bytes == 2 ? "<u2" : bytes == 4 ? "<i4" : "<i8";
}

// Every pair of the three layouts, widths 1, 2 and 4 bytes, batch 1-3, at
// 1-8 workers, against numpy's transposes of the same values: bit-exact.
TEST(CpuTensorConverterTest, EveryLayoutPairMatchesNumpy) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  struct Case {
    int n, c, h, w, bytes;
  };
  std::vector<Case> cases;
  // Gives 3 * 3 * 3 = 27 cases. Five and nine channels leave a partly filled last block, while {4,
  // 1, 1} fills one block and has an area of 1, which sends even NCHW through the channel-last
  // kernels.
  for (int bytes : {1, 2, 4})
    for (int n : {1, 2, 3})
      for (auto [c, h, w] : {std::tuple{5, 3, 2}, {4, 1, 1}, {9, 2, 7}})
        cases.push_back({n, c, h, w, bytes});
  test::PyOracle py;
  // A fixed seed gives the same inputs on every run, so a reported case number can be reproduced.
  std::mt19937 rng(76);
  std::vector<std::vector<uint8_t>> inputs;
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& cs = cases[k];
    test::NpyArray a;
    a.descr = ConverterDescr(cs.bytes);
    a.shape = {cs.n, cs.c, cs.h, cs.w};
    a.bytes.resize(static_cast<size_t>(cs.n) * cs.c * cs.h * cs.w * cs.bytes);
    for (size_t i = 0; i < a.bytes.size(); i += cs.bytes) {
      if (cs.bytes == 4) {
        // Multiples of 1/64 from -156.25 to 156.25, all of them exact in a float.
        float v =
            static_cast<float>(static_cast<int>(rng() % 20001) - 10000) / 64.0f;
        std::memcpy(&a.bytes[i], &v, 4);
      } else {
        for (int b = 0; b < cs.bytes; ++b)
          a.bytes[i + b] = static_cast<uint8_t>(rng());
      }
    }
    // The script counts up from x0 and stops at the first missing file, so the numbering must have
    // no gaps.
    ASSERT_TRUE(py.Put("x" + std::to_string(k), a));
  }
  std::string error;
  // For 5 channels cb is 2 and p has 8 channels, the last 3 of them zero. The reshape and
  // transpose order the data as block, batch, position, lane, so the comparison also demands that
  // the converter zero its padding lanes.
  ASSERT_TRUE(
      py.Run("import numpy as np\n"
             "k = 0\n"
             "while True:\n"
             "    try:\n"
             "        x = np.load('x%d.npy' % k)\n"
             "    except FileNotFoundError:\n"
             "        break\n"
             "    n, c, h, w = x.shape\n"
             "    np.save('x%d_0.npy' % k, np.ascontiguousarray(x))\n"
             "    np.save('x%d_1.npy' % k, np.ascontiguousarray(x.transpose(0, "
             "2, 3, 1)))\n"
             "    cb = (c + 3) // 4\n"
             "    p = np.zeros((n, cb * 4, h, w), dtype=x.dtype)\n"
             "    p[:, :c] = x\n"
             "    p = p.reshape(n, cb, 4, h * w).transpose(1, 0, 3, 2)\n"
             "    np.save('x%d_2.npy' % k, np.ascontiguousarray(p))\n"
             "    k += 1\n",
             &error))
      << error;
  // The position in this list, the file suffix written by the script and the enum value used to
  // index forms must all agree.
  const DataFormat layouts[] = {DataFormat::NCHW, DataFormat::NHWC,
                                DataFormat::NC4HW4};
  int checked = 0;
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& cs = cases[k];
    std::vector<uint8_t> forms[3];
    for (int l = 0; l < 3; ++l) {
      forms[l] =
          py.Get("x" + std::to_string(k) + "_" + std::to_string(l)).bytes;
      ASSERT_FALSE(forms[l].empty());
    }
    for (DataFormat from : layouts) {
      for (DataFormat to : layouts) {
        std::vector<uint8_t> src = forms[static_cast<int>(from)];
        const std::vector<uint8_t>& want = forms[static_cast<int>(to)];
        auto in = MakeConverterTensor(cs.n, cs.c, cs.h, cs.w, cs.bytes, from,
                                      src.data());
        // The workers run one after another, which tests how the work is divided but not
        // concurrent access. The output is compared only after the last of them, since each may
        // fill just a part.
        for (int threads = 1; threads <= 8; ++threads) {
          // Canary bytes after the destination catch writes beyond it.
          std::vector<uint8_t> dst(want.size() + 64, 0xEE);
          auto out = MakeConverterTensor(cs.n, cs.c, cs.h, cs.w, cs.bytes, to,
                                         dst.data());
          for (int t = 0; t < threads; ++t) {
            ASSERT_EQ(Success, CPUTensorConverter::convert(
                                   in.get(), out.get(), nullptr, t, threads));
          }
          ASSERT_EQ(0, std::memcmp(dst.data(), want.data(), want.size()))
              << "case " << k << " " << layoutName(from) << "->"
              << layoutName(to) << " width " << cs.bytes << " threads "
              << threads;
          for (size_t i = want.size(); i < dst.size(); ++i)
            ASSERT_EQ(0xEE, dst[i]);
          ++checked;
        }
      }
    }
  }
  // 27 cases, 9 pairs and 8 worker counts make 1944 comparisons; the count fails if a loop was
  // skipped.
  EXPECT_EQ(static_cast<int>(cases.size()) * 9 * 8, checked);
}

TEST(CpuTensorConverterTest, EdgeCasesOfThePart) {
  // A 1-D tensor is copied unchanged whatever the layouts say.
  {
    std::vector<float> src = {1, 2, 3, 4, 5};
    std::vector<float> dst(5, 0);
    std::unique_ptr<Tensor> a(Tensor::create({5}, kFloat32, src.data()));
    std::unique_ptr<Tensor> b(
        Tensor::create({5}, kFloat32, dst.data(), Tensor::TENSORFLOW));
    // The padding rule applies to dimension 1 only, which this tensor lacks, so exactly 5 floats
    // are copied in spite of the NC4HW4 label.
    TensorUtils::describe(a.get())->layout = DataFormat::NC4HW4;
    EXPECT_EQ(Success, CPUTensorConverter::convert(a.get(), b.get()));
    EXPECT_EQ(src, dst);
  }
  // NC4HW4 to NC4HW4 copies the padded lanes (3 channels: 4 lanes).
  {
    // Six positions of 4 lanes are 24 floats. A copy that counted 3 channels would stop after 18
    // and leave -1 in the rest.
    std::vector<float> src(4 * 6);
    for (size_t i = 0; i < src.size(); ++i)
      src[i] = static_cast<float>(i);
    std::vector<float> dst(src.size(), -1);
    auto a = MakeConverterTensor(1, 3, 2, 3, 4, DataFormat::NC4HW4, src.data());
    auto b = MakeConverterTensor(1, 3, 2, 3, 4, DataFormat::NC4HW4, dst.data());
    EXPECT_EQ(Success, CPUTensorConverter::convert(a.get(), b.get()));
    EXPECT_EQ(src, dst);
  }
  // UNKNOWN on either side: the message, 5, output untouched; UNKNOWN to
  // UNKNOWN is a plain copy.
  {
    std::vector<float> src(2 * 3 * 2, 1.0f);
    std::vector<float> dst(src.size(), 9.0f);
    auto a = MakeConverterTensor(1, 3, 2, 2, 4, DataFormat::NCHW, src.data());
    auto b =
        MakeConverterTensor(1, 3, 2, 2, 4, DataFormat::UNKNOWN, dst.data());
    ErrorCode code = Success;
    EXPECT_EQ("unknown data format!\nsrc: NCHW, dst: UNKNOWN\n",
              CaptureConverterOutput([&] {
                code = CPUTensorConverter::convert(a.get(), b.get());
              }));
    EXPECT_EQ(InvalidValue, code);
    EXPECT_EQ(std::vector<float>(src.size(), 9.0f), dst);
    // With both sides UNKNOWN the layouts are equal, and the copy branch is reached before the
    // layout is rejected.
    TensorUtils::describe(a.get())->layout = DataFormat::UNKNOWN;
    EXPECT_EQ(Success, CPUTensorConverter::convert(a.get(), b.get()));
    EXPECT_EQ(src, dst);
  }
  // 8-byte elements: between NC4HW4 and another layout there is no kernel
  // (2, nothing written); between NCHW and NHWC the transpose works.
  {
    std::vector<int64_t> src(2 * 3 * 2);
    // The multiplier repeats i in both 32-bit halves, so an element of which only one half was
    // moved would show.
    for (size_t i = 0; i < src.size(); ++i)
      src[i] = static_cast<int64_t>(i) * 0x100000001LL;
    std::vector<int64_t> dst(4 * 2 * 3, 7);
    auto a = MakeConverterTensor(2, 3, 1, 2, 8, DataFormat::NCHW, src.data());
    auto b = MakeConverterTensor(2, 3, 1, 2, 8, DataFormat::NC4HW4, dst.data());
    EXPECT_EQ(Unsupported, CPUTensorConverter::convert(a.get(), b.get()));
    EXPECT_EQ(std::vector<int64_t>(dst.size(), 7), dst);
    std::vector<int64_t> nhwc(src.size(), 0);
    auto c = MakeConverterTensor(2, 3, 1, 2, 8, DataFormat::NHWC, nhwc.data());
    EXPECT_EQ(Success, CPUTensorConverter::convert(a.get(), c.get()));
    // The same element is addressed in both orders: n = 1, ch = 2, p = 0 is index 10 in NCHW and
    // index 8 in NHWC.
    for (int n = 0; n < 2; ++n)
      for (int ch = 0; ch < 3; ++ch)
        for (int p = 0; p < 2; ++p)
          EXPECT_EQ(src[(n * 3 + ch) * 2 + p], nhwc[(n * 2 + p) * 3 + ch]);
  }
  // NHWC4 with a plain layout has no conversion: 2, not a silent success.
  {
    std::vector<float> src(12, 1.0f);
    std::vector<float> dst(12, 3.0f);
    auto a = MakeConverterTensor(1, 3, 2, 2, 4, DataFormat::NCHW, src.data());
    auto b = MakeConverterTensor(1, 3, 2, 2, 4, DataFormat::NHWC4, dst.data());
    EXPECT_EQ(Unsupported, CPUTensorConverter::convert(a.get(), b.get()));
    EXPECT_EQ(std::vector<float>(12, 3.0f), dst);
  }
  // More workers than positions: the extra ones are idle.
  {
    std::vector<float> src = {1, 2, 3, 4, 5};
    std::vector<float> dst(8, -1);
    auto a = MakeConverterTensor(1, 5, 1, 1, 4, DataFormat::NCHW, src.data());
    auto b = MakeConverterTensor(1, 5, 1, 1, 4, DataFormat::NC4HW4, dst.data());
    // Batch and area are both 1, so there is a single position: worker 0 converts it and the other
    // seven get empty ranges yet still return Success. The three zeros expected at the end are
    // padding lanes that replaced the initial -1.
    for (int t = 0; t < 8; ++t)
      EXPECT_EQ(Success,
                CPUTensorConverter::convert(a.get(), b.get(), nullptr, t, 8));
    EXPECT_EQ((std::vector<float>{1, 2, 3, 4, 5, 0, 0, 0}), dst);
  }
}

// Shapes or element types that do not match: 2, nothing written, no read
// or write outside either buffer (ASan and the canaries).
TEST(CpuTensorConverterTest, MismatchedTensorsAreRefused) {
  std::vector<float> src(2 * 5 * 6, 1.0f);
  auto in = MakeConverterTensor(2, 5, 2, 3, 4, DataFormat::NCHW, src.data());
  // In order, the rows differ from the input in channels, batch, area, and twice in element type.
  // The third has the input's layout and is refused by size alone: it holds 160 bytes where 240
  // would be copied.
  struct Row {
    int n, c, h, w, bytes;
    DataFormat layout;
  } rows[] = {
      {2, 4, 2, 3, 4, DataFormat::NC4HW4}, {1, 5, 2, 3, 4, DataFormat::NHWC},
      {2, 5, 2, 2, 4, DataFormat::NCHW},   {2, 5, 2, 3, 1, DataFormat::NHWC},
      {2, 5, 2, 3, 2, DataFormat::NCHW},
  };
  for (const Row& r : rows) {
    // Channels are rounded up to 4 for every layout and 32 bytes are added, so the buffer covers
    // each row's own shape, and a stray write just past it changes a byte that is checked.
    std::vector<uint8_t> dst(
        static_cast<size_t>(r.n) * ((r.c + 3) / 4 * 4) * r.h * r.w * r.bytes +
            32,
        0xCD);
    auto out =
        MakeConverterTensor(r.n, r.c, r.h, r.w, r.bytes, r.layout, dst.data());
    EXPECT_EQ(Unsupported, CPUTensorConverter::convert(in.get(), out.get()))
        << r.n << " " << r.c << " " << r.h << " " << r.w << " " << r.bytes;
    for (uint8_t b : dst)
      ASSERT_EQ(0xCD, b);
  }
}

}  // namespace
}  // namespace Ulmo
