/*
 * Checks the codec from both ends: packets that Build produces, and hand-framed packets that go
 * through Parse to a recording handler. BuildPacket drives the encoder, while Frame and Payload
 * assemble the headers without it, so parser tests do not rest on the encoder's framing. The
 * recorder copies a message and its record during the callback, and tests clear its list between
 * packets. The TLV and catalogue tests compare exact item bytes, then feed items through the
 * parser and compare the resulting fields.
 */
#include "netsdk/signaling/kolt/trtc_rtcp_app.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netsdk/signaling/kolt/signaling_catalogue.h"
#include "netsdk/signaling/kolt/tlv.h"
#include "testing/simulated_clock.h"

namespace zephnet {
namespace kolt {
namespace {

using Bytes = std::vector<uint8_t>;

// Keeps a copy of every dispatched message and of its record.
class RecordingAppHandler
    : public TrtcRtcpAppInterface::TrtcRtcpAppHandlerInterface {
 public:
  // One dispatched call. Keep fills at most the one record that matches the message and leaves the
  // rest at their defaults, so an unexpected default in a test can also mean that another kind or
  // subtype arrived. message.extra_data is just the pointer from the callback; read the copies
  // instead.
  struct Seen {
    std::string call;
    SignalingMessage message;
    ByteBuffer temp;
    StopParam stop;
    DisconnectParam disc;
    CtrlParam ctrl;
    NotifyParam noti;
    CodeResponse code;
    PubResponse pub;
    UpdResponse upd;
    RefreshResponse refresh;
  };

  void OnRequest(const SignalingMessage& m) override { Keep("req", m); }
  void OnFinalResponse(const SignalingMessage& m) override { Keep("final", m); }
  void OnTempResponse(const SignalingMessage& m) override { Keep("temp", m); }
  void OnMobility(const std::string& text) override {
    Seen s;
    s.call = "mobility:" + text;
    seen.push_back(std::move(s));
  }

  std::vector<Seen> seen;

 private:
  // extra_data is untyped, so the kind and subtype select the cast. The kind is tested first
  // because one subtype carries different records in a request and in a final response. The copy
  // has to happen here, as the record of a temporary response is a local variable of
  // TrtcRtcpApp::Parse.
  void Keep(const char* call, const SignalingMessage& m) {
    Seen s;
    s.call = call;
    s.message = m;
    const void* x = m.extra_data;
    if (m.msg_type == kMsgTypeTempResponse) {
      s.temp = *static_cast<const ByteBuffer*>(x);
    } else if (m.msg_type == kMsgTypeRequest) {
      if (m.sub_type == kSubTypeStop)
        s.stop = *static_cast<const StopParam*>(x);
      if (m.sub_type == kSubTypeDisconnect)
        s.disc = *static_cast<const DisconnectParam*>(x);
      if (m.sub_type == kSubTypeCtrl)
        s.ctrl = *static_cast<const CtrlParam*>(x);
      if (m.sub_type == kSubTypeNotify)
        s.noti = *static_cast<const NotifyParam*>(x);
    } else if (m.sub_type == kSubTypePub) {
      s.pub = *static_cast<const PubResponse*>(x);
    } else if (m.sub_type == kSubTypePubUpdate ||
               m.sub_type == kSubTypeSubUpdate) {
      s.upd = *static_cast<const UpdResponse*>(x);
    } else if (m.sub_type == kSubTypeRefresh) {
      s.refresh = *static_cast<const RefreshResponse*>(x);
    } else if (m.sub_type != kSubTypeCon && m.sub_type != kSubTypeSub) {
      // Reached by final responses of the remaining types. CON and SUB are left out, so for them
      // just the message is kept.
      s.code = *static_cast<const CodeResponse*>(x);
    }
    seen.push_back(std::move(s));
  }
};

Bytes BuildPacket(TrtcRtcpApp& app,
                  uint32_t sub_type,
                  uint32_t msg_type,
                  uint16_t msg_id,
                  void* extra,
                  uint8_t version = 2) {
  SignalingMessage m;
  m.sub_type = sub_type;
  m.msg_type = msg_type;
  m.msg_id = msg_id;
  m.extra_data = extra;
  // Build reports the length even when it copies nothing, so a packet over 4096 bytes would come
  // back as zeros. Records used here must stay below that.
  Bytes out(4096);
  out.resize(app.Build(m, out.data(), out.size(), version));
  return out;
}

// A packet as the server would frame it: APP header over a raw payload
// (head + items), filled to a word with 0xFF.
Bytes Frame(uint8_t sub_type, const Bytes& payload, const char* name = "NAME") {
  Bytes data = payload;
  while (data.size() % 4 != 0)
    data.push_back(0xFF);
  // Words minus one: 4 bytes of data give 16 / 4 - 1 = 3, and no data gives 2.
  const size_t words = (data.size() + 12) / 4 - 1;
  Bytes p = {static_cast<uint8_t>(0x80 | sub_type),
             204,
             static_cast<uint8_t>(words >> 8),
             static_cast<uint8_t>(words),
             0x11,
             0x22,
             0x33,
             0x44};
  p.insert(p.end(), name, name + 4);
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

// Puts a version 2 head before the items. kind fills the whole second byte, whose upper half
// TLVReader takes as reserved, so it should stay below 16.
Bytes Payload(uint8_t kind, uint16_t msg_id, const TLVWriter& items) {
  Bytes p = {2, kind, static_cast<uint8_t>(msg_id >> 8),
             static_cast<uint8_t>(msg_id)};
  const ByteView v = items.Data();
  p.insert(p.end(), v.begin(), v.end());
  return p;
}

TEST(KoltCodecTest, PacketFramingAndFiller) {
  TrtcRtcpApp app;
  // A heartbeat without a role byte: header and head only.
  Bytes hebt = BuildPacket(app, kSubTypeHeartbeat, kMsgTypeRequest, 7, nullptr);
  ASSERT_EQ(16u, hebt.size());
  EXPECT_EQ(0x87, hebt[0]);
  EXPECT_EQ(204, hebt[1]);
  EXPECT_EQ(0, hebt[2]);
  EXPECT_EQ(3, hebt[3]);  // words minus one
  EXPECT_EQ("HEBT", std::string(hebt.begin() + 8, hebt.begin() + 12));
  EXPECT_EQ((Bytes{2, 0, 0, 7}), Bytes(hebt.begin() + 12, hebt.end()));
  const uint32_t ssrc = app.GetSsrc();
  EXPECT_EQ(ssrc, static_cast<uint32_t>(hebt[4]) << 24 | hebt[5] << 16 |
                      hebt[6] << 8 | hebt[7]);

  // Type 12: name "UNKN", no request items even with a record.
  uint8_t role = 1;
  Bytes unknown = BuildPacket(app, kSubTypeUnknown, kMsgTypeRequest, 1, &role);
  EXPECT_EQ(16u, unknown.size());
  EXPECT_EQ("UNKN", std::string(unknown.begin() + 8, unknown.begin() + 12));
  // Three-letter names end with a blank (four printable characters, as
  // RTCP readers expect); version 3 goes into the head.
  ConnectParam con;
  Bytes c = BuildPacket(app, kSubTypeCon, kMsgTypeRequest, 1, &con, 3);
  EXPECT_EQ("CON ", std::string(c.begin() + 8, c.begin() + 12));
  EXPECT_EQ(3, c[12]);

  // 13 bytes of items after the head: three 0xFF, and the reader stops
  // there without a false match.
  StopParam stop{"abcde", 0, ""};  // item 3: 3 + 5, item 1: 3 + 2
  Bytes s = BuildPacket(app, kSubTypeStop, kMsgTypeRequest, 9, &stop);
  // 32 bytes in all: 4 + 13 = 17 bytes of payload are filled up to 20. The zero code is written,
  // while the empty text is left out.
  ASSERT_EQ(12u + 4 + 13 + 3, s.size());
  EXPECT_EQ((Bytes{0xFF, 0xFF, 0xFF}), Bytes(s.end() - 3, s.end()));
  EXPECT_EQ(s.size() / 4 - 1, static_cast<size_t>(s[3]));
  RecordingAppHandler h;
  TrtcRtcpApp rx;
  rx.SetHandler(&h);
  ASSERT_TRUE(rx.Parse(s.data(), s.size()));
  ASSERT_EQ(1u, h.seen.size());
  EXPECT_EQ("req", h.seen[0].call);
  EXPECT_EQ(9, h.seen[0].message.msg_id);
  EXPECT_EQ(ssrc, h.seen[0].message.ssrc);
  EXPECT_EQ("abcde", h.seen[0].stop.url);
  EXPECT_EQ("", h.seen[0].stop.text);
  // Read as an item, the filler is id 0xFF with length 0xFFFF, which runs past the end, so the
  // read returns 1 for not found. The real item 1 before it is still counted.
  TLVReader filler(s.data() + 16, s.size() - 16, false);
  ByteBuffer nothing;
  EXPECT_EQ(1, filler.ReadBytes(0xFF, &nothing));
  EXPECT_EQ(1, filler.Count(1));

  // Equal records give equal bytes (same SSRC in one object).
  EXPECT_EQ(s, BuildPacket(app, kSubTypeStop, kMsgTypeRequest, 9, &stop));
  // A buffer too small gets nothing, the length is still reported.
  uint8_t small[8] = {};
  // The ssrc of 0 has no effect, since Build takes the SSRC from the codec object.
  SignalingMessage m{9, 0, kSubTypeStop, kMsgTypeRequest, &stop};
  EXPECT_EQ(s.size(), app.Build(m, small, sizeof(small), 2));
  // The packet would begin with 0x85, so a zero here shows that not even a part was copied.
  EXPECT_EQ(0, small[0]);
}

TEST(KoltCodecTest, SsrcDrawIsNeverZeroAndFollowsTheClock) {
  std::set<uint32_t> seen;
  for (uint64_t seed :
       {0ull, 1ull, 0xFFFFFFFFFFFFFFFFull, 123456789ull, 1ull << 63}) {
    const uint32_t ssrc = DrawKoltSsrc(seed);
    EXPECT_NE(0u, ssrc);
    seen.insert(ssrc);
  }
  EXPECT_EQ(5u, seen.size());
  // A zero state draws the smallest value.
  EXPECT_EQ(1u, DrawKoltSsrc(0));
  // Seeded by the base clock's nanoseconds.
  rtc::ScopedSimulatedClock clock(5000);
  TrtcRtcpApp a;
  EXPECT_EQ(DrawKoltSsrc(5000ull * 1000 * 1000), a.GetSsrc());
}

TEST(KoltCodecTest, ParseDropsOrDispatchesByKindAndType) {
  RecordingAppHandler h;
  TrtcRtcpApp rx;
  rx.SetHandler(&h);
  TLVWriter none;
  TLVWriter trace;
  trace.WriteString(6, "trace-1");
  TLVWriter text;
  text.WriteU16(1, 200);
  text.WriteString(2, "ok");

  struct Case {
    const char* what;
    Bytes packet;
    bool parsed;
    const char* call;  // "" when nothing is dispatched
  };
  // Temporary responses pass whatever the subtype, so type 20 succeeds. Requests and final
  // responses depend on the catalogue: a CTRL final response is refused, and a STOP request may
  // lack its items where a PUB request may not.
  const Case kCases[] = {
      {"temp of PUB", Frame(1, Payload(2, 3, trace)), true, "temp"},
      {"temp of type 20", Frame(20, Payload(2, 3, none)), true, "temp"},
      {"kind 3", Frame(5, Payload(3, 3, none)), false, ""},
      {"MTUE final", Frame(9, Payload(1, 3, text)), false, ""},
      {"CON request", Frame(0, Payload(0, 3, none)), false, ""},
      {"CTRL final", Frame(10, Payload(1, 3, text)), false, ""},
      {"type 15 request", Frame(15, Payload(0, 3, none)), false, ""},
      {"HEBT final", Frame(7, Payload(1, 3, text)), true, "final"},
      {"DISC request", Frame(6, Payload(0, 3, text)), true, "req"},
      {"head only, STOP", Frame(5, {}), true, "req"},
      {"head only, PUB", Frame(1, {}), false, ""},
      {"not APP",
       [&] {
         Bytes p = Frame(5, Payload(0, 1, none));
         p[1] = 200;
         return p;
       }(),
       false, ""},
      {"length past end",
       [&] {
         Bytes p = Frame(5, Payload(0, 1, none));
         // The field now says 4 words, 20 bytes with the first word, but the packet has 16.
         p[3] += 1;
         return p;
       }(),
       false, ""},
      {"version 1",
       [&] {
         Bytes p = Frame(5, Payload(0, 1, none));
         // 0x45 keeps subtype 5 and changes just the top two bits, from version 2 to 1.
         p[0] = 0x45;
         return p;
       }(),
       false, ""},
      {"padding count 0",
       [&] {
         Bytes p = Frame(5, Payload(0, 1, none));
         // Sets the padding bit, so the packet's last byte, until now the low half of the message
         // id, is read as the padding count.
         p[0] |= 0x20;
         p.back() = 0;
         return p;
       }(),
       false, ""},
      {"padding leaves 6 bytes",
       [&] {
         Bytes p = Frame(5, Payload(0, 1, none));
         p[0] |= 0x20;
         // 12 payload bytes less 2 leave 10, enough for SSRC and name but not a whole number of
         // words, so App::Parse refuses them.
         p.back() = 2;
         return p;
       }(),
       false, ""},
      {"padding of a whole word",
       [&] {
         Bytes p = Frame(5, Payload(0, 1, none));
         // The length field grows by a word too, so the payload is 16 bytes and, less 4 of
         // padding, 12 again: the same content as the packet without padding.
         p.insert(p.end(), {0, 0, 0, 4});
         p[3] += 1;
         p[0] |= 0x20;
         return p;
       }(),
       true, "req"},
      {"three bytes", Bytes{0x85, 204, 0}, false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    h.seen.clear();
    EXPECT_EQ(c.parsed, rx.Parse(c.packet.data(), c.packet.size()));
    if (*c.call == '\0') {
      EXPECT_TRUE(h.seen.empty());
    } else {
      ASSERT_EQ(1u, h.seen.size());
      EXPECT_EQ(c.call, h.seen[0].call);
    }
  }
  // The length is nonzero, so it is the null pointer that gets the call refused.
  EXPECT_FALSE(rx.Parse(nullptr, 10));

  // The 8-byte APP payload: a request, msg id 0, version 2, no items.
  h.seen.clear();
  // With no data the packet ends after the name, and the TLV reader keeps its default head values,
  // which are checked below.
  Bytes bare = Frame(5, {});
  ASSERT_TRUE(rx.Parse(bare.data(), bare.size()));
  EXPECT_EQ(0, h.seen[0].message.msg_id);
  EXPECT_EQ(0u, h.seen[0].message.msg_type);
  EXPECT_EQ("", h.seen[0].stop.url);

  // The temporary response carries item 6 (empty when absent).
  h.seen.clear();
  Bytes t1 = Frame(1, Payload(2, 3, trace));
  Bytes t2 = Frame(20, Payload(2, 3, none));
  rx.Parse(t1.data(), t1.size());
  rx.Parse(t2.data(), t2.size());
  ASSERT_EQ(2u, h.seen.size());
  EXPECT_EQ("trace-1",
            std::string(h.seen[0].temp.begin(), h.seen[0].temp.end()));
  EXPECT_TRUE(h.seen[1].temp.empty());
  EXPECT_EQ(20u, h.seen[1].message.sub_type);

  // Without a handler the kind decides the result all the same.
  rx.RemoveHandler();
  h.seen.clear();
  EXPECT_TRUE(rx.Parse(bare.data(), bare.size()));
  EXPECT_TRUE(h.seen.empty());
}

TEST(KoltCodecTest, IpSwitchPassesTheNameBytes) {
  RecordingAppHandler h;
  TrtcRtcpApp rx;
  rx.SetHandler(&h);
  Bytes full = Frame(13, {}, "ab1Z");
  // One byte short of a full name: accepted with an empty text, although the length field still
  // declares 12 bytes.
  Bytes eleven(full.begin(), full.begin() + 11);
  EXPECT_TRUE(rx.Parse(eleven.data(), eleven.size()));
  EXPECT_TRUE(rx.Parse(full.data(), full.size()));
  Bytes broken = full;
  // At 12 bytes the framing counts, so packet type 201 is dropped and adds no third entry.
  broken[1] = 201;
  EXPECT_FALSE(rx.Parse(broken.data(), broken.size()));
  ASSERT_EQ(2u, h.seen.size());
  EXPECT_EQ("mobility:", h.seen[0].call);
  EXPECT_EQ("mobility:ab1Z", h.seen[1].call);
}

TEST(KoltCodecTest, SetMsgIdNeedsAWholeHead) {
  TrtcRtcpApp app;
  Bytes p = BuildPacket(app, kSubTypeHeartbeat, kMsgTypeRequest, 1, nullptr);
  Bytes short15(p.begin(), p.begin() + 15);
  EXPECT_FALSE(app.SetMsgId(short15.data(), short15.size(), 0xABCD));
  // A refused call changes nothing, not even byte 14, which does exist in the short packet.
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 15), short15);
  EXPECT_TRUE(app.SetMsgId(p.data(), p.size(), 0xABCD));
  EXPECT_EQ(0xAB, p[14]);
  EXPECT_EQ(0xCD, p[15]);
}

// A handler that answers from inside OnRequest, under the codec's lock.
class AnsweringHandler : public RecordingAppHandler {
 public:
  explicit AnsweringHandler(TrtcRtcpApp* app) : app_(app) {}
  // Replaces the recording, so requests do not appear in seen. Dispatch holds no lock at this
  // point, and Build takes it itself. The answer can be a local because Build writes it into the
  // packet before returning. The message id is passed back so that the reply matches its request.
  void OnRequest(const SignalingMessage& m) override {
    CodeResponse answer{200, "finalresp"};
    SignalingMessage reply{m.msg_id, 0, m.sub_type, kMsgTypeFinalResponse,
                           &answer};
    built.resize(4096);
    built.resize(app_->Build(reply, built.data(), built.size(), 2));
  }
  Bytes built;

