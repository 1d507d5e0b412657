// libFuzzer target for the RTP header parser: any datagram must parse or be
// refused cleanly, reading nothing past its end (the packet copies exactly
// the datagram, and ParseHeader runs again over an exact-size copy), and a
// packet is valid only when a payload follows its header and extension.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "netsdk/common/logger.h"
#include "netsdk/common/rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    zephnet::Logger::Instance().SetLogParam(nullptr, nullptr, -1, false);
    return true;
  }();
  (void)quiet;
  if (size > 65536)
    return 0;
  const int32_t n = static_cast<int32_t>(size);
  auto packet = zephnet::RtpPacket::Create(data, n);
  const zephnet::RtpHeader& h = packet->header();
  if (packet->valid()) {
    if (h.version != 2 || h.header_length != 12 + 4 * h.csrc_count ||
        h.header_length + h.extension_length >= n) {
      abort();
    }
  }

  std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
  if (size)
    memcpy(exact.get(), data, size);
  zephnet::RtpHeader header;
  const int ret =
      zephnet::ParseHeader(&header, size ? exact.get() : nullptr, n);
  if (ret == 0 && (header.header_length > n || header.csrc_count > 15))
    abort();
  if (ret == 0 && header.has_extension == 0 && header.extension_length != 0)
    abort();
  return 0;
}
