/*
 * Checks the splitter on well-formed packets, malformed ones, the block limit and a list of mixed
 * payload types. Valid payloads come from a separate Python writer through WriteRed(), so the
 * splitter is not tested against an encoder that shares its reading of the format; the malformed
 * ones are built by hand, byte by byte. RedPacket() adds the timestamp and sequence number that
 * the resulting blocks are compared with.
 */
#include "rqse/neteq/red_payload_splitter.h"

#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/neteq/decoder_database.h"
#include "testing/log_recorder.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace webrtc_qos::red_splitter_test {

// Reads two digits per byte, so "0abb" gives 0x0a and 0xbb; an odd last digit is dropped.
// std::stoi throws on a pair that does not start with a hex digit.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(
        static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// RED payloads from the independent RFC 2198 writer, one per line of
// `blocks` ("pt:offset:hex ... pt:hex", see rfc2198.py).
std::vector<std::vector<uint8_t>> WriteRed(const std::string& blocks) {
  ::test::ScopedTempDir dir;
  const std::string in = dir.path() + "/blocks.txt";
  FILE* f = fopen(in.c_str(), "w");
  if (!f)
    return {};
  fputs(blocks.c_str(), f);
  // Closing flushes the text to disk before the script opens the file.
  fclose(f);
  const std::string script =
      std::string(TAVO_SOURCE_DIR) + "/src/rqse/neteq/rfc2198.py";
  int code = -1;
  const std::string out = ::test::RunProgram(
      {"/bin/sh", "-c", "python3 '" + script + "' write < '" + in + "'"},
      &code);
  std::vector<std::vector<uint8_t>> payloads;
  // A failed script yields an empty list, which the caller's check on the payload count turns into
  // a test failure.
  if (code != 0)
    return payloads;
  std::istringstream lines(out);
  std::string line;
  // A blank line still adds an empty payload instead of being skipped.
  while (std::getline(lines, line))
    payloads.push_back(FromHex(line));
  return payloads;
}

Packet RedPacket(std::vector<uint8_t> payload,
                 uint32_t ts = 10000,
                 uint16_t seq = 7) {
  Packet p;
  p.timestamp = ts;
  p.sequence_number = seq;
  p.payload_type = 100;
  p.payload = std::move(payload);
  return p;
}

TEST(RedPayloadSplitterTest, SplitsRfc2198Packets) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"python3"}));
  // Two hex digits make a byte: 80 times 'a' is 40 bytes of 0xaa, and 100 times 'b' is 50 bytes of
  // 0xbb.
  const std::string r40(80, 'a');
  const std::string p50(100, 'b');
  const auto payloads =
      WriteRed("96:960:" + r40 + " 96:" + p50 + "\n" + "97:\n" +
               "96:320:" + std::string(20, 'c') +
               " 96:160:" + std::string(30, 'd') + " 96:" + p50 + "\n");
  ASSERT_EQ(3u, payloads.size());

  PacketList list;
  list.push_back(RedPacket(payloads[0]));
  list.push_back(RedPacket(payloads[1], 20000, 8));
  list.push_back(RedPacket(payloads[2], 30000, 9));
  RedPayloadSplitter splitter;
  EXPECT_TRUE(splitter.SplitRed(&list));

  struct Want {
    uint32_t ts;
    uint16_t seq;
    uint8_t pt;
    int red_level;
    size_t size;
    uint8_t first;
  };
  // The writer gets the oldest block first, but the list must hold the primary first. In the third
  // packet the offsets 320 and 160 therefore come back as levels 2 and 1, with timestamps 29680
  // and 29840.
  const Want kWant[] = {
      {10000, 7, 96, 0, 50, 0xbb},       {10000 - 960, 7, 96, 1, 40, 0xaa},
      {20000, 8, 97, 0, 0, 0},           {30000, 9, 96, 0, 50, 0xbb},
      {30000 - 160, 9, 96, 1, 15, 0xdd}, {30000 - 320, 9, 96, 2, 10, 0xcc},
  };
  // Fatal on a mismatch, because the loop below advances the iterator once per expected row and
  // would run past a shorter list.
  ASSERT_EQ(std::size(kWant), list.size());
  auto it = list.begin();
  for (const Want& w : kWant) {
    SCOPED_TRACE(w.ts);
    EXPECT_EQ(w.ts, it->timestamp);
    EXPECT_EQ(w.seq, it->sequence_number);
    EXPECT_EQ(w.pt, it->payload_type);
    EXPECT_EQ(w.red_level, it->priority.red_level);
    ASSERT_EQ(w.size, it->payload.size());
    if (w.size)
      EXPECT_EQ(w.first, it->payload[0]);
    ++it;
  }
}

