// Audio RED with the RS-FEC blocks on, sender to receiver.
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/audio_red/audio_red_receiver.h"
#include "rqse/audio_red/audio_red_sender.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "testing/log_recorder.h"

namespace webrtc_qos {
namespace {

using RsRedBytes = std::vector<uint8_t>;

std::unique_ptr<RtpPacketToSend> MakeRsRedPacket(uint16_t seq, int index) {
  auto p = std::make_unique<RtpPacketToSend>(nullptr, 1500, 0);
  p->SetPayloadType(111);
  p->SetSequenceNumber(seq);
  p->SetTimestamp(5000u + 960u * static_cast<uint32_t>(index));
  p->SetSsrc(0x7171);
  p->set_capture_time_ms(1000 + 20 * index);
  const size_t payload = 20 + index % 9;  // uneven lengths
  uint8_t* d = p->AllocatePayload(payload);
  for (size_t i = 0; i < payload; ++i)
    d[i] = static_cast<uint8_t>(seq * 7 + i);
  return p;
}

// Offsets (the i field) of the RS-FEC blocks a RED packet carries.
std::vector<int> RsfecOffsets(const RtpPacketToSend& p) {
  std::vector<int> offsets;
  const uint8_t* d = p.data() + p.headers_size();
  size_t pos = 0;
  while (d[pos] & 0x80) {
    if ((d[pos] & 0x7F) == 125) {
      offsets.push_back(d[pos + 2] >> 2);
      pos += 6 + ((((d[pos + 2] & 3) << 8) | d[pos + 3]) - 1);
    } else {
      pos += 5 + (((d[pos + 2] & 3) << 8) | d[pos + 3]);
    }
  }
  return offsets;
}

class AudioRedRsfecTest : public ::testing::Test {
 protected:
  AudioRedRsfecTest() : state_(&context_) {
    gray_switches.enable_red_60ms_packet = false;
    gray_switches.enable_red_use_max_continual_loss = false;
    context_.tar_red = 0;  // only RS-FEC can bring a packet back
    context_.tar_red_br = 24000;
  }
  rqse_context context_;
  testing::ScopedRqseState state_;
};

// Each group of 12 packets yields 12 FEC packets, three per RED packet on
// every third packet from the 14th after the group's first. Lost packets
// within the budget come back byte for byte (also across the sequence
// wrap and when a carrier is lost); a group that cannot be completed
// forges nothing. A receiver with the switch off skips the blocks.
TEST_F(AudioRedRsfecTest, LostPacketsComeBackFromRsfecBlocks) {
  constexpr uint16_t kFirst = 65530;
  constexpr int kCount = 40;
  // Offsets from kFirst lost on the way: group 0 loses 2 and 6, group 1
  // loses 13, 14, 15 (14 also carries group 0's first FEC packets), group
  // 2 loses 28 and its first carrier, 38, never arrives within the run.
  const std::set<int> kLost = {2, 6, 13, 14, 15, 28, 38};
  const std::map<int, std::vector<int>> kCarried = {
      {14, {0, 1, 2}},   {17, {3, 4, 5}},   {20, {6, 7, 8}},
      {23, {9, 10, 11}}, {26, {0, 1, 2}},   {29, {3, 4, 5}},
      {32, {6, 7, 8}},   {35, {9, 10, 11}}, {38, {0, 1, 2}}};

  // With redundant blocks as well (limit 3: distances 1, 2, 6) every loss
  // comes back, and nothing is delivered twice.
  struct Mode {
    int red_limit;
    size_t plain_delivered;
    std::set<int> never;
  } modes[] = {{0, kCount - kLost.size(), {28, 38}}, {3, kCount, {}}};
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.red_limit);
    context_.tar_red = mode.red_limit;
    AudioRedSender sender(&context_, /*rsfec=*/true);
    AudioRedReceiver receiver(/*rsfec=*/true);
    AudioRedReceiver plain_receiver;
    ::test::LogRecorder log(rtc::LS_WARNING);
    std::map<uint16_t, RsRedBytes> originals;
    std::map<uint16_t, RsRedBytes> delivered;
    size_t plain_delivered = 0;
    for (int i = 0; i < kCount; ++i) {
      const uint16_t seq = static_cast<uint16_t>(kFirst + i);
      auto p = MakeRsRedPacket(seq, i);
      originals[seq] = RsRedBytes(p->data(), p->data() + p->size());
      ASSERT_TRUE(sender.SendA_Red(p.get())) << i;
      auto carried = kCarried.find(i);
      EXPECT_EQ(RsfecOffsets(*p), carried == kCarried.end() ? std::vector<int>()
                                                            : carried->second)
          << i;
      if (kLost.count(i))
        continue;
      std::vector<rtc::scoped_refptr<AudioRedReceiver::Packet>> out;
      ASSERT_EQ(receiver.RecvAudioRed(p->data(), p->size(), &out), 0) << i;
      for (const auto& r : out) {
        const uint16_t s = ReadBE16(r->data + 2);
        EXPECT_TRUE(
            delivered.emplace(s, RsRedBytes(r->data, r->data + r->length))
                .second)
            << "delivered twice: " << s;
      }
      out.clear();
      ASSERT_EQ(plain_receiver.RecvAudioRed(p->data(), p->size(), &out), 0);
      plain_delivered += out.size();
    }
    EXPECT_EQ(log.Count("RSFEC build fec header check error"), 0);
    EXPECT_EQ(log.Count("RSFEC recv error"), 0);
    EXPECT_EQ(plain_delivered, mode.plain_delivered);
    for (int i = 0; i < kCount; ++i) {
      const uint16_t seq = static_cast<uint16_t>(kFirst + i);
      SCOPED_TRACE(i);
      if (mode.never.count(i)) {
        EXPECT_EQ(delivered.count(seq), 0u);
      } else {
        ASSERT_EQ(delivered.count(seq), 1u);
        EXPECT_EQ(delivered[seq], originals[seq]);
      }
    }
  }
}

// An FEC packet whose carrier never goes out (the sender held the frame
// for a 60 ms packet) is dropped, and the later ones still find theirs.
TEST_F(AudioRedRsfecTest, MissedCarrierDropsOnlyItsPackets) {
  AudioRedSender sender(&context_, /*rsfec=*/true);
  ::test::LogRecorder log(rtc::LS_ERROR);
  std::vector<int> carried_at;
  for (int i = 0; i < 24; ++i) {
    // Frames 14 and 15 are held (60 ms mode); 16 goes out with them.
    gray_switches.enable_red_60ms_packet = i >= 14 && i <= 16;
    context_.tar_red_br = gray_switches.enable_red_60ms_packet ? 16000 : 24000;
    auto p = MakeRsRedPacket(static_cast<uint16_t>(100 + i), i);
    if (!sender.SendA_Red(p.get()))
      continue;
    for (int o : RsfecOffsets(*p))
      carried_at.push_back(i * 100 + o);
  }
  EXPECT_EQ(carried_at, (std::vector<int>{1703, 1704, 1705, 2006, 2007, 2008,
                                          2309, 2310, 2311}));
  EXPECT_EQ(log.Count("RSFEC build fec header check error"), 3);
}

}  // namespace
}  // namespace webrtc_qos
