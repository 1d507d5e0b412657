/*
 * Checks that a sender and a receiver of the FEC codec agree: lost media packets must come back
 * byte for byte, and packets that cannot help must be refused, skipped or aged out. RsRecoveryRig
 * codes one synthetic group in its constructor and keeps the bytes of its media and FEC packets,
 * from which the tests pick what arrives and in which order. Feed() parses a packet and enters it
 * into the receiver, the records handed back are decoded at once or held, and TakeRecovered()
 * empties the output list. One rig can serve several receivers, provided that list is drained
 * between them.
 */
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/common_types.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rs_fec/rs_forward_error_correction.h"
#include "rqse/rtp_rtcp/rtp_header_extension_map.h"
#include "rqse/rtp_rtcp/rtp_header_extensions.h"
#include "rqse/rtp_rtcp/rtp_utility.h"
#include "testing/log_recorder.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos {
namespace {

using Packet = RsForwardErrorCorrection::Packet;
using Bytes = std::vector<uint8_t>;

constexpr int kRsRecoveryExtId = 5;
constexpr int kRsRecoveryFecPt = 118;

// Builds a packet of 24 header bytes plus payload: 12 fixed, 4 that open the extension block and 8
// of extension data. Marker, payload type, timestamp, picture id and tid all derive from seq, so a
// field rebuilt wrongly shows up in a byte comparison. For seq 1001 the marker is set (1001 % 4 is
// 1), the payload type is 97, the timestamp 999000 and the tid 2.
Bytes MakeRsRecoveryMedia(uint16_t seq, size_t payload) {
  Bytes d(24 + payload);
  d[0] = 0x90;
  d[1] = static_cast<uint8_t>((seq % 4 == 1 ? 0x80 : 0) | (96 + seq % 2));
  WriteBE16(&d[2], seq);
  WriteBE32(&d[4], 3000u * (seq / 3));
  WriteBE32(&d[8], 0xCAFE0001);
  d[12] = 0xBE;
  d[13] = 0xDE;
  // Two 32-bit words: one id and length byte, six value bytes and one padding byte left at zero.
  WriteBE16(&d[14], 2);
  d[16] = kRsRecoveryExtId << 4 | 5;
  PictureIdForFecH264Info info;
  info.picid = static_cast<uint16_t>(seq / 3);
  info.has_tid = true;
  info.tid = seq % 3;
  PictureIdForFecH264::Write(MutableExtensionView(&d[17], 6), 0, info);
  for (size_t i = 0; i < payload; ++i)
    d[24 + i] = static_cast<uint8_t>(seq ^ (i * 13));
  return d;
}

// A sending codec and a receiving codec over one group; FEC packets are
// turned into the receiving normal form (CRC dropped; the video encoder
// already gives them the group's last sequence number).
class RsRecoveryRig {
 public:
  // Payload sizes are 30 + (n * 37) % 200, so recovery must restore differing lengths too: n = 5
  // gives 215 bytes, n = 6 only 52.
  RsRecoveryRig(uint16_t first, int k, int m) {
    sender_.SetPayloadTypes(116, kRsRecoveryFecPt);
    sender_.RegisterRtpHeaderExtension(kRtpExtensionPictureId,
                                       kRsRecoveryExtId);
    map_.RegisterByType(kRsRecoveryExtId, kRtpExtensionPictureId);
    RsForwardErrorCorrection::PacketList list;
    for (int n = 0; n < k; ++n) {
      media_.push_back(MakeRsRecoveryMedia(static_cast<uint16_t>(first + n),
                                           30 + (n * 37) % 200));
      rtc::scoped_refptr<Packet> p(new Packet());
      std::memcpy(p->data, media_.back().data(), media_.back().size());
      p->length = static_cast<uint16_t>(media_.back().size());
      list.push_back(p);
    }
    std::vector<Packet*> fec;
    EXPECT_EQ(sender_.GetNumberOfFecPackets(list, m, &fec,
                                            RSFEC_VIDEO_ENCODING_REQUEST, 0),
              0);
    // The pointers lead into the sender's own slots, so the bytes are copied rather than the
    // pointers kept.
    for (Packet* p : fec)
      fec_.emplace_back(p->data, p->data + p->length - 2);
  }

  // The mode and the extension id must match those of sender_, because the picture-id size that
  // follows from the mode is part of the block layout.
  std::unique_ptr<RsForwardErrorCorrection> NewReceiver() {
    auto receiver = std::make_unique<RsForwardErrorCorrection>(0);
    receiver->RegisterRtpHeaderExtension(kRtpExtensionPictureId,
                                         kRsRecoveryExtId);
    return receiver;
  }

