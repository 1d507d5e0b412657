/*
 * Drives a PacketBuffer through its public calls and checks which frames come out, and when. The
 * fixture is itself the frame callback: each test describes packets in short form, they are turned
 * into payload-owning packets and inserted, and completed frames collect in one vector that the
 * test inspects right after the insert. Frames read codec headers back through the buffer, so what
 * a test clears or releases decides what its frames can still return. Most sequence numbers are
 * picked around the 512 starting slots or the 16-bit wrap, so changing a size or a number can
 * remove the case under test.
 */
#include "rqse/video_coding/packet_buffer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "base/system_wrappers/clock.h"
#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "rqse/video_coding/frame_object.h"

namespace webrtc_qos {
namespace video_coding {
namespace test_packet_buffer {

// Tests fill this with designated initializers, which must follow declaration order, so reordering
// the fields breaks their compilation. The defaults describe a four-byte H.264 delta packet from
// the middle of a frame.
struct PacketSpec {
  uint16_t seq = 0;
  bool begin = false;   // frame-start flag of the codec header
  bool marker = false;  // last packet of the frame
  uint32_t timestamp = 0;
  int frame_type = kVideoFrameDelta;
  size_t size = 4;
  uint8_t nalu_type = 1;  // H.264 only
  RtpVideoCodecTypes codec = kRtpVideoH264;
  int64_t receive_ms = 0;
  int16_t picture_id = -1;
};

// Returns a packet owning a fresh heap payload. InsertPacket takes that payload whether or not it
// accepts the packet, so a packet that is built but never inserted leaks it.
VCMPacket MakePacket(const PacketSpec& s) {
  VCMPacket p;
  p.seqNum = s.seq;
  p.timestamp = s.timestamp;
  p.markerBit = s.marker;
  p.frameType = s.frame_type;
  // The codec is recorded twice, on the packet and in its video header, and the two must agree.
  // Everything except H.264 becomes unknown on the packet.
  p.codec = s.codec == kRtpVideoH264 ? kVideoCodecH264 : kVideoCodecUnknown;
  p.is_first_packet_in_frame = s.begin;
  p.receive_time_ms = s.receive_ms;
  p.sizeBytes = s.size;
  p.dataPtr = new uint8_t[s.size];
  // Each payload byte is the low byte of the sequence number, so an assembled frame shows which
  // packet landed where: 65534 fills with 254 and 0 fills with 0.
  std::memset(p.dataPtr, static_cast<uint8_t>(s.seq), s.size);
  p.video_header.codec = s.codec;
  p.video_header.frame_begin = s.begin ? 1 : 0;
  p.video_header.picture_id = s.picture_id;
  p.video_header.codecHeader.H264.nalus[0].type = s.nalu_type;
  p.video_header.codecHeader.H264.nalus_length = 1;
  return p;
}

class PacketBufferTest : public ::testing::Test,
                         public OnReceivedFrameCallback {
 protected:
  // The buffer takes the address of clock_ and the fixture itself as callback. frames_ is
  // constructed after buffer_, so no frame may arrive before the first insert.
  explicit PacketBufferTest(size_t start = 512, size_t max = 65536)
      : clock_(1000000),
        buffer_(PacketBuffer::Create(7, &clock_, start, max, this)) {}

  void OnReceivedFrame(std::unique_ptr<RtpFrameObject> frame) override {
    frames_.push_back(std::move(frame));
  }

  // Frames are delivered during InsertPacket, so a test can look at frames_ as soon as this
  // returns. The result is the buffer's verdict: true also for a duplicate, false for a refused
  // packet.
  bool Insert(const PacketSpec& s) {
    VCMPacket packet = MakePacket(s);
    const bool ok = buffer_->InsertPacket(&packet);
    EXPECT_EQ(packet.dataPtr, nullptr);  // taken in every case
    return ok;
  }

  // Declaration order matters at teardown: frames_ goes first and drops its references, then
  // buffer_, and clock_ last, because the buffer keeps a raw pointer to it.
  webrtc::SimulatedClock clock_;
  rtc::scoped_refptr<PacketBuffer> buffer_;
  std::vector<std::unique_ptr<RtpFrameObject>> frames_;
};

// A repeated number updates the last-received time but adds no payload: 4 + 4 bytes give 8, where
// storing the copy again would give 12. Delta packets leave the keyframe time unset.
TEST_F(PacketBufferTest, DuplicateIsStoredOnceAndStillTimed) {
  EXPECT_TRUE(Insert({.seq = 5, .begin = true}));
  clock_.AdvanceTimeMilliseconds(10);
  EXPECT_TRUE(Insert({.seq = 5, .begin = true}));
  EXPECT_EQ(buffer_->LastReceivedPacketMs(), clock_.TimeInMilliseconds());
  EXPECT_FALSE(buffer_->LastReceivedKeyframePacketMs());
  EXPECT_TRUE(Insert({.seq = 6, .marker = true}));
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_EQ(frames_[0]->length, 8u);  // two packets, not three
}

// With 512 slots, 0 and 512 both fall on slot 0. Doubling to 1024 gives 512 a slot of its own, and
// the packet already stored has to be moved along with its payload.
TEST_F(PacketBufferTest, GrowsOnCollisionAndKeepsBoth) {
  EXPECT_TRUE(
      Insert({.seq = 0, .begin = true, .marker = true, .timestamp = 1}));
  EXPECT_TRUE(
      Insert({.seq = 512, .begin = true, .marker = true, .timestamp = 2}));
  EXPECT_EQ(buffer_->size(), 1024u);
  ASSERT_EQ(frames_.size(), 2u);
  EXPECT_EQ(frames_[0]->first_seq_num(), 0);
  EXPECT_EQ(frames_[1]->first_seq_num(), 512);
  // Both payloads still readable after the move.
  EXPECT_TRUE(frames_[0]->CodecHeader());
  EXPECT_TRUE(frames_[1]->CodecHeader());
}

// Start and maximum are equal here, so a collision cannot be solved by growing as it is in the
// plain fixture.
class FullPacketBufferTest : public PacketBufferTest {
 protected:
  // Sixteen-bit numbers never collide in 65536 slots; a buffer already at
  // its maximum behaves the same at any size.
  FullPacketBufferTest() : PacketBufferTest(512, 512) {}
};

// 512 collides with 0, and the buffer drops everything before storing 512. Packets 0 and 1 are
// lost with it, so the marker at 2 finds no start, while 513 completes the new frame 512..513.
TEST_F(FullPacketBufferTest, CollisionAtMaximumEmptiesAndKeepsTheNewPacket) {
  tavo_test::ScopedLogCapture log;
  EXPECT_TRUE(Insert({.seq = 0, .begin = true, .timestamp = 1}));
  EXPECT_TRUE(Insert({.seq = 1, .timestamp = 1}));
  EXPECT_TRUE(Insert({.seq = 512, .begin = true, .timestamp = 2}));
  EXPECT_TRUE(log.Contains("PacketBuffer is already at max size (512)"));
  EXPECT_EQ(buffer_->size(), 512u);
  // The old frame's packets are gone: its marker completes nothing.
  EXPECT_TRUE(Insert({.seq = 2, .marker = true, .timestamp = 1}));
  EXPECT_TRUE(frames_.empty());
  EXPECT_TRUE(Insert({.seq = 513, .marker = true, .timestamp = 2}));
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_EQ(frames_[0]->first_seq_num(), 512);
}

// After clearing to 100 the first expected number is 101. Number 90 is only 11 behind it and
// counts as a late copy, so it is refused.
TEST_F(PacketBufferTest, ClearedWindowRefusesLateCopiesButTakesARestart) {
  EXPECT_TRUE(
      Insert({.seq = 95, .begin = true, .marker = true, .timestamp = 1}));
  buffer_->ClearTo(100, false);
  tavo_test::ScopedLogCapture log;
  EXPECT_FALSE(
      Insert({.seq = 90, .begin = true, .marker = true, .timestamp = 2}));
  EXPECT_TRUE(
      log.Contains("PacketBuffer::InsertPacket 101 is ahead of  sn 90"));
  // Wraps to 64636, which is 1001 behind 101. A jump that far back is taken as a stream starting
  // over, not as a late packet.
  const uint16_t restart = static_cast<uint16_t>(100 - 1000);
  EXPECT_TRUE(Insert({.seq = restart, .begin = true, .timestamp = 3}));
  // The restart is the new first number: its successor is not refused.
  EXPECT_TRUE(Insert({.seq = static_cast<uint16_t>(restart + 1),
                      .marker = true,
                      .timestamp = 3}));
  ASSERT_EQ(frames_.size(), 2u);
  EXPECT_EQ(frames_[1]->first_seq_num(), restart);
}

// The array starts sorted because next_permutation stops after the last ordering; any other start
// would skip some of the six. Base moves on by three each round: 65534, 1, 4, 7, 10, 13.
TEST_F(PacketBufferTest, ThreePacketFrameOnceInEveryOrder) {
  int orders[] = {0, 1, 2};
  uint16_t base = 65534;  // across the wrap
  do {
    SCOPED_TRACE(::testing::Message() << orders[0] << orders[1] << orders[2]);
    frames_.clear();
    // The first round uses 65534, 65535 and 0. Using base as the timestamp gives each round its
    // own, so neighbouring frames cannot run together.
    const PacketSpec specs[] = {
        {.seq = base, .begin = true, .timestamp = base},
        {.seq = static_cast<uint16_t>(base + 1), .timestamp = base},
        {.seq = static_cast<uint16_t>(base + 2),
         .marker = true,
         .timestamp = base}};
    for (int i : orders) {
      EXPECT_TRUE(Insert(specs[i]));
      EXPECT_TRUE(Insert(specs[i]));  // a duplicate never hands out twice
    }
    ASSERT_EQ(frames_.size(), 1u);
    EXPECT_EQ(frames_[0]->first_seq_num(), base);
    EXPECT_EQ(frames_[0]->last_seq_num(), static_cast<uint16_t>(base + 2));
    // Frees the finished round, so the next one starts at the first number after the cleared
    // range.
    buffer_->ClearTo(static_cast<uint16_t>(base + 2), false);
    base = static_cast<uint16_t>(base + 3);
  } while (std::next_permutation(std::begin(orders), std::end(orders)));
}

// Checks two separate things: whether a marker may complete a frame, which depends on an unbroken
// run from a frame start, and where that frame begins, which depends on the timestamp.
TEST_F(PacketBufferTest, ContinuityRules) {
  // A continuous marker after a packet of another timestamp: a frame of
  // its own.
  EXPECT_TRUE(Insert({.seq = 10, .begin = true, .timestamp = 1}));
  // Packet 11 has no start flag but follows the stored start at 10, so it is continuous. The
  // timestamp change from 1 to 2 keeps 10 out of the frame.
  EXPECT_TRUE(Insert({.seq = 11, .marker = true, .timestamp = 2}));
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_EQ(frames_[0]->first_seq_num(), 11);
  EXPECT_EQ(frames_[0]->last_seq_num(), 11);

  // No frame start and a gap before it: waits until the gap fills.
  EXPECT_TRUE(Insert({.seq = 14, .marker = true, .timestamp = 4}));
  EXPECT_EQ(frames_.size(), 1u);
  EXPECT_TRUE(Insert({.seq = 13, .timestamp = 4}));
  EXPECT_EQ(frames_.size(), 1u);
  // This one insert closes the gap and carries continuity through 13 to the marker at 14. Packet
  // 12 has timestamp 3, so the frame is 13..14 without it.
  EXPECT_TRUE(Insert({.seq = 12, .begin = true, .timestamp = 3}));
  ASSERT_EQ(frames_.size(), 2u);
  EXPECT_EQ(frames_[1]->first_seq_num(), 13);
  EXPECT_EQ(frames_[1]->last_seq_num(), 14);
}

TEST_F(PacketBufferTest, PaddingFillsTheGapBeforeAFrame) {
  EXPECT_TRUE(
      Insert({.seq = 39, .begin = true, .marker = true, .timestamp = 6}));
  // The jump from 39 to 42 records 40 and 41 as missing. Padding strikes 40 off and the media
  // packet strikes off 41, which is why the list ends empty.
  EXPECT_TRUE(Insert({.seq = 42, .marker = true, .timestamp = 7}));
  EXPECT_EQ(buffer_->MissingPackets(), (std::vector<uint16_t>{40, 41}));
  // Padding takes no slot: it only stops 40 being asked for, and the frame
  // at 41..42 still needs its start.
  buffer_->PaddingReceived(40);
  EXPECT_EQ(buffer_->MissingPackets(), (std::vector<uint16_t>{41}));
  EXPECT_EQ(frames_.size(), 1u);
  EXPECT_TRUE(Insert({.seq = 41, .begin = true, .timestamp = 7}));
  ASSERT_EQ(frames_.size(), 2u);
  EXPECT_EQ(frames_[1]->first_seq_num(), 41);
  buffer_->PaddingReceived(40);  // a repeat hands nothing out again
  EXPECT_EQ(frames_.size(), 2u);
  EXPECT_TRUE(buffer_->MissingPackets().empty());
}

// Padding must not mark its number as consumed: media numbered 50 is still accepted afterwards and
// starts the frame 50..51, 8 bytes long.
TEST_F(PacketBufferTest, MediaWinsOverPaddingWithTheSameNumber) {
  buffer_->PaddingReceived(50);
  EXPECT_TRUE(Insert({.seq = 50, .begin = true, .timestamp = 8}));
  EXPECT_TRUE(Insert({.seq = 51, .marker = true, .timestamp = 8}));
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_EQ(frames_[0]->first_seq_num(), 50);
  EXPECT_EQ(frames_[0]->length, 8u);
  // Padding after the media leaves it in place.
  buffer_->PaddingReceived(50);
  EXPECT_TRUE(frames_[0]->CodecHeader());
}

TEST_F(PacketBufferTest, ClearToDetailNamesKeyPacketsInOrder) {
  EXPECT_TRUE(Insert({.seq = 1,
                      .begin = true,
                      .timestamp = 1,
                      .frame_type = kVideoFrameKey,
                      .picture_id = 9}));
  EXPECT_TRUE(Insert({.seq = 2, .timestamp = 1, .frame_type = kVideoFrameKey}));
  EXPECT_TRUE(Insert({.seq = 3,
                      .marker = true,
                      .timestamp = 1,
                      .frame_type = kVideoFrameKey}));
  EXPECT_TRUE(Insert({.seq = 4,
                      .begin = true,
                      .marker = true,
                      .timestamp = 2,
                      .picture_id = 10}));
  // Set by the key packets 1 to 3. The clock never moves in this test, so their arrival time
  // equals the current time.
  EXPECT_EQ(buffer_->LastReceivedKeyframePacketMs(),
            clock_.TimeInMilliseconds());
  // Capturing starts only after the inserts, so the text searched below comes from ClearTo.
  tavo_test::ScopedLogCapture log;
  buffer_->ClearTo(4, true);
  const std::string all = log.All();
  const size_t beg = all.find("Key::beg[1]  sn=1 picid=9;");
  const size_t mid = all.find("Key::mid[2]  sn=2");
  const size_t end = all.find("Key::end[3]  sn=3");
  // These have to be fatal: npos is the largest size_t, so a missing end line would otherwise pass
  // the order check below.
  ASSERT_NE(beg, std::string::npos) << all;
  ASSERT_NE(mid, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  EXPECT_LT(beg, mid);
  EXPECT_LT(mid, end);
  EXPECT_NE(all.find("---DeltaFrame::packet_num[1] ,first_seq_num=4"),
            std::string::npos);
  // The frames' packets are gone: the codec header is empty.
  ASSERT_EQ(frames_.size(), 2u);
  EXPECT_FALSE(frames_[0]->CodecHeader());
}

// Duplicates count as inserts without changing the missing list. Two inserts come first and the
// loop adds 998, making exactly 1000 with no line logged; the next one triggers it.
TEST_F(PacketBufferTest, MissingPacketsLineOnThe1001stInsert) {
  EXPECT_TRUE(Insert({.seq = 0, .begin = true, .timestamp = 0}));
  EXPECT_TRUE(Insert({.seq = 3, .timestamp = 0}));  // 1 and 2 missing
  EXPECT_EQ(buffer_->MissingPackets(), (std::vector<uint16_t>{1, 2}));
  tavo_test::ScopedLogCapture log;
  for (int i = 2; i < 1000; ++i)
    Insert({.seq = 3, .timestamp = 0});
  EXPECT_FALSE(log.Contains("[first_frame] misseds v_pkt: "));
  Insert({.seq = 3, .timestamp = 0});
  EXPECT_TRUE(log.Contains("[first_frame] misseds v_pkt: 1, 2, "));
}

TEST_F(PacketBufferTest, StaleSlotWithTheSameTimestampIsNotPartOfTheFrame) {
  // A packet from 512 numbers earlier still sits in the slot before the
  // frame and happens to carry the same RTP timestamp.
  EXPECT_TRUE(Insert({.seq = 99, .timestamp = 777}));
  // 612 falls on slot 100 of 512, and slot 99 before it should belong to 611 but still holds 99.
  // The timestamps match, so only comparing sequence numbers keeps it out; otherwise the length
  // would be 8.
  EXPECT_TRUE(
      Insert({.seq = 612, .begin = true, .marker = true, .timestamp = 777}));
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_EQ(frames_[0]->first_seq_num(), 612);
  EXPECT_EQ(frames_[0]->length, 4u);
}

// The frame object's construction from the buffer's packets.
TEST_F(PacketBufferTest, H264FrameTypeByContentAcrossTheWrap) {
  // For H.264 the frame type follows the NAL units: type 5, an IDR slice, makes a key frame
  // wherever it sits, and without one the frame is delta whatever the packets claim.
  // rtp_frame_type() still reports the first packet's claim.
  const struct {
    const char* name;
    int first_type;
    uint8_t third_nalu;
    int expected;
  } kCases[] = {
      {"IDR in the third packet", kVideoFrameDelta, 5, EncodedImage::kKey},
      {"no IDR, first says key", kVideoFrameKey, 1, EncodedImage::kDelta},
  };
  uint16_t base = 65534;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    frames_.clear();
    Insert({.seq = base,
            .begin = true,
            .timestamp = base,
            .frame_type = c.first_type,
            .nalu_type = 7});
    Insert({.seq = static_cast<uint16_t>(base + 1),
            .timestamp = base,
            .nalu_type = 8});
    Insert({.seq = static_cast<uint16_t>(base + 2),
            .marker = true,
            .timestamp = base,
            .nalu_type = c.third_nalu});
    ASSERT_EQ(frames_.size(), 1u);
    EXPECT_EQ(frames_[0]->frame_type, c.expected);
    EXPECT_EQ(frames_[0]->rtp_frame_type(), c.first_type);
    EXPECT_EQ(frames_[0]->codec_type(), kVideoCodecH264);
    EXPECT_EQ(frames_[0]->length, 12u);
    EXPECT_EQ(frames_[0]->size, 12u + 8u);  // decoder padding
    // Payloads back to back, first to last.
    EXPECT_EQ(frames_[0]->buffer[0], static_cast<uint8_t>(base));
    // Byte 11 is the last byte of the third payload: 0 in the first round, where base + 2 wraps,
    // and 3 in the second, where base is 1.
    EXPECT_EQ(frames_[0]->buffer[11], static_cast<uint8_t>(base + 2));
    base = static_cast<uint16_t>(base + 3);
  }
}

// Without NAL units to inspect, the first packet's type decides: 7 says key and 8 says delta, so
// the frame is key. The extra 8 bytes of H.264 frames are absent.
TEST_F(PacketBufferTest, GenericFrameHasNoPaddingAndFirstPacketsType) {
  Insert({.seq = 7,
          .begin = true,
          .timestamp = 3,
          .frame_type = kVideoFrameKey,
          .codec = kRtpVideoGeneric});
  Insert({.seq = 8, .marker = true, .timestamp = 3, .codec = kRtpVideoGeneric});
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_EQ(frames_[0]->codec_type(), kVideoCodecUnknown);
  EXPECT_EQ(frames_[0]->frame_type, EncodedImage::kKey);
  EXPECT_EQ(frames_[0]->size, frames_[0]->length);
}

// Each packet carries different fields, so the checks show which end of the frame a value comes
// from: size and playout delay from the first, rotation, content type and timing deltas from the
// last.
TEST_F(PacketBufferTest, TimingAndTimesFromThePackets) {
  VCMPacket first =
      MakePacket({.seq = 1, .begin = true, .timestamp = 90, .receive_ms = 500});
  first.ntp_time_ms_ = 10000;
  first.width = 640;
  first.height = 360;
  first.timesNacked = 2;
  first.video_header.playout_delay = {100, 200};
  VCMPacket last = MakePacket(
      {.seq = 2, .marker = true, .timestamp = 90, .receive_ms = 520});
  last.has_video_timing = true;
  last.video_header.video_timing.encode_start_delta_ms = 3;
  last.video_header.video_timing.network2_timestamp_delta_ms = 40;
  last.video_header.rotation = 90;
  last.video_header.content_type = 1;
  buffer_->InsertPacket(&last);  // later packet arrives first
  buffer_->InsertPacket(&first);
  ASSERT_EQ(frames_.size(), 1u);
  const RtpFrameObject& f = *frames_[0];
  EXPECT_EQ(f.timing_present, 1);
  // The deltas of the last packet are added to the capture time of the first: 10000 + 3 here and
  // 10000 + 40 below. Entries 6 and 7 are the receive times of the first and last packet.
  EXPECT_EQ(f.timing_ms[0], 10003);
  EXPECT_EQ(f.timing_ms[5], 10040);
  EXPECT_EQ(f.timing_ms[6], 500);
  EXPECT_EQ(f.timing_ms[7], 520);
  EXPECT_EQ(f.ReceivedTime(), 500);  // the earliest packet's
  // Completion is read from the buffer's clock when the frame is built, not from the packets' 500
  // and 520.
  EXPECT_EQ(f.CompletionTime(), clock_.TimeInMilliseconds());
  EXPECT_EQ(f.encoded_width, 640u);
  EXPECT_EQ(f.rotation, 90);
  EXPECT_TRUE(f.rotation_set());
  EXPECT_EQ(f.content_type, 1);
  EXPECT_EQ(f.playout_delay_min_ms, 100);
  EXPECT_EQ(f.playout_delay_max_ms, 200);
  EXPECT_EQ(f.FrameTimestamp(), 90u);
  EXPECT_TRUE(f.WasRetransmitted());
  EXPECT_EQ(f.times_nacked(), 2);
  EXPECT_TRUE(f.complete_frame);
}

// The frame holds its own reference, so the buffer and its stored packets stay alive for the
// header and payload reads after the fixture lets go.
TEST_F(PacketBufferTest, FramesOutliveTheCreatorsReference) {
  Insert({.seq = 1, .begin = true, .marker = true, .timestamp = 1});
  ASSERT_EQ(frames_.size(), 1u);
  buffer_ = nullptr;  // the receiver goes first
  EXPECT_TRUE(frames_[0]->CodecHeader());
  std::vector<uint8_t> copy(frames_[0]->length);
  EXPECT_TRUE(frames_[0]->CopyBitstream(copy.data()));
  frames_.clear();  // the last reference deletes the buffer (leak check)
}

using PacketBufferDeathTest = PacketBufferTest;

// No marker is inserted, so the buffer builds no frame and the constructor is called directly with
// chosen ranges. Number 0 was never stored, which trips the first check; 2 is stored but unmarked,
// which trips the second.
TEST_F(PacketBufferDeathTest, FrameNeedsItsFirstAndMarkedLastPacket) {
  Insert({.seq = 1, .begin = true, .timestamp = 1});
  Insert({.seq = 2, .timestamp = 1});
  EXPECT_DEATH(RtpFrameObject(buffer_.get(), 0, 2, 8, 0, 0),
               "Check failed: first_packet");
  EXPECT_DEATH(RtpFrameObject(buffer_.get(), 1, 2, 8, 0, 0),
               "Check failed: last_packet && last_packet->markerBit");
}

}  // namespace test_packet_buffer
}  // namespace video_coding
}  // namespace webrtc_qos
