// Our codec against the independent Python one (test/servers/kolt.py), in
// both directions: what our writer builds parses there to the same record
// and is rebuilt byte for byte, and what Python builds parses here to the
// record Python reads from it.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netsdk/signaling/kolt/reliable_signaling.h"
#include "netsdk/signaling/kolt/signaling_catalogue.h"
#include "netsdk/signaling/kolt/trtc_rtcp_app.h"
#include "testing/pcap_writer.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "testing/subprocess.h"
#include "testing/tshark.h"

namespace zephnet {
namespace kolt {
namespace {

// Two lower-case digits per byte, high half first, with no separator: 0xA5 gives "a5". Both the
// JSON records and the tshark check compare this text directly, so the form must not change.
std::string Hex(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xF];
  }
  return out;
}
// An empty buffer gives "", so in the JSON an item that is absent and one that is empty look the
// same.
std::string Hex(const ByteBuffer& b) {
  return Hex(b.data(), b.size());
}

// Reads two digits at a time; a single digit left at the end is dropped, so "0a1" gives the one
// byte 0x0a. A pair such as "zz" makes std::stoi throw.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(
        static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A tiny JSON writer: the records hold ASCII text only.
std::string Q(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // In printable ASCII only these two characters need escaping. Binary fields are therefore
    // turned into hex before they are quoted.
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "\"";
}
// For buffers that hold text, such as a msid. Binary content has to go through Hex first.
std::string Q(const ByteBuffer& b) {
  return Q(std::string(b.begin(), b.end()));
}
// long long holds every unsigned 32-bit value, so 0xFFFFFFFF is written as 4294967295 and not as
// -1.
std::string N(long long v) {
  return std::to_string(v);
}
// Quotes the keys but inserts the values as they are, so each value must already be JSON, made by
// Q, N, Arr or Obj. A size above 1 means that something follows the opening brace, and only then
// is a comma needed.
std::string Obj(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string out = "{";
  for (const auto& [k, v] : kv)
    out += (out.size() > 1 ? ", " : "") + Q(k) + ": " + v;
  return out + "}";
}
// Like Obj, expects items that are already JSON; an empty list gives "[]". Use Strings for plain
// text.
std::string Arr(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& v : items)
    out += (out.size() > 1 ? ", " : "") + v;
  return out + "]";
}
std::string Strings(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const std::string& s : items)
    quoted.push_back(Q(s));
  return Arr(quoted);
}

// Serves both the SDP and the session block, which carry the same kind of head. The key names are
// shared with kolt.py, so a key renamed here has to be renamed there as well.
std::string HeadJson(const MiniSdpHead& h) {
  return Obj({{"present", N(h.present)},
              {"sdp_version", N(h.sdp_version)},
              {"rtp_ext", Q(Hex(h.rtp_ext))},
              {"caps", Q(Hex(h.caps))},
              {"extra", Q(Hex(h.extra))},
              {"flag", N(h.flag)},
              {"attr_text", Q(h.attributes.text)},
              {"attr_value", N(h.attributes.value)}});
}

// Codec, FEC, RTX and RED settings stay as raw hex, so the two sides are compared on the exact
// bytes of each item and not on a decoded meaning. Of a track's two switches only active is
// written; enable does not appear in the JSON.
std::string SdpJson(const MiniSdp& sdp) {
  std::vector<std::string> audio, video;
  for (const MiniSdpAudioTrack& a : sdp.audio_tracks) {
    audio.push_back(Obj({{"active", N(a.active)},
                         {"pt", N(a.pt)},
                         {"msid", Q(a.msid)},
                         {"ssrc", N(a.ssrc)},
                         {"codec_config", Q(Hex(a.codec_config))},
                         {"bitrate", Q(Hex(a.bitrate))},
                         {"aac_config", Q(Hex(a.aac_config))},
                         {"opus_config", Q(Hex(a.opus_config))},
                         {"trans_config", Q(Hex(a.trans_config))},
                         {"fec_alg", Q(Hex(a.fec_alg))},
                         {"fec_config", Q(Hex(a.fec_config))},
                         {"rtx_config", Q(Hex(a.rtx_config))},
                         {"red_config", Q(Hex(a.red_config))}}));
  }
  for (const MiniSdpVideoTrack& v : sdp.video_tracks) {
    // Each entry becomes a hex string of its own, so the number and order of the entries are
    // compared too, which one joined string would hide.
    std::vector<std::string> correlative;
    for (const ByteBuffer& e : v.correlative_msids)
      correlative.push_back(Q(Hex(e)));
    video.push_back(Obj({{"active", N(v.active)},
                         {"pt", N(v.pt)},
                         {"msid", Q(v.msid)},
                         {"ssrc", N(v.ssrc)},
                         {"codec", N(v.codec)},
                         {"trans_config", Q(Hex(v.trans_config))},
                         {"fec_alg", Q(Hex(v.fec_alg))},
                         {"fec_config", Q(Hex(v.fec_config))},
                         {"rtx_config", Q(Hex(v.rtx_config))},
                         {"red_config", Q(Hex(v.red_config))},
                         {"sps", Q(Hex(v.sps))},
                         {"pps", Q(Hex(v.pps))},
                         {"vps", Q(Hex(v.vps))},
                         {"correlative", Arr(correlative)},
                         {"msid_info", Q(Hex(v.msid_info))},
                         {"ltr", N(v.ltr)},
                         {"rcc", N(v.rcc)}}));
  }
  return Obj({{"head", HeadJson(sdp.head)},
              {"audio", Arr(audio)},
              {"video", Arr(video)}});
}

