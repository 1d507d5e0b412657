// The RTMP client under the RTMP pusher: one `RtmpSession` per connection
// attempt. It parses the URL and its options, connects (TCP, optionally via
// a SOCKS4 proxy or tunnelled through HTTP), runs the plain handshake,
// publishes with connect, releaseStream, FCPublish, createStream and
// publish, reads and writes chunked messages and handles the server's
// answers. A session is used by one thread at a time.
#ifndef OUTPUT_RTMP_RTMP_H_
#define OUTPUT_RTMP_RTMP_H_

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "output/rtmp/amf.h"

namespace avcore {

// Room in front of every packet body for the largest chunk header, so that
// headers are written in place.
inline constexpr int RTMP_MAX_HEADER_SIZE = 18;
inline constexpr int RTMP_DEFAULT_CHUNKSIZE = 128;
inline constexpr int RTMP_BUFFER_CACHE_SIZE = 16384;
inline constexpr int RTMP_SIG_SIZE = 1536;
inline constexpr int RTMP_SEND_BUFFER_SIZE = 49152;
// A hostile peer could announce bodies on thousands of chunk streams; bodies
// held partly read are limited to this many bytes in all.
inline constexpr int64_t RTMP_MAX_PARTIAL_BODY_BYTES = 64 << 20;

// Feature bits of the protocol number.
enum : int {
  RTMP_FEATURE_HTTP = 0x01,
  RTMP_FEATURE_ENC = 0x02,
  RTMP_FEATURE_SSL = 0x04,
  RTMP_FEATURE_MFP = 0x08,
  RTMP_FEATURE_WRITE = 0x10,  // publishing
};

enum : int {
  RTMP_PROTOCOL_RTMP = 0,
  RTMP_PROTOCOL_RTMPT = RTMP_FEATURE_HTTP,
  RTMP_PROTOCOL_RTMPE = RTMP_FEATURE_ENC,
  RTMP_PROTOCOL_RTMPTE = RTMP_FEATURE_HTTP | RTMP_FEATURE_ENC,
  RTMP_PROTOCOL_RTMPS = RTMP_FEATURE_SSL,
  RTMP_PROTOCOL_RTMPTS = RTMP_FEATURE_HTTP | RTMP_FEATURE_SSL,
  RTMP_PROTOCOL_RTMFP = RTMP_FEATURE_MFP,
};

// Link flags.
enum : int {
  RTMP_LF_LIVE = 0x0002,
  RTMP_LF_SWFV = 0x0004,
  RTMP_LF_PLST = 0x0008,
  RTMP_LF_BUFX = 0x0010,
  RTMP_LF_FTCU = 0x0020,  // tcUrl is owned by the session
  RTMP_LF_FAPU = 0x0040,  // the application name is owned by the session
};

// Chunk header types; the sizes count the one-byte basic header.
enum : uint8_t {
  RTMP_PACKET_SIZE_LARGE = 0,    // 12 bytes
  RTMP_PACKET_SIZE_MEDIUM = 1,   // 8 bytes
  RTMP_PACKET_SIZE_SMALL = 2,    // 4 bytes
  RTMP_PACKET_SIZE_MINIMUM = 3,  // 1 byte
};

// Message type ids.
enum : uint8_t {
  RTMP_PACKET_TYPE_CHUNK_SIZE = 0x01,
  RTMP_PACKET_TYPE_BYTES_READ_REPORT = 0x03,
  RTMP_PACKET_TYPE_CONTROL = 0x04,
  RTMP_PACKET_TYPE_SERVER_BW = 0x05,
  RTMP_PACKET_TYPE_CLIENT_BW = 0x06,
  RTMP_PACKET_TYPE_AUDIO = 0x08,
  RTMP_PACKET_TYPE_VIDEO = 0x09,
  RTMP_PACKET_TYPE_FLEX_STREAM_SEND = 0x0F,
  RTMP_PACKET_TYPE_FLEX_SHARED_OBJECT = 0x10,
  RTMP_PACKET_TYPE_FLEX_MESSAGE = 0x11,
  RTMP_PACKET_TYPE_INFO = 0x12,
  RTMP_PACKET_TYPE_SHARED_OBJECT = 0x13,
  RTMP_PACKET_TYPE_INVOKE = 0x14,
  RTMP_PACKET_TYPE_FLASH_VIDEO = 0x16,
};

// One message.
struct RtmpPacket {
  uint8_t m_headerType = 0;
  uint8_t m_packetType = 0;
  uint8_t m_hasAbsTimestamp = 0;
  int m_nChannel = 0;         // chunk stream id
  uint32_t m_nTimeStamp = 0;  // ms
  int32_t m_nInfoField2 = 0;  // message stream id (little-endian on the wire)
  uint32_t m_nBodySize = 0;
  uint32_t m_nBytesRead = 0;
  // Points RTMP_MAX_HEADER_SIZE bytes into a block from RtmpPacket_AllocBody.
  char* m_body = nullptr;
  uint32_t m_nBodyAlloc = 0;  // bytes of body room behind m_body
};

bool RtmpPacket_AllocBody(RtmpPacket* packet, uint32_t size);
// Grows the body (keeping its bytes) to hold at least `needed` bytes.
bool RtmpPacket_ReserveBody(RtmpPacket* packet, uint32_t needed);
void RtmpPacket_FreeBody(RtmpPacket* packet);
// Zeroes every header field; leaves the body pointer.
void RtmpPacket_Clear(RtmpPacket* packet);
inline bool RtmpPacket_IsReady(const RtmpPacket& p) {
  return p.m_nBodySize != 0 && p.m_nBytesRead == p.m_nBodySize;
}

// Asked about every 100 ms while the client waits to read; non-zero stops
// the wait.
struct RtmpInterruptCheck {
  int (*check)(void* user_data) = nullptr;
  void* user_data = nullptr;
  // Asked in the same steps while the client resolves, connects and waits
  // to send: non-zero when a stop was asked (no time-out of its own).
  int (*stopped)(void* user_data) = nullptr;
};

struct RTMPSockBuf {
  int sb_socket = -1;
  int sb_size = 0;  // unread bytes
  char* sb_start = nullptr;
  char sb_buf[RTMP_BUFFER_CACHE_SIZE];
  int sb_timedout = 0;
  // Set when a wait for data ended by the interrupt check (a time-out or
  // a stop), not by the peer.
  int sb_interrupted = 0;
  RtmpInterruptCheck* sb_interrupt = nullptr;
};

struct RtmpLink {
  AVal hostname;
  AVal sockshost;
  AVal playpath0;  // as parsed from the URL
  AVal playpath;   // in use
  AVal tcUrl;
  AVal swfUrl;
  AVal pageUrl;
  AVal app;
  AVal flashVer;
  AVal subscribepath;
  AVal usherToken;
  AVal token;
  AVal pubUser;
  AVal pubPasswd;
  AMFObject extras;  // "conn" options
  int edepth = 0;
  int seekTime = 0;
  int stopTime = 0;
  int lFlags = 0;
  int swfAge = 0;
  int protocol = 0;
  int timeout = 0;  // s
  uint16_t socksport = 0;
  uint16_t port = 0;

