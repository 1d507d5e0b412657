/*
 * Builds RED packets by hand from plain RTP packets, passes them through AudioRedReceiver and
 * compares what comes out byte for byte with the originals. The helpers write 12-byte headers
 * without CSRCs or extension. One test keeps a single receiver across several packets, because
 * suppressing repeats depends on what it delivered before; the refusal cases each get a new one.
 */
#include "rqse/audio_red/audio_red_receiver.h"

#include <vector>

#include "gtest/gtest.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "testing/log_recorder.h"

namespace webrtc_qos {
namespace {

using Bytes = std::vector<uint8_t>;

// Numbers 65534, 65535 and 0 get timestamps 960 times 8, 9 and 10, so neighbours stay 960 apart.
// The payload starts at seq * 7, which gives nearby packets different contents.
Bytes MakeAudioPlain(uint16_t seq, size_t payload, bool marker = false) {
  Bytes d(12 + payload);
  d[0] = 0x80;
  d[1] = static_cast<uint8_t>(111 | (marker ? 0x80 : 0));
  WriteBE16(&d[2], seq);
  // Timestamps run on with the sequence numbers across their wrap.
  WriteBE32(&d[4], 960u * static_cast<uint16_t>(seq + 10));
  WriteBE32(&d[8], 0x5151);
  for (size_t i = 0; i < payload; ++i)
    d[12 + i] = static_cast<uint8_t>(seq * 7 + i);
  return d;
}

// The RED form: the primary's header with PT 127, then one 5-byte header
// and its data per redundant block, then the primary block.
Bytes MakeAudioRed(const Bytes& primary, const std::vector<Bytes>& blocks) {
  Bytes red(primary.begin(), primary.begin() + 12);
  red[1] = static_cast<uint8_t>((primary[1] & 0x80) | 127);
  const uint16_t pseq = ReadBE16(&primary[2]);
  const uint32_t pts = ReadBE32(&primary[4]);
  for (const Bytes& b : blocks) {
    // The header has 14 bits for the offset, at most 16383 ticks, so a block can lie up to 17
    // packets of 960 ticks behind the primary.
    const uint32_t ts_off = (pts - ReadBE32(&b[4])) & 0x3FFF;
    const size_t len = b.size() - 12;
    red.push_back(static_cast<uint8_t>(0x80 | (b[1] & 0x7F)));
    red.push_back(static_cast<uint8_t>(ts_off >> 6));
    // Low six bits of the offset on top, the two high bits of the length below.
    red.push_back(static_cast<uint8_t>((ts_off & 0x3F) << 2 | len >> 8));
    red.push_back(static_cast<uint8_t>(len));
    // The distance wraps with the numbers: primary 0 minus block 65534 is 2.
    red.push_back(static_cast<uint8_t>(pseq - ReadBE16(&b[2])));
    red.insert(red.end(), b.begin() + 12, b.end());
  }
  // The top bit stays clear to mark the last block; the primary's marker travels in the RED header
  // instead.
  red.push_back(primary[1] & 0x7F);
  red.insert(red.end(), primary.begin() + 12, primary.end());
  return red;
}

std::vector<Bytes> AudioRedRecv(AudioRedReceiver* rx,
                                const Bytes& red,
                                int* result) {
  std::vector<rtc::scoped_refptr<AudioRedReceiver::Packet>> out;
  *result = rx->RecvAudioRed(red.data(), red.size(), &out);
  std::vector<Bytes> packets;
  for (auto& p : out)
    packets.emplace_back(p->data, p->data + p->length);
  return packets;
}

TEST(AudioRedReceiverTest, BlocksComeOutInWrapAwareOrderOnce) {
  AudioRedReceiver rx;
  const Bytes a = MakeAudioPlain(65534, 40);
  const Bytes b = MakeAudioPlain(65535, 41);
  const Bytes c = MakeAudioPlain(0, 42, true);
  int result = -1;
  // The newer block goes first, so coming out as a, b, c shows that the receiver sorts.
  auto out = AudioRedRecv(&rx, MakeAudioRed(c, {b, a}), &result);
  ASSERT_EQ(result, 0);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], a);
  EXPECT_EQ(out[1], b);
  EXPECT_EQ(out[2], c);
  // Delivered ones are not handed out again; the primary that was a block
  // before comes out as "too late" with success.
  const Bytes d = MakeAudioPlain(1, 43);
  out = AudioRedRecv(&rx, MakeAudioRed(d, {c, b}), &result);
  ASSERT_EQ(result, 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], d);
  out = AudioRedRecv(&rx, MakeAudioRed(d, {}), &result);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(out.empty());
}

TEST(AudioRedReceiverTest, Refusals) {
  const Bytes primary = MakeAudioPlain(10, 30);
  const Bytes red = MakeAudioRed(primary, {MakeAudioPlain(9, 20)});
  Bytes not_red = red;
  not_red[1] = 111;
  // A header and the primary's type byte, with no payload after it.
  Bytes one_byte(red.begin(), red.begin() + 12);
  one_byte.push_back(111);
  Bytes cut_header(red.begin(), red.begin() + 14);  // F bit, 2 bytes left
  Bytes extension = red;
  extension[0] |= 0x10;
  // The X bit promises a 4-byte extension header at offset 12, but two bytes are left.
  Bytes short_extension(extension.begin(), extension.begin() + 14);
  Bytes long_block = red;
  // Byte 15 is the low byte of the block length. 255 data bytes plus 5 of header exceed the 56
  // bytes after the RTP header, so the remainder goes negative.
  long_block[15] = 0xFF;  // block length past the packet
  struct Case {
    const char* name;
    Bytes packet;
    const char* log;
  } cases[] = {
      {"ptype", not_red, "recv error, ptype "},
      {"primary of 0 bytes", one_byte, "left primary length 0"},
      {"block header cut", cut_header, "left primary length"},
      {"extension word cut", short_extension, "total length 14"},
      {"block past the end", long_block, "left primary length"},
  };
  for (const Case& c : cases) {
    AudioRedReceiver rx;
    ::test::LogRecorder log(rtc::LS_ERROR);
    std::vector<rtc::scoped_refptr<AudioRedReceiver::Packet>> out;
    out.emplace_back(new AudioRedReceiver::Packet());  // emptied on refusal
    // Exact-size copies: an over-read would show under ASan.
    EXPECT_EQ(rx.RecvAudioRed(c.packet.data(), c.packet.size(), &out), -1)
        << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
    // Each refusal logs its reason once; the text also shows that the intended check fired.
    EXPECT_EQ(log.Count(c.log), 1) << c.name;
  }
  // A primary alone is delivered.
  AudioRedReceiver rx;
  int result = -1;
  auto out = AudioRedRecv(&rx, MakeAudioRed(primary, {}), &result);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], primary);
  EXPECT_TRUE(AudioRedReceiver::IsNotRedPacket(primary.data()));
}

}  // namespace
}  // namespace webrtc_qos