  // Inserts one packet and decodes every record it hands back, or, with
  // `hold`, keeps the records for a later DecodeHeld().
  void Feed(RsForwardErrorCorrection* receiver,
            const Bytes& bytes,
            bool hold = false) {
    RTPHeader header;
    RtpUtility::RtpHeaderParser parser(bytes.data(), bytes.size(), 0);
    ASSERT_TRUE(parser.Parse(&header, &map_));
    RsFecExtension ext;
    // Only FEC packets have an RS-FEC header behind the RTP header; for media `ext` stays as
    // constructed.
    if (header.payloadType == kRsRecoveryFecPt) {
      ASSERT_TRUE(RsFecHeaderParser::Parse(bytes.data() + header.headerLength,
                                           bytes.data() + bytes.size(), &ext));
    }
    RsForwardErrorCorrection::RecoveryList records;
    receiver->InsertPackets(header, ext, bytes.data(), bytes.size(),
                            kRsRecoveryFecPt, &records);
    if (hold) {
      for (auto& record : records) {
        // Several packets of a group can hand back the same record, so it is held once. The shared
        // pointer keeps it alive until DecodeHeld().
        if (std::find(held_.begin(), held_.end(), record) == held_.end())
          held_.push_back(record);
      }
      return;
    }
    for (auto& record : records) {
      receiver->DecodeFec(record.get(), RSFEC_VIDEO_DECODING_REQUEST, &lock_,
                          &recovered_);
    }
  }

  void DecodeHeld(RsForwardErrorCorrection* receiver) {
    for (auto& record : held_) {
      receiver->DecodeFec(record.get(), RSFEC_VIDEO_DECODING_REQUEST, &lock_,
                          &recovered_);
    }
    held_.clear();
  }

  std::vector<Bytes> TakeRecovered() {
    std::vector<Bytes> out;
    for (auto& p : recovered_)
      out.emplace_back(p->data, p->data + p->length);
    recovered_.clear();
    // Sorting lets the tests compare by index whatever order the packets were rebuilt in. The
    // order is numeric and ignores sequence number wrap.
    std::sort(out.begin(), out.end(), [](const Bytes& a, const Bytes& b) {
      return ReadBE16(&a[2]) < ReadBE16(&b[2]);
    });
    return out;
  }

  // media_[n] has sequence number first + n, modulo 65536, and fec_[j] is the FEC packet with
  // index j.
  std::vector<Bytes> media_;
  std::vector<Bytes> fec_;