 private:
  TrtcRtcpApp* app_;
};

TEST(KoltCodecTest, HandlerMayBuildInsideItsCallback) {
  TrtcRtcpApp app;
  AnsweringHandler h(&app);
  app.SetHandler(&h);
  Bytes noti = Frame(11, Payload(0, 42, TLVWriter()));
  ASSERT_TRUE(app.Parse(noti.data(), noti.size()));
  // 12 bytes of header, 4 of head and 17 of items are filled to 36. Byte 0 is 0x80 | 11, byte 13
  // the final-response kind and byte 15 the low half of the id.
  ASSERT_GT(h.built.size(), 16u);
  EXPECT_EQ(0x8B, h.built[0]);
  EXPECT_EQ(1, h.built[13]);
  EXPECT_EQ(42, h.built[15]);
}

TEST(KoltTlvTest, ReadsStayInsideTheItems) {
  // [1: u16 7][2: "xy"][3: declared 1 byte (short u32)][4: declared 9 but 2]
  const Bytes items = {1, 0, 2, 0, 7, 2, 0, 2,    'x', 'y',
                       3, 0, 1, 5, 4, 0, 9, 0xAA, 0xBB};
  // false means that the bytes start with an item rather than a head. An item is an id byte, a
  // two-byte length with the high byte first, and the value. The integer and byte reads return 0
  // on success and 1 when no usable item is found.
  TLVReader r(items.data(), items.size(), false);
  uint16_t u16 = 0;
  uint32_t u32 = 99;
  uint8_t u8 = 0;
  EXPECT_EQ(0, r.ReadU16(1, &u16));
  EXPECT_EQ(7, u16);
  EXPECT_EQ(1, r.ReadU32(1, &u32));  // 2 bytes cannot be a u32
  EXPECT_EQ(1, r.ReadU32(3, &u32));
  EXPECT_EQ(99u, u32);
  EXPECT_EQ(0, r.ReadU8(3, &u8));
  EXPECT_EQ(5, u8);
  // The truncated item: seen by Count, not by any read.
  EXPECT_EQ(1, r.Count(4));
  EXPECT_EQ(1, r.ReadU8(4, &u8));
  ByteBuffer bytes;
  EXPECT_EQ(1, r.ReadBytes(4, &bytes));
  EXPECT_EQ("xy", r.ReadString(2));
  EXPECT_EQ("", r.ReadString(2, 1));
  // A longer item still reads its first 4 bytes as a u32.
  const Bytes longer = {18, 0, 6, 0, 0, 1, 2, 9, 9};
  TLVReader l(longer.data(), longer.size(), false);
  EXPECT_EQ(0, l.ReadU32(18, &u32));
  EXPECT_EQ(0x102u, u32);
  // Under three bytes hold no item; a head needs four bytes.
  const Bytes two = {1, 0};
  EXPECT_EQ(0, TLVReader(two.data(), two.size(), false).Count(1));
  TLVReader headless(two.data(), two.size(), true);
  // Too short for a head, so the default version 2 stands and both bytes are left as items.
  EXPECT_EQ(2, headless.version);
  EXPECT_EQ(2u, headless.items().size());
  const Bytes head = {3, 0xA2, 0x01, 0x02};
  TLVReader h(head.data(), head.size(), true);
  EXPECT_EQ(3, h.version);
  // The second byte, 0xA2, splits into reserved 0xA and kind 2.
  EXPECT_EQ(0xA, h.reserved);
  EXPECT_EQ(2, h.kind);
  EXPECT_EQ(0x102, h.msg_id);
}

// The catalogue's items, as written and as read back.
TEST(KoltCatalogueTest, RequestItemsAsWritten) {
  struct Case {
    const char* what;
    uint32_t sub_type;
    const void* record;
    Bytes items;
  };
  StopParam unsub{"u", 0, ""};
  PubParam pub;
  pub.url = "p";
  pub.stream_mode = 1;
  // The flag sits inside the session block: item 23 of 7 bytes holds item 3 with a 4-byte value.
  // The empty cookie adds no item.
  pub.session.flag = 1;
  SubParam sub;
  sub.url = "s";
  // The empty id in the middle must be skipped without ending the list.
  sub.msids = {"a", "", "b"};
  PubUpdParam pubu;
  pubu.url = "q";
  pubu.msid_updates = {{1, "m"}};
  uint8_t role = 3;
  uint16_t mtu = 1400;
  MtuEndParam mtue{1400, 1};
  CtrlParam ctrl{"c", 5, {"x"}};
  // The record's field order is not the wire order: the value comes first here but goes out last,
  // as item 25.
  NotifyParam noti{0x01020304, 2, {9, 9}, 1};
  ByteBuffer nwrf = {'r'};
  DisconnectParam disc{4, ""};
  // The expected bytes are written out literally, so a change in item ids, order or widths shows
  // up even when reader and writer change together. 1400 appears as 0x05, 0x78.
  const Case kCases[] = {
      {"STOP unsub", kSubTypeStop, &unsub, {3, 0, 1, 'u', 1, 0, 2, 0, 0}},
      {"PUB empty cookie",
       kSubTypePub,
       &pub,
       {3, 0, 1, 'p', 12, 0, 1, 1, 23, 0, 7, 3, 0, 4, 0, 0, 0, 1}},
      {"SUB no payload", kSubTypeSub, &sub, {3, 0,   1,  's', 12, 0,  1,
                                             0, 24,  0,  1,   0,  22, 0,
                                             1, 'a', 22, 0,   1,  'b'}},
      {"PUBU", kSubTypePubUpdate, &pubu, {3, 0, 1, 'q', 5, 0, 2, 1, 'm'}},
      {"HEBT", kSubTypeHeartbeat, &role, {40, 0, 1, 3}},
      {"MTUD", kSubTypeMtuDetect, &mtu, {10, 0, 2, 0x05, 0x78}},
      {"MTUE", kSubTypeMtuEnd, &mtue, {10, 0, 2, 0x05, 0x78, 11, 0, 1, 1}},
      {"CTRL",
       kSubTypeCtrl,
       &ctrl,
       {3, 0, 1, 'c', 18, 0, 4, 0, 0, 0, 5, 22, 0, 1, 'x'}},
      {"NOTI", kSubTypeNotify, &noti, {19, 0, 1, 2,  20, 0, 1, 1, 21, 0,
                                       2,  9, 9, 25, 0,  4, 1, 2, 3,  4}},
      {"NWRF", kSubTypeRefresh, &nwrf, {3, 0, 1, 'r'}},
      {"DISC", kSubTypeDisconnect, &disc, {1, 0, 2, 0, 4}},
      {"type 13", kSubTypeIpSwitch, &disc, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TLVWriter w;
    WriteRequestItems(c.sub_type, c.record, &w);
    EXPECT_EQ(c.items, Bytes(w.Data().begin(), w.Data().end()));
  }
  // Only STOP, DISC, CTRL and NOTI answer with items.
  CodeResponse ok{200, "finalresp"};
  for (uint32_t type = 0; type < 16; ++type) {
    TLVWriter w;
    // For these four, item 1 takes 3 + 2 bytes and item 2 takes 3 + 9, 17 in all. For the others
    // the function returns false and writes nothing.
    const bool has = type == 5 || type == 6 || type == 10 || type == 11;
    EXPECT_EQ(has, WriteResponseItems(type, &ok, &w)) << type;
    EXPECT_EQ(has ? 3u + 2 + 3 + 9 : 0u, w.Data().size()) << type;
  }
}

TEST(KoltCatalogueTest, ItemsAsRead) {
  RecordingAppHandler h;
  TrtcRtcpApp rx;
  rx.SetHandler(&h);
  // Returns a default Seen unless exactly one message arrived, so a dropped packet fails the
  // checks instead of indexing an empty list.
  auto parse = [&](uint8_t type, uint8_t kind, const TLVWriter& items) {
    h.seen.clear();
    Bytes p = Frame(type, Payload(kind, 1, items));
    EXPECT_TRUE(rx.Parse(p.data(), p.size()));
    return h.seen.size() == 1 ? h.seen[0] : RecordingAppHandler::Seen();
  };

  TLVWriter upd;
  upd.WriteU16(1, 200);
  for (const char* msid : {"a", "b", "c"})
    upd.WriteString(22, msid);
  // The writer never writes an empty item: splice one in after the code.
  Bytes raw(upd.Data().begin(), upd.Data().end());
  raw.insert(raw.begin() + 5, {22, 0, 0});
  Bytes p = Frame(3, [&] {
    // The head is written by hand because raw is plain bytes and Payload takes a writer: version
    // 2, final response, id 1.
    Bytes b = {2, 1, 0, 1};
    b.insert(b.end(), raw.begin(), raw.end());
    return b;
  }());
  h.seen.clear();
  ASSERT_TRUE(rx.Parse(p.data(), p.size()));
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), h.seen[0].upd.msids);

