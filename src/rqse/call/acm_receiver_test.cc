/*
 * Runs AcmReceiver with its NetEqImpl jitter buffer, a PCM test decoder and a simulated clock.
 * AcmConfig and AcmHeader build a matching stream setup and packet headers, and Buffered reads how
 * many packets the jitter buffer holds, which tells a stored packet from one that was accepted
 * with 0 but dropped. The cases go from configuration and the NACK threshold through refused
 * packets, comfort noise and RED timing to the pull counts and first-frame time.
 */
#include "rqse/call/acm_receiver.h"

#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/neteq/neteq_audio_frame.h"
#include "rqse/neteq/neteq_impl.h"
#include "rqse/testing/neteq_test_decoder.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "testing/log_recorder.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::acm_receiver_test {

using testing_neteq::PcmPayload;
using testing_neteq::PcmTestDecoderFactory;

AcmReceiverConfig AcmConfig(int channels, int nack_history_ms = 0) {
  AcmReceiverConfig c;
  c.remote_ssrc = 77;
  c.channel_count = channels;
  c.nack_history_ms = nack_history_ms;
  // RED is registered at 8000 Hz and speech at 16000 Hz on purpose of contrast: the clock rate
  // then shows which of the two timed a packet.
  c.decoders = {{96, {"pcm", 16000, static_cast<size_t>(channels), {}}},
                {13, {"CN", 16000, 1, {}}},
                {127, {"red", 8000, 1, {}}}};
  return c;
}

RTPHeader AcmHeader(uint8_t pt, uint16_t seq, uint32_t ts) {
  RTPHeader h;
  h.payloadType = pt;
  h.sequenceNumber = seq;
  h.timestamp = ts;
  h.ssrc = 77;
  return h;
}

int Buffered(AcmReceiver* r) {
  int current = 0, capacity = 0;
  r->neteq()->PacketBufferStatistics(&current, &capacity);
  return current;
}

class AcmReceiverTest : public ::testing::Test {
 protected:
  testing::ScopedRqseState state_;
  // The start must not be 0, because the receiver reads a first-packet or first-frame time of 0 as
  // not yet set.
  rtc::ScopedSimulatedClock clock_{50000};
  std::shared_ptr<PcmTestDecoderFactory> factory_ =
      std::make_shared<PcmTestDecoderFactory>();
};

TEST_F(AcmReceiverTest, ConfiguresTheJitterBufferAsTheStreamDoes) {
  // The engine keeps the flag as a number: any non-zero value streams.
  RelaxedAtomic<int32_t> stream_mode{2};
  AcmReceiverConfig c = AcmConfig(2);
  c.stream_mode = &stream_mode;
  NetEq::Config n = AcmReceiver::MakeNetEqConfig(c);
  // The rate of 16000 comes from type 13, the lowest key in the decoder map, and playout_mode=3 is
  // the streaming mode picked by the non-zero flag.
  EXPECT_EQ(
      "sample_rate_hz=16000, channel_count=2, enable_post_decode_vad=true, "
      "max_packets_in_buffer=200, background_noise_mode=2, playout_mode=3, "
      "enable_fast_accelerate=false, enable_muted_state= true",
      n.ToText());
  // MakeNetEqConfig reads the switch and the flag afresh on each call, so the same config now
  // yields the smaller buffer and normal playout.
  gray_switches.enable_audio_packet_buffer_size_200_opt = false;
  stream_mode = 0;
  n = AcmReceiver::MakeNetEqConfig(c);
  EXPECT_EQ(50u, n.max_packets_in_buffer);
  EXPECT_EQ(kPlayoutOn, n.playout_mode);
}

// History / 20 packets of NACK list; under one packet NACK stays off with a
// warning instead of failing the list-size check.
TEST_F(AcmReceiverTest, NackHistoryTurnsNackOnOrOff) {
  // The boundary lies between 19 and 20 ms: 19 / 20 is 0 packets, 20 / 20 is 1. A history of 0 is
  // a plain off and logs nothing.
  struct Row {
    int history_ms;
    bool on;
    int warnings;
  } rows[] = {{0, false, 0},
              {1, false, 1},
              {19, false, 1},
              {20, true, 0},
              {100, true, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.history_ms);
    ::test::LogRecorder log(rtc::LS_WARNING);
    // Built after the recorder, since the warning is logged by the constructor.
    AcmReceiver receiver(AcmConfig(1, r.history_ms), factory_);
    EXPECT_EQ(r.on, receiver.neteq()->nack_for_testing() != nullptr);
    EXPECT_EQ(r.warnings, log.Count("is shorter than one packet; NACK off"));
  }
}