// The session as the client writes it, and as the client reads it.
std::string SessionOut(const SessionBlock& s) {
  // Leaves out the redirect address and info, which belong to the half that a server writes.
  return Obj({{"cookie", Q(s.cookie)},
              {"head", HeadJson(s.head)},
              {"flag", N(s.flag)}});
}
std::string SessionIn(const SessionBlock& s) {
  // Leaves out flag, which is in the client's half only. SessionServer below holds the fields of
  // both.
  return Obj({{"cookie", Q(s.cookie)},
              {"head", HeadJson(s.head)},
              {"redirect_ip", Q(s.redirect_ip)},
              {"redirect_port", N(s.redirect_port)},
              {"info", Q(s.info)}});
}
// A server's session block: both halves.
std::string SessionServer(const SessionBlock& s) {
  return Obj({{"cookie", Q(s.cookie)},
              {"head", HeadJson(s.head)},
              {"flag", N(s.flag)},
              {"redirect_ip", Q(s.redirect_ip)},
              {"redirect_port", N(s.redirect_port)},
              {"info", Q(s.info)}});
}

// Used for responses in both directions, so a code and text built here and one received are
// written in the same form.
std::string CodeJson(const CodeResponse& c) {
  return Obj({{"code", N(c.code)}, {"text", Q(c.text)}});
}

