/*
 * Checks the QoS records by building bodies with TLVWriter, reading them and, for the kinds that
 * are sent, comparing the bytes written back. The cases cover duplicate and zero SSRCs, which
 * upstream and downstream treat differently, the precedence between the modify codec flags, and
 * truncated or empty input. One test runs a body close to the 64 KB limit through the sub info
 * reader, and the last checks that a record outlives the pointer that made it.
 */
#include "netsdk/signaling/qos_msg_param.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netsdk/signaling/kolt/tlv.h"

namespace zephnet {
namespace {

using kolt::TLVReader;
using kolt::TLVWriter;

// Leaves out the begin and end sn items, so both read back as 0; fps is 25 and the received count
// 7 in each block.
TLVWriter EntryBlock(uint32_t ssrc, uint16_t alloc_bw, const char* msid) {
  TLVWriter b;
  b.WriteString(1, msid);
  b.WriteU32(3, ssrc);
  b.WriteU16(4, alloc_bw);
  b.WriteU8(11, 25);
  b.WriteU16(15, 7);
  return b;
}

// Copies the bytes, so the body doesn't depend on the writer staying alive.
std::vector<uint8_t> Body(const TLVWriter& w) {
  return std::vector<uint8_t>(w.Data().begin(), w.Data().end());
}

TEST(QosMsgParamTest, UpstreamKeepsTheLastEntryPerSsrc) {
  TLVWriter w;
  w.WriteU16(1, 40);
  w.WriteU8(2, 3);
  w.WriteU16(4, 300);  // small
  w.WriteU16(5, 900);  // large
  w.WriteString(8, "consumer");
  w.WriteU8(9, 3);
  // Two entries share SSRC 5 and one has SSRC 0, so four blocks must leave two streams. SSRC 4
  // comes last here to show that writing back sorts.
  w.WriteBlock(10, EntryBlock(5, 100, "first"));
  w.WriteBlock(10, EntryBlock(0, 1, "zero"));
  w.WriteBlock(10, EntryBlock(5, 200, "second"));
  w.WriteBlock(10, EntryBlock(4, 50, "other"));
  const std::vector<uint8_t> body = Body(w);
  auto up = ReadQosUpStream(body.data(), body.size());
  EXPECT_EQ(kQosMsgUpStream, up->kind);
  EXPECT_EQ(40, up->rtt_ms);
  EXPECT_EQ(300, up->video_bw_small_kbps);
  EXPECT_EQ(900, up->video_bw_large_kbps);
  EXPECT_EQ("consumer", up->consumer_id);
  ASSERT_EQ(2u, up->streams.size());
  EXPECT_EQ("second", up->streams.at(5).msid);
  EXPECT_EQ(200, up->streams.at(5).alloc_bw);
  EXPECT_EQ(25, up->streams.at(5).fps);

  // Written back: msg code 3 and, per SSRC in order, the sn items only.
  std::vector<uint8_t> out;
  uint8_t type = 0;
  ASSERT_TRUE(WriteQosNotifyBody(*up, &out, &type));
  EXPECT_EQ(2, type);
  TLVReader r(out.data(), out.size(), false);
  ASSERT_EQ(2, r.Count(10));
  kolt::ByteBuffer first;
  r.ReadBytes(10, &first, 0);
  // Each item is a tag, a two-byte length with the high byte first, and the value. 3, 0, 4
  // announces the four bytes of SSRC 4, and the block ends with the count 7 as 0, 7.
  EXPECT_EQ((kolt::ByteBuffer{3, 0,  4, 0, 0, 0, 4,  13, 0, 2, 0,
                              0, 14, 0, 2, 0, 0, 15, 0,  2, 0, 7}),
            first);
  // Any code but 3 must stop the record from being sent, even with its streams still filled.
  up->msg_code = 2;
  EXPECT_FALSE(WriteQosNotifyBody(*up, &out, &type));
}

TEST(QosMsgParamTest, DownstreamKeepsEveryEntryInOrder) {
  TLVWriter w;
  w.WriteU8(1, 1);
  w.WriteString(2, "url");
  w.WriteBlock(6, EntryBlock(5, 1, "a"));
  w.WriteBlock(6, EntryBlock(5, 2, "b"));
  // Unlike the upstream map, the downstream list keeps an entry with SSRC 0 and both entries with
  // SSRC 5.
  w.WriteBlock(6, EntryBlock(0, 3, "c"));
  // Written ahead of item 9 to show that the order of items in the body doesn't matter.
  w.WriteU16(10, 777);
  w.WriteBlock(9, EntryBlock(9, 4, "d"));
  const std::vector<uint8_t> body = Body(w);
  auto down = ReadQosDownStream(body.data(), body.size());
  ASSERT_EQ(3u, down->pub_streams.size());
  EXPECT_EQ("b", down->pub_streams[1].msid);
  EXPECT_EQ(0u, down->pub_streams[2].ssrc);
  ASSERT_EQ(1u, down->sub_streams.size());
  EXPECT_EQ(777, down->sub_total_bw);
  EXPECT_EQ("url", down->url);
}

TEST(QosMsgParamTest, ModifyCodecAndSubInfo) {
  struct Case {
    const char* what;
    int item2;  // -1 absent
    int item4;
    const char* msid;
    const char* want_msid;
    int type, remove_ns;
  };
  // In "item 2 decides", item 2 is present with 0, so item 4 is ignored although it is 1. A flag
  // takes effect only with the value 1, which "item 4 other" checks with 2.
  const Case kCases[] = {
      {"type", 1, -1, "v", "v", 1, 0},
      {"empty msid", 1, -1, "", "", 0, 0},
      {"item 2 decides", 0, 1, "v", "", 0, 0},
      {"remove ns", -1, 1, "v", "v", 0, 1},
      {"item 4 other", -1, 2, "v", "", 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TLVWriter w;
    w.WriteString(1, c.msid);
    if (c.item2 >= 0)
      w.WriteU8(2, static_cast<uint8_t>(c.item2));
    if (c.item4 >= 0)
      w.WriteU8(4, static_cast<uint8_t>(c.item4));
    const std::vector<uint8_t> body = Body(w);
    auto mc = ReadQosModifyCodec(body.data(), body.size());
    EXPECT_EQ(c.want_msid, mc->msid);
    EXPECT_EQ(c.type, mc->type);
    EXPECT_EQ(c.remove_ns, mc->remove_ns);
    EXPECT_EQ(0, mc->modify_codec_max_qp);
  }
  auto mc = QosMsgParamModifyCodec::Create();
  mc->msid = "v";
  mc->remove_ns = 1;
  std::vector<uint8_t> out;
  uint8_t type = 0;
  ASSERT_TRUE(WriteQosNotifyBody(*mc, &out, &type));
  EXPECT_EQ(3, type);
  // The name goes out as item 1 and remove_ns as item 4 with value 1; item 2 must not appear.
  EXPECT_EQ((std::vector<uint8_t>{1, 0, 1, 'v', 4, 0, 1, 1}), out);

  // Three items with tag 1: "a", an empty one and "b". The empty one must not become a track.
  std::vector<uint8_t> labels = {1, 0, 1, 'a', 1, 0, 0, 1, 0, 1, 'b'};
  auto info = ReadQosSubInfo(labels.data(), labels.size());
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), info->tracks);
  EXPECT_FALSE(WriteQosNotifyBody(*info, &out, &type));

