// Chunking, message dispatch and commands of the RTMP client.
#include <stdlib.h>
#include <string.h>

#include <limits>
#include <new>

#include "output/rtmp/rtmp.h"
#include "output/rtmp/rtmp_log.h"

namespace avcore {
namespace {

// Header length by the two-bit header type, counting the first basic header byte but not the extra
// channel bytes. Type 1 is 8 bytes: 1 basic byte, then 3 of time, 3 of body size and 1 of packet
// type.
const int kPacketSize[] = {12, 8, 4, 1};

// Below this a peer bandwidth would make the client acknowledge nearly every
// read; smaller announcements are raised to it.
constexpr int kMinClientBW = 1024;

// These names go on the wire and are compared with what the server sends, so spelling and case are
// part of the protocol. HandleInvoke also compares the names of pending calls with plain literals
// such as "connect", which must stay equal to the names sent here.
const AVal av_connect = AVC("connect");
const AVal av_app = AVC("app");
const AVal av_type = AVC("type");
const AVal av_nonprivate = AVC("nonprivate");
const AVal av_flashVer = AVC("flashVer");
const AVal av_swfUrl = AVC("swfUrl");
const AVal av_tcUrl = AVC("tcUrl");
const AVal av_fpad = AVC("fpad");
const AVal av_capabilities = AVC("capabilities");
const AVal av_audioCodecs = AVC("audioCodecs");
const AVal av_videoCodecs = AVC("videoCodecs");
const AVal av_videoFunction = AVC("videoFunction");
const AVal av_pageUrl = AVC("pageUrl");
const AVal av_objectEncoding = AVC("objectEncoding");
const AVal av_releaseStream = AVC("releaseStream");
const AVal av_FCPublish = AVC("FCPublish");
const AVal av_FCUnpublish = AVC("FCUnpublish");
const AVal av_createStream = AVC("createStream");
const AVal av_deleteStream = AVC("deleteStream");
const AVal av_publish = AVC("publish");
const AVal av_live = AVC("live");
const AVal av_play = AVC("play");
const AVal av_pause = AVC("pause");
const AVal av_set_playlist = AVC("set_playlist");
const AVal av_FCSubscribe = AVC("FCSubscribe");
const AVal av_usherToken = AVC("NetStream.Authenticate.UsherToken");
const AVal av__checkbw = AVC("_checkbw");
const AVal av__result = AVC("_result");
const AVal av__error = AVC("_error");
const AVal av_onBWDone = AVC("onBWDone");
const AVal av__onbwcheck = AVC("_onbwcheck");
const AVal av__onbwdone = AVC("_onbwdone");
const AVal av_ping = AVC("ping");
const AVal av_pong = AVC("pong");
const AVal av_close = AVC("close");
const AVal av_onStatus = AVC("onStatus");
const AVal av_playlist_ready = AVC("playlist_ready");
const AVal av_onFCUnsubscribe = AVC("onFCUnsubscribe");
const AVal av_code = AVC("code");
const AVal av_level = AVC("level");
const AVal av_description = AVC("description");
const AVal av_error = AVC("error");
const AVal av_secureToken = AVC("secureToken");
const AVal av_secureTokenResponse = AVC("secureTokenResponse");
const AVal av_onMetaData = AVC("onMetaData");
const AVal av_duration = AVC("duration");
const AVal av_video = AVC("video");
const AVal av_audio = AVC("audio");
const AVal av_zero = AVC("0");
const AVal av_NetStream_Failed = AVC("NetStream.Failed");
const AVal av_NetStream_Play_Failed = AVC("NetStream.Play.Failed");
const AVal av_NetStream_Play_StreamNotFound =
    AVC("NetStream.Play.StreamNotFound");
const AVal av_NetConnection_Connect_InvalidApp =
    AVC("NetConnection.Connect.InvalidApp");
const AVal av_NetStream_Play_Start = AVC("NetStream.Play.Start");
const AVal av_NetStream_Play_PublishNotify =
    AVC("NetStream.Play.PublishNotify");
const AVal av_NetStream_Publish_Start = AVC("NetStream.Publish.Start");
const AVal av_NetStream_Play_Complete = AVC("NetStream.Play.Complete");
const AVal av_NetStream_Play_Stop = AVC("NetStream.Play.Stop");
const AVal av_NetStream_Play_UnpublishNotify =
    AVC("NetStream.Play.UnpublishNotify");
const AVal av_NetStream_Seek_Notify = AVC("NetStream.Seek.Notify");
const AVal av_NetStream_Pause_Notify = AVC("NetStream.Pause.Notify");

// An AMF0 command body being encoded; `enc` turns null once anything fails
// to fit.
class Command {
 public:
  // The space in front of the body is there for RTMP_SendPacket, which writes the chunk header
  // backwards from the body so that both can go out in one write. storage_ must stay declared
  // before enc_ and end_, because their initial values are taken from it.
  explicit Command(size_t capacity)
      : storage_(RTMP_MAX_HEADER_SIZE + capacity),
        enc_(body()),
        end_(storage_.data() + storage_.size()) {}

  char* body() { return storage_.data() + RTMP_MAX_HEADER_SIZE; }
  // Hands out the write position itself, by reference, for callers that use the AMF encoders
  // directly. They must set it to null on failure, as the methods below do, or Send would send a
  // broken body.
  char*& enc() { return enc_; }
  char* end() { return end_; }
  bool ok() const { return enc_ != nullptr; }

  // Once enc_ is null it stays null through the rest of a chain, so callers can append without
  // checks and let Send report the failure.
  Command& Str(const AVal& v) {
    enc_ = enc_ ? AMF_EncodeString(enc_, end_, v) : nullptr;
    return *this;
  }
  Command& Num(double v) {
    enc_ = enc_ ? AMF_EncodeNumber(enc_, end_, v) : nullptr;
    return *this;
  }
  Command& Bool(bool v) {
    enc_ = enc_ ? AMF_EncodeBoolean(enc_, end_, v) : nullptr;
    return *this;
  }
  Command& Null() {
    if (enc_ && enc_ < end_)
      *enc_++ = AMF_NULL;
    else
      enc_ = nullptr;
    return *this;
  }

  // Sends nothing and returns false when a value did not fit. The body length is the distance the
  // write position has moved. With `queue` set, a successful send is remembered in m_methodCalls,
  // which lets HandleInvoke match the server's reply to it; without it a reply finds no match.
  bool Send(RtmpSession* r,
            int channel,
            uint8_t header_type,
            uint32_t timestamp,
            int32_t stream_id,
            bool queue) {
    if (!enc_)
      return false;
    RtmpPacket packet;
    packet.m_nChannel = channel;
    packet.m_headerType = header_type;
    packet.m_packetType = RTMP_PACKET_TYPE_INVOKE;
    packet.m_nTimeStamp = timestamp;
    packet.m_nInfoField2 = stream_id;
    packet.m_body = body();
    packet.m_nBodySize = static_cast<uint32_t>(enc_ - body());
    return RTMP_SendPacket(r, &packet, queue);
  }