// The record a received message carries, as JSON.
std::string ReceivedJson(const SignalingMessage& m) {
  // Nothing in the pointer tells its type; msg_type and sub_type together decide it. Each cast
  // below must therefore match the record that the parser attaches for that pair.
  const void* x = m.extra_data;
  // Checked before sub_type, because a temporary response carries just a trace id in a ByteBuffer
  // whatever request it answers.
  if (m.msg_type == kMsgTypeTempResponse)
    return Obj({{"trace_id", Q(*static_cast<const ByteBuffer*>(x))}});
  if (m.msg_type == kMsgTypeRequest) {
    switch (m.sub_type) {
      case kSubTypeStop: {
        const auto* p = static_cast<const StopParam*>(x);
        return Obj(
            {{"url", Q(p->url)}, {"code", N(p->code)}, {"text", Q(p->text)}});
      }
      case kSubTypeDisconnect: {
        const auto* p = static_cast<const DisconnectParam*>(x);
        return Obj({{"code", N(p->code)}, {"text", Q(p->text)}});
      }
      case kSubTypeCtrl: {
        const auto* p = static_cast<const CtrlParam*>(x);
        return Obj({{"url", Q(p->url)},
                    {"value", N(p->value)},
                    {"msids", Strings(p->msids)}});
      }
      case kSubTypeNotify: {
        const auto* p = static_cast<const NotifyParam*>(x);
        return Obj({{"notify_type", N(p->notify_type)},
                    {"flag", N(p->flag)},
                    {"body", Q(Hex(p->body))}});
      }
    }
    // A request of another sub type still yields an entry, so the list of records stays in step
    // with the packets that were parsed.
    return "null";
  }
  // Only final responses are left at this point.
  switch (m.sub_type) {
    case kSubTypeCon: {
      const auto* p = static_cast<const ConnectResponse*>(x);
      return Obj({{"code", N(p->code)},
                  {"text", Q(p->text)},
                  {"trace_id", Q(p->trace_id)},
                  {"session", SessionIn(p->session)}});
    }
    case kSubTypePub: {
      const auto* p = static_cast<const PubResponse*>(x);
      return Obj({{"code", N(p->code)},
                  {"text", Q(p->text)},
                  {"trace_id", Q(p->trace_id)},
                  {"session", SessionIn(p->session)},
                  {"sdp", SdpJson(p->mini_sdp)}});
    }
    // The JSON equals that of PUB, but the record is a different type, so the two cases cannot
    // share one cast.
    case kSubTypeSub: {
      const auto* p = static_cast<const SubResponse*>(x);
      return Obj({{"code", N(p->code)},
                  {"text", Q(p->text)},
                  {"trace_id", Q(p->trace_id)},
                  {"session", SessionIn(p->session)},
                  {"sdp", SdpJson(p->mini_sdp)}});
    }
    // Both updates are answered with the same record type, so here one case is enough.
    case kSubTypePubUpdate:
    case kSubTypeSubUpdate: {
      const auto* p = static_cast<const UpdResponse*>(x);
      return Obj({{"code", N(p->code)},
                  {"text", Q(p->text)},
                  {"msids", Strings(p->msids)}});
    }
    case kSubTypeRefresh: {
      const auto* p = static_cast<const RefreshResponse*>(x);
      return Obj({{"code", N(p->code)}, {"session", SessionIn(p->session)}});
    }
    default:
      // Covers the sub types whose response is only a code and a text, such as NOTI and STOP. A
      // response with a record of its own needs its own case above, or it would be read as the
      // wrong type.
      return CodeJson(*static_cast<const CodeResponse*>(x));
  }
}

// Collects what a reliable layer sends.
class WireReliableSink : public RtcpAppSignalReliableCallback {
 public:
  int SendDataForSignalReliable(const uint8_t* d,
                                size_t n,
                                int,
                                const std::string&,
                                uint16_t) override {
    // Copies each packet, since only a pointer and a length are passed. The order of sending is
    // kept, and ReliableCases depends on it when it matches packets to sequence numbers by index.
    sent.emplace_back(d, d + n);
    return 0;
  }
  void RecvDataForSignalReliable(const uint8_t*, size_t) override {}
  void OnMsgAcked(uint16_t) override {}
  void OnTransportSnAcked(uint16_t) override {}
  std::vector<std::vector<uint8_t>> sent;
};