  TLVWriter ctrl;
  ctrl.WriteString(3, "url");
  const uint8_t wide[] = {0, 0, 1, 0, 0xEE, 0xEE};
  ctrl.WriteBytes(18, wide, sizeof(wide));
  // The first four bytes, 0, 0, 1, 0, make the value 256; the trailing 0xEE bytes do not count.
  EXPECT_EQ(256u, parse(10, 0, ctrl).ctrl.value);

  TLVWriter noti;
  noti.WriteU8(19, 7);
  noti.WriteU8(20, 1);
  noti.WriteString(21, "body");
  noti.WriteU32(25, 77);
  RecordingAppHandler::Seen n = parse(11, 0, noti);
  EXPECT_EQ(7, n.noti.notify_type);
  EXPECT_EQ(1, n.noti.flag);
  EXPECT_EQ(4u, n.noti.body.size());
  // Item 25 was sent with 77, but reading the request leaves value at 0.
  EXPECT_EQ(0u, n.noti.value);

  TLVWriter mtud;
  mtud.WriteU16(1, 200);
  mtud.WriteString(2, "text");
  RecordingAppHandler::Seen m = parse(8, 1, mtud);
  // A final response of subtype 8 is read for its code alone, while the same items on subtype 7
  // also give the text.
  EXPECT_EQ(200, m.code.code);
  EXPECT_EQ("", m.code.text);
  RecordingAppHandler::Seen hb = parse(7, 1, mtud);
  EXPECT_EQ("text", hb.code.text);