  // Storage of the texts the session owns.
  std::string owned_playpath0;
  std::string owned_tcUrl;
  std::string owned_app;
  std::string owned_hostname;
  std::string owned_sockshost;
};

struct RtmpMethod {
  std::string name;
  int num = 0;
};

// Per chunk stream: the last header sent, and the delta it carried.
struct RtmpOutChannel {
  bool valid = false;
  RtmpPacket header;
  uint32_t delta = 0;
  bool delta_known = false;
};

// What the session's socket writes cost, summed over windows of one second.
// Read from other threads while the sender writes, hence atomic.
struct RtmpSendStats {
  std::atomic<int64_t> queued_sum{0};
  std::atomic<int64_t> send_count{0};
  std::atomic<int64_t> send_time_sum_us{0};
  std::atomic<int64_t> window_start_us{0};
  // Means of the last complete window.
  std::atomic<int> avg_queue_bytes{0};
  std::atomic<int> avg_send_time_us{0};
};

struct RtmpSession {
  int m_inChunkSize = RTMP_DEFAULT_CHUNKSIZE;
  int m_outChunkSize = RTMP_DEFAULT_CHUNKSIZE;
  int m_nBWCheckCounter = 0;
  uint32_t m_nBytesIn = 0;
  uint32_t m_nBytesInSent = 0;
  int m_nBufferMS = 0;
  int m_stream_id = -1;
  int m_mediaChannel = 0;
  uint32_t m_mediaStamp = 0;
  uint32_t m_pauseStamp = 0;
  int m_pausing = 0;
  int m_nServerBW = 0;
  int m_nClientBW = 0;
  uint8_t m_nClientBW2 = 0;
  uint8_t m_bPlaying = 0;
  uint8_t m_bSendEncoding = 0;
  uint8_t m_bSendCounter = 0;  // acknowledgements on
  bool m_bHasVideo = false;
  bool m_bHasAudio = false;

  int m_numInvokes = 0;
  std::vector<RtmpMethod> m_methodCalls;  // pending calls

  std::vector<RtmpPacket> m_vecChannelsIn;  // stored header, partial body
  std::vector<uint32_t> m_channelTimestamp;
  std::vector<RtmpOutChannel> m_vecChannelsOut;
  int64_t m_partialBodyBytes = 0;

  double m_fAudioCodecs = 0;
  double m_fVideoCodecs = 0;
  double m_fEncoding = 0;
  double m_fDuration = 0;

  // HTTP tunnel.
  int m_msgCounter = 0;
  int m_polling = 0;
  int m_resplen = 0;
  int m_unackd = 0;
  std::string m_clientID;
  bool m_hasClientID = false;

