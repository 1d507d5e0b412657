// Random payloads, types and rooms through Annex B encapsulation: the
// destination is exactly `room` bytes (AddressSanitizer watches its end), a
// refusal writes nothing, and what is written un-escapes to the payload
// with no start code inside it.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/h264/encoder/nal_unit.h"
#include "codec/h264/encoder/testing/fuzz_input.h"

using namespace WelsEnc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  h264_testing::FuzzInput in(data, size);
  const int32_t type = in.Range(0, 31);
  const int32_t ref_idc = in.Range(0, 3);
  const int32_t room = in.Range(0, 4096);
  const SNalHeaderExt layer{in.Bool(), static_cast<uint8_t>(in.Range(0, 3)),
                            static_cast<uint8_t>(in.Range(0, 3)), in.Bool()};
  std::vector<uint8_t> payload(in.data(), in.data() + in.remaining());
  NalUnitRecord nal{payload.data(),
                    static_cast<int32_t>(payload.size()),
                    0,
                    static_cast<uint8_t>(ref_idc),
                    type,
                    0};
  std::vector<uint8_t> dst(static_cast<size_t>(room));
  int32_t len = -1;
  const int32_t r = WelsEncodeNal(&nal, &layer, room, dst.data(), &len);
  if (r != 0) {
    if (r != 1 || len != -1)
      std::abort();
    return 0;
  }
  const size_t header = (type == 14 || type == 20) ? 8 : 5;
  if (len < static_cast<int32_t>(header) || len > room)
    std::abort();
  if (dst[0] != 0 || dst[1] != 0 || dst[2] != 0 || dst[3] != 1)
    std::abort();
  std::vector<uint8_t> back;
  int zeros = 0;
  for (int32_t i = static_cast<int32_t>(header); i < len; ++i) {
    const uint8_t b = dst[i];
    if (zeros == 2 && b <= 3) {
      if (b != 3)
        std::abort();  // a start code or reserved pattern
      zeros = 0;
      continue;
    }
    back.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  if (back != payload)
    std::abort();
  return 0;
}