// The reliable head and ACKs our layer writes, with what they must say.
std::vector<std::string> ReliableCases(std::vector<std::string>* acks) {
  std::vector<std::string> reliable;
  WireReliableSink tx_sink;
  RtcpAppSignalReliable tx;
  tx.SetCallback(&tx_sink);
  TrtcRtcpApp app;
  uint8_t role = 1;
  // One heartbeat request with msg_id 7 serves as the payload of every send, so the packets differ
  // only in what the reliable layer adds.
  SignalingMessage m{7, 0, kSubTypeHeartbeat, kMsgTypeRequest, &role};
  std::vector<uint8_t> plain(4096);
  // Build fills the 4096-byte buffer and returns the length used; cutting to that length keeps
  // unused bytes out of the packet and its hex.
  plain.resize(app.Build(m, plain.data(), plain.size(), 3));
  for (bool is_reliable : {true, true, false}) {
    tx.SendMsgForReliable(plain.data(), plain.size(), is_reliable, 0, "", 7,
                          true);
  }
  // Expected sequence numbers, in the order of the three sends above: the two reliable ones count
  // 0 and 1, the unreliable one carries 0. A change to that loop needs a matching change here and
  // in the i < 2 test.
  const int sns[] = {0, 1, 0};
  for (size_t i = 0; i < tx_sink.sent.size(); ++i) {
    reliable.push_back(
        Obj({{"hex", Q(Hex(tx_sink.sent[i].data(), tx_sink.sent[i].size()))},
             {"reliable", i < 2 ? "true" : "false"},
             {"sn", N(sns[i])},
             {"plain", Q(Hex(plain.data(), plain.size()))}}));
  }
  // Receiving 0, 2, 3 and then 0, 3 on fresh layers.
  struct Expect {
    std::vector<int> arrivals;
    std::vector<std::string> acks;  // "ack;sack;nack", each JSON
  };
  // In each pair the second number counts what follows the first. After 0 and 2 the sack is [2,
  // 0], only 2; once 3 has come it is [2, 1], 2 and 3. In the second run 1 and 2 are missing, so
  // the nack is [1, 1], while the single missing 1 of the first run gives no nack.
  const Expect kRuns[] = {
      {{0, 2, 3}, {"0;null;[]", "0;[2, 0];[]", "0;[2, 1];[]"}},
      {{0, 3}, {"0;null;[]", "0;[3, 0];[[1, 1]]"}},
  };
  for (const Expect& run : kRuns) {
    WireReliableSink rx_sink;
    RtcpAppSignalReliable rx;
    rx.SetCallback(&rx_sink);
    for (int sn : run.arrivals) {
      // Reuses the first reliable packet and changes only its sequence number, which sits
      // big-endian in bytes 15 and 16: arrival 3 is written as 00 03. It has to be sent[0] or
      // sent[1], as sent[2] was not sent reliably.
      std::vector<uint8_t> p = tx_sink.sent[0];
      p[15] = static_cast<uint8_t>(sn >> 8);
      p[16] = static_cast<uint8_t>(sn);
      rx.OnReceiveData(p.data(), p.size());
    }
    // Bounded by both lists, so too many or too few ACKs cannot lead past an end; the EXPECT after
    // the loop then reports the difference. One ACK per arrival is expected.
    for (size_t i = 0; i < rx_sink.sent.size() && i < run.acks.size(); ++i) {
      const std::string& e = run.acks[i];
      // Cuts the text at its semicolons, which never occur inside the JSON parts. For "0;[2,
      // 0];[]" c1 is 1 and c2 is 8, which gives "0", "[2, 0]" and "[]".
      const size_t c1 = e.find(';');
      const size_t c2 = e.find(';', c1 + 1);
      acks->push_back(
          Obj({{"hex", Q(Hex(rx_sink.sent[i].data(), rx_sink.sent[i].size()))},
               {"ack", e.substr(0, c1)},
               {"sack", e.substr(c1 + 1, c2 - c1 - 1)},
               {"nack", e.substr(c2 + 1)}}));
    }
    EXPECT_EQ(run.acks.size(), rx_sink.sent.size());
  }
  return reliable;
}

// Puts requests, final and temporary responses into one list in the order of arrival. The JSON is
// made inside the callback, so nothing depends on extra_data after Parse has returned.
class JsonHandler : public TrtcRtcpAppInterface::TrtcRtcpAppHandlerInterface {
 public:
  void OnRequest(const SignalingMessage& m) override {
    records.push_back(ReceivedJson(m));
  }
  void OnFinalResponse(const SignalingMessage& m) override {
    records.push_back(ReceivedJson(m));
  }
  void OnTempResponse(const SignalingMessage& m) override {
    records.push_back(ReceivedJson(m));
  }
  void OnMobility(const std::string&) override {}
  std::vector<std::string> records;
};

