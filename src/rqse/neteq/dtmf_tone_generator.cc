/*
 * Produces keypad tone pairs sample by sample with integer arithmetic. Init turns an event number
 * into two resonator coefficients, two starting histories and an output gain. Generate then
 * advances both resonators, mixes them into channel 0 and copies that to the other channels. The
 * histories persist between Generate calls, so consecutive blocks join without a phase jump, while
 * another Init starts the tones afresh.
 */
#include "rqse/neteq/dtmf_tone_generator.h"

#include <cmath>

#include "rqse/neteq/audio_multi_vector.h"

namespace webrtc_qos {

namespace {

// Entries 0 to 3 form the low group and 4 to 7 the high group. Event 5 is {1, 5}, which selects
// 770 Hz and 1336 Hz.
constexpr int kTones[8] = {697, 770, 852, 941, 1209, 1336, 1477, 1633};
// (low, high) indices into kTones by event number.
constexpr int kEventTones[16][2] = {
    {3, 5}, {0, 4}, {0, 5}, {0, 6}, {1, 4}, {1, 5}, {1, 6}, {2, 4},
    {2, 5}, {2, 6}, {3, 4}, {3, 6}, {0, 7}, {1, 7}, {2, 7}, {3, 7}};
constexpr int kRates[4] = {8000, 16000, 32000, 48000};
// First history sample of each tone by rate index: where the resonator
// starts so that its output is the tone's sine from phase zero.
constexpr int16_t kInitValue[8][4] = {
    {8528, 4429, 2235, 1493},  {9315, 4879, 2468, 1649},
    {10163, 5380, 2728, 1823}, {11036, 5918, 3010, 2013},
    {13323, 7490, 3853, 2582}, {14206, 8207, 4249, 2851},
    {15021, 8979, 4685, 3148}, {15708, 9801, 5164, 3476}};
// Amplitude (Q14) by attenuation in dB.
constexpr int16_t kAmplitude[64] = {
    16141, 14386, 12821, 11427, 10184, 9077, 8090, 7210, 6426, 5727, 5104,
    4549,  4054,  3614,  3221,  2870,  2558, 2280, 2032, 1811, 1614, 1439,
    1282,  1143,  1018,  908,   809,   721,  643,  573,  510,  455,  405,
    361,   322,   287,   256,   228,   203,  181,  161,  144,  128,  114,
    102,   91,    81,    72,    64,    57,   51,   45,   41,   36,   32,
    29,    26,    23,    20,    18,    16,   14,   13,   11};

int RateIndex(int fs) {
  switch (fs) {
    case 8000:
      return 0;
    case 32000:
      return 2;
    case 48000:
      return 3;
    default:
      return 1;
  }
}

// Gives 2 cos(2 pi hz / fs) in Q14, the factor of the resonator recurrence; 697 Hz at 8000 Hz
// gives 27980.
int Coefficient(int hz, int fs) {
  return static_cast<int>(
      std::lround(2.0 * std::cos(2.0 * M_PI * hz / fs) * 16384.0));
}

}  // namespace

DtmfToneGenerator::DtmfToneGenerator() = default;
DtmfToneGenerator::~DtmfToneGenerator() = default;

int DtmfToneGenerator::Init(int fs, int event, int attenuation) {
  // Cleared before the checks, so a rejected Init leaves Generate returning kNotInitialized
  // instead of continuing the previous tone.
  initialized_ = false;
  if (event < 0 || event > 15 || attenuation < 0 || attenuation > 63)
    return kParameterError;
  const int r = RateIndex(fs);
  const int low = kEventTones[event][0], high = kEventTones[event][1];
  coeff1_ = Coefficient(kTones[low], kRates[r]);
  coeff2_ = Coefficient(kTones[high], kRates[r]);
  amplitude_ = kAmplitude[attenuation];
  sample_history1_[0] = kInitValue[low][r];
  sample_history1_[1] = 0;
  sample_history2_[0] = kInitValue[high][r];
  sample_history2_[1] = 0;
  initialized_ = true;
  return 0;
}

void DtmfToneGenerator::Reset() {
  initialized_ = false;
}

int DtmfToneGenerator::Generate(size_t num_samples, AudioMultiVector* output) {
  if (!initialized_)
    return kNotInitialized;
  if (!output)
    return kParameterError;
  output->EnsureSize(num_samples);
  AudioVector& ch0 = (*output)[0];
  for (size_t i = 0; i < num_samples; ++i) {
    // Each new sample is coefficient times the last sample minus the one before. With the starting
    // history {8528, 0}, the first output is -8528.
    const int16_t low = static_cast<int16_t>(
        ((coeff1_ * sample_history1_[1] + 8192) >> 14) - sample_history1_[0]);
    const int16_t high = static_cast<int16_t>(
        ((coeff2_ * sample_history2_[1] + 8192) >> 14) - sample_history2_[0]);
    sample_history1_[0] = sample_history1_[1];
    sample_history1_[1] = low;
    sample_history2_[0] = sample_history2_[1];
    sample_history2_[1] = high;
    // 23171 / 32768 is about 0.707, the 3 dB cut. Two peaks of 16384 mix to about 27970, which
    // still fits 16 bits.
    const int mixed = (23171 * low + 32768 * high + 16384) >> 15;
    ch0[i] = static_cast<int16_t>((mixed * amplitude_ + 8192) >> 14);
  }
  for (size_t c = 1; c < output->Channels(); ++c)
    output->CopyChannel(0, c);
  return static_cast<int>(num_samples);
}

bool DtmfToneGenerator::initialized() const {
  return initialized_;
}

}  // namespace webrtc_qos