 private:
  std::vector<char> storage_;
  char* enc_;
  char* end_;
};

// The protocol's write bit decides between the publishing and the playing command sequence all
// through this code.
bool IsPublishing(const RtmpSession* r) {
  return (r->Link.protocol & RTMP_FEATURE_WRITE) != 0;
}

// Makes an owned copy, needed where the name must outlive the buffer the AVal points into.
std::string ToString(const AVal& v) {
  return v.av_len > 0 && v.av_val ? std::string(v.av_val, v.av_len)
                                  : std::string();
}

bool SendReleaseStream(RtmpSession* r) {
  Command c(1024);
  // The transaction number is raised before use, so each command gets a new one. This call is not
  // queued: a _result for it is logged as unmatched and an _error does not end the connection.
  c.Str(av_releaseStream).Num(++r->m_numInvokes).Null().Str(r->Link.playpath);
  return c.Send(r, 0x03, RTMP_PACKET_SIZE_MEDIUM, 0, 0, false);
}

bool SendFCPublish(RtmpSession* r) {
  Command c(1024);
  c.Str(av_FCPublish).Num(++r->m_numInvokes).Null().Str(r->Link.playpath);
  return c.Send(r, 0x03, RTMP_PACKET_SIZE_MEDIUM, 0, 0, false);
}

bool SendPublish(RtmpSession* r) {
  Command c(1024);
  c.Str(av_publish)
      .Num(++r->m_numInvokes)
      .Null()
      .Str(r->Link.playpath)
      .Str(av_live);
  // A full header is needed because it alone carries the stream id. The call is queued so that an
  // _error with its transaction number is recognised as a refused publish.
  return c.Send(r, 0x04, RTMP_PACKET_SIZE_LARGE, 0, r->m_stream_id, true);
}

bool SendCheckBW(RtmpSession* r) {
  Command c(256);
  c.Str(av__checkbw).Num(++r->m_numInvokes).Null();
  return c.Send(r, 0x03, RTMP_PACKET_SIZE_LARGE, 0, 0, false);
}

bool SendCheckBWResult(RtmpSession* r, double txn) {
  Command c(256);
  // The counter is sent and then raised, so the time stamp below subtracts 1 to use the number
  // just sent. With the counter at 2, the body carries 2 and the time stamp is 0x16 * 2 = 44.
  c.Str(av__result).Num(txn).Null().Num(r->m_nBWCheckCounter++);
  return c.Send(r, 0x03, RTMP_PACKET_SIZE_MEDIUM,
                0x16 * static_cast<uint32_t>(r->m_nBWCheckCounter - 1), 0,
                false);
}

// The server's own transaction number is echoed so that it can match the pong to its ping.
bool SendPong(RtmpSession* r, double txn) {
  Command c(256);
  c.Str(av_pong).Num(txn).Null();
  return c.Send(r, 0x03, RTMP_PACKET_SIZE_MEDIUM,
                0x16 * static_cast<uint32_t>(r->m_nBWCheckCounter), 0, false);
}

bool SendSecureTokenResponse(RtmpSession* r, const AVal& response) {
  Command c(1024);
  c.Str(av_secureTokenResponse).Num(0.0).Null().Str(response);
  return c.Send(r, 0x03, RTMP_PACKET_SIZE_MEDIUM, 0, 0, false);
}

bool SendPlay(RtmpSession* r) {
  Command c(1024);
  c.Str(av_play).Num(++r->m_numInvokes).Null();
  RTMP_Log(RTMP_LOGDEBUG, "%s, seekTime=%d, stopTime=%d, sending play: %.*s",
           "SendPlay", r->Link.seekTime, r->Link.stopTime,
           r->Link.playpath.av_len,
           r->Link.playpath.av_val ? r->Link.playpath.av_val : "");
  c.Str(r->Link.playpath);
  // A live stream asks for start -1000; otherwise the seek time is the start, and a negative one
  // becomes 0.
  if (r->Link.lFlags & RTMP_LF_LIVE)
    c.Num(-1000.0);
  else
    c.Num(r->Link.seekTime > 0 ? r->Link.seekTime : 0.0);
  // The last argument is a length, not an end position: seekTime 10000 and stopTime 15000 give
  // 5000. A stopTime of 0 leaves the argument out.
  if (r->Link.stopTime)
    c.Num(r->Link.stopTime - r->Link.seekTime);
  return c.Send(r, 0x08, RTMP_PACKET_SIZE_LARGE, 0, r->m_stream_id, true);
}

bool SendPlaylist(RtmpSession* r) {
  Command c(1024);
  c.Str(av_set_playlist).Num(0).Null();
  char*& enc = c.enc();
  // The array marker takes one byte and the count four, checked together because the marker is
  // stored without an encoder's own bounds check.
  if (enc && enc + 5 < c.end()) {
    *enc++ = AMF_ECMA_ARRAY;
    enc = AMF_EncodeInt32(enc, c.end(), 0);
    enc = enc ? AMF_EncodeNamedString(enc, c.end(), av_zero, r->Link.playpath)
              : nullptr;
    if (enc && enc + 3 <= c.end())
      enc = AMF_EncodeInt24(enc, c.end(), AMF_OBJECT_END);
    else
      enc = nullptr;
  } else {
    enc = nullptr;
  }
  return c.Send(r, 0x08, RTMP_PACKET_SIZE_LARGE, 0, r->m_stream_id, true);
}

bool SendUsherToken(RtmpSession* r) {
  Command c(1024);
  c.Str(av_usherToken).Num(++r->m_numInvokes).Null().Str(r->Link.usherToken);
  return c.Send(r, 0x03, RTMP_PACKET_SIZE_MEDIUM, 0, 0, false);
}

bool SendCheckBWIfNeeded(RtmpSession* r) {
  // SendCheckBWResult raises the counter, so once the server has run its own check no further one
  // is requested.
  if (r->m_nBWCheckCounter == 0)
    return SendCheckBW(r);
  return true;
}

// A character that is not a hex digit counts as 0, so malformed text still decodes to something
// rather than failing.
int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return 0;
}

// XXTEA (corrected block TEA) decryption of a hex text with a key of the
// first 16 bytes of `key` as four little-endian words, zero-padded.
std::string DecodeTEA(const AVal& key, const AVal& text) {
  // Key bytes beyond 16 are ignored, and missing ones stay 0 through this initial value.
  uint32_t k[4] = {0, 0, 0, 0};
  const int key_len = key.av_len > 16 ? 16 : key.av_len;
  for (int i = 0; i < key_len; ++i)
    k[i / 4] |= uint32_t{static_cast<uint8_t>(key.av_val[i])} << ((i % 4) * 8);

  // Eight hex digits make one 32-bit word, rounded up: 20 digits give 3 words, the last one padded
  // with zeros. Empty text leaves here, before v[0] and the division by n below.
  const int n = (text.av_len + 7) / 8;
  if (n < 1)
    return std::string();
  std::vector<uint32_t> v(n, 0);
  for (int i = 0; i < n; ++i) {
    uint32_t u = 0;
    for (int b = 0; b < 4; ++b) {
      int pos = i * 8 + b * 2;
      int hi = pos < text.av_len ? HexValue(text.av_val[pos]) : 0;
      int lo = pos + 1 < text.av_len ? HexValue(text.av_val[pos + 1]) : 0;
      u |= static_cast<uint32_t>((hi << 4) | lo) << (b * 8);
    }
    v[i] = u;
  }
  constexpr uint32_t kDelta = 0x9E3779B9;
  uint32_t y = v[0], z;
  // Short texts get more rounds: 3 words take 6 + 17 = 23, while 53 or more take 6.
  const uint32_t rounds = 6 + 52 / n;
  uint32_t sum = rounds * kDelta;
  auto mx = [&](uint32_t y, uint32_t z, uint32_t sum, int p, uint32_t e) {
    return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^
           ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
  };
  // The sum starts at rounds * kDelta, modulo 2^32, and loses kDelta each time, so it reaches
  // exactly 0 after the planned number of rounds.
  while (sum != 0) {
    uint32_t e = (sum >> 2) & 3;
    int p;
    // Goes from the last word to the first, the reverse of encryption. Each step needs the left
    // neighbour still encrypted in this round and the right neighbour already decrypted, so the
    // direction can't be changed.
    for (p = n - 1; p > 0; --p) {
      z = v[p - 1];
      y = v[p] -= mx(y, z, sum, p, e);
    }
    // The words form a ring: the left neighbour of word 0 is the last word, which this round has
    // already decrypted.
    z = v[n - 1];
    y = v[0] -= mx(y, z, sum, 0, e);
    sum -= kDelta;
  }
  std::string out(reinterpret_cast<const char*>(v.data()), n * 4);
  // Two digits make one byte, so the padding of the last word is cut off: 20 digits fill 12 bytes
  // and 10 are kept.
  out.resize(text.av_len / 2 < static_cast<int>(out.size()) ? text.av_len / 2
                                                            : out.size());
  return out;
}

// Logs a decoded object for people to read, descending into nested objects and arrays. The depth
// limit bounds the recursion, since the nesting comes from the server.
void DumpAmfObject(const AMFObject& obj, int depth) {
  if (depth > kAmfMaxDepth)
    return;
  for (const AMFObjectProperty& prop : obj.o_props) {
    if (prop.p_type == AMF_OBJECT || prop.p_type == AMF_ECMA_ARRAY) {
      if (prop.p_name.av_len) {
        RTMP_Log(RTMP_LOGINFO, "%.*s:", prop.p_name.av_len, prop.p_name.av_val);
      }
      DumpAmfObject(prop.p_object, depth + 1);
      continue;
    }
    // Long strings are cut to fit by snprintf, so the length of a server's text can't overrun this
    // buffer.
    char value[256];
    switch (prop.p_type) {
      case AMF_NUMBER:
        snprintf(value, sizeof(value), "%.2f", prop.p_number);
        break;
      case AMF_BOOLEAN:
        snprintf(value, sizeof(value), "%s",
                 prop.p_number != 0.0 ? "TRUE" : "FALSE");
        break;
      case AMF_STRING: {
        // One trailing newline is left out, as it would split the log line.
        int len = prop.p_aval.av_len;
        if (len > 0 && prop.p_aval.av_val[len - 1] == '\n')
          --len;
        snprintf(value, sizeof(value), "%.*s", len,
                 prop.p_aval.av_val ? prop.p_aval.av_val : "");
        break;
      }
      case AMF_DATE:
        snprintf(value, sizeof(value), "timestamp:%.2f", prop.p_number);
        break;
      default:
        snprintf(value, sizeof(value), "INVALID TYPE 0x%02x", prop.p_type);
    }
    // Values without a name, such as the command name and transaction number at the top level, are
    // not logged.
    if (prop.p_name.av_len) {
      RTMP_Log(RTMP_LOGINFO, "  %-22.*s%s", prop.p_name.av_len,
               prop.p_name.av_val, value);
    }
  }
}

// Searches depth first and stops at the first match, testing a property's own name before looking
// inside it. `out` is written on a match and left alone otherwise, so callers must check the
// result before they use it.
bool FindByName(const AMFObject& obj,
                const AVal& name,
                AMFObjectProperty* out,
                int depth) {
  if (depth > kAmfMaxDepth)
    return false;
  for (const AMFObjectProperty& prop : obj.o_props) {
    if (prop.p_name.av_len && AVMATCH(prop.p_name, name)) {
      *out = prop;
      return true;
    }
    if ((prop.p_type == AMF_OBJECT || prop.p_type == AMF_ECMA_ARRAY) &&
        FindByName(prop.p_object, name, out, depth + 1))
      return true;
  }
  return false;
}

bool FindByPrefix(const AMFObject& obj,
                  const AVal& prefix,
                  AMFObjectProperty* out,
                  int depth) {
  if (depth > kAmfMaxDepth)
    return false;
  for (const AMFObjectProperty& prop : obj.o_props) {
    // The name must be longer than the prefix: "videocodecid" matches "video", while a property
    // named just "video" does not. The length test also keeps memcmp inside the name.
    if (prop.p_name.av_len > prefix.av_len &&
        memcmp(prop.p_name.av_val, prefix.av_val, prefix.av_len) == 0) {
      *out = prop;
      return true;
    }
    if (prop.p_type == AMF_OBJECT &&
        FindByPrefix(prop.p_object, prefix, out, depth + 1))
      return true;
  }
  return false;
}

// New calls are added at the back, so with several of the same name the oldest is found. Returns
// -1 when there is none.
int FindPendingCall(const RtmpSession* r, const AVal& name) {
  for (size_t i = 0; i < r->m_methodCalls.size(); ++i) {
    const std::string& n = r->m_methodCalls[i].name;
    if (static_cast<int>(n.size()) == name.av_len &&
        memcmp(n.data(), name.av_val, name.av_len) == 0)
      return static_cast<int>(i);
  }
  return -1;
}

// For answers that come as a status or a separate command and are matched by name, not by
// transaction number. Does nothing when no such call is pending.
void RemovePendingByName(RtmpSession* r, const AVal& name) {
  int i = FindPendingCall(r, name);
  if (i >= 0)
    RemovePendingCall(&r->m_methodCalls, i);
}

void HandleChangeChunkSize(RtmpSession* r, const RtmpPacket& packet) {
  if (packet.m_nBodySize < 4)
    return;
  const uint32_t size = AMF_DecodeInt32(packet.m_body);
  // 0 would make every later read take no bytes for ever.
  if (size < 1 || size > 0x7FFFFFFF) {
    RTMP_Log(RTMP_LOGERROR, "%s, invalid chunk size %u, closing",
             "HandleChangeChunkSize", size);
    RTMP_Close(r);
    return;
  }
  // Takes effect with the next chunk read, including further chunks of messages that are already
  // partly received.
  r->m_inChunkSize = static_cast<int>(size);
  RTMP_Log(RTMP_LOGDEBUG, "%s, received: chunk size change to %d",
           "HandleChangeChunkSize", r->m_inChunkSize);
}

void HandleServerBW(RtmpSession* r, const RtmpPacket& packet) {
  if (packet.m_nBodySize < 4)
    return;
  r->m_nServerBW = static_cast<int>(AMF_DecodeInt32(packet.m_body));
  RTMP_Log(RTMP_LOGDEBUG, "%s: server BW = %d", "HandleServerBW",
           r->m_nServerBW);
}

void HandleClientBW(RtmpSession* r, const RtmpPacket& packet) {
  if (packet.m_nBodySize < 4)
    return;
  // The top bit is masked off so that the value can't turn negative as an int. An announced 500 is
  // then raised to 1024.
  int bw = static_cast<int>(AMF_DecodeInt32(packet.m_body) & 0x7FFFFFFF);
  r->m_nClientBW = bw < kMinClientBW ? kMinClientBW : bw;
  // The limit type is an optional fifth byte; 255 stands for its absence.
  r->m_nClientBW2 =
      packet.m_nBodySize > 4 ? static_cast<uint8_t>(packet.m_body[4]) : 255;
  RTMP_Log(RTMP_LOGDEBUG, "%s: client BW = %d %d", "HandleClientBW",
           r->m_nClientBW, r->m_nClientBW2);
}

void HandleCtrl(RtmpSession* r, const RtmpPacket& packet) {
  // Stays -1 for a body too short to hold a type, which matches none of the cases below.
  int type = -1;
  if (packet.m_body && packet.m_nBodySize >= 2)
    type = AMF_DecodeInt16(packet.m_body);
  RTMP_Log(RTMP_LOGDEBUG, "%s, received ctrl. type: %d, len: %d", "HandleCtrl",
           type, packet.m_nBodySize);
  // Two bytes of type and four of value must be there before the value is read.
  if (packet.m_nBodySize > 5) {
    const uint32_t value = AMF_DecodeInt32(packet.m_body + 2);
    switch (type) {
      case 0:
        RTMP_Log(RTMP_LOGDEBUG, "%s, Stream Begin %d", "HandleCtrl", value);
        break;
      case 1:
        RTMP_Log(RTMP_LOGDEBUG, "%s, Stream EOF %d", "HandleCtrl", value);
        // m_pausing steps through a cycle: 0 is playing, 1 means a pause was sent, 2 means the
        // stream end arrived after that pause, and 3 means the pause was lifted again. This is the
        // step from 1 to 2.
        if (r->m_pausing == 1)
          r->m_pausing = 2;
        break;
      case 2:
        RTMP_Log(RTMP_LOGDEBUG, "%s, Stream Dry %d", "HandleCtrl", value);
        break;
      case 4:
        RTMP_Log(RTMP_LOGDEBUG, "%s, Stream IsRecorded %d", "HandleCtrl",
                 value);
        break;
      case 6:
        RTMP_Log(RTMP_LOGDEBUG, "%s, Ping %d", "HandleCtrl", value);
        // The reply returns the server's value unchanged. A server may take a client that leaves
        // pings unanswered for dead.
        RTMP_SendUserControl(r, 0x07, value, 0);
        break;
      case 31:
        RTMP_Log(RTMP_LOGDEBUG, "%s, Stream BufferEmpty %d", "HandleCtrl",
                 value);
        // The pause and resume exchange runs only for sessions that asked for it with this flag.
        if (!(r->Link.lFlags & RTMP_LF_BUFX))
          break;
        if (!r->m_pausing) {
          // The position is noted before the pause goes out, because the later resume has to name
          // the same time stamp. RTMP_ClientPacket does not move m_mediaStamp while m_pausing is
          // set.
          r->m_pauseStamp = r->m_mediaStamp;
          RTMP_SendPause(r, true, static_cast<int>(r->m_pauseStamp));
          r->m_pausing = 1;
        } else if (r->m_pausing == 2) {
          RTMP_SendPause(r, false, static_cast<int>(r->m_pauseStamp));
          r->m_pausing = 3;
        }
        break;
      case 32:
        RTMP_Log(RTMP_LOGDEBUG, "%s, Stream BufferReady %d", "HandleCtrl",
                 value);
        break;
      default:
        RTMP_Log(RTMP_LOGDEBUG, "%s, Stream xx %d", "HandleCtrl", value);
    }
  }
  // Kept outside the length check above because this request may have a body shorter than six
  // bytes. Both branches just log; no reply is sent.
  if (type == 0x1A) {
    RTMP_Log(RTMP_LOGDEBUG,
             "%s, SWFVerification ping received: ", "HandleCtrl");
    if (packet.m_nBodySize > 2 &&
        static_cast<uint8_t>(packet.m_body[2]) > 0x01) {
      RTMP_Log(RTMP_LOGERROR,
               "%s: SWFVerification Type %d request not supported! Patches "
               "welcome...",
               "HandleCtrl", static_cast<uint8_t>(packet.m_body[2]));
    } else {
      RTMP_Log(RTMP_LOGERROR,
               "%s: Ignoring SWFVerification request, no CRYPTO support!",
               "HandleCtrl");
    }
  }
}

// A server's number as a non-negative int, when it is one. Anything else
// (fractional, negative, NaN, beyond int) is refused before any conversion.
bool AsNonNegativeInt(double v, int* out) {
  // Written as a negated range test so that NaN, for which every comparison is false, is refused
  // as well.
  if (!(v >= 0 && v <= std::numeric_limits<int>::max()))
    return false;
  *out = static_cast<int>(v);
  // 3.5 has been stored as 3 by now and is refused because the two differ. A false result can
  // therefore leave a truncated number in `out`, which callers must not use.
  return *out == v;
}

// The pending call a server's transaction number answers, or -1. Ours are
// small non-negative integers, so any other number answers nothing.
int PendingCallIndex(const std::vector<RtmpMethod>& calls, double txn) {
  int num;
  if (!AsNonNegativeInt(txn, &num))
    return -1;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].num == num)
      return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

