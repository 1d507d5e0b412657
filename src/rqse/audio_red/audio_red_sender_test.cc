/*
 * Feeds AudioRedSender synthetic packets and checks what it produces in several ways: by walking
 * the block headers, by passing the result through the receiver, by matching log lines, and by
 * running a separate Python parser. Payload, timestamp and sequence number of a test packet are
 * tied together, so expected values can be worked out from the sequence number. The fixture sets
 * normal mode with a limit of three blocks, and tests change the context or switches before
 * building their own sender.
 */
#include "rqse/audio_red/audio_red_sender.h"

#include <memory>
#include <sstream>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/audio_red/audio_red_receiver.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "testing/log_recorder.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos {
namespace {

using Bytes = std::vector<uint8_t>;

std::unique_ptr<RtpPacketToSend> MakeRedSenderPacket(uint16_t seq,
                                                     int64_t send_ms,
                                                     size_t payload = 40) {
  auto p = std::make_unique<RtpPacketToSend>(nullptr, 1500, 0);
  p->SetPayloadType(111);
  p->SetSequenceNumber(seq);
  // The cast lets timestamps run on while the sequence number wraps: 65535 gives 9 * 960 and 0
  // gives 10 * 960. In the wrap cases it is therefore the sequence check that refuses a block.
  p->SetTimestamp(960u * static_cast<uint16_t>(seq + 10));
  p->SetSsrc(0x5151);
  p->set_capture_time_ms(send_ms);
  uint8_t* d = p->AllocatePayload(payload);
  for (size_t i = 0; i < payload; ++i)
    d[i] = static_cast<uint8_t>(seq + i);
  return p;
}

// Call it before SendA_Red to keep the original, because sending rewrites the packet in place.
Bytes RedSenderBytes(const RtpPacketToSend& p) {
  return Bytes(p.data(), p.data() + p.size());
}

// Sequence offsets of the redundant blocks, in order, by walking the
// interleaved block headers.
std::vector<int> RedSenderOffsets(const RtpPacketToSend& p) {
  std::vector<int> offsets;
  const uint8_t* d = p.data() + p.headers_size();
  size_t pos = 0;
  // Stops at the primary's header, whose top bit is clear. The step of 5 + len is the header plus
  // the block's data.
  while (d[pos] & 0x80) {
    const size_t len = ((d[pos + 2] & 3) << 8) | d[pos + 3];
    offsets.push_back(d[pos + 4]);
    pos += 5 + len;
  }
  return offsets;
}

class AudioRedSenderTest : public ::testing::Test {
 protected:
  AudioRedSenderTest() : state_(&context_) {
    gray_switches.enable_red_60ms_packet = false;
    gray_switches.enable_red_use_max_continual_loss = false;
    // List A starts 1, 2, 6 with FEC and 1, 2, 4 without it; the senders here have it off, so a
    // full packet shows 1, 2, 4.
    context_.tar_red = 3;
    context_.tar_red_br = 24000;
  }
  rqse_context context_;
  testing::ScopedRqseState state_;
};

TEST_F(AudioRedSenderTest, DistancesGapsAndTheWrap) {
  struct Case {
    const char* name;
    // Starting at 65532, the sixth packet is number 1: the block for 0 is accepted, then 65535 is
    // larger than 1 and ends the list. Starting at 65531, the last packet is 0 and the first
    // candidate already fails.
    uint16_t first;
    int count;
    // Applies between the last two packets; the others are 20 ms apart. With 229, distances 1, 2
    // and 4 are 229, 249 and 289 ms old, and just the first two are under 250.
    int64_t gap_before_last_ms;
    std::vector<int> offsets;
  } cases[] = {
      {"distances 1, 2, 4", 100, 6, 20, {1, 2, 4}},
      {"a 250 ms pause", 100, 6, 250, {}},
      {"blocks up to 249 ms old", 100, 6, 229, {1, 2}},
      // 65556 ms: only its low 16 bits (20) would look recent.
      {"65.5 s later", 100, 6, 65536 + 20, {}},
      {"primary 0 after 65535", 65531, 6, 20, {}},
      {"primary 1 after 65535", 65532, 6, 20, {1}},
  };
  for (const Case& c : cases) {
    AudioRedSender sender(&context_);
    int64_t t = 1000;
    std::unique_ptr<RtpPacketToSend> last;
    ::test::LogRecorder log(rtc::LS_WARNING);
    for (int i = 0; i < c.count; ++i) {
      t += i == c.count - 1 ? c.gap_before_last_ms : 20;
      last = MakeRedSenderPacket(static_cast<uint16_t>(c.first + i), t);
      ASSERT_TRUE(sender.SendA_Red(last.get())) << c.name;
    }
    EXPECT_EQ(last->PayloadType(), 127);
    EXPECT_EQ(RedSenderOffsets(*last), c.offsets) << c.name;
    EXPECT_EQ(last->red_count_in_packet_,
              static_cast<int32_t>(c.offsets.size()));
    // A refusal by sequence number is logged, while an entry that is too old or missing ends the
    // list silently.
    if (c.first > 65530) {
      EXPECT_GE(log.Count("Fail to pack the red, and skip the rest!"), 1)
          << c.name;
    }
  }
}

// What the sender packs, the receiver splits back into the original
// packets; a receiver missing one packet gets it from the next RED packet.
TEST_F(AudioRedSenderTest, ReceiverRestoresWhatTheSenderPacked) {
  AudioRedSender sender(&context_);
  AudioRedReceiver receiver;
  std::vector<Bytes> originals;
  std::vector<Bytes> delivered;
  for (uint16_t s = 0; s < 10; ++s) {
    auto p = MakeRedSenderPacket(s, 1000 + 20 * s, 30 + s);
    // Payload lengths differ from packet to packet, so a wrong length in a block header would
    // show.
    originals.push_back(RedSenderBytes(*p));
    ASSERT_TRUE(sender.SendA_Red(p.get()));
    // Packet 6 carries blocks 5, 4 and 2, so it alone restores both losses; 2 has been delivered
    // before and must not appear again.
    if (s == 4 || s == 5)
      continue;  // lost on the way
    std::vector<rtc::scoped_refptr<AudioRedReceiver::Packet>> out;
    ASSERT_EQ(receiver.RecvAudioRed(p->data(), p->size(), &out), 0);
    for (auto& r : out)
      delivered.emplace_back(r->data, r->data + r->length);
  }
  ASSERT_EQ(delivered.size(), 10u);
  // Restored packets arrive later than their neighbours, so the comparison needs sequence order.
  std::sort(delivered.begin(), delivered.end(),
            [](const Bytes& a, const Bytes& b) {
              return ReadBE16(&a[2]) < ReadBE16(&b[2]);
            });
  for (size_t i = 0; i < 10; ++i)
    EXPECT_EQ(delivered[i], originals[i]) << i;
}

// A window report when a packet comes more than 10 s after the window
// opened, and a packet line every 500th RED packet.
TEST_F(AudioRedSenderTest, PeriodicReports) {
  // The start time is not 0, because the sender reads a window start of 0 as no window open.
  rtc::ScopedSimulatedClock clock(5000);
  AudioRedSender sender(&context_);
  ::test::LogRecorder log(rtc::LS_INFO);
  int64_t bytes = 0;
  constexpr uint16_t kFirst = 300;
  // Indexes 0 to 500 fill the window, the last at exactly 10000 ms, and 501 closes it. Its bytes
  // are left out of the sum below.
  for (int i = 0; i < 502; ++i) {
    auto p =
        MakeRedSenderPacket(static_cast<uint16_t>(kFirst + i), clock.TimeMs());
    ASSERT_TRUE(sender.SendA_Red(p.get()));
    if (i < 501) {
      EXPECT_EQ(log.Count("ARed sent"), 0) << i;
      bytes += static_cast<int64_t>(p->size());
    }
    clock.AdvanceMs(20);  // packet 501 comes 10020 ms after the first
  }
  // Distances 1, 2, 4 of 40-byte packets: 12 + 3 x 45 + 1 + 40 bytes.
  EXPECT_EQ(bytes, 53 + 98 + 143 + 143 + 188 * 497);
  std::ostringstream window;
  window << "ARed sent s_sn:300, e_sn:800, ts_gap:" << 960 * 500
         << ", is_60ms:0, av_pkt_l:" << bytes / 501
         << ", av_prim_l:" << bytes / 501 << ", pkt_ct:501, prim_ct:501\n";
  ASSERT_EQ(log.Count("ARed sent"), 1);
  EXPECT_EQ(log.Count(window.str()), 1) << log.Lines().back();
  // Packet 500 (seq 799) with its blocks at distances 1, 2, 4.
  std::ostringstream line;
  // The 500th packet has index 499, so its sequence number is 300 + 499 and its timestamp 960 *
  // (799 + 10).
  line << "SendA_Red: 111:" << 960 * 809 << ":799:40, ";
  for (int d : {1, 2, 4}) {
    line << "111:" << 960 * (809 - d) << ":" << 799 - d << ":40, " << d << ", ";
  }
  line << "pkt_len 188, red=3\n";
  EXPECT_EQ(log.Count("SendA_Red: "), 1);
  EXPECT_EQ(log.Count(line.str()), 1);
}

TEST_F(AudioRedSenderTest, SixtyMillisecondMode) {
  gray_switches.enable_red_60ms_packet = true;
  context_.tar_red = 0;
  // The two sides of the bitrate limit: 16000 still selects 60 ms packets when the redundancy
  // limit is 0, and 16001 does not.
  for (int bitrate : {16000, 16001}) {
    context_.tar_red_br = bitrate;
    AudioRedSender sender(&context_);
    std::vector<bool> sent;
    std::unique_ptr<RtpPacketToSend> p;
    for (uint16_t s = 0; s < 3; ++s) {
      p = MakeRedSenderPacket(s, 1000 + 20 * s);
      sent.push_back(sender.SendA_Red(p.get()));
    }
    if (bitrate == 16000) {
      EXPECT_EQ(sent, (std::vector<bool>{false, false, true}));
      EXPECT_EQ(p->build_type_, PACKET_TYPE_60MS);
      EXPECT_EQ(p->red_count_in_packet_, 0);
      // Two blocks appear although tar_red is 0, since they are the held frames 1 and 0.
      EXPECT_EQ(RedSenderOffsets(*p), (std::vector<int>{1, 2}));
    } else {
      EXPECT_EQ(sent, (std::vector<bool>{true, true, true}));
      EXPECT_TRUE(RedSenderOffsets(*p).empty());
    }
  }
  // Without a settings record nothing is added: the primary alone.
  gray_switches.enable_red_60ms_packet = false;
  AudioRedSender bare(nullptr);
  auto first = MakeRedSenderPacket(1, 1000);
  auto second = MakeRedSenderPacket(2, 1020);
  ASSERT_TRUE(bare.SendA_Red(first.get()));
  ASSERT_TRUE(bare.SendA_Red(second.get()));
  EXPECT_TRUE(RedSenderOffsets(*second).empty());
}

TEST_F(AudioRedSenderTest, RepackingNackedPackets) {
  AudioRedSender sender(&context_);
  std::vector<std::unique_ptr<RtpPacketToSend>> sent;
  for (uint16_t s = 0; s < 8; ++s) {
    sent.push_back(MakeRedSenderPacket(s, 1000 + 20 * s));
    ASSERT_TRUE(sender.SendA_Red(sent.back().get()));
  }
  std::vector<std::unique_ptr<RtpPacketToSend>> nacked;
  for (uint16_t s : {6, 2, 3, 7, 300}) {
    // 300 % 8 picks packet 4 as the body; the number set below is what makes it unknown to the
    // history.
    nacked.push_back(std::make_unique<RtpPacketToSend>(*sent[s % 8]));
    nacked.back()->SetSequenceNumber(s);
  }
  nacked[0]->build_type_ = PACKET_TYPE_60MS;
  ::test::LogRecorder log(rtc::LS_WARNING);
  auto out = sender.RepackResendPackets(std::move(nacked));
  // 6 goes unchanged (60 ms); 2 is a primary; 3 and 7 are newer than it
  // and are refused; 300 is not in the history.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->SequenceNumber(), 6);
  EXPECT_EQ(out[1]->SequenceNumber(), 2);
  EXPECT_TRUE(RedSenderOffsets(*out[1]).empty());
  // One warning each for 3 and 7. Number 300 is skipped before a block is tried, so it logs
  // nothing.
  EXPECT_EQ(log.Count("Resend NACK, Pack Audio Red Error! seq="), 2);
  // Packed the other way round, older packets become blocks.
  std::vector<std::unique_ptr<RtpPacketToSend>> again;
  // 7 is the primary, so 5 and 3 sit at offsets 2 and 4. Repacking does not alter the history, so
  // the same sender can be used again.
  for (uint16_t s : {7, 5, 3}) {
    again.push_back(std::make_unique<RtpPacketToSend>(*sent[s]));
  }
  out = sender.RepackResendPackets(std::move(again));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(RedSenderOffsets(*out[0]), (std::vector<int>{2, 4}));
}

}  // namespace
}  // namespace webrtc_qos