  // Under three bytes: every field keeps its initial value.
  const uint8_t two[] = {1, 0};
  auto up = ReadQosUpStream(two, sizeof(two));
  EXPECT_EQ(0, up->rtt_ms);
  EXPECT_TRUE(up->streams.empty());
  EXPECT_TRUE(ReadQosSubInfo(two, 2)->tracks.empty());
  // A null pointer is accepted together with size 0.
  EXPECT_TRUE(ReadQosModifyCodec(nullptr, 0)->msid.empty());

  EXPECT_EQ(7, QosEventCodeOfNotifyType(2));
  EXPECT_EQ(10, QosEventCodeOfNotifyType(7));
  EXPECT_EQ(0, QosEventCodeOfNotifyType(6));
}

// A notify body as large as an item can carry (64 KB): ≈21,800 mostly
// empty items, a track name among them every thousand, and a cut item at
// the end. The list is read in one pass (item by item it rescanned from the
// start: ≈1.5·n² steps, about a second of the signalling thread). The time
// is printed for the record, never asserted.
TEST(QosMsgParamTest, AFullNotifyBodyOfItemsIsReadInOnePass) {
  std::vector<uint8_t> body;
  std::vector<std::string> want;
  for (int i = 0; i < 21830; ++i) {
    // Hits i = 999, 1999 and so on up to 20999, which gives 21 names, 'a' to 'u'.
    if (i % 1000 == 999) {
      want.push_back(std::string(1, static_cast<char>('a' + i / 1000)));
      body.insert(body.end(), {1, 0, 1, static_cast<uint8_t>(want.back()[0])});
    } else {
      body.insert(body.end(), {1, 0, 0});
    }
  }
  body.insert(body.end(), {1, 0, 5, 'x'});  // claims more than is left
  // 21830 items of three bytes, 21 name bytes and the four-byte tail make 65515, just under the
  // limit.
  ASSERT_LE(body.size(), 65535u);

  const auto start = std::chrono::steady_clock::now();
  auto info = ReadQosSubInfo(body.data(), body.size());
  const double ms = std::chrono::duration<double, std::milli>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  std::printf("[ figure ] %zu-byte notify of 21830 items read in %.2f ms\n",
              body.size(), ms);
  EXPECT_EQ(want, info->tracks);

  const TLVReader r(body.data(), body.size(), /*has_head=*/false);
  // Count includes the cut item but Values leaves it out, hence 21831 against 21830.
  EXPECT_EQ(21831, r.Count(1));  // the cut item's head is in the view
  ASSERT_EQ(21830u, r.Values(1).size());
  EXPECT_TRUE(r.Values(2).empty());
  std::vector<uint8_t> nth;
  ASSERT_EQ(0, r.ReadBytes(1, &nth, 998));
  EXPECT_EQ(
      std::vector<uint8_t>(r.Values(1)[998].begin(), r.Values(1)[998].end()),
      nth);
}

TEST(QosMsgParamTest, HoldersShareOneRecord) {
  // Held by a base pointer as messages carry it; freed once at the end.
  rtc::scoped_refptr<avbase::ReferCountInterface> held;
  {
    // Both up and second go away with this block, so afterwards held alone keeps the record alive.
    auto up = QosMsgParamUpStream::Create();
    up->rtt_ms = 9;
    held = up;
    rtc::scoped_refptr<avbase::ReferCountInterface> second = held;
  }
  EXPECT_EQ(9, static_cast<QosMsgParamUpStream*>(held.get())->rtt_ms);
  held = nullptr;
}

}  // namespace
}  // namespace zephnet