// An index out of range, such as the -1 of a failed search, is ignored. The remaining calls keep
// their order, on which finding the oldest by name depends.
void RemovePendingCall(std::vector<RtmpMethod>* calls, int index) {
  if (index < 0 || index >= static_cast<int>(calls->size()))
    return;
  calls->erase(calls->begin() + index);
}

bool FindPropertyByName(const AMFObject& obj,
                        const AVal& name,
                        AMFObjectProperty* out) {
  return FindByName(obj, name, out, 0);
}

bool FindPropertyByPrefix(const AMFObject& obj,
                          const AVal& prefix,
                          AMFObjectProperty* out) {
  return FindByPrefix(obj, prefix, out, 0);
}

// Reads one chunk, which may be just a part of a message. True means that the chunk was read, so
// the caller must still ask RtmpPacket_IsReady before using the body. A finished body is left in
// `packet`; an unfinished one moves into the session's table for that channel, and the next chunk
// on the channel picks it up there.
bool RTMP_ReadPacket(RtmpSession* r, RtmpPacket* packet) {
  // A body left in the caller's packet is released: reusing it for a
  // message of another size would overrun it.
  RtmpPacket_FreeBody(packet);
  *packet = RtmpPacket();

  // Must hold the longest header: 3 bytes of basic header, 11 of message header and 4 of extended
  // time stamp, 18 in all.
  uint8_t hbuf[RTMP_MAX_HEADER_SIZE] = {0};
  RTMP_Log(RTMP_LOGDEBUG2, "%s: fd=%d", "RTMP_ReadPacket", r->m_sb.sb_socket);
  if (ReadN(r, reinterpret_cast<char*>(hbuf), 1) != 1) {
    RTMP_Log(RTMP_LOGDEBUG, "%s, failed to read RTMP packet header",
             "RTMP_ReadPacket");
    return false;
  }
  // The first byte holds the header type in its top two bits and the channel in the lower six:
  // 0xC3 is type 3 on channel 3. Channel values 0 and 1 announce one or two further channel bytes.
  packet->m_headerType = (hbuf[0] & 0xc0) >> 6;
  int channel = hbuf[0] & 0x3f;
  uint8_t* header = hbuf + 1;
  if (channel == 0) {
    if (ReadN(r, reinterpret_cast<char*>(&hbuf[1]), 1) != 1) {
      RTMP_Log(RTMP_LOGERROR, "%s, failed to read RTMP packet header 2nd byte",
               "RTMP_ReadPacket");
      return false;
    }
    // One extra byte covers channels 64 to 319: a byte of 10 means channel 74.
    channel = hbuf[1] + 64;
    ++header;
  } else if (channel == 1) {
    if (ReadN(r, reinterpret_cast<char*>(&hbuf[1]), 2) != 2) {
      RTMP_Log(RTMP_LOGERROR, "%s, failed to read RTMP packet header 3nd byte",
               "RTMP_ReadPacket");
      return false;
    }
    // Two extra bytes come low byte first: 0x00 0x01 is 256 + 64 = channel 320. The highest
    // possible channel is 65599, which bounds the tables below.
    channel = (hbuf[2] << 8) + hbuf[1] + 64;
    RTMP_Log(RTMP_LOGDEBUG, "%s, m_nChannel: %0x", "RTMP_ReadPacket", channel);
    header += 2;
  }
  packet->m_nChannel = channel;

  // Both tables are indexed by channel and must keep the same length. The ten spare entries save a
  // resize when neighbouring channels appear next.
  if (channel >= static_cast<int>(r->m_vecChannelsIn.size())) {
    try {
      r->m_vecChannelsIn.resize(channel + 10);
      r->m_channelTimestamp.resize(channel + 10, 0);
    } catch (const std::bad_alloc&) {
      // The bodies of all unfinished messages are freed before the table is cleared, and the byte
      // count returns to 0 with them, since it counts exactly those messages.
      for (RtmpPacket& p : r->m_vecChannelsIn)
        RtmpPacket_FreeBody(&p);
      r->m_vecChannelsIn.clear();
      r->m_channelTimestamp.clear();
      r->m_partialBodyBytes = 0;
      RTMP_Log(RTMP_LOGERROR, "%s, failed to allocate packet",
               "RTMP_ReadPacket");
      return false;
    }
  }

  int size = kPacketSize[packet->m_headerType];
  {
    // This call owns the chunk stream's partial body from here on.
    RtmpPacket& stored = r->m_vecChannelsIn[channel];
    char* partial = stored.m_body;
    // Takes the partial body out of the table and its announced size out of the total, the same
    // amount that was added when it was stored. If the session is closed during a read below, the
    // table then holds no second pointer to this body.
    if (partial) {
      r->m_partialBodyBytes -= stored.m_nBodySize;
      stored.m_body = nullptr;
    }
    // A full header starts a new message with an absolute time stamp and inherits nothing, so an
    // unfinished message on this channel is thrown away.
    if (packet->m_headerType == RTMP_PACKET_SIZE_LARGE) {
      packet->m_hasAbsTimestamp = 1;
      RtmpPacket dropped;
      dropped.m_body = partial;
      RtmpPacket_FreeBody(&dropped);
    } else {
      // Continue from the stored header.
      const uint8_t header_type = packet->m_headerType;
      *packet = stored;
      // Copying the stored header has overwritten the type just read, and the table's body pointer
      // is already null, so both are put back.
      packet->m_headerType = header_type;
      packet->m_body = partial;
    }
  }

  // From here on `packet` is the sole owner of the body, so every failure has to free it.
  auto fail = [packet]() {
    RtmpPacket_FreeBody(packet);
    return false;
  };

  // The first byte has been read already: 12 becomes 11, and a type 3 header has nothing left to
  // read.
  --size;
  if (size > 0 && ReadN(r, reinterpret_cast<char*>(header), size) != size) {
    RTMP_Log(RTMP_LOGERROR, "%s, failed to read RTMP packet header. type: %x",
             "RTMP_ReadPacket", hbuf[0]);
    return fail();
  }
  // Each longer header adds fields to the shorter one: 3 bytes give the time, 6 add the body size,
  // 7 the packet type and 11 the stream id. Fields that are absent keep the value copied from the
  // channel's previous header.
  if (size >= 3) {
    packet->m_nTimeStamp = AMF_DecodeInt24(reinterpret_cast<char*>(header));
    if (size >= 6) {
      packet->m_nBodySize =
          AMF_DecodeInt24(reinterpret_cast<char*>(header + 3));
      // A new size begins a new message, so the count of received bytes restarts. A count left
      // over from a larger message would make the subtraction for to_read wrap.
      packet->m_nBytesRead = 0;
      RtmpPacket_FreeBody(packet);  // a new message on this chunk stream
      if (size > 6) {
        packet->m_packetType = header[6];
        // The stream id is stored low byte first, unlike the other fields. The top byte is shifted
        // as unsigned, because a set top bit would overflow a signed int.
        if (size == 11) {
          packet->m_nInfoField2 = static_cast<int32_t>(
              header[7] | (header[8] << 8) | (header[9] << 16) |
              (uint32_t{header[10]} << 24));
        }
      }
    }
  }
  // 0xffffff marks that the real time stamp follows in four more bytes. A type 3 chunk has no time
  // field of its own and gets the mark from the stored header, so the four bytes are read again
  // for each chunk of such a message.
  const bool extended = packet->m_nTimeStamp == 0xffffff;
  if (extended) {
    if (ReadN(r, reinterpret_cast<char*>(header + size), 4) != 4) {
      RTMP_Log(RTMP_LOGERROR, "%s, failed to read extended timestamp",
               "RTMP_ReadPacket");
      return fail();
    }
    packet->m_nTimeStamp =
        AMF_DecodeInt32(reinterpret_cast<char*>(header + size));
  }

  // What is still missing, at most one chunk of it: a body of 300 bytes with a chunk size of 128
  // arrives as 128, 128 and 44.
  uint32_t to_read = packet->m_nBodySize - packet->m_nBytesRead;
  uint32_t chunk = static_cast<uint32_t>(r->m_inChunkSize);
  if (to_read < chunk)
    chunk = to_read;
  if (packet->m_nBodySize > 0) {
    // The body grows with the bytes that arrive rather than with the size
    // the peer announces: a 16 MiB announcement costs nothing until sent.
    const uint32_t needed = packet->m_nBytesRead + chunk;
    uint32_t room = packet->m_nBodyAlloc;
    if (!packet->m_body || needed > room) {
      // Room doubles, but starts at no less than 65536 and never exceeds the announced size. A
      // body of 200000 bytes gets 65536, then 131072, then 200000.
      room = room * 2 > needed ? room * 2 : needed;
      if (room < 65536)
        room = 65536;
      if (room > packet->m_nBodySize)
        room = packet->m_nBodySize;
      // The limit on all unfinished messages together is tested when a body starts, and counts
      // announced sizes rather than bytes received. Many channels that each begin a large message
      // therefore can't add up without bound.
      if ((!packet->m_body && r->m_partialBodyBytes + packet->m_nBodySize >
                                  RTMP_MAX_PARTIAL_BODY_BYTES) ||
          !RtmpPacket_ReserveBody(packet, room)) {
        RTMP_Log(RTMP_LOGDEBUG, "%s, failed to allocate packet",
                 "RTMP_ReadPacket");
        return fail();
      }
    }
  }
  if (chunk > 0 && ReadN(r, packet->m_body + packet->m_nBytesRead,
                         static_cast<int>(chunk)) != static_cast<int>(chunk)) {
    RTMP_Log(RTMP_LOGDEBUG, "%s, failed to read RTMP packet body. len: %u",
             "RTMP_ReadPacket", packet->m_nBodySize);
    return fail();
  }
  // Counted after the read succeeded, since RtmpPacket_IsReady and the next chunk's write position
  // depend on it.
  packet->m_nBytesRead += chunk;
  if (channel >= static_cast<int>(r->m_vecChannelsIn.size()))
    return fail();  // the session was closed meanwhile

  RtmpPacket& stored = r->m_vecChannelsIn[channel];
  // Later chunks with short headers are completed from this copy. The body pointer is cleared at
  // once so that the body never has two owners.
  stored = *packet;
  stored.m_body = nullptr;
  stored.m_nBodyAlloc = 0;
  // Puts the mark back in place of the real time, so that the next type 3 chunk on this channel
  // knows to read four extended bytes.
  if (extended)
    stored.m_nTimeStamp = 0xffffff;

  // The time stamp is settled once per message, on its last chunk. A short header gives a
  // difference: after a message at 1000, a difference of 40 becomes 1040, which is then the base
  // for the next one.
  if (RtmpPacket_IsReady(*packet)) {
    if (!packet->m_hasAbsTimestamp)
      packet->m_nTimeStamp += r->m_channelTimestamp[channel];
    r->m_channelTimestamp[channel] = packet->m_nTimeStamp;
    // The stored header is made ready for a new message, which may start with a type 3 header and
    // reuse size and type. Its time stamp then counts as a difference again.
    stored.m_nBytesRead = 0;
    stored.m_hasAbsTimestamp = 0;
  } else {
    // The unfinished body moves back into the table and `packet` gives it up, so a caller that
    // frees or reuses its packet does not touch it.
    stored.m_body = packet->m_body;
    stored.m_nBodyAlloc = packet->m_nBodyAlloc;
    r->m_partialBodyBytes += packet->m_nBodySize;
    packet->m_body = nullptr;
    packet->m_nBodyAlloc = 0;
  }
  return true;
}

