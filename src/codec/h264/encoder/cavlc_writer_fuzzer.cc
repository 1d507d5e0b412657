// Random residual blocks through the CAVLC writer into a buffer of exactly
// the room the input asks for (AddressSanitizer watches its end): the
// result is 0, the level overflow (with nothing written) or the buffer
// overflow, and the writer never passes its end.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/encoder/cavlc_writer.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/testing/fuzz_input.h"

using namespace WelsEnc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  h264_testing::FuzzInput in(data, size);
  const int32_t room = in.Range(0, 256);
  std::vector<uint8_t> buf(room);
  BitStreamWriter bs;
  InitBits(&bs, buf.data(), room);
  while (in.remaining() > 0) {
    const int32_t kind = in.Range(0, 2);
    const int32_t last = kind == 0 ? 15 : (kind == 1 ? 14 : 3);
    const int32_t nc = kind == 2 ? kCavlcChromaDcNc : in.Range(0, 16);
    int16_t c[16] = {};
    for (int i = 0; i <= last; ++i) {
      const uint8_t k = in.U8();
      c[i] = k < 128   ? 0
             : k < 224 ? static_cast<int16_t>(static_cast<int8_t>(in.U8()) % 4)
                       : static_cast<int16_t>(in.U32());
    }
    const int32_t before =
        static_cast<int32_t>(bs.pCurBuf - bs.pStartBuf) * 8 + 32 - bs.iLeftBits;
    const int32_t r = WriteCavlcResidualBlock(
        nullptr, c, last, in.Bool(), kind == 2 ? kCavlcChromaDcCategory : 2, nc,
        &bs);
    const int32_t after =
        static_cast<int32_t>(bs.pCurBuf - bs.pStartBuf) * 8 + 32 - bs.iLeftBits;
    if (bs.pCurBuf > bs.pEndBuf)
      std::abort();
    if (r == ENC_RESULT_VLC_OVERFLOW && after != before)
      std::abort();
    if (r != ENC_RESULT_OK && r != ENC_RESULT_VLC_OVERFLOW &&
        r != ENC_RESULT_BUFFER_OVERFLOW)
      std::abort();
    if (r == ENC_RESULT_BUFFER_OVERFLOW)
      break;
  }
  return 0;
}