 private:
  RsForwardErrorCorrection sender_{0};
  RtpHeaderExtensionMap map_;
  std::mutex lock_;
  RsForwardErrorCorrection::RecoveredPacketList recovered_;
  RsForwardErrorCorrection::RecoveryList held_;
};

// Every three-loss pattern of 10 media packets with 3 FEC packets: the lost
// packets come back byte for byte (marker, payload type, timestamp, sequence
// number, picture-id record and payload).
TEST(RsFecRecoveryTest, EveryThreeLossPatternOfTenRecoversExactly) {
  RsRecoveryRig rig(1000, 10, 3);
  int patterns = 0;
  for (int a = 0; a < 10; ++a) {
    for (int b = a + 1; b < 10; ++b) {
      for (int c = b + 1; c < 10; ++c) {
        // A fresh receiver for each pattern, since one that had seen the packets of an earlier
        // pattern would not miss them now. Seven media and three FEC packets are just the ten
        // blocks the group needs.
        auto receiver = rig.NewReceiver();
        for (int n = 0; n < 10; ++n) {
          if (n != a && n != b && n != c)
            rig.Feed(receiver.get(), rig.media_[n]);
        }
        for (const Bytes& fec : rig.fec_)
          rig.Feed(receiver.get(), fec);
        auto out = rig.TakeRecovered();
        ASSERT_EQ(out.size(), 3u) << a << b << c;
        EXPECT_EQ(out[0], rig.media_[a]);
        EXPECT_EQ(out[1], rig.media_[b]);
        EXPECT_EQ(out[2], rig.media_[c]);
        // Counts are kept per layer and the tids in this group run from 0 to 2, so the three
        // entries are summed.
        EXPECT_EQ(receiver->counters().recovered_media[1] +
                      receiver->counters().recovered_media[0] +
                      receiver->counters().recovered_media[2],
                  3u);
        ++patterns;
      }
    }
  }
  // 10 * 9 * 8 / 6 = 120 ways to lose three of ten.
  EXPECT_EQ(patterns, 120);
}

// 26 media and 39 FEC packets make 65 blocks, one more than kMaxDecodeBlock, while the sender
// accepts them because its limits are 30 and 45. Only media_[0] is withheld and three FEC packets
// arrive, so the refusal is due to the block size and not to a shortage.
TEST(RsFecRecoveryTest, TooBigBlockIsNeverDecoded) {
  RsRecoveryRig rig(10, 26, 39);
  auto receiver = rig.NewReceiver();
  ::test::LogRecorder log(rtc::LS_WARNING);
  for (int n = 1; n < 26; ++n)
    rig.Feed(receiver.get(), rig.media_[n]);
  for (int j = 0; j < 3; ++j)
    rig.Feed(receiver.get(), rig.fec_[j]);
  EXPECT_TRUE(rig.TakeRecovered().empty());
  EXPECT_GE(log.Count("block size is too big, fec_group_size_:39"), 1);
}

// Calls RecordPacket() directly to see its return codes. One FEC packet cannot rebuild six media
// packets, so the record stays pending, and inserting the same packet again hands that record back
// for the test to use.
TEST(RsFecRecoveryTest, RecordPacketRefusals) {
  RsRecoveryRig rig(500, 6, 2);
  auto receiver = rig.NewReceiver();
  rig.Feed(receiver.get(), rig.fec_[0]);
  ASSERT_EQ(receiver->recovery_info_count(), 1u);
  RsForwardErrorCorrection::RecoveryList records;
  RTPHeader header;
  RtpHeaderExtensionMap map;
  map.RegisterByType(kRsRecoveryExtId, kRtpExtensionPictureId);
  const Bytes& fec = rig.fec_[0];
  ASSERT_TRUE(RtpUtility::RtpHeaderParser(fec.data(), fec.size(), 0)
                  .Parse(&header, &map));
  RsFecExtension ext;
  ASSERT_TRUE(RsFecHeaderParser::Parse(fec.data() + header.headerLength,
                                       fec.data() + fec.size(), &ext));
  auto record = std::make_shared<RsForwardErrorCorrection::ReceivedPacket>();
  record->is_fec = true;
  record->rtp_header = header;
  record->rtp_header.extension.rsfec_extension = ext;
  // A second copy of the same FEC packet.
  receiver->InsertPackets(header, ext, fec.data(), fec.size(), kRsRecoveryFecPt,
                          &records);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(receiver->RecordPacket(header, ext, records[0].get(), record), 1);
  // A FEC packet whose sequence number is not the group's end.
  RTPHeader wrong = header;
  // The group runs from 500 to 505 and its FEC packets carry 505, so 506 does not belong.
  wrong.sequenceNumber = static_cast<uint16_t>(header.sequenceNumber + 1);
  RsFecExtension second = ext;
  // Index 1 is not recorded yet, so the packet is no duplicate and the -1 comes from the sequence
  // number.
  second.i = 1;
  auto wrong_record =
      std::make_shared<RsForwardErrorCorrection::ReceivedPacket>(*record);
  wrong_record->rtp_header.sequenceNumber = wrong.sequenceNumber;
  wrong_record->rtp_header.extension.rsfec_extension = second;
  EXPECT_EQ(
      receiver->RecordPacket(wrong, second, records[0].get(), wrong_record),
      -1);
  // Neither the second copy nor the direct calls raise the count of received FEC packets.
  EXPECT_EQ(receiver->counters().received_fec[3] +
                receiver->counters().received_fec[0] +
                receiver->counters().received_fec[1] +
                receiver->counters().received_fec[2],
            1u);
}

// The group is 65533, 65534, 65535, 0, 1, 2; losing indexes 1 and 4 puts one loss on each side of
// the wrap. The FEC packets arrive in reverse index order, which must not matter.
TEST(RsFecRecoveryTest, LateMediaAfterRecoveryIsOnlyLogged) {
  RsRecoveryRig rig(65533, 6, 2);  // wraps through 0
  auto receiver = rig.NewReceiver();
  for (int n : {0, 2, 3, 5})
    rig.Feed(receiver.get(), rig.media_[n]);
  rig.Feed(receiver.get(), rig.fec_[1]);
  rig.Feed(receiver.get(), rig.fec_[0]);
  auto out = rig.TakeRecovered();
  ASSERT_EQ(out.size(), 2u);
  // Sorted by plain value: 65534 (index 1) after 0 (index 4).
  EXPECT_EQ(out[0], rig.media_[4]);
  EXPECT_EQ(out[1], rig.media_[1]);
  ::test::LogRecorder log(rtc::LS_VERBOSE);
  rig.Feed(receiver.get(), rig.media_[1]);
  EXPECT_EQ(log.Count("already recovered"), 1);
  EXPECT_TRUE(rig.TakeRecovered().empty());
  // Six matches the four media packets that arrived plus the two rebuilt ones, so the late copy
  // adds no entry.
  EXPECT_EQ(receiver->received_packet_count(), 6u);
}

// A group completes with the first FEC packet that suffices; later FEC
// packets of it (here a damaged one) are counted as skipped, never decoded.
TEST(RsFecRecoveryTest, FecOfARecoveredGroupIsSkipped) {
  RsRecoveryRig rig(40, 8, 3);
  auto receiver = rig.NewReceiver();
  for (int n = 0; n < 8; ++n) {
    if (n != 6)
      rig.Feed(receiver.get(), rig.media_[n]);
  }
  // With a single loss one FEC packet is enough, whichever index it has.
  rig.Feed(receiver.get(), rig.fec_[2]);
  auto out = rig.TakeRecovered();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], rig.media_[6]);
  Bytes damaged = rig.fec_[0];
  // The flipped byte lies in the parity, behind both headers, so the packet still parses and
  // reaches the receiver.
  damaged[damaged.size() - 5] ^= 0x5A;
  rig.Feed(receiver.get(), damaged);
  rig.Feed(receiver.get(), rig.fec_[1]);
  EXPECT_TRUE(rig.TakeRecovered().empty());
  uint64_t skipped = 0;
  for (int l = 0; l < 4; ++l)
    skipped += receiver->counters().skipped_fec[l];
  EXPECT_EQ(skipped, 2u);
}