// Sends one message, split into chunks where needed, and may replace the packet's header type with
// a shorter one. The memory just before m_body must be writable for up to 18 bytes, because the
// header is built there. The channel's record changes after a successful write, so later headers
// are not based on a message that failed.
bool RTMP_SendPacket(RtmpSession* r, RtmpPacket* packet, bool queue) {
  const int channel = packet->m_nChannel;
  // 65599 is the highest channel two extra bytes can express: 65535 + 64.
  if (channel < 0 || channel > 65599)
    return false;
  if (channel >= static_cast<int>(r->m_vecChannelsOut.size())) {
    try {
      r->m_vecChannelsOut.resize(channel + 10);
    } catch (const std::bad_alloc&) {
      r->m_vecChannelsOut.clear();
      return false;
    }
  }
  RtmpOutChannel& prev = r->m_vecChannelsOut[channel];
  uint32_t last = 0;
  // A header can be shortened only against an earlier message on the same channel, and a caller's
  // request for a full header is kept.
  if (prev.valid && packet->m_headerType != RTMP_PACKET_SIZE_LARGE) {
    // With size and packet type unchanged, the time difference is all that has to be sent.
    if (prev.header.m_nBodySize == packet->m_nBodySize &&
        prev.header.m_packetType == packet->m_packetType &&
        packet->m_headerType == RTMP_PACKET_SIZE_MEDIUM)
      packet->m_headerType = RTMP_PACKET_SIZE_SMALL;
    // A minimum header makes the receiver repeat the previous delta, so it
    // only stands for an unchanged time stamp when that delta was 0.
    if (prev.header.m_nTimeStamp == packet->m_nTimeStamp &&
        packet->m_headerType == RTMP_PACKET_SIZE_SMALL && prev.delta_known &&
        prev.delta == 0)
      packet->m_headerType = RTMP_PACKET_SIZE_MINIMUM;
    last = prev.header.m_nTimeStamp;
  }
  // The type is about to be used as an index into kPacketSize, which has four entries.
  if (packet->m_headerType > 3) {
    RTMP_Log(RTMP_LOGERROR,
             "sanity failed!! trying to send header of type: 0x%02x.",
             packet->m_headerType);
    return false;
  }

  // A full header carries the time itself, the others the difference: 1040 after 1000 is sent as
  // 40. The subtraction is unsigned, so a time that goes backwards gives a huge difference, which
  // is sent in extended form.
  const uint32_t t = packet->m_headerType == RTMP_PACKET_SIZE_LARGE
                         ? packet->m_nTimeStamp
                         : packet->m_nTimeStamp - last;
  int hsize = kPacketSize[packet->m_headerType];
  int csize = 0;
  if (channel > 319)
    csize = 2;
  else if (channel > 63)
    csize = 1;
  hsize += csize;
  // The three-byte field can't hold such a time. 0xffffff itself is included because that value is
  // the mark for the extended form.
  const bool ext = t >= 0xffffff;
  if (ext)
    hsize += 4;

  // The longest header is 12 + 2 + 4 = 18 bytes, so it begins at most that far in front of the
  // body.
  char* header = packet->m_body - hsize;
  char* hptr = header;
  uint8_t c = static_cast<uint8_t>(packet->m_headerType << 6);
  // Low bits of 0 announce one extra channel byte and 1 announces two; 0 is already in place from
  // the shift.
  if (csize == 0)
    c |= channel;
  else if (csize == 2)
    c |= 1;
  *hptr++ = static_cast<char>(c);
  if (csize) {
    // Low byte first, as RTMP_ReadPacket expects it: channel 320 gives 256, sent as 0x00 0x01.
    const int tmp = channel - 64;
    *hptr++ = static_cast<char>(tmp & 0xff);
    if (csize == 2)
      *hptr++ = static_cast<char>(tmp >> 8);
  }
  char* const hend = packet->m_body;
  if (packet->m_headerType < RTMP_PACKET_SIZE_MINIMUM)
    hptr = AMF_EncodeInt24(hptr, hend, ext ? 0xffffff : t);
  if (packet->m_headerType < RTMP_PACKET_SIZE_SMALL) {
    hptr = AMF_EncodeInt24(hptr, hend, packet->m_nBodySize);
    *hptr++ = static_cast<char>(packet->m_packetType);
  }
  if (packet->m_headerType == RTMP_PACKET_SIZE_LARGE) {
    // The stream id goes out low byte first, unlike the other header fields.
    const uint32_t sid = static_cast<uint32_t>(packet->m_nInfoField2);
    *hptr++ = static_cast<char>(sid & 0xff);
    *hptr++ = static_cast<char>((sid >> 8) & 0xff);
    *hptr++ = static_cast<char>((sid >> 16) & 0xff);
    *hptr++ = static_cast<char>((sid >> 24) & 0xff);
  }
  if (ext)
    hptr = AMF_EncodeInt32(hptr, hend, t);

  const uint32_t body_size = packet->m_nBodySize;
  const uint32_t chunk_size = static_cast<uint32_t>(r->m_outChunkSize);
  bool ok;
  if (body_size <= chunk_size) {
    // One chunk: the header sits in front of the body, one write, no copy.
    ok = WriteN(r, header, hsize + static_cast<int>(body_size));
  } else {
    // Several chunks go out in one write: the bytes on the wire are those of
    // a write per chunk, at a fraction of the system calls.
    char cont[1 + 2 + 4];
    // Every chunk after the first starts with a type 3 header on the same channel, a single 0xC4
    // for channel 4. With an extended time stamp its four bytes are repeated too, since the
    // receiver reads them for each chunk.
    int cont_size = 0;
    cont[cont_size++] = static_cast<char>((RTMP_PACKET_SIZE_MINIMUM << 6) |
                                          (csize == 0   ? channel
                                           : csize == 2 ? 1
                                                        : 0));
    if (csize) {
      const int tmp = channel - 64;
      cont[cont_size++] = static_cast<char>(tmp & 0xff);
      if (csize == 2)
        cont[cont_size++] = static_cast<char>(tmp >> 8);
    }
    if (ext) {
      AMF_EncodeInt32(cont + cont_size, cont + sizeof(cont), t);
      cont_size += 4;
    }
    // Rounded up: 300 bytes in chunks of 128 make 3 chunks, so two continuation headers are added
    // to the size below. m_sendBuf belongs to the session, so its memory is reused from one send
    // to the next.
    const uint32_t chunks = (body_size + chunk_size - 1) / chunk_size;
    std::vector<char>& out = r->m_sendBuf;
    out.resize(hsize + body_size + (chunks - 1) * cont_size);
    char* o = out.data();
    memcpy(o, header, hsize);
    o += hsize;
    const char* b = packet->m_body;
    uint32_t left = body_size;
    for (uint32_t i = 0; i < chunks; ++i) {
      if (i > 0) {
        memcpy(o, cont, cont_size);
        o += cont_size;
      }
      const uint32_t n = left < chunk_size ? left : chunk_size;
      memcpy(o, b, n);
      o += n;
      b += n;
      left -= n;
    }
    ok = WriteN(r, out.data(), static_cast<int>(out.size()));
  }
  if (!ok)
    return false;

  // A command body starts with a string marker, a two-byte length and the name. All three bytes
  // must exist before the length is decoded.
  if (packet->m_packetType == RTMP_PACKET_TYPE_INVOKE && body_size >= 3 &&
      packet->m_body[0] == AMF_STRING) {
    AVal method;
    AMF_DecodeString(packet->m_body + 1, &method);
    if (3 + static_cast<uint32_t>(method.av_len) <= body_size) {
      RTMP_Log(RTMP_LOGDEBUG, "Invoking %.*s", method.av_len,
               method.av_val ? method.av_val : "");
      // Skips the marker, the length, the name and the number's own marker. For "publish" this is
      // 3 + 7 + 1 = 11, with the number marker at 10 and eight bytes of number from 11 on.
      const uint32_t txn_pos = 3 + method.av_len + 1;
      if (queue && txn_pos + 8 <= body_size &&
          packet->m_body[txn_pos - 1] == AMF_NUMBER) {
        // The name is copied because the body belongs to the caller. The call is recorded after
        // the write succeeded, so a command that never left is not waited for.
        RtmpMethod call;
        call.name = ToString(method);
        call.num = static_cast<int>(AMF_DecodeNumber(packet->m_body + txn_pos));
        r->m_methodCalls.push_back(std::move(call));
      }
    }
  }

  // The size is tested again and the entry looked up anew, as the write may have closed the
  // session and changed the table. The earlier reference `prev` must not be used from here on.
  if (channel < static_cast<int>(r->m_vecChannelsOut.size())) {
    RtmpOutChannel& stored = r->m_vecChannelsOut[channel];
    stored.valid = true;
    stored.header = *packet;
    // Just the header fields are of use later; the body stays with the caller.
    stored.header.m_body = nullptr;
    stored.delta = t;
    // After a full header `t` is a time and not a difference, so the next message may not use the
    // minimum header even when its time stamp is the same.
    stored.delta_known = packet->m_headerType != RTMP_PACKET_SIZE_LARGE;
    if (packet->m_headerType == RTMP_PACKET_SIZE_MINIMUM)
      stored.delta = 0;
  }
  return true;
}

