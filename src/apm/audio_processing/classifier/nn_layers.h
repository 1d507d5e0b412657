// Fully connected and gated recurrent layers with 8-bit weights (scaled by
// 1/128), evaluated with table-based tanh and sigmoid approximations.
#ifndef APM_AUDIO_PROCESSING_CLASSIFIER_NN_LAYERS_H_
#define APM_AUDIO_PROCESSING_CLASSIFIER_NN_LAYERS_H_

#include <stdint.h>

namespace webrtc {

struct NnDenseLayer {
  const int8_t* bias;           // [N]
  const int8_t* input_weights;  // [M * N], input j of neuron i at j * N + i
  int32_t nb_inputs;            // M
  int32_t nb_neurons;           // N
  int32_t sigmoid;              // 0: tanh, else sigmoid
};

struct NnGruLayer {
  const int8_t* bias;               // [3N]: update, reset, candidate
  const int8_t* input_weights;      // [M * 3N]
  const int8_t* recurrent_weights;  // [N * 3N]
  int32_t nb_inputs;                // M
  int32_t nb_neurons;               // N, at most kNnGruMaxNeurons
};

constexpr int kNnGruMaxNeurons = 32;

float TanhApprox(float x);
float SigmoidApprox(float x);

}  // namespace webrtc

// Returns 0, or -1 (nothing written) for negative sizes.
int NnDense_Compute(const webrtc::NnDenseLayer* layer,
                    float* output,
                    const float* input);

// Returns 0, or -1 (state untouched) when the layer has more neurons than
// the scratch vectors hold, or negative sizes.
int NnGru_Compute(const webrtc::NnGruLayer* layer,
                  float* state,
                  const float* input);

#endif  // APM_AUDIO_PROCESSING_CLASSIFIER_NN_LAYERS_H_