  // A PUB answer: mini SDP, trace id, session with a redirect and a head.
  TLVWriter head;
  // Blocks nest, so the innermost is filled first: head goes into session as item 7, audio into
  // sdp as item 2, and then sdp and session into pub.
  head.WriteU8(1, 1);
  const uint8_t ext[] = {1, 3, 4, 2};
  head.WriteBytes(2, ext, sizeof(ext));
  TLVWriter session;
  session.WriteString(1, "cookie");
  session.WriteString(4, "10.0.0.1");
  session.WriteU16(5, 1106);
  session.WriteBlock(7, head);
  TLVWriter audio;
  audio.WriteU8(1, 111);
  TLVWriter sdp;
  sdp.WriteBlock(2, audio);
  TLVWriter pub;
  pub.WriteU16(1, 601);
  pub.WriteString(6, "trace");
  pub.WriteBlock(4, sdp);
  pub.WriteBlock(23, session);
  pub.WriteString(14, "x");
  RecordingAppHandler::Seen r = parse(1, 1, pub);
  EXPECT_EQ(601, r.pub.code);
  EXPECT_EQ("trace", r.pub.trace_id);
  EXPECT_EQ(1u, r.pub.item14.size());
  EXPECT_EQ("cookie", r.pub.session.cookie);
  EXPECT_EQ("10.0.0.1", r.pub.session.redirect_ip);
  EXPECT_EQ(1106, r.pub.session.redirect_port);
  EXPECT_EQ(1, r.pub.session.head.present);
  EXPECT_EQ(4u, r.pub.session.head.rtp_ext.size());
  ASSERT_EQ(1u, r.pub.mini_sdp.audio_tracks.size());
  EXPECT_EQ(111, r.pub.mini_sdp.audio_tracks[0].pt);
  // Just the pt item was sent, so a missing enable item reads as 1.
  EXPECT_EQ(1, r.pub.mini_sdp.audio_tracks[0].enable);