bool RTMP_SendUserControl(RtmpSession* r,
                          int type,
                          uint32_t value,
                          uint32_t time) {
  RTMP_Log(RTMP_LOGDEBUG, "sending ctrl. type: 0x%04x", type & 0xffff);
  char pbuf[RTMP_MAX_HEADER_SIZE + 44] = {0};
  RtmpPacket packet;
  packet.m_nChannel = 0x02;
  packet.m_headerType = RTMP_PACKET_SIZE_MEDIUM;
  packet.m_packetType = RTMP_PACKET_TYPE_CONTROL;
  packet.m_body = pbuf + RTMP_MAX_HEADER_SIZE;
  char* end = pbuf + sizeof(pbuf);
  // The type takes 2 bytes and the value 4, which makes the usual 6. Type 3 adds a four-byte time,
  // type 0x1A carries a single byte, and type 0x1B has 42 bytes after its type, which stay zero.
  uint32_t size;
  switch (type) {
    case 0x03:
      size = 10;
      break;
    case 0x1A:
      size = 3;
      break;
    case 0x1B:
      size = 44;
      break;
    default:
      size = 6;
  }
  packet.m_nBodySize = size;
  char* buf = AMF_EncodeInt16(packet.m_body, end, static_cast<uint16_t>(type));
  if (type == 0x1A) {
    *buf = static_cast<char>(value & 0xff);
  } else if (type != 0x1B) {
    buf = AMF_EncodeInt32(buf, end, value);
    if (type == 0x03)
      AMF_EncodeInt32(buf, end, time);
  }
  return RTMP_SendPacket(r, &packet, false);
}