// An SDP with many optional items filled, used in both directions: in the client's PUB and update,
// and in the server's answer. Between them, the two audio tracks cover the items both present and
// empty.
MiniSdp FullSdp() {
  MiniSdp sdp;
  MiniSdpAudioTrack a;
  a.enable = 1;
  a.pt = 111;
  a.msid = {'a', 'u'};
  // The top bit is set, so a reader that treated the SSRC as signed would not give 2694881440.
  a.ssrc = 0xA0A0A0A0;
  a.codec_config = MakeAudioCodecConfig({2, 48000, 2});
  a.bitrate = MakeBitrateConfig({64, 16, 32});
  a.opus_config = {0x40};
  a.trans_config = MakeTransConfig(3, true, true, 1, true);
  a.fec_alg = {2};
  a.fec_config = MakeFecConfig({2, 98, 1, 2});
  a.rtx_config = MakeRtxConfig({112, 111, 3});
  a.red_config = MakeRedConfig({1, 127});
  // Starts as a copy, so whatever the first track sets is carried over unless it is cleared or
  // replaced below. A new optional item added above has to be cleared here as well if this track
  // is to stay without it.
  MiniSdpAudioTrack aac = a;
  aac.codec_config = MakeAudioCodecConfig({1, 44100, 1});
  aac.opus_config.clear();
  aac.aac_config = {0x12, 0x08};
  aac.trans_config = MakeTransConfig(1, false, false, 0, false);
  aac.fec_alg.clear();
  aac.fec_config.clear();
  aac.rtx_config.clear();
  aac.red_config.clear();
  // Makes this the one inactive track, so that active is tested with a value set on purpose.
  aac.active = 0;
  sdp.audio_tracks = {a, aac};
  MiniSdpVideoTrack v;
  v.enable = 1;
  v.pt = 100;
  v.msid = {'v'};
  v.ssrc = 7;
  v.codec = 2;
  v.trans_config = MakeTransConfig(2, true, true, 2, true);
  v.fec_alg = {1, 2};
  v.fec_config = MakeFecConfig({2, 96, 7, 8});
  // The 100 in the middle is this track's own pt, just as the audio RTX config repeats 111.
  v.rtx_config = MakeRtxConfig({101, 100, 9});
  v.red_config = MakeRedConfig({1, 98});
  v.sps = {1, 2};
  v.pps = {3};
  v.vps = {4};
  v.correlative_msids = {MakeCorrelativeMsid({"small", {1, 2, 3, 4, 5}})};
  v.msid_info = MakeMsidInfo({3, 2, 1500, 200, 800});
  v.ltr = 1;
  v.rcc = 1;
  sdp.video_tracks = {v};
  return sdp;
}

// Used for the PUB request and the server's session block. The SUB and CON cases leave their heads
// at the defaults, so a filled and an untouched head both go over the wire.
MiniSdpHead FullHead() {
  MiniSdpHead h;
  h.present = 1;
  h.rtp_ext = {3, 1, 2, 5};
  h.attributes.text = {'2', '0'};
  h.caps = {0x80};
  h.flag = 1;
  return h;
}

// One packet for the client to write and what Python must read from it. record is borrowed and
// untyped: it has to point to the type that belongs to sub_type and kind, and must live until
// Build has run. Kind 0 is a request, 1 a final and 2 a temporary response.
struct OursCase {
  uint32_t sub_type;
  uint32_t kind;
  uint16_t msg_id;
  uint8_t version;
  const void* record;
  std::string json;
};

