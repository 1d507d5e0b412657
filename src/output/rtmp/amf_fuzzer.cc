// Feeds arbitrary bytes to the AMF0 and AMF3 decoders, then dumps and
// re-encodes whatever they produced. The first byte picks the decoder.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <vector>

#include "output/rtmp/amf.h"
#include "output/rtmp/rtmp_log.h"

namespace {

// Formats every line (so bad format arguments would show) and drops it.
void FormatAndDrop(int, const char* format, va_list args) {
  char buf[2048];
  vsnprintf(buf, sizeof(buf), format, args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace avcore;
  RTMP_SetLogCallback(&FormatAndDrop);
  RTMP_SetLogLevel(RTMP_LOGALL);
  if (size < 1 || size > (1 << 20))
    return 0;
  const uint8_t mode = data[0];
  const char* buf = reinterpret_cast<const char*>(data + 1);
  const int len = static_cast<int>(size - 1);
  AMFObject obj;
  AMFObjectProperty prop;
  switch (mode % 5) {
    case 0:
      AMF_DecodeObject(&obj, buf, len, false);
      break;
    case 1:
      AMF_DecodeObject(&obj, buf, len, true);
      break;
    case 2:
      AMF3_Decode(&obj, buf, len, (mode & 0x8) != 0);
      break;
    case 3:
      AMF3Prop_Decode(&prop, buf, len, (mode & 0x8) != 0);
      AMF_AddProp(&obj, prop);
      break;
    case 4:
      AMF_DecodeStrictArray(&obj, buf, len, mode >> 3, false);
      break;
  }
  AMF_Dump(obj);
  std::vector<char> out(2 * size + 64);
  AMF_Encode(obj, out.data(), out.data() + out.size());
  AMF_Reset(&obj);
  return 0;
}