bool RTMP_SendPause(RtmpSession* r, bool pause, int ms) {
  Command c(256);
  c.Str(av_pause).Num(++r->m_numInvokes).Null().Bool(pause).Num(ms);
  RTMP_Log(RTMP_LOGDEBUG, "%s, %d, pauseTime=%d", "RTMP_SendPause", pause, ms);
  // Queued, so a _result with this transaction number finds its call and removes it.
  return c.Send(r, 0x08, RTMP_PACKET_SIZE_MEDIUM, 0, 0, true);
}

bool SendCreateStreamCommand(RtmpSession* r) {
  Command c(256);
  c.Str(av_createStream).Num(++r->m_numInvokes).Null();
  // This call has to be queued: the _result brings the stream id, and HandleInvoke knows it by the
  // recorded name before it goes on to publish or play.
  return c.Send(r, 0x03, RTMP_PACKET_SIZE_MEDIUM, 0, 0, true);
}

bool SendDeleteStreamCommand(RtmpSession* r, double stream_id) {
  Command c(256);
  c.Str(av_deleteStream).Num(++r->m_numInvokes).Null().Num(stream_id);
  return c.Send(r, 0x03, RTMP_PACKET_SIZE_MEDIUM, 0, 0, false);
}

bool SendFCUnpublishCommand(RtmpSession* r) {
  Command c(1024);
  c.Str(av_FCUnpublish).Num(++r->m_numInvokes).Null().Str(r->Link.playpath);
  return c.Send(r, 0x03, RTMP_PACKET_SIZE_MEDIUM, 0, 0, false);
}

bool SendFCSubscribeCommand(RtmpSession* r, const AVal& name) {
  RTMP_Log(RTMP_LOGDEBUG, "FCSubscribe: %.*s", name.av_len,
           name.av_val ? name.av_val : "");
  // The capacity grows with the name, so a long path does not fail for lack of space.
  Command c(512 + name.av_len);
  c.Str(av_FCSubscribe).Num(++r->m_numInvokes).Null().Str(name);
  return c.Send(r, 0x03, RTMP_PACKET_SIZE_MEDIUM, 0, 0, true);
}

bool SendWindowAckSize(RtmpSession* r) {
  char pbuf[RTMP_MAX_HEADER_SIZE + 4];
  RtmpPacket packet;
  packet.m_nChannel = 0x02;
  packet.m_headerType = RTMP_PACKET_SIZE_LARGE;
  packet.m_packetType = RTMP_PACKET_TYPE_SERVER_BW;
  packet.m_body = pbuf + RTMP_MAX_HEADER_SIZE;
  packet.m_nBodySize = 4;
  AMF_EncodeInt32(packet.m_body, pbuf + sizeof(pbuf),
                  static_cast<uint32_t>(r->m_nServerBW));
  return RTMP_SendPacket(r, &packet, false);
}

