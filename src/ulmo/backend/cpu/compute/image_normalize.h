// Normalisation kernels of the image process: 8-bit pixels to floats,
// value = (byte - mean[c]) * normal[c] per channel c, into either as many
// floats per pixel as the row has bytes or 4 (a packed C4 destination,
// whose unused lanes are 0).
//
//   Ulmo::CV::BlitFloat f = Ulmo::CV::chooseBlitToFloat(/*RGB*/ 1, 4);
//   f(rgbRow, c4Floats, mean, normal, count);
#ifndef ULMO_BACKEND_CPU_COMPUTE_IMAGE_NORMALIZE_H_
#define ULMO_BACKEND_CPU_COMPUTE_IMAGE_NORMALIZE_H_

#include <cstddef>
#include <cstdint>

namespace Ulmo {

enum class SimdLevel : int;

namespace CV {

using BlitFloat = void (*)(const uint8_t* source,
                           float* dest,
                           const float* mean,
                           const float* normal,
                           size_t count);

// By row format (0-4) and destination channels: 4 gives the 4-channel,
// 3-to-4, 3-to-4, 1-to-4, 4-channel kernels; any other count 4-channel,
// 3-channel, 3-channel, 1-channel, 4-channel. Null for other formats.
BlitFloat chooseBlitToFloat(int format, int destChannels);
// The same at `level` (capped at what the CPU runs); every form gives the
// scalar one's bits.
BlitFloat chooseBlitToFloatAt(SimdLevel level, int format, int destChannels);

}  // namespace CV
}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_COMPUTE_IMAGE_NORMALIZE_H_