// A file that cannot be opened gives the same "" as an empty one, so a caller learns of a script
// that did not finish from the check in run, not from here.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs in a fixed order. The client's packets and the server's records go into cases.json; "check"
// verifies the former and returns the latter as packets; these are parsed here and written to
// parsed.json; "compare" then sets that against cases.json. Each step reads a file that the step
// before has written.
TEST(KoltWireTest, BothCodecsAgree) {
  TAVO_REQUIRE_PEERS(::test::PyOracle::MissingReason({}));
  const std::string script =
      std::string(TAVO_SOURCE_DIR) + "/test/servers/kolt.py";

  // What the client writes.
  PubParam pub;
  pub.url = "kolt://127.0.0.1/live/s1";
  pub.mini_sdp = FullSdp();
  pub.stream_mode = 1;
  pub.session.cookie = "c00k";
  pub.session.flag = 1;
  pub.session.head = FullHead();
  // Leaves the SDP and the session untouched, unlike the PUB above, so the writer is also tested
  // with empty blocks.
  SubParam sub;
  sub.url = "kolt://127.0.0.1/live/s1";
  sub.stream_mode = 0;
  sub.msids = {"au", "v"};
  // Sent below as a SUB update, although the type is named for PUB. Its msid updates are expected
  // as [number, msid] pairs.
  PubUpdParam pubu;
  pubu.url = "u";
  pubu.mini_sdp = FullSdp();
  pubu.msid_updates = {{0, "au"}, {2, "v"}};
  StopParam stop{"kolt://x", 0, ""};
  DisconnectParam disc{0, "bye"};
  // Single values get variables of their own because the table stores addresses; they must stay
  // alive until the loop over kOurs is done.
  uint8_t role = 2;
  uint16_t mtu = 1200;
  MtuEndParam mtue{1200, 1};
  // The largest 32-bit value, which has to come back as 4294967295.
  CtrlParam ctrl{"c", 0xFFFFFFFF, {"m1", "m2"}};
  // All four bytes of 0x12345678 differ, so a wrong byte order would show. The body is itself an
  // item, type 1 with length 1 and value 7, but it is passed on as raw bytes and compared as hex.
  NotifyParam noti{0x12345678, 3, {0x01, 0x00, 0x01, 0x07}, 1};
  ByteBuffer nwrf = {'k', '?', 'a', '=', '1'};
  ConnectParam con;
  con.url = "con";
  CodeResponse ok{200, "finalresp"};
  ByteBuffer trace = {'t', '1'};
  // The msg_ids run from 1 to 15, so each packet can be traced to its row. SUB and the refresh use
  // version 3, the others version 2, so the version is tested as an argument and not as a
  // constant.
  const OursCase kOurs[] = {
      {kSubTypePub, 0, 1, 2, &pub,
       Obj({{"url", Q(pub.url)},
            {"sdp", SdpJson(pub.mini_sdp)},
            {"stream_mode", "1"},
            {"session", SessionOut(pub.session)}})},
      {kSubTypeSub, 0, 2, 3, &sub,
       Obj({{"url", Q(sub.url)},
            {"sdp", SdpJson(sub.mini_sdp)},
            {"stream_mode", "0"},
            {"subscribe_flag", "0"},
            {"msids", Strings(sub.msids)},
            {"session", SessionOut(sub.session)}})},
      {kSubTypeSubUpdate, 0, 3, 2, &pubu,
       Obj({{"url", Q("u")},
            {"sdp", SdpJson(pubu.mini_sdp)},
            {"updates", "[[0, \"au\"], [2, \"v\"]]"}})},
      {kSubTypeStop, 0, 4, 2, &stop,
       Obj({{"url", Q(stop.url)}, {"code", "0"}, {"text", Q("")}})},
      {kSubTypeDisconnect, 0, 5, 2, &disc,
       Obj({{"code", "0"}, {"text", Q("bye")}})},
      {kSubTypeHeartbeat, 0, 6, 2, &role, Obj({{"role", "2"}})},
      {kSubTypeMtuDetect, 0, 7, 2, &mtu, Obj({{"value", "1200"}})},
      {kSubTypeMtuEnd, 0, 8, 2, &mtue, Obj({{"value", "1200"}, {"flag", "1"}})},
      {kSubTypeCtrl, 0, 9, 2, &ctrl,
       Obj({{"url", Q("c")},
            {"value", N(0xFFFFFFFF)},
            {"msids", Strings(ctrl.msids)}})},
      {kSubTypeNotify, 0, 10, 2, &noti,
       Obj({{"notify_type", "3"},
            {"flag", "1"},
            {"body", Q("01000107")},
            {"value", N(0x12345678)}})},
      {kSubTypeRefresh, 0, 11, 3, &nwrf, Obj({{"url", Q(nwrf)}})},
      {kSubTypeCon, 0, 12, 2, &con,
       Obj({{"url", Q("con")}, {"session", SessionOut(con.session)}})},
      {kSubTypeNotify, 1, 13, 2, &ok, CodeJson(ok)},
      {kSubTypeStop, 1, 14, 2, &ok, CodeJson(ok)},
      {kSubTypeHeartbeat, 2, 15, 2, &trace, Obj({{"trace_id", Q("t1")}})},
  };
  TrtcRtcpApp app;
  std::vector<std::string> ours;
  for (const OursCase& c : kOurs) {
    // A SignalingMessage has a single non-const extra_data pointer for every use, so the const of
    // the table has to be cast away.
    SignalingMessage m{c.msg_id, 0, c.sub_type, c.kind,
                       const_cast<void*>(c.record)};
    std::vector<uint8_t> packet(4096);
    packet.resize(app.Build(m, packet.data(), packet.size(), c.version));
    ours.push_back(Obj({{"sub_type", N(c.sub_type)},
                        {"kind", N(c.kind)},
                        {"msg_id", N(c.msg_id)},
                        {"version", N(c.version)},
                        {"hex", Q(Hex(packet.data(), packet.size()))},
                        {"record", c.json}}));
  }

  // What the server writes.
  SessionBlock server;
  server.cookie = "c00k";
  server.redirect_ip = "127.0.0.2";
  server.redirect_port = 1106;
  server.info = "i";
  server.head = FullHead();
  // One full answer serves the PUB, SUB and CON responses, so three readers must find the same
  // session and SDP in it.
  const std::string answer = Obj({{"code", "601"},
                                  {"text", Q("cookie")},
                                  {"trace_id", Q("tr")},
                                  {"session", SessionServer(server)},
                                  {"sdp", SdpJson(FullSdp())}});
  // Kinds 0, 1 and 2 all occur, so each of the three recording methods of JsonHandler is used.
  // Keep one record per packet, since the parsed records are collected in this same order. Some
  // values, such as 99 in the notification, are written although ReceivedJson does not report
  // them.
  const std::vector<std::string> theirs = {
      Obj({{"sub_type", "1"},
           {"kind", "1"},
           {"msg_id", "1"},
           {"record", answer}}),
      Obj({{"sub_type", "2"},
           {"kind", "1"},
           {"msg_id", "2"},
           {"record", answer}}),
      Obj({{"sub_type", "0"},
           {"kind", "1"},
           {"msg_id", "3"},
           {"record", answer}}),
      Obj({{"sub_type", "3"},
           {"kind", "1"},
           {"msg_id", "4"},
           {"record", Obj({{"code", "200"},
                           {"text", Q("")},
                           {"msids", Strings({"a", "b", "c"})}})}}),
      Obj({{"sub_type", "7"},
           {"kind", "1"},
           {"msg_id", "5"},
           {"record", Obj({{"code", "503"}, {"text", Q("busy")}})}}),
      Obj({{"sub_type", "8"},
           {"kind", "1"},
           {"msg_id", "6"},
           {"record", Obj({{"code", "200"}, {"text", Q("dropped")}})}}),
      Obj({{"sub_type", "14"},
           {"kind", "1"},
           {"msg_id", "7"},
           {"record",
            Obj({{"code", "200"}, {"session", SessionServer(server)}})}}),
      Obj({{"sub_type", "5"},
           {"kind", "0"},
           {"msg_id", "8"},
           {"record",
            Obj({{"url", Q("s")}, {"code", "3"}, {"text", Q("kick")}})}}),
      Obj({{"sub_type", "6"},
           {"kind", "0"},
           {"msg_id", "9"},
           {"record", Obj({{"code", "4"}, {"text", Q("")}})}}),
      Obj({{"sub_type", "10"},
           {"kind", "0"},
           {"msg_id", "10"},
           {"record", Obj({{"url", Q("c")},
                           {"value", "5"},
                           {"msids", Strings({"x"})}})}}),
      Obj({{"sub_type", "11"},
           {"kind", "0"},
           {"msg_id", "11"},
           {"record", Obj({{"notify_type", "7"},
                           {"flag", "1"},
                           {"body", Q("0a0b")},
                           {"value", "99"}})}}),
      Obj({{"sub_type", "11"},
           {"kind", "1"},
           {"msg_id", "12"},
           {"record", Obj({{"code", "200"}, {"text", Q("ok")}})}}),
      Obj({{"sub_type", "1"},
           {"kind", "2"},
           {"msg_id", "13"},
           {"record", Obj({{"trace_id", Q("trace")}})}}),
  };

  ::test::PyOracle py;
  // Files are opened here by full path, while the script gets bare names, so the Python code has
  // to run with this folder as its working directory.
  const std::string cases = py.folder() + "/cases.json";
  {
    // The block closes the file, and so flushes it, before the script reads it.
    std::ofstream out(cases);
    std::vector<std::string> acks;
    // Also fills acks, so it has to run before Arr(acks) below.
    const std::vector<std::string> reliable = ReliableCases(&acks);
    out << Obj({{"ours", Arr(ours)},
                {"theirs", Arr(theirs)},
                {"acks", Arr(acks)},
                {"reliable", Arr(reliable)}});
  }
  auto run = [&](const std::string& args) {
    std::string error;
    // Builds a small Python program that runs the script as if from a command line; the run name
    // '__main__' makes its main part execute. The arguments are split at spaces, so "check
    // cases.json result.txt" becomes three, and a file name must not contain a space.
    const bool ok = py.Run("import runpy, sys\nsys.argv = ['kolt'] + '" + args +
                               "'.split()\nrunpy.run_path('" + script +
                               "', run_name='__main__')\n",
                           &error);
    EXPECT_TRUE(ok) << error;
  };
  run("check cases.json result.txt");
  std::istringstream result(ReadFile(py.folder() + "/result.txt"));
  std::vector<std::string> packets;
  // A line that starts with "hex: " is a packet built by Python, and substr(5) removes exactly
  // that prefix. Any other line is a complaint about one of our packets and becomes a failure of
  // its own.
  for (std::string line; std::getline(result, line);) {
    if (line.rfind("hex: ", 0) == 0)
      packets.push_back(line.substr(5));
    else
      ADD_FAILURE() << line;
  }
  // Stops here on a wrong count, since records and packets could no longer be matched by position.
  ASSERT_EQ(theirs.size(), packets.size());

  JsonHandler handler;
  TrtcRtcpApp rx;
  rx.SetHandler(&handler);
  for (const std::string& hex : packets) {
    const std::vector<uint8_t> packet = FromHex(hex);
    // Parse hands the record to the handler before it returns. A packet that is refused adds no
    // record, and its hex is printed to find it by.
    EXPECT_TRUE(rx.Parse(packet.data(), packet.size())) << hex;
  }
  {
    // Closed at the end of the block for the same reason as cases.json: the compare step reads it
    // next.
    std::ofstream out(py.folder() + "/parsed.json");
    out << Arr(handler.records);
  }
  run("compare cases.json parsed.json compared.txt");
  const std::string compared = ReadFile(py.folder() + "/compared.txt");
  // The script writes only differences, so agreement is an empty text; on failure the differences
  // appear in the test output.
  EXPECT_EQ("", compared);
}