  // An empty session item leaves the head absent.
  TLVWriter refresh;
  refresh.WriteU16(1, 200);
  RecordingAppHandler::Seen f = parse(14, 1, refresh);
  EXPECT_EQ(200, f.refresh.code);
  EXPECT_EQ(0, f.refresh.session.head.present);
}

TEST(KoltCatalogueTest, SessionHeadTravelsOnlyWhenPresent) {
  SessionBlock s;
  s.cookie = "k";
  TLVWriter without;
  WriteSessionBlock(s, &without);
  // With present unset, no item 7 is written and the block holds just the cookie.
  EXPECT_EQ((Bytes{1, 0, 1, 'k'}),
            Bytes(without.Data().begin(), without.Data().end()));
  s.head.present = 1;
  s.head.flag = 1;
  s.head.attributes.text = {'2', '0'};
  TLVWriter with;
  WriteSessionBlock(s, &with);
  SessionBlock back;
  // Reads into a fresh block, so the values checked below come from the bytes just written.
  ReadSessionBlock(with.Data().data(), with.Data().size(), &back);
  EXPECT_EQ("k", back.cookie);
  EXPECT_EQ(1, back.head.present);
  EXPECT_EQ(1, back.head.flag);
  EXPECT_EQ(s.head.attributes.text, back.head.attributes.text);
}

}  // namespace
}  // namespace kolt
}  // namespace zephnet