// With more FEC packets recorded than the group lacks, decoding loads only
// the first k - f of them in arrival order: a damaged FEC packet spoils the
// result exactly when it is among those.
TEST(RsFecRecoveryTest, OnlyTheFirstMissingCountOfFecPacketsLoad) {
  struct Case {
    int damaged_arrival;  // position in the arrival order, -1 none
    bool exact;
  } cases[] = {{-1, true}, {0, false}, {1, false}, {2, true}, {3, true}};
  // damaged_arrival indexes this list and not fec_: the value 0 damages the FEC packet with index
  // 3, the value 1 the one with index 0.
  const int kArrival[] = {3, 0, 2, 1};  // FEC indexes as they arrive
  RsRecoveryRig rig(2000, 6, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damaged_arrival);
    auto receiver = rig.NewReceiver();
    for (int n = 0; n < 6; ++n) {
      // Holding matters here: decoded at once, the group would be complete after the second FEC
      // packet and the last two would never be in the record.
      if (n != 1 && n != 4)  // k - f = 2
        rig.Feed(receiver.get(), rig.media_[n], /*hold=*/true);
    }
    for (int a = 0; a < 4; ++a) {
      // Working on a copy keeps the damage out of the cases that follow.
      Bytes fec = rig.fec_[kArrival[a]];
      if (a == c.damaged_arrival) {
        // A parity byte over both lost packets' payloads.
        const size_t header = 16 + 4u * ReadBE16(&fec[14]) + 8;
        // The headers take 16 + 4 * 2 + 8 = 32 bytes, as six consecutive sequence numbers need
        // only the short RS-FEC header, so the byte at offset 72 is changed.
        fec[header + 40] ^= 0xA5;
      }
      rig.Feed(receiver.get(), fec, /*hold=*/true);
    }
    rig.DecodeHeld(receiver.get());
    const auto out = rig.TakeRecovered();
    const bool exact =
        out.size() == 2 && out[0] == rig.media_[1] && out[1] == rig.media_[4];
    EXPECT_EQ(exact, c.exact);
  }
}

TEST(RsFecRecoveryTest, RecordsAgeOutEverySixteenthCall) {
  // Installed before the rig and the receiver, so the ages are measured on simulated time.
  rtc::ScopedSimulatedClock clock(10000);
  RsRecoveryRig rig(7, 4, 2);
  auto receiver = rig.NewReceiver();
  rig.Feed(receiver.get(), rig.media_[0]);
  rig.Feed(receiver.get(), rig.fec_[0]);
  // Two of the four blocks needed have arrived, so the record stays pending.
  ASSERT_EQ(receiver->recovery_info_count(), 1u);
  ASSERT_EQ(receiver->received_packet_count(), 1u);
  receiver->DiscardOldPackets();  // 1st call works; nothing is old yet
  EXPECT_EQ(receiver->recovery_info_count(), 1u);
  clock.AdvanceMs(2500);
  // Fifteen calls that discard nothing although the age has reached kPacketLifetimeMs; the next
  // working call after the first is the 17th.
  for (int call = 2; call <= 16; ++call)
    receiver->DiscardOldPackets();
  EXPECT_EQ(receiver->recovery_info_count(), 1u);
  receiver->DiscardOldPackets();  // 17th
  EXPECT_EQ(receiver->recovery_info_count(), 0u);
  EXPECT_EQ(receiver->received_packet_count(), 0u);
}

}  // namespace
}  // namespace webrtc_qos
