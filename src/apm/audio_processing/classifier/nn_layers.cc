/*
 * Evaluates small dense and gated recurrent layers in float from 8-bit weights. Both add up the
 * bias and the weighted inputs in raw weight units, scale the finished sum once and pass it
 * through the table-based tanh or sigmoid. The only memory between calls is the caller's recurrent
 * state, which is read as the previous step and then overwritten, so steps must be fed in order.
 */
#include "apm/audio_processing/classifier/nn_layers.h"

#include <math.h>

using webrtc::kNnGruMaxNeurons;
using webrtc::NnDenseLayer;
using webrtc::NnGruLayer;
using webrtc::SigmoidApprox;
using webrtc::TanhApprox;

namespace {

// Applied to the whole sum, so the bias has the same scale as the weights: a bias of 64 counts as
// 0.5.
constexpr float kWeightScale = 1.0f / 128.0f;

// tanh(0.04 i), i = 0..200, to six decimals.
const float kTanhTable[201] = {
    0.000000f, 0.039979f, 0.079830f, 0.119427f, 0.158649f, 0.197375f, 0.235496f,
    0.272905f, 0.309507f, 0.345214f, 0.379949f, 0.413644f, 0.446244f, 0.477700f,
    0.507977f, 0.537050f, 0.564900f, 0.591519f, 0.616909f, 0.641077f, 0.664037f,
    0.685809f, 0.706419f, 0.725897f, 0.744277f, 0.761594f, 0.777888f, 0.793199f,
    0.807569f, 0.821040f, 0.833655f, 0.845456f, 0.856485f, 0.866784f, 0.876393f,
    0.885352f, 0.893698f, 0.901468f, 0.908698f, 0.915420f, 0.921669f, 0.927473f,
    0.932862f, 0.937863f, 0.942503f, 0.946806f, 0.950795f, 0.954492f, 0.957917f,
    0.961090f, 0.964028f, 0.966747f, 0.969265f, 0.971594f, 0.973749f, 0.975743f,
    0.977587f, 0.979293f, 0.980869f, 0.982327f, 0.983675f, 0.984921f, 0.986072f,
    0.987136f, 0.988119f, 0.989027f, 0.989867f, 0.990642f, 0.991359f, 0.992020f,
    0.992632f, 0.993196f, 0.993718f, 0.994199f, 0.994644f, 0.995055f, 0.995434f,
    0.995784f, 0.996108f, 0.996407f, 0.996682f, 0.996937f, 0.997172f, 0.997389f,
    0.997590f, 0.997775f, 0.997946f, 0.998104f, 0.998249f, 0.998384f, 0.998508f,
    0.998623f, 0.998728f, 0.998826f, 0.998916f, 0.999000f, 0.999076f, 0.999147f,
    0.999213f, 0.999273f, 0.999329f, 0.999381f, 0.999428f, 0.999472f, 0.999513f,
    0.999550f, 0.999585f, 0.999617f, 0.999646f, 0.999673f, 0.999699f, 0.999722f,
    0.999743f, 0.999763f, 0.999781f, 0.999798f, 0.999813f, 0.999828f, 0.999841f,
    0.999853f, 0.999865f, 0.999875f, 0.999885f, 0.999893f, 0.999902f, 0.999909f,
    0.999916f, 0.999923f, 0.999929f, 0.999934f, 0.999939f, 0.999944f, 0.999948f,
    0.999952f, 0.999956f, 0.999959f, 0.999962f, 0.999965f, 0.999968f, 0.999970f,
    0.999973f, 0.999975f, 0.999977f, 0.999978f, 0.999980f, 0.999982f, 0.999983f,
    0.999984f, 0.999986f, 0.999987f, 0.999988f, 0.999989f, 0.999990f, 0.999990f,
    0.999991f, 0.999992f, 0.999992f, 0.999993f, 0.999994f, 0.999994f, 0.999994f,
    0.999995f, 0.999995f, 0.999996f, 0.999996f, 0.999996f, 0.999997f, 0.999997f,
    0.999997f, 0.999997f, 0.999998f, 0.999998f, 0.999998f, 0.999998f, 0.999998f,
    0.999998f, 0.999998f, 0.999999f, 0.999999f, 0.999999f, 0.999999f, 0.999999f,
    0.999999f, 0.999999f, 0.999999f, 0.999999f, 0.999999f, 0.999999f, 0.999999f,
    0.999999f, 0.999999f, 1.000000f, 1.000000f, 1.000000f, 1.000000f, 1.000000f,
    1.000000f, 1.000000f, 1.000000f, 1.000000f, 1.000000f};

}  // namespace