// A packet analyser sees our APP framing as built.
TEST(KoltWireTest, TsharkReadsTheAppFraming) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"tshark"}));
  ::test::PyOracle scratch;  // a temporary folder
  const std::string pcap = scratch.folder() + "/kolt.pcap";
  TrtcRtcpApp app;
  StopParam stop{"abcde", 0, ""};
  uint8_t role = 1;
  ByteBuffer nwrf = {'r', 'e', 'f'};
  struct Sent {
    uint32_t sub_type;
    void* record;
    // Kept after writing, to be compared with the bytes that tshark reports.
    std::vector<uint8_t> packet;
  } sent[] = {{kSubTypeStop, &stop, {}},
              {kSubTypeHeartbeat, &role, {}},
              {kSubTypeRefresh, &nwrf, {}}};
  {
    ::test::PcapWriter writer(pcap);
    // The writer lives only in this block, so it is finished with the capture before tshark opens
    // it.
    ASSERT_TRUE(writer.ok());
    // Grows by 1000 for each packet, so the capture is in time order and its rows come back in the
    // order of sent.
    int64_t t = 1000000;
    for (Sent& s : sent) {
      SignalingMessage m{5, 0, s.sub_type, kMsgTypeRequest, s.record};
      s.packet.resize(4096);
      s.packet.resize(app.Build(m, s.packet.data(), s.packet.size(), 2));
      writer.WriteUdp(s.packet.data(), s.packet.size(), t += 1000, 40000,
                      50000);
    }
  }
  std::string error;
  // UDP does not say what it carries, so -d assigns port 50000 to the RTP dissector, which passes
  // RTCP packet types on to the RTCP one. The number must match the destination port used above.
  const auto rows = ::test::TsharkFields(
      pcap, {"-d", "udp.port==50000,rtp"},
      {"rtcp.app.subtype", "rtcp.app.name", "rtcp.app.data"}, &error);
  ASSERT_EQ(3u, rows.size()) << error;
  // The four-character names of the APP packets, in the order of sent; the loop uses one index for
  // both.
  const char* kNames[] = {"STOP", "HEBT", "NWRF"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(kNames[i]);
    ASSERT_EQ(3u, rows[i].size());
    EXPECT_EQ(std::to_string(sent[i].sub_type), rows[i][0]);
    EXPECT_EQ(kNames[i], rows[i][1]);
    std::string data = rows[i][2];
    // tshark may print bytes with colons between them; without the colons "0a:0b" has the form
    // that Hex gives.
    data.erase(std::remove(data.begin(), data.end(), ':'), data.end());
    // tshark reports the fixed fields separately, so the application data starts after the first
    // 12 bytes: the header word, the SSRC and the name.
    EXPECT_EQ(Hex(sent[i].packet.data() + 12, sent[i].packet.size() - 12),
              data);
  }
}

}  // namespace
}  // namespace kolt
}  // namespace zephnet
