// libFuzzer target for Snfs::Parse and its TLV reader. The reader walks
// exact-size copies for every tag and index; an Snfs that parses with a
// bitmask writes a block (we write only the bitmask of the three items we
// read) that reads the same bitmask and message id.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "rqse/rtp_rtcp/rtcp_packet/rtcp_fuzzer_common.h"
#include "rqse/rtp_rtcp/rtcp_packet/snfs.h"
#include "rqse/rtp_rtcp/rtcp_packet/tlv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using webrtc_qos::rtcp::Snfs;
  webrtc_qos::rtcp_fuzz::Quiet();
  if (size > 1 << 16)
    return 0;
  {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size > 0 ? size : 1]);
    if (size > 0)
      memcpy(copy.get(), data, size);
    const trtc_a::TLVReader reader(size > 0 ? copy.get() : nullptr, size);
    for (int tag = 0; tag < 7; ++tag) {
      for (int index = 0; index < 3; ++index) {
        uint8_t out = 0;
        reader.ReadU8(static_cast<uint8_t>(tag), &out, index);
      }
    }
  }
  if (size < 2)
    return 0;
  webrtc_qos::rtcp_fuzz::Bytes input(data, data + size);
  input[0] = static_cast<uint8_t>(0x80 | (input[0] & 0x20) | 16);
  input[1] = 206;
  Snfs parsed;
  if (!webrtc_qos::rtcp_fuzz::ParseExact(input.data(), input.size(), &parsed))
    return 0;
  if (!parsed.has_bitmask() && !parsed.has_small_level() &&
      !parsed.has_screen_weak()) {
    abort();
  }
  if (!parsed.has_bitmask())
    return 0;
  Snfs sent;
  sent.SetSenderSsrc(parsed.sender_ssrc());
  sent.SetMediaSsrc(parsed.media_ssrc());
  sent.SetMsgId(parsed.msgid());
  sent.SetMessageKind(parsed.message_kind());
  sent.SetBitmask(parsed.bitmask());
  const auto written = webrtc_qos::rtcp_fuzz::Build(sent);
  Snfs again;
  if (written.size() != sent.BlockLength() ||
      !webrtc_qos::rtcp_fuzz::ParseExact(written.data(), written.size(),
                                         &again) ||
      again.bitmask() != parsed.bitmask() || again.msgid() != parsed.msgid()) {
    abort();
  }
  return 0;
}