TEST_F(AcmReceiverTest, RefusesWhatCannotBeInserted) {
  AcmReceiver receiver(AcmConfig(1), factory_);
  // 320 samples are 20 ms at 16 kHz.
  const std::vector<uint8_t> pcm = PcmPayload(std::vector<int16_t>(320, 5));
  const RTPHeader h = AcmHeader(96, 1, 0);
  ::test::LogRecorder log(rtc::LS_WARNING);
  // A missing header, or a missing payload that claims a length.
  EXPECT_EQ(-1,
            receiver.OnReceivedPayloadData(pcm.data(), pcm.size(), nullptr));
  EXPECT_EQ(-1, receiver.OnReceivedPayloadData(nullptr, 10, &h));
  EXPECT_EQ(2, log.Count("audio pkt is invalid"));
  // An empty payload is counted by the jitter buffer, not stored.
  EXPECT_EQ(0, receiver.OnReceivedPayloadData(nullptr, 0, &h));
  EXPECT_EQ(0, Buffered(&receiver));
  // No codec for the type.
  const RTPHeader unknown = AcmHeader(99, 2, 0);
  EXPECT_EQ(-1,
            receiver.OnReceivedPayloadData(pcm.data(), pcm.size(), &unknown));
  // The type passes through static_cast<int> in the log call, so it prints as the number 99 and
  // not as a character.
  EXPECT_EQ(1, log.Count("AcmReceiver::InsertPacket 99 Failed to insert "
                         "packet"));
  EXPECT_EQ(0, Buffered(&receiver));
  // The header that came with the empty payload is used again, now with data, and this time the
  // packet is stored.
  EXPECT_EQ(0, receiver.OnReceivedPayloadData(pcm.data(), pcm.size(), &h));
  EXPECT_EQ(1, Buffered(&receiver));
  // The clock never advances in this test, so the time is its starting value.
  EXPECT_EQ(50000, receiver.first_packet_time_ms());
}

TEST_F(AcmReceiverTest, ComfortNoiseIsNotFedToAStereoStream) {
  for (int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    AcmReceiver receiver(AcmConfig(channels), factory_);
    // Scaled by the channel count so that each channel has 320 samples and the block stays 20 ms
    // long; the noise packet's timestamp of 320 follows directly.
    const auto pcm = PcmPayload(std::vector<int16_t>(320 * channels, 5));
    ASSERT_EQ(
        0, receiver.InsertPacket(AcmHeader(96, 1, 0), pcm.data(), pcm.size()));
    const uint8_t sid[] = {40};
    EXPECT_EQ(0, receiver.InsertPacket(AcmHeader(13, 2, 320), sid, 1));
    // Both inserts return 0, so only the buffer shows the difference: mono holds speech and noise,
    // stereo holds speech alone.
    EXPECT_EQ(channels == 1 ? 2 : 1, Buffered(&receiver));
    // Still the speech type: comfort noise does not replace the remembered codec in either case.
    EXPECT_EQ(96, receiver.last_audio_codec()->pltype);
  }
}

TEST_F(AcmReceiverTest, RedIsTimedByItsFirstBlocksCodec) {
  AcmReceiver receiver(AcmConfig(1), factory_);
  // One primary block of type 96.
  std::vector<uint8_t> red = {96};
  const auto pcm = PcmPayload(std::vector<int16_t>(320, 5));
  red.insert(red.end(), pcm.begin(), pcm.end());
  ASSERT_EQ(
      0, receiver.InsertPacket(AcmHeader(127, 1, 0), red.data(), red.size()));
  ASSERT_TRUE(receiver.last_audio_codec());
  EXPECT_EQ(96, receiver.last_audio_codec()->pltype);
  // The inner codec's 16000 Hz, not the 8000 Hz RED is registered with.
  EXPECT_EQ(16000, receiver.last_audio_clock_rate());
  // A first block of an unknown type: the RED codec's own clock, and no
  // codec remembered.
  red[0] = 101;
  // The result is not checked: codec and clock rate are settled before the jitter buffer sees the
  // packet, so the expectations below hold whether or not it accepts it.
  receiver.InsertPacket(AcmHeader(127, 2, 320), red.data(), red.size());
  EXPECT_FALSE(receiver.last_audio_codec());
  EXPECT_EQ(8000, receiver.last_audio_clock_rate());
}

TEST_F(AcmReceiverTest, PullCountsAndNotesTheFirstFrame) {
  AcmReceiver receiver(AcmConfig(1), factory_);
  AudioFrame frame;
  bool muted = false;
  // This call returns a fixed 2 without reaching the jitter buffer, so it does not add to the call
  // count checked at the end.
  EXPECT_EQ(2, receiver.GetAudioFrameForMixer(16000, &frame));
  // A pull with nothing buffered still succeeds and is counted.
  EXPECT_EQ(0, receiver.GetAudioFrameWithInfo(&frame, &muted));
  EXPECT_EQ(0, receiver.first_frame_time_ms());  // nothing decoded yet
  const auto pcm = PcmPayload(std::vector<int16_t>(320, 5));
  ASSERT_EQ(0,
            receiver.InsertPacket(AcmHeader(96, 1, 0), pcm.data(), pcm.size()));
  clock_.AdvanceMs(10);
  EXPECT_EQ(0, receiver.GetAudioFrameWithInfo(&frame, &muted));
  // The start of 50000 plus the 10 ms advance: the time of the pull that decoded, not of the
  // insert.
  EXPECT_EQ(50010, receiver.first_frame_time_ms());
  const DecodeCallStatistics s = receiver.decode_stats();
  EXPECT_EQ(2, s.calls_to_get_audio);
  // Both pulls must land in one of the five counts; a speech type outside them would leave the sum
  // short of 2.
  EXPECT_EQ(2, s.decoded_normal + s.decoded_plc + s.decoded_cng +
                   s.decoded_plc_cng + s.decoded_muted_output);
}

}  // namespace webrtc_qos::acm_receiver_test