namespace webrtc {

// Takes the nearest table point y and corrects for the distance d with the slope 1 - y * y and a
// second-order term. For x = 1.01, i = 25, d = 0.01 and y = 0.761594, which gives about 0.76576.
float TanhApprox(float x) {
  // Written so that NaN takes the first branch.
  if (!(x < 8.0f))
    return 1.0f;
  if (!(x > -8.0f))
    return -1.0f;
  // Working on the magnitude and restoring the sign at the end lets the table cover one side and
  // keeps the function exactly odd.
  const float a = x < 0 ? -x : x;
  // Rounds to the nearest step, so d stays within about 0.02. The range checks above hold i to
  // 200, the last entry.
  const int i = static_cast<int>(floorf(25.0f * a + 0.5f));
  const float d = a - 0.04f * i;
  const float y = kTanhTable[i];
  const float r = y + (1.0f - y * y) * d * (1.0f - y * d);
  return x < 0 ? -r : r;
}

// Uses sigmoid(x) = 0.5 + 0.5 * tanh(x / 2), so it saturates at 16 and -16, and NaN gives 1.
float SigmoidApprox(float x) {
  return 0.5f + 0.5f * TanhApprox(0.5f * x);
}

}  // namespace webrtc

int NnDense_Compute(const NnDenseLayer* layer,
                    float* output,
                    const float* input) {
  const int m = layer->nb_inputs;
  const int n = layer->nb_neurons;
  if (m < 0 || n < 0)
    return -1;
  for (int i = 0; i < n; ++i) {
    float sum = layer->bias[i];
    for (int j = 0; j < m; ++j)
      sum += layer->input_weights[j * n + i] * input[j];
    // Written while later neurons still have to read the input, so output and input must not
    // overlap.
    output[i] = sum * kWeightScale;
  }
  for (int i = 0; i < n; ++i) {
    output[i] =
        layer->sigmoid ? SigmoidApprox(output[i]) : TanhApprox(output[i]);
  }
  return 0;
}

int NnGru_Compute(const NnGruLayer* layer, float* state, const float* input) {
  const int m = layer->nb_inputs;
  const int n = layer->nb_neurons;
  // The scratch vectors have a fixed size, so this check must come before any write to them.
  if (m < 0 || n < 0 || n > kNnGruMaxNeurons)
    return -1;
  // Each input owns 3n consecutive weights: update, reset, candidate. With n = 24, the reset
  // weight of input 2 for neuron 5 is at 2 * 72 + 24 + 5 = 173.
  const int stride = 3 * n;
  float z[kNnGruMaxNeurons];
  float r[kNnGruMaxNeurons];
  float q[kNnGruMaxNeurons];
  float h[kNnGruMaxNeurons];
  // Both gates are computed from the previous state, which stays unchanged until the end.
  for (int gate = 0; gate < 2; ++gate) {
    float* out = gate == 0 ? z : r;
    for (int i = 0; i < n; ++i) {
      float sum = layer->bias[gate * n + i];
      for (int j = 0; j < m; ++j)
        sum += layer->input_weights[j * stride + gate * n + i] * input[j];
      for (int j = 0; j < n; ++j)
        sum += layer->recurrent_weights[j * stride + gate * n + i] * state[j];
      out[i] = SigmoidApprox(sum * kWeightScale);
    }
  }
  // The reset gate scales the old state for the candidate only; the blend below uses the unscaled
  // state.
  for (int j = 0; j < n; ++j)
    q[j] = state[j] * r[j];
  for (int i = 0; i < n; ++i) {
    float sum = layer->bias[2 * n + i];
    for (int j = 0; j < m; ++j)
      sum += layer->input_weights[j * stride + 2 * n + i] * input[j];
    for (int j = 0; j < n; ++j)
      sum += layer->recurrent_weights[j * stride + 2 * n + i] * q[j];
    const float c = TanhApprox(sum * kWeightScale);
    // z is the share of the old state that is kept: z = 0.75, state 0.4 and c = -0.4 give 0.2. A
    // NaN input drives z to 1, so a finite state passes through unchanged.
    h[i] = z[i] * state[i] + (1.0f - z[i]) * c;
  }
  for (int i = 0; i < n; ++i)
    state[i] = h[i];
  return 0;
}