TEST(RedPayloadSplitterTest, MalformedPacketsFailWithoutOverread) {
  struct Row {
    const char* name;
    std::vector<uint8_t> payload;  // exact size: ASan sees any overread
    size_t blocks_kept;
    const char* line;
  };
  // 32 four-byte headers with the F bit (0x80) set, then the one-byte final header: 33 blocks, one
  // over the limit.
  std::vector<uint8_t> too_many;
  for (int i = 0; i < 32; ++i)
    too_many.insert(too_many.end(), {0x80 | 96, 0, 0, 0});
  too_many.push_back(96);
  // Without the first header 31 long ones and the final one remain, exactly kMaxRedBlocks.
  std::vector<uint8_t> exactly_32(too_many.begin() + 4, too_many.end());
  // Lengths 2 and 1000 in a 12-byte payload: the first block is whole, the
  // second overruns and the last one's length comes out negative.
  std::vector<uint8_t> negative = {0x80 | 96, 0,    4,  2, 0x80 | 96, 0,
                                   3,         0xE8, 96, 1, 2,         3};
  const Row kRows[] = {
      {"empty payload", {}, 0, "SplitRed length mismatch"},
      {"ends inside a 4-byte header",
       {0x80 | 96, 0x0F, 0x00},
       0,
       "SplitRed length mismatch"},
      {"every header has F set",
       {0x80 | 96, 0, 0, 0, 0x80 | 96, 0, 0, 0},
       0,
       "SplitRed length mismatch"},
      {"block longer than the payload",
       {0x80 | 96, 0x0F, 0x00, 40, 96, 1, 2},
       0,
       "SplitRed length mismatch"},
      {"last length negative", negative, 1, "SplitRed length mismatch"},
      {"33 headers", too_many, 0, "SplitRed too many blocks: 33"},
  };
  RedPayloadSplitter splitter;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    ::test::LogRecorder log;
    PacketList list;
    list.push_back(RedPacket(row.payload));
    // A valid packet behind the broken one shows that splitting goes on after a fault and that
    // only the broken packet is lost.
    Packet after;
    after.timestamp = 50000;
    after.payload = {96, 1};  // a 1-byte header and one byte of data
    list.push_back(std::move(after));
    EXPECT_FALSE(splitter.SplitRed(&list));
    EXPECT_EQ(1, log.Count(row.line));
    // The broken packet's whole blocks, then the next packet's one block.
    ASSERT_EQ(row.blocks_kept + 1, list.size());
    EXPECT_EQ(50000u, list.back().timestamp);
    EXPECT_EQ(1u, list.back().payload.size());
    if (row.blocks_kept) {
      EXPECT_EQ(2u, list.front().payload.size());
      // The kept block is the first of three on the wire, so it is two levels behind the primary
      // even though the other two were dropped.
      EXPECT_EQ(2, list.front().priority.red_level);
    }
  }
  PacketList ok;
  // The limit itself is still accepted, and zero-length blocks count as blocks.
  ok.push_back(RedPacket(exactly_32));
  EXPECT_TRUE(splitter.SplitRed(&ok));
  EXPECT_EQ(32u, ok.size());
}

TEST(RedPayloadSplitterTest, FilterKeepsTheMainSpeechType) {
  DecoderDatabase db(nullptr);
  ASSERT_EQ(0, db.RegisterPayloadFormat(96, {"opus", 48000, 2, {}}));
  ASSERT_EQ(0, db.RegisterPayloadFormat(97, {"pcmu", 8000, 1, {}}));
  ASSERT_EQ(0,
            db.RegisterPayloadFormat(101, {"telephone-event", 48000, 1, {}}));
  PacketList list;
  // 96 comes first and so sets the main speech type; 101 stays because it is DTMF, and 97 is the
  // one packet removed.
  for (uint8_t pt : {96, 101, 97}) {
    Packet p;
    p.payload_type = pt;
    p.payload = {1};
    list.push_back(std::move(p));
  }
  RedPayloadSplitter splitter;
  EXPECT_EQ(1, splitter.FilterRedPayloadTypes(&list, db));
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ(96, list.front().payload_type);
  EXPECT_EQ(101, list.back().payload_type);
}

}  // namespace webrtc_qos::red_splitter_test
