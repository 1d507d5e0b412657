#include "apm/audio_processing/classifier/nn_layers.h"

#include <cmath>
#include <limits>
#include <vector>

#include "gtest/gtest.h"

namespace webrtc {

namespace {

TEST(NnLayersTest, Activations) {
  EXPECT_EQ(0.0f, TanhApprox(0.0f));
  EXPECT_EQ(1.0f, TanhApprox(8.0f));
  EXPECT_EQ(-1.0f, TanhApprox(-8.0f));
  EXPECT_EQ(1.0f, TanhApprox(std::numeric_limits<float>::quiet_NaN()));
  EXPECT_EQ(1.0f, SigmoidApprox(std::numeric_limits<float>::quiet_NaN()));
  EXPECT_EQ(0.5f, SigmoidApprox(0.0f));
  EXPECT_EQ(1.0f, SigmoidApprox(16.0f));
  EXPECT_EQ(0.0f, SigmoidApprox(-16.0f));
  // 0.02 rounds to entry 1 and corrects back by d = -0.02.
  EXPECT_NEAR(std::tanh(0.02), TanhApprox(0.02f), 1e-5);
  for (float x = -7.99f; x < 8.0f; x += 0.037f) {
    ASSERT_NEAR(std::tanh(x), TanhApprox(x), 2e-5) << x;
    ASSERT_EQ(-TanhApprox(x), TanhApprox(-x)) << x;
  }
}

TEST(NnLayersTest, DenseAndGru) {
  // M = 0: the activated biases.
  const int8_t bias[2] = {64, -128};
  NnDenseLayer empty{bias, nullptr, 0, 2, 1};
  float out[2];
  ASSERT_EQ(0, NnDense_Compute(&empty, out, nullptr));
  EXPECT_FLOAT_EQ(SigmoidApprox(0.5f), out[0]);
  EXPECT_FLOAT_EQ(SigmoidApprox(-1.0f), out[1]);

  // Weight layout: input j of neuron i at j * N + i.
  const int8_t w[4] = {-128, 64, 32, -32};
  const int8_t zero_bias[2] = {0, 0};
  NnDenseLayer dense{zero_bias, w, 2, 2, 0};
  const float in[2] = {1.0f, 2.0f};
  ASSERT_EQ(0, NnDense_Compute(&dense, out, in));
  EXPECT_FLOAT_EQ(TanhApprox((-128 + 64) / 128.0f), out[0]);
  EXPECT_FLOAT_EQ(TanhApprox((64 - 64) / 128.0f), out[1]);

  // All-zero GRU: z = r = 0.5, c = 0, so the state halves each frame.
  std::vector<int8_t> zeros(3 * 4 * 4, 0);
  NnGruLayer gru{zeros.data(), zeros.data(), zeros.data(), 4, 4};
  float state[4] = {1.0f, -2.0f, 0.5f, 0.0f};
  const float x[4] = {1, 1, 1, 1};
  ASSERT_EQ(0, NnGru_Compute(&gru, state, x));
  EXPECT_FLOAT_EQ(0.5f, state[0]);
  EXPECT_FLOAT_EQ(-1.0f, state[1]);

  // More neurons than the scratch vectors hold: refused, state untouched.
  std::vector<int8_t> big(3 * 33 * 33, 0);
  NnGruLayer too_big{big.data(), big.data(), big.data(), 1, 33};
  std::vector<float> s(33, 3.0f);
  EXPECT_EQ(-1, NnGru_Compute(&too_big, s.data(), x));
  EXPECT_EQ(3.0f, s[32]);
}

}  // namespace

}  // namespace webrtc
