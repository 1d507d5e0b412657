// libFuzzer target for the video NACK module on its own: packets with any
// sequence numbers (near the newest, far ahead, far behind), key-frame
// flags and frame offsets, clear-ups, RTT updates and process ticks on a
// simulated clock. A peer picks every number: the list of numbers asked for
// must stay within its limit, a number that arrived must leave it, and no
// batch may name a number twice.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <vector>

#include "base/rtc_base/checks.h"
#include "base/system_wrappers/clock.h"
#include "rqse/testing/fuzz_input.h"
#include "rqse/video_coding/nack_module.h"
#include "rqse/video_coding/packet.h"

namespace {

using webrtc_qos::NackModule;
using webrtc_qos::fuzz::FuzzInput;

class Senders : public webrtc_qos::NackSender,
                public webrtc_qos::KeyFrameRequestSender {
 public:
  void SendNack(const std::vector<uint16_t>& seqs) override {
    // Each batch holds a number at most once.
    std::vector<uint16_t> sorted = seqs;
    std::sort(sorted.begin(), sorted.end());
    RTC_CHECK(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());
    requested += seqs.size();
  }
  void RequestKeyFrame() override { ++key_frames; }
  void RequestReferencePictureSelection(uint64_t) override {}
  void RequestVbcm(uint64_t) override {}
  bool LtrEnabled() override { return ltr; }
  void GetLtrRecoveryInfo(webrtc_qos::LtrRecoveryInfo*) override {}
  size_t requested = 0;
  int key_frames = 0;
  bool ltr = false;
};

// The module's limit on numbers it asks for at once.
constexpr size_t kMostListed = 1000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  webrtc_qos::fuzz::QuietLogsOnce();
  NackModule::SetNackTimeoutMsForTesting(500);
  if (size > 16384)
    return 0;
  FuzzInput in(data, size);
  webrtc::SimulatedClock clock(1000000);
  Senders senders;
  senders.ltr = in.U8() & 1;
  const int32_t floor_config = in.U8();
  NackModule nack(&clock, &senders, &senders, &floor_config);
  uint16_t newest = in.U16();
  while (!in.empty()) {
    const uint8_t op = in.U8();
    switch (op % 5) {
      case 0:
      case 1: {
        webrtc_qos::VCMPacket packet;
        const uint8_t step = in.U8();
        // Mostly near the newest, now and then anywhere.
        packet.seqNum =
            (op & 0x80) ? in.U16()
                        : static_cast<uint16_t>(newest + (step & 0x3F) - 16);
        packet.ssrc = 5;
        packet.is_first_packet_in_frame = (step & 0x40) != 0;
        packet.frameType = (step & 0x80) ? webrtc_qos::kVideoFrameKey
                                         : webrtc_qos::kVideoFrameDelta;
        packet.video_header.ref_picid_delta = (op & 0x40) ? 0 : 1;
        nack.OnReceivedPacket(packet);
        const std::vector<uint16_t> listed = nack.NackList();
        RTC_CHECK_LE(listed.size(), kMostListed);
        RTC_CHECK(std::find(listed.begin(), listed.end(), packet.seqNum) ==
                  listed.end());
        newest = packet.seqNum;
        break;
      }
      case 2:
        nack.ClearUpTo(static_cast<uint16_t>(newest - in.U8()));
        break;
      case 3:
        nack.UpdateRtt(in.U8() * 4);
        break;
      case 4:
        clock.AdvanceTimeMilliseconds(in.U8() * ((op & 0x40) ? 20 : 1));
        nack.Process();
        RTC_CHECK_LE(nack.NackList().size(), kMostListed);
        break;
    }
  }
  return 0;
}