// A packet supplied by the caller is sent as it stands; otherwise the connect command is built
// from the link settings. Either way the call is queued, because the rest of the setup starts from
// its _result.
bool SendConnectPacket(RtmpSession* r, RtmpPacket* cp) {
  if (cp)
    return RTMP_SendPacket(r, cp, true);

  Command c(4096);
  c.Str(av_connect).Num(++r->m_numInvokes);
  // A reference to the command's own write position, so everything encoded below counts towards
  // the body that Send measures.
  char*& enc = c.enc();
  char* const pend = c.end();
  if (!enc || enc >= pend)
    return false;
  *enc++ = AMF_OBJECT;
  const RtmpLink& l = r->Link;
  enc = AMF_EncodeNamedString(enc, pend, av_app, l.app);
  // The encoders are given a valid position each time, so every optional field first checks that
  // the one before it did fit.
  if (enc && IsPublishing(r))
    enc = AMF_EncodeNamedString(enc, pend, av_type, av_nonprivate);
  if (enc && l.flashVer.av_len)
    enc = AMF_EncodeNamedString(enc, pend, av_flashVer, l.flashVer);
  if (enc && l.swfUrl.av_len)
    enc = AMF_EncodeNamedString(enc, pend, av_swfUrl, l.swfUrl);
  if (enc && l.tcUrl.av_len)
    enc = AMF_EncodeNamedString(enc, pend, av_tcUrl, l.tcUrl);
  // Codec and player properties describe what a viewer can play, so a publisher leaves them out.
  if (enc && !IsPublishing(r)) {
    enc = AMF_EncodeNamedBoolean(enc, pend, av_fpad, false);
    if (enc)
      enc = AMF_EncodeNamedNumber(enc, pend, av_capabilities, 15.0);
    if (enc)
      enc = AMF_EncodeNamedNumber(enc, pend, av_audioCodecs, r->m_fAudioCodecs);
    if (enc)
      enc = AMF_EncodeNamedNumber(enc, pend, av_videoCodecs, r->m_fVideoCodecs);
    if (enc)
      enc = AMF_EncodeNamedNumber(enc, pend, av_videoFunction, 1.0);
    if (enc && l.pageUrl.av_len)
      enc = AMF_EncodeNamedString(enc, pend, av_pageUrl, l.pageUrl);
  }
  // Encoding 0 is left unsaid unless the session explicitly asks to send it.
  if (enc && (r->m_fEncoding != 0.0 || r->m_bSendEncoding))
    enc = AMF_EncodeNamedNumber(enc, pend, av_objectEncoding, r->m_fEncoding);
  if (!enc || enc + 3 >= pend)
    return false;
  enc = AMF_EncodeInt24(enc, pend, AMF_OBJECT_END);
  // The extras come after the closed object, as further arguments of the command and not as
  // properties of it.
  for (const AMFObjectProperty& prop : l.extras.o_props) {
    enc = enc ? AMFProp_Encode(prop, enc, pend) : nullptr;
    if (!enc)
      return false;
  }
  return c.Send(r, 0x03, RTMP_PACKET_SIZE_LARGE, 0, 0, true);
}

// Keeps the server's reason for turning `what` down ("code: description")
// for the caller to report.
void NoteRefusal(RtmpSession* r,
                 const AMFObjectProperty& info,
                 const std::string& what) {
  // Both stay empty when the server sent no information object, which leads to the fallback text
  // below.
  AVal code{}, description{};
  if (info.p_type == AMF_OBJECT) {
    AMFProp_GetString(*AMF_GetProp(info.p_object, &av_code, -1), &code);
    AMFProp_GetString(*AMF_GetProp(info.p_object, &av_description, -1),
                      &description);
  }
  std::string text(code.av_val ? code.av_val : "",
                   code.av_val ? code.av_len : 0);
  if (description.av_val && description.av_len > 0) {
    if (!text.empty())
      text += ": ";
    text.append(description.av_val, description.av_len);
  }
  if (text.empty())
    text = "no reason given";
  // A publish turned down with code X and description Y reads "server refused publish (X: Y)"; if
  // one of them is missing, the colon goes too.
  r->m_refusal = "server refused " + what + " (" + text + ")";
  RTMP_Log(RTMP_LOGERROR, "%s", r->m_refusal.c_str());
}

// Decodes a server command and advances the session. When publishing, the result of connect leads
// to releaseStream, FCPublish and createStream, the result of createStream leads to publish, and
// the status Publish.Start sets m_bPlaying. Returns 1 when the server ended the stream in an
// orderly way and 0 otherwise, even where the connection was closed on an error.
int HandleInvoke(RtmpSession* r, const char* body, uint32_t size) {
  if (size < 1 || body[0] != AMF_STRING) {
    RTMP_Log(RTMP_LOGWARNING,
             "%s, Sanity failed. no string method in invoke packet",
             "HandleInvoke");
    return 0;
  }
  AMFObject obj;
  if (AMF_DecodeObject(&obj, body, static_cast<int>(size), false) < 0) {
    RTMP_Log(RTMP_LOGERROR, "%s, error decoding invoke packet", "HandleInvoke");
    return 0;
  }
  AMF_Dump(obj);
  AVal method;
  // Arguments are read by position: 0 is the command name, 1 the transaction number, and 3 the
  // result or status information.
  AMFProp_GetString(*AMF_GetProp(obj, nullptr, 0), &method);
  const double txn = AMFProp_GetNumber(*AMF_GetProp(obj, nullptr, 1));
  RTMP_Log(RTMP_LOGDEBUG, "%s, server invoking <%.*s>", "HandleInvoke",
           method.av_len, method.av_val ? method.av_val : "");

  int ret = 0;
  if (AVMATCH(method, av__result)) {
    const int index = PendingCallIndex(r->m_methodCalls, txn);
    if (index < 0) {
      RTMP_Log(RTMP_LOGWARNING,
               "%s, received result id %f without matching request",
               "HandleInvoke", txn);
      return 0;
    }
    // Copied, because removing the entry destroys the string it holds.
    const std::string invoked = r->m_methodCalls[index].name;
    RemovePendingCall(&r->m_methodCalls, index);
    RTMP_Log(RTMP_LOGDEBUG, "%s, received result for method call <%s>",
             "HandleInvoke", invoked.c_str());
    if (invoked == "connect") {
      if (r->Link.token.av_len) {
        AMFObjectProperty p;
        if (FindPropertyByName(obj, av_secureToken, &p) &&
            p.p_type == AMF_STRING) {
          // `decoded` must stay alive through the send, since the AVal passed on merely points
          // into it.
          std::string decoded = DecodeTEA(r->Link.token, p.p_aval);
          SendSecureTokenResponse(
              r, AVal{decoded.data(), static_cast<int>(decoded.size())});
        }
      }
      if (IsPublishing(r)) {
        // Both name the stream before createStream is sent, and neither reply is waited for.
        SendReleaseStream(r);
        SendFCPublish(r);
      } else {
        SendWindowAckSize(r);
        RTMP_SendUserControl(r, 3, 0, 300);
      }
      SendCreateStreamCommand(r);
      if (!IsPublishing(r)) {
        if (r->Link.usherToken.av_len)
          SendUsherToken(r);
        // An explicit subscribe path wins; a live stream without one subscribes with its play
        // path.
        if (r->Link.subscribepath.av_len)
          SendFCSubscribeCommand(r, r->Link.subscribepath);
        else if (r->Link.lFlags & RTMP_LF_LIVE)
          SendFCSubscribeCommand(r, r->Link.playpath);
      }
    } else if (invoked == "createStream") {
      const double id = AMFProp_GetNumber(*AMF_GetProp(obj, nullptr, 3));
      if (!AsNonNegativeInt(id, &r->m_stream_id)) {
        RTMP_Log(RTMP_LOGERROR, "Closing connection: invalid stream id %g", id);
        // The failed conversion may have left a truncated number here, so the id is reset before
        // the session is closed.
        r->m_stream_id = -1;
        RTMP_Close(r);
        return 0;
      }
      if (IsPublishing(r)) {
        SendPublish(r);
      } else {
        if (r->Link.lFlags & RTMP_LF_PLST)
          SendPlaylist(r);
        SendPlay(r);
        RTMP_SendUserControl(r, 3, static_cast<uint32_t>(r->m_stream_id),
                             static_cast<uint32_t>(r->m_nBufferMS));
      }
    } else if (invoked == "play" || invoked == "publish") {
      // Set for publishing as well: it means that the stream is running in either direction.
      r->m_bPlaying = 1;
    }
  } else if (AVMATCH(method, av_onBWDone)) {
    SendCheckBWIfNeeded(r);
  } else if (AVMATCH(method, av__onbwcheck)) {
    SendCheckBWResult(r, txn);
  } else if (AVMATCH(method, av__onbwdone)) {
    RemovePendingByName(r, av__checkbw);
  } else if (AVMATCH(method, av__error)) {
    RTMP_Log(RTMP_LOGERROR, "rtmp server sent error");
    // A refused connect, stream or publish is final for this connection:
    // waiting on would only run into the connect time-out.
    const int index = PendingCallIndex(r->m_methodCalls, txn);
    // Empty when the number matches no queued call. A refused releaseStream or FCPublish therefore
    // does no more than log, and the connection goes on.
    const std::string invoked =
        index >= 0 ? r->m_methodCalls[index].name : std::string();
    if (invoked == "connect" || invoked == "createStream" ||
        invoked == "publish") {
      NoteRefusal(r, *AMF_GetProp(obj, nullptr, 3), invoked);
      RTMP_Close(r);
    }
  } else if (AVMATCH(method, av_close)) {
    RTMP_Log(RTMP_LOGERROR, "rtmp server requested close");
    RTMP_Close(r);
  } else if (AVMATCH(method, av_onStatus)) {
    const AMFObjectProperty* info = AMF_GetProp(obj, nullptr, 3);
    AVal code, level;
    AMFProp_GetString(*AMF_GetProp(info->p_object, &av_code, -1), &code);
    AMFProp_GetString(*AMF_GetProp(info->p_object, &av_level, -1), &level);
    RTMP_Log(RTMP_LOGDEBUG, "%s, onStatus: %.*s", "HandleInvoke", code.av_len,
             code.av_val ? code.av_val : "");
    if (AVMATCH(code, av_NetStream_Failed) ||
        AVMATCH(code, av_NetStream_Play_Failed) ||
        AVMATCH(code, av_NetStream_Play_StreamNotFound) ||
        AVMATCH(code, av_NetConnection_Connect_InvalidApp)) {
      r->m_stream_id = -1;
      RTMP_Close(r);
      RTMP_Log(RTMP_LOGERROR, "Closing connection: %.*s", code.av_len,
               code.av_val ? code.av_val : "");
    } else if (AVMATCH(level, av_error) && !r->m_bPlaying) {
      // The server turned the publish down (a taken stream name, a refused
      // key): this attempt has failed now, not at the connect time-out.
      NoteRefusal(r, *info, "publish");
      // This branch is reached before the stream has started. Once m_bPlaying is set, an error
      // status without one of the codes above no longer counts as a refusal.
      r->m_stream_id = -1;
      RTMP_Close(r);
    } else if (AVMATCH(code, av_NetStream_Play_Start) ||
               AVMATCH(code, av_NetStream_Play_PublishNotify)) {
      r->m_bPlaying = 1;
      RemovePendingByName(r, av_play);
    } else if (AVMATCH(code, av_NetStream_Publish_Start)) {
      // The publish may be confirmed by this status instead of a _result, so the pending call is
      // removed by name.
      r->m_bPlaying = 1;
      RemovePendingByName(r, av_publish);
    } else if (AVMATCH(code, av_NetStream_Play_Complete) ||
               AVMATCH(code, av_NetStream_Play_Stop) ||
               AVMATCH(code, av_NetStream_Play_UnpublishNotify)) {
      RTMP_Close(r);
      // Tells RTMP_ClientPacket that the stream is over, which it reports as 2.
      ret = 1;
    } else if (AVMATCH(code, av_NetStream_Seek_Notify)) {
      // No seeking state is kept while publishing.
    } else if (AVMATCH(code, av_NetStream_Pause_Notify)) {
      // The server has confirmed the pause, so playback resumes from the time noted when the pause
      // was sent. State 3 keeps a repeated notice from sending a second resume.
      if (r->m_pausing == 1 || r->m_pausing == 2) {
        RTMP_SendPause(r, false, static_cast<int>(r->m_pauseStamp));
        r->m_pausing = 3;
      }
    }
  } else if (AVMATCH(method, av_playlist_ready)) {
    RemovePendingByName(r, av_set_playlist);
  } else if (AVMATCH(method, av_ping)) {
    SendPong(r, txn);
  } else if (AVMATCH(method, av_onFCUnsubscribe)) {
    RTMP_Close(r);
    ret = 1;
  }
  return ret;
}

