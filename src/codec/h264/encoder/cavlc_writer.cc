#include "codec/h264/encoder/cavlc_writer.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

int32_t CavlcRunLevel(const int16_t* coef,
                      int8_t* runs,
                      int16_t* levels,
                      int32_t* count,
                      int32_t last_index) {
  int32_t i = last_index;
  while (i >= 0 && coef[i] == 0)
    --i;
  int32_t n = 0, total_zeros = 0;
  while (i >= 0) {
    levels[n] = coef[i];
    int32_t run = 0;
    --i;
    while (i >= 0 && coef[i] == 0) {
      ++run;
      --i;
    }
    runs[n++] = static_cast<int8_t>(run);
    total_zeros += run;
  }
  *count = n;
  return total_zeros;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