  int m_family = 0;
  // What became of the bytes written on this connection: handed to the
  // kernel, and of those the ones that left (the peer acknowledged them:
  // written minus what the socket still holds). The send time-out is
  // measured against the latter, from `m_lastProgressMs`, the last time
  // they grew or nothing was outstanding; a kernel buffer that takes bytes
  // says nothing about the link.
  int64_t m_bytesWritten = 0;
  int64_t m_bytesLeft = 0;
  int64_t m_lastProgressMs = 0;
  // A write failed: the chunk stream may be cut mid-message and the link
  // is gone, so the close neither says goodbye nor waits for the peer.
  bool m_writeFailed = false;
  // This session's own: two pushers in one process keep their limits.
  int m_sendTimeoutMs = 3000;
  // Why the server turned the connection or the publish down (its status
  // code and description), empty when it did not.
  std::string m_refusal;
  // Why the connection could not be made (the host not resolved, the
  // connect refused or timed out), for the caller to report.
  std::string m_failure;
  RtmpSendStats m_sendStats;    // this session's alone
  std::vector<char> m_sendBuf;  // chunks of one message, gathered
  RTMPSockBuf m_sb;
  RtmpLink Link;
};

// Session life.
RtmpSession* RTMP_Allocate();
void RTMP_Free(RtmpSession* r);
void RTMP_InitSession(RtmpSession* r);
void RTMP_SetSendTimeoutMs(RtmpSession* r, int ms);
int RTMP_GetSendTimeoutMs(const RtmpSession* r);
void RTMP_SetInterruptCallback(RtmpSession* r, RtmpInterruptCheck* check);
// Cuts `url` in place; the session keeps pointers into it, so it must
// outlive the session. 1 on success, 0 when the URL or an option is refused.
int RTMP_SetupFromUrl(RtmpSession* r, char* url);
void RTMP_SetPublishMode(RtmpSession* r);
// 1 when the socket is connected, handshaken and the connect command
// written.
int RTMP_ConnectServer(RtmpSession* r, RtmpPacket* cp);
int RTMP_WaitStreamReady(RtmpSession* r, int seek_time);
int RTMP_HasSocket(const RtmpSession* r);
void RTMP_Close(RtmpSession* r);
int RTMP_GetAvgSendQueueBytes(const RtmpSession* r);
int RTMP_GetAvgSendTimeUs(const RtmpSession* r);
int RTMP_GetSendBufferSize();
// Bytes written to the connection's socket and those of them that have
// left it, as of now (as of the close once the socket is closed).
void RTMP_GetWireCounts(RtmpSession* r, int64_t* written, int64_t* left);
// Elapsed real time in ms, as the handshake sends it.
uint32_t RTMP_NowMs();

// URL parts. A URL without a host, with a host of 256 characters or more, or
// with a port that is not a number from 1 to 65535 is refused (false), with
// its reason in `reason` when given.
bool RTMP_SplitUrl(const char* url,
                   int* protocol,
                   AVal* host,
                   unsigned* port,
                   AVal* playpath,
                   AVal* app,
                   std::string* reason = nullptr);
// Decodes a play path: the "slist=" form, the mp4:/mp3: prefixes, the .flv
// extension and %xx escapes.
void RTMP_DecodePlaypath(const AVal& in, std::string* out);
bool RTMP_ApplyOption(RtmpSession* r, const AVal& name, const AVal& value);

// Messages.
bool RTMP_ReadPacket(RtmpSession* r, RtmpPacket* packet);
bool RTMP_SendPacket(RtmpSession* r, RtmpPacket* packet, bool queue);
// 1 for audio, video and data, 2 when a command ended the stream, else 0.
int RTMP_ClientPacket(RtmpSession* r, RtmpPacket* packet);
int HandleInvoke(RtmpSession* r, const char* body, uint32_t size);
bool HandleMetadata(RtmpSession* r, const char* body, uint32_t size);
bool RTMP_SendUserControl(RtmpSession* r,
                          int type,
                          uint32_t value,
                          uint32_t time);
bool RTMP_SendPause(RtmpSession* r, bool pause, int ms);
bool SendCreateStreamCommand(RtmpSession* r);
bool SendDeleteStreamCommand(RtmpSession* r, double stream_id);
bool SendFCUnpublishCommand(RtmpSession* r);
bool SendFCSubscribeCommand(RtmpSession* r, const AVal& name);
bool SendWindowAckSize(RtmpSession* r);
bool SendConnectPacket(RtmpSession* r, RtmpPacket* cp);

bool FindPropertyByName(const AMFObject& obj,
                        const AVal& name,
                        AMFObjectProperty* out);
bool FindPropertyByPrefix(const AMFObject& obj,
                          const AVal& prefix,
                          AMFObjectProperty* out);
void RemovePendingCall(std::vector<RtmpMethod>* calls, int index);

// Internal I/O, exposed for the other parts of the client and for tests.
int ReadN(RtmpSession* r, char* buffer, int n);
int WriteN(RtmpSession* r, const char* buffer, int n);
int RTMPSockBuf_Fill(RTMPSockBuf* sb);

}  // namespace avcore

#endif  // OUTPUT_RTMP_RTMP_H_