// Returns true for onMetaData alone; other notifications are decoded and then ignored. The audio
// and video flags are set here but not cleared, so metadata that lacks one of them does not undo
// an earlier finding.
bool HandleMetadata(RtmpSession* r, const char* body, uint32_t size) {
  AMFObject obj;
  if (AMF_DecodeObject(&obj, body, static_cast<int>(size), false) < 0) {
    RTMP_Log(RTMP_LOGERROR, "%s, error decoding meta data packet",
             "HandleMetadata");
    return false;
  }
  AMF_Dump(obj);
  AVal name;
  AMFProp_GetString(*AMF_GetProp(obj, nullptr, 0), &name);
  if (!AVMATCH(name, av_onMetaData))
    return false;
  RTMP_Log(RTMP_LOGINFO, "Metadata:");
  DumpAmfObject(obj, 0);
  AMFObjectProperty prop;
  if (FindPropertyByName(obj, av_duration, &prop))
    r->m_fDuration = prop.p_number;
  if (FindPropertyByPrefix(obj, av_video, &prop))
    r->m_bHasVideo = true;
  if (FindPropertyByPrefix(obj, av_audio, &prop))
    r->m_bHasAudio = true;
  return true;
}

// Acts on one complete message and tells the caller what it was: 0 for control traffic, 1 for
// media or metadata, 2 when the server ended the stream. The handlers may close the session, so
// its state has to be checked again afterwards. The packet's body is not freed here.
int RTMP_ClientPacket(RtmpSession* r, RtmpPacket* packet) {
  int has_media = 0;
  const uint32_t size = packet->m_nBodySize;
  switch (packet->m_packetType) {
    case RTMP_PACKET_TYPE_CHUNK_SIZE:
      HandleChangeChunkSize(r, *packet);
      break;
    case RTMP_PACKET_TYPE_BYTES_READ_REPORT:
      RTMP_Log(RTMP_LOGDEBUG, "%s, received: bytes read report",
               "RTMP_ClientPacket");
      break;
    case RTMP_PACKET_TYPE_CONTROL:
      HandleCtrl(r, *packet);
      break;
    case RTMP_PACKET_TYPE_SERVER_BW:
      HandleServerBW(r, *packet);
      break;
    case RTMP_PACKET_TYPE_CLIENT_BW:
      HandleClientBW(r, *packet);
      break;
    case RTMP_PACKET_TYPE_AUDIO:
    case RTMP_PACKET_TYPE_VIDEO:
      // Remembers the channel of the first media message; 0 means none has come yet.
      if (!r->m_mediaChannel)
        r->m_mediaChannel = packet->m_nChannel;
      // The stamp stands still during a pause so that it keeps the position to resume from.
      if (!r->m_pausing)
        r->m_mediaStamp = packet->m_nTimeStamp;
      has_media = 1;
      break;
    case RTMP_PACKET_TYPE_FLEX_STREAM_SEND:
      RTMP_Log(RTMP_LOGDEBUG,
               "%s, flex stream send, size %u bytes, not supported, ignoring",
               "RTMP_ClientPacket", size);
      break;
    case RTMP_PACKET_TYPE_FLEX_SHARED_OBJECT:
      RTMP_Log(RTMP_LOGDEBUG,
               "%s, flex shared object, size %u bytes, not supported, ignoring",
               "RTMP_ClientPacket", size);
      break;
    case RTMP_PACKET_TYPE_FLEX_MESSAGE:
      RTMP_Log(RTMP_LOGDEBUG,
               "%s, flex message, size %u bytes, not fully supported",
               "RTMP_ClientPacket", size);
      // One leading byte comes before the ordinary command body. The size is tested first because
      // 0 - 1 would wrap to a huge length.
      if (size >= 1 && HandleInvoke(r, packet->m_body + 1, size - 1) == 1)
        has_media = 2;
      break;
    case RTMP_PACKET_TYPE_INFO:
      RTMP_Log(RTMP_LOGDEBUG, "%s, received: notify %u bytes",
               "RTMP_ClientPacket", size);
      if (HandleMetadata(r, packet->m_body, size))
        has_media = 1;
      break;
    case RTMP_PACKET_TYPE_SHARED_OBJECT:
      RTMP_Log(RTMP_LOGDEBUG, "%s, shared object, not supported, ignoring",
               "RTMP_ClientPacket");
      break;
    case RTMP_PACKET_TYPE_INVOKE:
      RTMP_Log(RTMP_LOGDEBUG, "%s, received: invoke %u bytes",
               "RTMP_ClientPacket", size);
      if (HandleInvoke(r, packet->m_body, size) == 1)
        has_media = 2;
      break;
    case RTMP_PACKET_TYPE_FLASH_VIDEO: {
      uint32_t pos = 0;
      const char* b = packet->m_body;
      // The body is a run of tags, each with 11 bytes of header, the data and a 4-byte trailer. A
      // tag with 100 bytes of data puts the next one 115 bytes further on.
      while (pos + 11 < size) {
        const uint8_t tag_type = static_cast<uint8_t>(b[pos]);
        const uint32_t data_size = AMF_DecodeInt24(b + pos + 1);
        // The time's lower 24 bits come first and its top byte follows them, so the two parts are
        // joined here.
        const uint32_t ts = AMF_DecodeInt24(b + pos + 4) |
                            (uint32_t{static_cast<uint8_t>(b[pos + 7])} << 24);
        // Computed in 64 bits so that the sum can't wrap and pass the test. A tag that runs past
        // the end stops the loop, but tags handled before it keep their effect.
        if (uint64_t{pos} + 11 + data_size + 4 > size) {
          RTMP_Log(RTMP_LOGWARNING, "Stream corrupt?!");
          break;
        }
        if (tag_type == RTMP_PACKET_TYPE_INFO) {
          HandleMetadata(r, b + pos + 11, data_size);
        } else if (tag_type == RTMP_PACKET_TYPE_AUDIO ||
                   tag_type == RTMP_PACKET_TYPE_VIDEO) {
          if (!r->m_pausing)
            r->m_mediaStamp = ts;
        }
        pos += 11 + data_size + 4;
      }
      has_media = 1;
      break;
    }
    default:
      RTMP_Log(RTMP_LOGDEBUG, "%s, unknown packet type received: 0x%02x",
               "RTMP_ClientPacket", packet->m_packetType);
  }
  return has_media;
}

}  // namespace avcore
