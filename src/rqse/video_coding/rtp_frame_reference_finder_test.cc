#include "rqse/video_coding/rtp_frame_reference_finder.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/system_wrappers/clock.h"
#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "rqse/video_coding/frame_object.h"
#include "rqse/video_coding/packet_buffer.h"

namespace webrtc_qos {
namespace video_coding {
namespace test_reference_finder {

struct FrameSpec {
  uint16_t first_seq = 0;
  uint16_t last_seq = 0;  // 0: same as first
  bool key = false;
  int16_t picture_id = -1;
  int16_t delta = -1;
  int16_t tid = 0;
  uint8_t stream_index = 0;       // non-zero sets the stream-index flag...
  bool index_flag_clear = false;  // ...unless this is set
};

// Frames made the way the receiver makes them: packets through a packet
// buffer, handed on to the finder.
class ReferenceFinderTest : public ::testing::Test,
                            public OnReceivedFrameCallback,
                            public OnCompleteFrameCallback {
 protected:
  ReferenceFinderTest()
      : clock_(1000000),
        buffer_(PacketBuffer::Create(3, &clock_, 512, 65536, this)),
        finder_(3, this, &clock_) {}

  void OnReceivedFrame(std::unique_ptr<RtpFrameObject> frame) override {
    built_.push_back(std::move(frame));
  }
  void OnCompleteFrame(std::unique_ptr<RtpFrameObject> frame) override {
    out_.push_back(std::move(frame));
  }

  std::unique_ptr<RtpFrameObject> Build(const FrameSpec& s) {
    const uint16_t last = s.last_seq ? s.last_seq : s.first_seq;
    for (uint16_t seq = s.first_seq;; ++seq) {
      VCMPacket p;
      p.seqNum = seq;
      p.timestamp = last * 90u;
      p.markerBit = seq == last;
      p.frameType = s.key ? kVideoFrameKey : kVideoFrameDelta;
      p.codec = kVideoCodecH264;
      p.sizeBytes = 2;
      p.dataPtr = new uint8_t[2]();
      p.video_header.codec = kRtpVideoH264;
      p.video_header.frame_begin = seq == s.first_seq;
      p.video_header.picture_id = s.picture_id;
      p.video_header.ref_picid_delta = s.delta;
      p.video_header.temporal_id = s.tid;
      p.video_header.has_stream_index =
          s.stream_index && !s.index_flag_clear ? 1 : 0;
      p.video_header.stream_index = s.stream_index;
      if (s.key)
        p.video_header.codecHeader.H264.nalus[0].type = 5;
      p.video_header.codecHeader.H264.nalus_length = 1;
      buffer_->InsertPacket(&p);
      if (seq == last)
        break;
    }
    EXPECT_EQ(built_.size(), 1u);
    auto frame = std::move(built_.back());
    built_.clear();
    return frame;
  }

  void Manage(const FrameSpec& s) { finder_.ManageFrame(Build(s)); }

  std::vector<uint16_t> OutIds() const {
    std::vector<uint16_t> ids;
    for (const auto& f : out_)
      ids.push_back(f->picture_id);
    return ids;
  }

  webrtc::SimulatedClock clock_;
  rtc::scoped_refptr<PacketBuffer> buffer_;
  RtpFrameReferenceFinder finder_;
  std::vector<std::unique_ptr<RtpFrameObject>> built_;
  std::vector<std::unique_ptr<RtpFrameObject>> out_;
};

TEST_F(ReferenceFinderTest, KeyThenDeltaAndAStashedGap) {
  Manage({.first_seq = 1, .key = true, .picture_id = 10, .delta = 0});
  Manage({.first_seq = 2, .picture_id = 11, .delta = 1});
  ASSERT_EQ(out_.size(), 2u);
  EXPECT_EQ(out_[0]->num_references, 0u);
  EXPECT_EQ(out_[0]->picture_id, 10);
  EXPECT_EQ(out_[1]->num_references, 1u);
  EXPECT_EQ(out_[1]->references[0], 10);

  Manage({.first_seq = 4, .picture_id = 13, .delta = 1, .tid = 2});
  EXPECT_EQ(out_.size(), 2u);
  EXPECT_EQ(finder_.NumStashedFrames(), 1u);
  Manage({.first_seq = 3, .picture_id = 12, .delta = 1});
  EXPECT_EQ(OutIds(), (std::vector<uint16_t>{10, 11, 12, 13}));
  EXPECT_EQ(out_[3]->references[0], 12);
  EXPECT_EQ(out_[3]->temporal_id, 2);
  EXPECT_EQ(finder_.NumStashedFrames(), 0u);
}

TEST_F(ReferenceFinderTest, LongTermReferenceRecoveryHasNoReferences) {
  Manage({.first_seq = 1, .key = true, .picture_id = 5, .delta = 0});
  tavo_test::ScopedLogCapture log;
  Manage({.first_seq = 2, .picture_id = 9, .delta = 0});
  ASSERT_EQ(out_.size(), 2u);
  EXPECT_EQ(out_[1]->num_references, 0u);
  EXPECT_TRUE(log.Contains("handoff a ltr picid=9"));
}

TEST_F(ReferenceFinderTest, PictureIdWrapIsAStepForward) {
  Manage({.first_seq = 1, .key = true, .picture_id = 32767, .delta = 0});
  Manage({.first_seq = 2, .picture_id = 0, .delta = 1});
  Manage({.first_seq = 3, .picture_id = 1, .delta = 1});
  ASSERT_EQ(out_.size(), 3u);
  EXPECT_EQ(static_cast<uint16_t>(out_[1]->picture_id - out_[0]->picture_id),
            1);
  EXPECT_EQ(static_cast<uint16_t>(out_[2]->picture_id - out_[1]->picture_id),
            1);
  EXPECT_EQ(out_[2]->references[0], out_[1]->picture_id);
}

TEST_F(ReferenceFinderTest, StreamIndexSwitchRestartsAndDropsLateFrames) {
  Manage({.first_seq = 10,
          .key = true,
          .picture_id = 100,
          .delta = 0,
          .stream_index = 1});
  Manage({.first_seq = 11, .picture_id = 101, .delta = 1, .stream_index = 1});
  // Stashed waiting for 103, then the switch restarts the state.
  Manage({.first_seq = 13, .picture_id = 104, .delta = 1, .stream_index = 1});
  EXPECT_EQ(finder_.NumStashedFrames(), 1u);
  tavo_test::ScopedLogCapture log;
  Manage({.first_seq = 20,
          .key = true,
          .picture_id = 7,
          .delta = 0,
          .stream_index = 2});
  EXPECT_TRUE(log.Contains("big&small switch happend"));
  EXPECT_EQ(finder_.NumStashedFrames(), 0u);
  ASSERT_EQ(out_.size(), 3u);
  EXPECT_EQ(out_[2]->spatial_layer, 2);
  EXPECT_EQ(out_[2]->picture_id, 7);  // unwrapped afresh
  // A late, older delta frame of the other stream is dropped.
  Manage({.first_seq = 12, .picture_id = 102, .delta = 1, .stream_index = 1});
  EXPECT_EQ(out_.size(), 3u);
  EXPECT_TRUE(log.Contains("it is reorder frame,drop it"));
}

// A stashed frame that restarts the stream when it is retried: the rest of
// the stash goes, the frame itself is decided (it was freed while being
// decided, found by the fuzzer).
TEST_F(ReferenceFinderTest, RetriedFrameThatSwitchesStreams) {
  Manage({.first_seq = 1,
          .key = true,
          .picture_id = 10,
          .delta = 0,
          .stream_index = 1});
  Manage({.first_seq = 30, .picture_id = 30, .delta = 5, .stream_index = 1});
  Manage({.first_seq = 20, .picture_id = 13, .delta = 1, .stream_index = 1});
  EXPECT_EQ(finder_.NumStashedFrames(), 2u);
  // A key frame with the flag clear leaves its index behind; the stashed
  // frames of stream 1 are switches when retried after it.
  Manage({.first_seq = 6,
          .key = true,
          .picture_id = 50,
          .delta = 0,
          .stream_index = 2,
          .index_flag_clear = true});
  EXPECT_EQ(finder_.NumStashedFrames(), 0u);
  ASSERT_EQ(out_.size(), 3u);
  EXPECT_EQ(out_[2]->picture_id, 13);
}

TEST_F(ReferenceFinderTest, ClearedToWindow) {
  Manage({.first_seq = 2000, .key = true, .picture_id = 1, .delta = 0});
  finder_.ClearTo(2000);
  const struct {
    uint16_t first_seq;
    bool managed;
  } kCases[] = {{static_cast<uint16_t>(2000 - 999), false},
                {static_cast<uint16_t>(2000 - 1000), true}};
  int16_t pid = 50;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.first_seq);
    const size_t before = out_.size();
    Manage({.first_seq = c.first_seq,
            .key = true,
            .picture_id = pid++,
            .delta = 0});
    EXPECT_EQ(out_.size(), before + (c.managed ? 1 : 0));
  }
}

TEST_F(ReferenceFinderTest, GenericGroupsStashUntilTheirKeyFrame) {
  // No picture ids: references by sequence number within a group.
  Manage({.first_seq = 103, .last_seq = 104});
  EXPECT_EQ(finder_.NumStashedFrames(), 1u);
  Manage({.first_seq = 100, .last_seq = 102, .key = true});
  ASSERT_EQ(out_.size(), 2u);
  EXPECT_EQ(out_[0]->picture_id, 102);
  EXPECT_EQ(out_[0]->num_references, 0u);
  EXPECT_EQ(out_[1]->picture_id, 104);
  EXPECT_EQ(out_[1]->references[0], 102);
  // A gap that padding fills.
  Manage({.first_seq = 107});
  EXPECT_EQ(finder_.NumStashedFrames(), 1u);
  finder_.PaddingReceived(105);
  EXPECT_EQ(finder_.NumStashedFrames(), 1u);
  finder_.PaddingReceived(106);
  ASSERT_EQ(out_.size(), 3u);
  EXPECT_EQ(out_[2]->references[0], 104);
}

TEST_F(ReferenceFinderTest, StashOverflowEvictsTheOldest) {
  Manage({.first_seq = 1, .key = true, .picture_id = 1, .delta = 0});
  tavo_test::ScopedLogCapture log;
  // Every frame waits for picture 2, which never comes.
  for (int i = 0; i < 51; ++i) {
    Manage({.first_seq = static_cast<uint16_t>(10 + i),
            .picture_id = static_cast<int16_t>(3 + i),
            .delta = static_cast<int16_t>(1 + i)});
  }
  EXPECT_EQ(finder_.NumStashedFrames(), 51u);
  EXPECT_FALSE(log.Contains("Max drop frame picture_id="));
  Manage({.first_seq = 61, .picture_id = 54, .delta = 52});
  EXPECT_TRUE(log.Contains("Max drop frame picture_id=3 "));
  EXPECT_EQ(finder_.NumStashedFrames(), 51u);
}

TEST_F(ReferenceFinderTest, IdleRestartAfterFiftySeconds) {
  Manage({.first_seq = 1, .key = true, .picture_id = 100, .delta = 0});
  Manage({.first_seq = 3, .picture_id = 102, .delta = 1});  // waits for 101
  clock_.AdvanceTimeMilliseconds(50001);
  tavo_test::ScopedLogCapture log;
  // A far-away picture id would be a jump back without the restart.
  Manage({.first_seq = 4, .key = true, .picture_id = 20000, .delta = 0});
  EXPECT_TRUE(log.Contains("havenot any packet too long"));
  EXPECT_EQ(finder_.NumStashedFrames(), 0u);
  ASSERT_EQ(out_.size(), 2u);
  EXPECT_EQ(out_[1]->picture_id, 20000);
}

// The receive thread inserts (the buffer hands frames to the finder after
// releasing its lock; the finder reads codec headers under its own) while
// the decode-result thread clears both: the finder's lock is only ever
// taken before the buffer's, so this cannot deadlock.
TEST(ReferenceFinderThreadTest, InsertBesideClearTo) {
  webrtc::SimulatedClock clock(1000000);
  struct Chain : OnReceivedFrameCallback, OnCompleteFrameCallback {
    explicit Chain(webrtc::Clock* clock) : finder(4, this, clock) {}
    void OnReceivedFrame(std::unique_ptr<RtpFrameObject> frame) override {
      finder.ManageFrame(std::move(frame));
    }
    void OnCompleteFrame(std::unique_ptr<RtpFrameObject> frame) override {
      last_handed.store(frame->last_seq_num());
      ++handed;  // after the number, so a reader never clears ahead of it
    }
    RtpFrameReferenceFinder finder;
    std::atomic<int> handed{0};
    std::atomic<uint16_t> last_handed{0};
  } chain(&clock);
  auto buffer = PacketBuffer::Create(4, &clock, 512, 65536, &chain);
  std::atomic<bool> done{false};
  std::thread decoder([&] {
    while (!done.load()) {
      std::this_thread::yield();
      if (chain.handed.load() == 0)
        continue;  // nothing decoded yet: nothing to clear
      const uint16_t seq = chain.last_handed.load();
      chain.finder.ClearTo(seq);
      buffer->ClearTo(seq, false);
    }
  });
  constexpr int kFrames = 3000;
  for (int i = 0; i < kFrames; ++i) {
    for (int p = 0; p < 2; ++p) {
      VCMPacket packet;
      packet.seqNum = static_cast<uint16_t>(2 * i + p);
      packet.timestamp = static_cast<uint32_t>(i * 3000);
      packet.markerBit = p == 1;
      packet.frameType = i % 30 == 0 ? kVideoFrameKey : kVideoFrameDelta;
      packet.codec = kVideoCodecH264;
      packet.sizeBytes = 1;
      packet.dataPtr = new uint8_t[1]();
      packet.video_header.codec = kRtpVideoH264;
      packet.video_header.frame_begin = p == 0;
      packet.video_header.picture_id = static_cast<int16_t>(i & 0x7FFF);
      packet.video_header.ref_picid_delta = i % 30 == 0 ? 0 : 1;
      packet.video_header.temporal_id = 0;
      buffer->InsertPacket(&packet);
      delete[] packet.dataPtr;
    }
  }
  done = true;
  decoder.join();
  EXPECT_EQ(chain.handed.load(), kFrames);
}

}  // namespace test_reference_finder
}  // namespace video_coding
}  // namespace webrtc_qos