#include <cstdio>
#include <sstream>
#include <string>

#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace webrtc_qos {
namespace {

// An independent parser of the layout reads our RED packets as built.
TEST_F(AudioRedSenderTest, IndependentParserReadsOurLayout) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"python3"}));
  AudioRedSender sender(&context_);
  std::string input;
  std::vector<std::string> expected;
  // The counter wraps on purpose: 65532 to 65535, then 0, 1 and 2, seven packets in all.
  for (uint16_t s = 65532; s != 3; ++s) {
    auto p = MakeRedSenderPacket(s, 1000 + 20 * static_cast<uint16_t>(s + 4),
                                 10 + s % 7);
    ASSERT_TRUE(sender.SendA_Red(p.get()));
    std::ostringstream hex;
    for (size_t i = 0; i < p->size(); ++i) {
      char b[3];
      snprintf(b, sizeof(b), "%02x", p->data()[i]);
      hex << b;
    }
    input += hex.str() + "\n";
    // What we expect: blocks at distances 1, 2, 4 while they exist and
    // do not cross the wrap, then the primary.
    std::ostringstream line;
    const int index = static_cast<uint16_t>(s - 65532);
    for (int d : {1, 2, 4}) {
      const uint16_t b = static_cast<uint16_t>(s - d);
      // Mirrors the sender, which stops at the first unusable distance. For s = 1 the block for 0
      // is expected, then 65535 ends the list; for s = 0 just the primary remains.
      if (index < d || b > s)
        break;
      line << "R 111 " << b << " " << 960u * static_cast<uint16_t>(b + 10)
           << " " << 10 + b % 7 << ";";
    }
    line << "P 111 " << s << " " << 960u * static_cast<uint16_t>(s + 10) << " "
         << 10 + s % 7;
    expected.push_back(line.str());
  }
  ::test::ScopedTempDir dir;
  const std::string path = dir.path() + "/red.txt";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(input.c_str(), f);
  // Closing flushes the text to disk before the parser opens the file.
  fclose(f);
  const std::string script =
      std::string(TAVO_SOURCE_DIR) + "/src/rqse/audio_red/audio_red_oracle.py";
  int code = -1;
  const std::string out = ::test::RunProgram(
      {"/bin/sh", "-c", "python3 '" + script + "' < '" + path + "'"}, &code);
  ASSERT_EQ(code, 0);
  std::istringstream lines(out);
  std::string line;
  for (const std::string& want : expected) {
    // The parser must print one line per packet, in input order.
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, want);
  }
}

}  // namespace
}  // namespace webrtc_qos
