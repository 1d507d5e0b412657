#include "rqse/neteq/random_vector.h"

#include <array>

namespace webrtc_qos {
namespace {

// The table is designed here; only its first eight and last three values
// and its range (-22969 .. 24340) are given. The rest is noise near-Gaussian
// in shape: each value is the centred sum of four 16-bit uniforms from a
// fixed linear congruential generator (Irwin-Hall, standard deviation
// 37837), scaled by 11/64 (to about 6500, peaks below 22528); two values
// pin the extremes of the range. Built at compile time, so the numbers
// below are the whole definition.
constexpr std::array<int16_t, 256> MakeTable() {
  std::array<int16_t, 256> t{};
  const int16_t kFirst[8] = {2680, 5532, 441, 5520, 16170, -5146, -1024, -8733};
  for (int i = 0; i < 8; ++i)
    t[i] = kFirst[i];
  uint32_t s = 0x2F6E2B1u;
  for (int i = 8; i < 253; ++i) {
    int32_t sum = 0;
    for (int k = 0; k < 4; ++k) {
      s = s * 1664525u + 1013904223u;
      sum += static_cast<int32_t>(s >> 16);
    }
    t[i] = static_cast<int16_t>((sum - 131070) * 11 / 64);
  }
  t[100] = 24340;
  t[180] = -22969;
  t[253] = 3205;
  t[254] = -12259;
  t[255] = -8579;
  return t;
}

constexpr std::array<int16_t, 256> kTable = MakeTable();

}  // namespace

const int16_t* RandomVector::Table() {
  return kTable.data();
}

void RandomVector::Generate(size_t length, int16_t* output) {
  for (size_t i = 0; i < length; ++i) {
    seed_ += seed_increment_;
    output[i] = kTable[seed_ & (kRandomTableSize - 1)];
  }
}

}  // namespace webrtc_qos
