/*
 * Publishes encoded audio and video over RTMP. Connect checks the URL, replaces the session, and
 * waits for the handshake and the stream. Each send then builds an FLV tag body in m_body, behind
 * room for the chunk header, and hands it to the client as one message. A new connection clears
 * the "already sent" marks, so sequence headers and the AAC configuration go out again before the
 * media that depends on them. While the client blocks it calls back into InterruptCheck, which
 * ends the wait on an abort or a timeout. SEI data crosses threads under a mutex, and the send
 * figures cross through atomics.
 */
#include "output/rtmp/rtmp_pusher.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "core/duv_log.h"
#include "output/rtmp/amf.h"
#include "output/rtmp/flv_tag.h"
#include "output/rtmp/rtmp_log.h"

namespace avcore {
namespace {

constexpr char kTag[] = "RTMPPusher";
constexpr uint32_t kMaxParameterSetLength = 1024;
// Audio, video and metadata all go out on this one chunk stream, so they reach the server in the
// order they were sent.
constexpr int kMediaChannel = 4;

// An unregistered user data SEI begins with a 16-byte UUID by which receivers recognise the
// payload. SetSeiInfo picks this one or the alternate by its uuid_selector argument, so changing
// either breaks players that match on it.
const uint8_t kSeiUuidDefault[kSeiUuidSize] = {
    0x20, 0x18, 0x01, 0x17, 0x14, 0x30, 0x07, 0x01,
    0x96, 0x75, 0x19, 0xD4, 0x19, 0x81, 0x03, 0x07};
const uint8_t kSeiUuidAlternate[kSeiUuidSize] = {
    0x3E, 0xF6, 0x70, 0xE9, 0x67, 0xF6, 0x44, 0x47,
    0xAA, 0x78, 0xB5, 0xB8, 0xF8, 0xB9, 0x3F, 0xC7};

// Hands the client's log lines to the log front end.
void LogBridge(int level, const char* format, va_list args) {
  // Levels at or below RTMP_LOGERROR count as errors; anything more verbose than RTMP_LOGDEBUG is
  // dropped.
  avbase::LogLevel severity;
  if (level <= RTMP_LOGERROR)
    severity = avbase::LogLevel::kError;
  else if (level == RTMP_LOGWARNING)
    severity = avbase::LogLevel::kWarning;
  else if (level == RTMP_LOGINFO)
    severity = avbase::LogLevel::kInfo;
  else if (level == RTMP_LOGDEBUG)
    severity = avbase::LogLevel::kDebug;
  else
    return;
  // The client is set to log at every level, so this test comes before the formatting to spare its
  // cost for lines nobody will see.
  if (!rtc::LogMessage::IsLoggable(static_cast<rtc::LoggingSeverity>(severity)))
    return;
  char text[2048];
  // Longer lines are cut to 2047 characters and a terminator.
  vsnprintf(text, sizeof(text), format, args);
  // The text is passed as an argument and not as the format, because a percent sign in it, from a
  // URL for instance, would otherwise be read as a conversion.
  avbase::LogPrintf(severity, kTag, "rtmp_pusher", __LINE__, "%s", text);
}

// Reads a 4-byte big-endian length at `*p` and moves past it and the unit;
// false when the length field or the unit is not all there or the unit is
// larger than `max`.
bool NextUnit(const uint8_t** p,
              int* left,
              uint32_t max,
              const uint8_t** unit,
              uint32_t* len) {
  *len = 0;
  // This must come first: with fewer than 4 bytes left, the subtraction below would go negative
  // and turn into a huge unsigned limit.
  if (*left < 4)
    return false;
  const uint8_t* q = *p;
  *len = (uint32_t{q[0]} << 24) | (uint32_t{q[1]} << 16) |
         (uint32_t{q[2]} << 8) | q[3];
  // The cursor has not moved yet on failure, but *len keeps the offending value for the caller's
  // log line. With 12 bytes left and a length of 5, the test is 5 against 8, the cursor moves 9
  // bytes and 3 remain; a length of 9 is refused.
  if (*len > max || *len > static_cast<uint32_t>(*left - 4))
    return false;
  *unit = q + 4;
  *p += 4 + *len;
  *left -= 4 + static_cast<int>(*len);
  return true;
}

// The longest URL the pusher's buffer holds, its terminator aside.
constexpr size_t kMaxUrlLength = RtmpPusher::kUrlCapacity - 1;

}  // namespace

// Runs the cheap text checks first, then lets the client parse a copy of the URL with a throwaway
// session, so that this check and Connect agree on what is acceptable. Nothing is sent, and an
// empty result means the URL is taken.
std::string RtmpUrlProblem(std::string_view url) {
  // The client reads a C string: the text after a NUL would be dropped
  // without a word.
  if (url.find('\0') != std::string_view::npos)
    return "the URL holds a NUL byte";
  if (url.size() > kMaxUrlLength) {
    return "the URL is " + std::to_string(url.size()) +
           " bytes long; at most " + std::to_string(kMaxUrlLength) +
           " are taken";
  }
  for (char c : url) {
    // Plain char may be signed: a UTF-8 byte such as 0xC3 would then be -61 and pass for a control
    // character. As unsigned it is 195 and accepted.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f)
      return "the URL holds a control character (a tab, a line break or "
             "another); none is taken";
  }
  // The URL proper ends at the first space; options follow it.
  const std::string_view base = url.substr(0, url.find(' '));
  if (const size_t sep = base.find("://"); sep != std::string_view::npos) {
    const size_t host = sep + 3;
    const size_t authority_end = base.find_first_of("/?#", host);
    // "user:password@host" would be taken as the host's name and shown
    // wherever the host is: refused whole, never repeated.
    if (base.substr(host, authority_end == std::string_view::npos
                              ? std::string_view::npos
                              : authority_end - host)
            .find('@') != std::string_view::npos) {
      return "the URL holds user information (\"...@\" before the host), "
             "which is never sent; it is refused";
    }
  }
  // The server would never see a fragment, and the client would publish
  // it as part of the name.
  if (base.find('#') != std::string_view::npos) {
    return "the URL holds a '#' (a fragment, which no server receives); a "
           "'#' in a stream name is written %23";
  }
  // A decoded NUL would cut the stream's name short.
  if (base.find("%00") != std::string_view::npos)
    return "the URL holds an encoded NUL (%00)";
  // The client's own set-up, on a copy it may cut; its lines go to the
  // SDK's log as a pusher's do.
  RTMP_SetLogCallback(&LogBridge);
  // The parser cuts this copy in place and the session keeps pointers into it, so the copy has to
  // outlive every read of the session's Link below.
  std::string text(url);
  RtmpSession* session = RTMP_Allocate();
  if (!session)
    return "no memory for the URL's check";
  RTMP_InitSession(session);
  std::string problem;
  if (!RTMP_SetupFromUrl(session, text.data())) {
    problem = session->m_failure.empty() ? "an option after the URL is refused"
                                         : session->m_failure;
  } else {
    // The name before its query: an empty one would publish a stream no
    // player can ask for.
    const AVal& path = session->Link.playpath;
    // The play path is a pointer and a length, so it is read by its length; a null pointer becomes
    // an empty name.
    const std::string_view name(path.av_val ? path.av_val : "",
                                path.av_val ? path.av_len : 0);
    // With no question mark, find gives npos and the whole name is tested. "cam?key=1" leaves
    // "cam" and passes, while "?key=1" leaves nothing and is refused.
    if (name.substr(0, name.find('?')).empty())
      problem = "no stream name in the URL (rtmp://HOST/APP/STREAM)";
  }
  RTMP_Free(session);
  return problem;
}

RtmpPusher::RtmpPusher() {
  // The client gets two questions to ask: check also enforces the timeout and has side effects,
  // while stopped only reports whether a stop was requested. Both carry a raw pointer to this
  // object, which is one reason the class must stay uncopyable.
  m_interruptCheck.check = &RtmpPusher::InterruptThunk;
  m_interruptCheck.user_data = this;
  m_interruptCheck.stopped = [](void* user_data) {
    return static_cast<RtmpPusher*>(user_data)->Stopped() ? 1 : 0;
  };
  RTMP_SetLogLevel(RTMP_LOGALL);
  RTMP_SetLogCallback(&LogBridge);
}

RtmpPusher::~RtmpPusher() {
  Disconnect();
}

int RtmpPusher::InterruptThunk(void* user_data) {
  return static_cast<RtmpPusher*>(user_data)->InterruptCheck();
}

// Called by the client during blocking work; 1 makes it give up. An abort counts at any time, but
// the timeout applies only while m_busy is set, since m_lastActivityMs means nothing for an
// operation that has not been started.
int RtmpPusher::InterruptCheck() {
  if (m_abort.load() || (m_abortFlag && m_abortFlag->load())) {
    DUV_LOGD(kTag, "RtmpPusher rtmp stop");
    return 1;
  }
  if (!m_busy)
    return 0;
  // The limit itself is still allowed: at 1000 ms a wait of exactly 1000 passes and 1001 expires.
  // Nothing latches the expiry, so the user's callback runs again if the client asks again.
  if (rtc::TimeMillis() - m_lastActivityMs > m_currentTimeoutMs) {
    m_timedOut = 1;
    if (m_timeoutCallback)
      m_timeoutCallback(m_currentTimeoutMs, m_timeoutUserData);
    DUV_LOGD(kTag, "RtmpPusher rtmp timeout");
    return 1;
  }
  return 0;
}

// Goes through URL check, session set-up, server connect and stream readiness, and returns a
// distinct code for each stage that fails. Once the old session is gone, every failure path frees
// the new one and leaves m_session null, so IsConnected and the destructor need no special case.
int RtmpPusher::Connect(const char* url,
                        RtmpTimeoutCallback timeout_callback,
                        void* user_data,
                        const char* flash_ver) {
  m_connected = 0;
  // Clears an earlier Abort or Disconnect, either of which would otherwise stop this attempt at
  // its first check. The external abort flag is left alone.
  m_abort = 0;
  m_timeoutCallback = timeout_callback;
  m_timeoutUserData = user_data;
  if (!url)
    return -1;
  // A URL too short to hold a host, or too long for its buffer, is the
  // URL's fault, not the memory's: refused as the client refuses a URL,
  // with the reason.
  if (const std::string problem = RtmpUrlProblem(url); !problem.empty()) {
    // A refusal here leaves the existing session and m_lastUrl untouched, so ReconnectIfNeeded
    // still works with the last URL that was accepted.
    m_failure = problem;
    DUV_LOGE(kTag, "set up url error %d: %s", -2, problem.c_str());
    return -2;
  }
  if (flash_ver && strlen(flash_ver) >= sizeof(m_flashVer))
    return -1;
  DUV_LOGD(kTag, "connect %s start", url);

  // The old session points into m_url: free it before the text changes.
  if (m_session) {
    RTMP_Close(m_session);
    RTMP_Free(m_session);
    m_session = nullptr;
    m_sessionOpen = false;
  }
  // The text is kept twice: m_url is the working buffer that the client cuts up, m_lastUrl the
  // intact original.
  m_lastUrl = url;
  m_lastFlashVer = flash_ver ? flash_ver : "";
  // Cannot truncate: RtmpUrlProblem has already limited the URL to 1023 bytes, and the buffer
  // holds 1024.
  snprintf(m_url, sizeof(m_url), "%s", url);
  snprintf(m_flashVer, sizeof(m_flashVer), "%s", flash_ver ? flash_ver : "");
  // Forget the counts of the previous connection, or GetWireCounts would report them as this one's
  // if the connect fails.
  m_haveLastCounts = false;
  m_refusal.clear();
  m_failure.clear();
  m_session = RTMP_Allocate();
  if (!m_session)
    return -1;
  RTMP_InitSession(m_session);
  m_sessionOpen = true;

  // The clock is started once for the whole connect, so URL set-up, handshake and the wait for the
  // stream share one budget, 10000 ms unless SetConnectTimeout changed it.
  m_currentTimeoutMs = m_connectTimeoutMs;
  m_lastActivityMs = rtc::TimeMillis();
  m_busy = 1;
  m_timedOut = 0;
  RTMP_SetSendTimeoutMs(m_session, m_sendTimeoutMs);
  RTMP_SetInterruptCallback(m_session, &m_interruptCheck);

  if (!RTMP_SetupFromUrl(m_session, m_url)) {
    m_busy = 0;
    // The reason lives in the session, so it is copied out before the session is freed.
    m_failure = m_session->m_failure.empty()
                    ? std::string("cannot read the URL")
                    : m_session->m_failure;
    RTMP_Free(m_session);
    m_session = nullptr;
    m_sessionOpen = false;
    DUV_LOGE(kTag, "set up url error %d", -2);
    return -2;
  }
  DUV_LOGD(kTag, "after set up url %d", 0);
  RTMP_SetPublishMode(m_session);
  m_session->Link.timeout = 2;
  // The session is given a pointer into m_flashVer, not into the caller's string, so the text
  // lasts as long as the session does.
  m_session->Link.flashVer =
      AVal{m_flashVer, static_cast<int>(strlen(m_flashVer))};

  DUV_LOGD(kTag, "before connect %d", 0);
  if (!RTMP_ConnectServer(m_session, nullptr)) {
    // A requested stop is reported ahead of the network error it causes. StoppedText reads the
    // host from the session, so this has to happen before the free.
    m_failure = Stopped() ? StoppedText()
                : m_session->m_failure.empty()
                    ? std::string("no RTMP connection to the server")
                    : m_session->m_failure;
    RTMP_Close(m_session);
    RTMP_Free(m_session);
    m_session = nullptr;
    m_sessionOpen = false;
    m_busy = 0;
    DUV_LOGE(kTag, "connect error %d", -3);
    return -3;
  }
  DUV_LOGD(kTag, "before connect stream %d", 0);
  if (!RTMP_WaitStreamReady(m_session, 10)) {
    m_refusal = m_session->m_refusal;
    if (!m_refusal.empty())
      DUV_LOGE(kTag, "%s", m_refusal.c_str());
    // The server's own words rank first, then a requested stop, then the client's failure text,
    // and last a generic sentence.
    m_failure = !m_refusal.empty() ? m_refusal
                : Stopped()        ? StoppedText()
                : !m_session->m_failure.empty()
                    ? m_session->m_failure
                    : std::string("the server did not accept the stream");
    RTMP_Close(m_session);
    RTMP_Free(m_session);
    m_session = nullptr;
    m_sessionOpen = false;
    m_busy = 0;
    DUV_LOGE(kTag, "connect stream error %d", -4);
    return -4;
  }
  m_connected = 1;
  // A new connection knows nothing of the previous one: the next key frame must carry its
  // parameter sets again and time stamps may start afresh. m_aacSpec itself is kept, so that
  // SendAAC can announce it without waiting for the encoder.
  m_ppsSpsSend = 0;
  m_lastVideoMs = -1;
  m_aacSpecSend = 0;
  m_busy = 0;
  // From here on InterruptCheck measures each send against the shorter send limit instead of the
  // connect limit.
  m_currentTimeoutMs = m_sendTimeoutMs;
  DUV_LOGD(kTag, "connect done %d", 0);
  return 0;
}

// Combines the pusher's own flag, which Connect clears, with the borrowed external one, which must
// stay valid for as long as it is set here.
bool RtmpPusher::Stopped() const {
  return m_abort.load() || (m_abortFlag && m_abortFlag->load());
}

// Needs a live session, because host and port are read from its Link.
std::string RtmpPusher::StoppedText() const {
  const RtmpLink& link = m_session->Link;
  return "the connect to " +
         std::string(link.hostname.av_val ? link.hostname.av_val : "",
                     link.hostname.av_val ? link.hostname.av_len : 0) +
         ":" + std::to_string(link.port) + " was stopped";
}

int RtmpPusher::IsConnected() {
  return m_session && RTMP_HasSocket(m_session) ? 1 : 0;
}

// Called before each message so that the timeout covers this send alone. m_busy stays set
// afterwards, but idle time between sends does no harm because the next send restarts the clock.
void RtmpPusher::MarkActivity() {
  m_lastActivityMs = rtc::TimeMillis();
  m_busy = 1;
  m_timedOut = 0;
}

// Shrinks the buffer to just the room for the chunk header. The vector keeps its capacity, so the
// body appended next seldom needs a new allocation.
void RtmpPusher::ResetBody() {
  m_body.resize(RTMP_MAX_HEADER_SIZE);
}

// Sends what the caller appended to m_body after ResetBody. The session is used unchecked, so
// callers test IsConnected first.
int RtmpPusher::SendBody(uint8_t packet_type, int64_t timestamp_ms) {
  RtmpPacket packet;
  packet.m_nChannel = kMediaChannel;
  packet.m_headerType = RTMP_PACKET_SIZE_LARGE;
  packet.m_packetType = packet_type;
  packet.m_hasAbsTimestamp = 0;
  // Keeps 31 bits, so the stamp wraps to 0 after 2147483647 ms, a little under 25 days.
  packet.m_nTimeStamp = static_cast<uint32_t>(timestamp_ms) & 0x7FFFFFFF;
  packet.m_nInfoField2 = m_session->m_stream_id;
  // The packet only borrows this memory; m_body owns it, so the packet's body must not be freed
  // here.
  packet.m_body = m_body.data() + RTMP_MAX_HEADER_SIZE;
  packet.m_nBodySize =
      static_cast<uint32_t>(m_body.size() - RTMP_MAX_HEADER_SIZE);
  const int sent = RTMP_SendPacket(m_session, &packet, true) ? 1 : 0;
  CopySendFigures();
  return sent;
}

// Hands out the pending SEI if its delay has passed, repeats remain and the frame is of a wanted
// kind. With a repeat of 3 and key frames only, the next three key frames get it and delta frames
// do not.
void RtmpPusher::TakeSei(bool key_frame, std::vector<uint8_t>* out) {
  out->clear();
  RtmpSeiSentCallback callback = nullptr;
  void* user_data = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_seiMutex);
    if (m_seiBuffer.empty() || rtc::TimeMillis() - m_seiSetMs < m_seiDelayMs ||
        m_seiRepeat <= 0 || (m_seiKeyFrameOnly && !key_frame))
      return;
    // The buffer is copied, not moved, because the remaining repeats need it again.
    --m_seiRepeat;
    *out = m_seiBuffer;
    if (m_seiSentCount == 0) {
      // Only the first insertion is reported. The callback is merely noted here and called after
      // the lock is released, so it can call SetSeiInfo without deadlocking. It runs when the
      // message is taken, just before the frame is sent.
      callback = m_seiSentCallback;
      user_data = m_seiUserData;
    }
    ++m_seiSentCount;
  }
  if (callback)
    callback(user_data);
}

int RtmpPusher::SendVideoFrame(uint8_t first,
                               const uint8_t* data,
                               int size,
                               int64_t timestamp_ms,
                               int32_t composition_ms,
                               const std::vector<uint8_t>& sei) {
  if (!IsConnected())
    return 0;
  MarkActivity();
  ResetBody();
  // The 5 bytes are the FLV video tag header: frame type and codec, packet type, and a 3-byte
  // composition offset.
  m_body.reserve(RTMP_MAX_HEADER_SIZE + 5 + sei.size() + size);
  AppendVideoTagHeader(first, 0x01, composition_ms, &m_body);
  // The SEI is already a length-prefixed NAL unit, so it can stand directly before the frame's own
  // units.
  m_body.insert(m_body.end(), sei.begin(), sei.end());
  m_body.insert(m_body.end(), reinterpret_cast<const char*>(data),
                reinterpret_cast<const char*>(data) + size);
  // A burst of late frames can be stamped less than a millisecond apart;
  // the later one moves up a millisecond (its composition offset stays, so
  // its presentation moves alike) rather than repeat its predecessor's.
  if (m_lastVideoMs >= 0 && timestamp_ms <= m_lastVideoMs)
    timestamp_ms = m_lastVideoMs + 1;
  // Frames stamped 40, 40 and 41 go out as 40, 41 and 42. The stamp is recorded before the send,
  // so a frame offered again after a failure is also moved up.
  m_lastVideoMs = timestamp_ms;
  return SendBody(RTMP_PACKET_TYPE_VIDEO, timestamp_ms);
}

// Returns 1 for a frame that is sent or deliberately dropped, and 0 when a send failed or there is
// no connection.
int RtmpPusher::SendH264(const uint8_t* data,
                         int size,
                         int frame_type,
                         int64_t timestamp_ms,
                         int32_t composition_ms,
                         uint8_t parameter_sets_changed) {
  if (!data || size < 11) {
    DUV_LOGE(kTag, "send h264 error, data is null or data len is less than 11");
    return 1;
  }
  if (frame_type == kFrameTypeDelta) {
    // A decoder can do nothing with a delta frame before it has the parameter sets, so these are
    // dropped until a key frame has delivered them on this connection.
    if (!m_ppsSpsSend) {
      DUV_LOGE(kTag, "without send m_ppsSpsSend, ignore current video packet");
      return 1;
    }
    TakeSei(false, &m_sei);
    return SendVideoFrame(kFlvAvcInterFrame, data, size, timestamp_ms,
                          composition_ms, m_sei);
  }
  if (frame_type != kFrameTypeKey)
    return 1;

  if (parameter_sets_changed || !m_ppsSpsSend) {
    // The cursor is separate from data, which is still sent whole below: the parameter sets travel
    // in the sequence header and again inside the key frame.
    const uint8_t* p = data;
    int left = size;
    const uint8_t *sps, *pps;
    // An SPS under 4 bytes is refused because the AVC configuration record carries the profile,
    // compatibility and level bytes that follow the SPS's first byte.
    uint32_t sps_len, pps_len;
    // Each length is checked against the bytes that follow it, so a frame
    // whose lengths run past its end is refused instead of read beyond.
    if (!NextUnit(&p, &left, kMaxParameterSetLength, &sps, &sps_len) ||
        sps_len < 4) {
      DUV_LOGE(kTag, "sps len error, len=%d", static_cast<int>(sps_len));
      return 1;
    }
    if (!NextUnit(&p, &left, kMaxParameterSetLength, &pps, &pps_len)) {
      DUV_LOGE(kTag, "pps len error, len=%d", static_cast<int>(pps_len));
      return 1;
    }
    // Without a connection the header is skipped and SendVideoFrame below reports the failure.
    if (IsConnected()) {
      MarkActivity();
      ResetBody();
      AppendAvcSequenceHeader(sps, sps_len, pps, pps_len, &m_body);
      // The first header of a connection opens the stream at 0; a header
      // for changed parameter sets keeps time moving forward.
      if (SendBody(RTMP_PACKET_TYPE_VIDEO, m_ppsSpsSend ? timestamp_ms : 0))
        m_ppsSpsSend = 1;
    }
  }
  TakeSei(true, &m_sei);
  return SendVideoFrame(kFlvAvcKeyFrame, data, size, timestamp_ms,
                        composition_ms, m_sei);
}

int RtmpPusher::SendHevc(const uint8_t* data,
                         int size,
                         int frame_type,
                         int64_t timestamp_ms,
                         int32_t composition_ms,
                         uint8_t parameter_sets_changed) {
  // Frames that can never be sent count as handled (1): a failure (0) would
  // have the caller retry them for ever.
  if (!data || size < 11) {
    DUV_LOGE(kTag, "send hevc error, data is null or data len is less than 11");
    return 1;
  }
  // Parameter-set packets are carried by the sequence header of the next
  // key frame; sent alone they would pass for a picture.
  if (frame_type != kFrameTypeKey && frame_type != kFrameTypeDelta)
    return 1;
  // HEVC frames never carry the H.264 SEI; the insertion is used up all the
  // same so that the count stays in step with the frames.
  {
    std::lock_guard<std::mutex> lock(m_seiMutex);
    if (!m_seiBuffer.empty() &&
        rtc::TimeMillis() - m_seiSetMs >= m_seiDelayMs && m_seiRepeat > 0)
      --m_seiRepeat;
  }
  if (frame_type == kFrameTypeDelta) {
    static const std::vector<uint8_t> kNoSei;
    return SendVideoFrame(kFlvHevcInterFrame, data, size, timestamp_ms,
                          composition_ms, kNoSei);
  }
  if (parameter_sets_changed || !m_ppsSpsSend) {
    const uint8_t* p = data;
    int left = size;
    const uint8_t *vps, *sps, *pps;
    uint32_t vps_len, sps_len, pps_len;
    // The sets must come in the order VPS, SPS, PPS. With lengths 24, 40 and 7 their data starts
    // at offsets 4, 32 and 76, and the cursor stops at 83, where the picture's units begin.
    if (!NextUnit(&p, &left, kMaxParameterSetLength, &vps, &vps_len)) {
      DUV_LOGE(kTag, "vps len error, len=%d", static_cast<int>(vps_len));
      return 1;
    }
    if (!NextUnit(&p, &left, kMaxParameterSetLength, &sps, &sps_len)) {
      DUV_LOGE(kTag, "sps len error, len=%d", static_cast<int>(sps_len));
      return 1;
    }
    if (!NextUnit(&p, &left, kMaxParameterSetLength, &pps, &pps_len)) {
      DUV_LOGE(kTag, "pps len error, len=%d", static_cast<int>(pps_len));
      return 1;
    }
    if (IsConnected()) {
      MarkActivity();
      ResetBody();
      AppendHevcSequenceHeader(vps, vps_len, sps, sps_len, pps, pps_len,
                               &m_body);
      if (SendBody(RTMP_PACKET_TYPE_VIDEO, m_ppsSpsSend ? timestamp_ms : 0))
        m_ppsSpsSend = 1;
    }
  }
  static const std::vector<uint8_t> kNoSei;
  return SendVideoFrame(kFlvHevcKeyFrame, data, size, timestamp_ms,
                        composition_ms, kNoSei);
}

// Puts two bytes before the payload, the AAC tag and the packet type: 0x00 for a configuration,
// 0x01 for a raw frame. A 200-byte frame makes a 202-byte body.
int RtmpPusher::SendAudioBody(uint8_t packet_type,
                              const uint8_t* data,
                              int size,
                              int64_t timestamp_ms) {
  if (!IsConnected())
    return 0;
  MarkActivity();
  ResetBody();
  m_body.push_back(static_cast<char>(kFlvAacTag));
  m_body.push_back(static_cast<char>(packet_type));
  m_body.insert(m_body.end(), reinterpret_cast<const char*>(data),
                reinterpret_cast<const char*>(data) + size);
  return SendBody(RTMP_PACKET_TYPE_AUDIO, timestamp_ms);
}

int RtmpPusher::SendAAC(const uint8_t* data,
                        int size,
                        int packet_type,
                        int64_t timestamp_ms) {
  if (!data || size <= 0) {
    DUV_LOGE(kTag, "audio data send data len error");
    return 1;
  }
  // Audio without a connection counts as handled and is dropped, whereas the video path returns 0
  // in that case.
  if (!IsConnected())
    return 1;
  if (packet_type == kAacConfig) {
    const int r = SendAudioBody(0x00, data, size, timestamp_ms);
    // The latest configuration is what a new connection must announce.
    m_aacSpecLen = size < static_cast<int>(sizeof(m_aacSpec))
                       ? size
                       : static_cast<int>(sizeof(m_aacSpec));
    // Stored whether or not the send succeeded, so a configuration that never got through can
    // still be announced before the next frame.
    memcpy(m_aacSpec, data, m_aacSpecLen);
    if (r) {
      m_aacSpecSend = 1;
      return r;
    }
    return 0;
  }
  // After a reconnect the encoder need not repeat its configuration: the stored one goes first,
  // with the frame's own time stamp. If that fails, the mark stays clear and the next frame tries
  // again.
  if (!m_aacSpecSend && m_aacSpecLen > 0) {
    if (SendAudioBody(0x00, m_aacSpec, m_aacSpecLen, timestamp_ms))
      m_aacSpecSend = 1;
  }
  return SendAudioBody(0x01, data, size, timestamp_ms);
}

int RtmpPusher::SendMetaData(int fps,
                             int width,
                             int height,
                             int video_data_rate,
                             int audio_data_rate) {
  if (!IsConnected())
    return 0;
  MarkActivity();
  ResetBody();
  // Scratch room for the encoders, trimmed to the real length below. In AMF0 these two strings,
  // six numbers and their framing come to 155 bytes; recheck the 256 when adding properties.
  m_body.resize(RTMP_MAX_HEADER_SIZE + 256);
  char* enc = m_body.data() + RTMP_MAX_HEADER_SIZE;
  char* end = m_body.data() + m_body.size();
  enc = AMF_EncodeString(enc, end, AVC("@setDataFrame"));
  enc = AMF_EncodeString(enc, end, AVC("onMetaData"));
  // The properties travel as an ECMA array, the form players read.
  *enc++ = AMF_ECMA_ARRAY;
  // Has to match the number of named values that follow.
  enc = AMF_EncodeInt32(enc, end, 6);
  enc = AMF_EncodeNamedNumber(enc, end, AVC("fps"), fps);
  enc = AMF_EncodeNamedNumber(enc, end, AVC("width"), width);
  enc = AMF_EncodeNamedNumber(enc, end, AVC("height"), height);
  enc = AMF_EncodeNamedNumber(enc, end, AVC("videodatarate"), video_data_rate);
  enc = AMF_EncodeNamedNumber(enc, end, AVC("audiodatarate"), audio_data_rate);
  enc = AMF_EncodeNamedNumber(enc, end, AVC("videocodecid"), 7);
  // AMF0 closes an array with an empty name and the end marker, which as a 24-bit integer gives
  // the bytes 00 00 09.
  enc = AMF_EncodeInt24(enc, end, AMF_OBJECT_END);
  if (!enc)
    return 0;
  // Shrinking does not move the storage, but the packet's pointer and size are taken only after
  // this, so they describe the trimmed body.
  m_body.resize(enc - m_body.data());
  RtmpPacket packet;
  packet.m_nChannel = kMediaChannel;
  packet.m_headerType = RTMP_PACKET_SIZE_LARGE;
  packet.m_packetType = RTMP_PACKET_TYPE_INFO;
  packet.m_nInfoField2 = m_session->m_stream_id;
  packet.m_body = m_body.data() + RTMP_MAX_HEADER_SIZE;
  packet.m_nBodySize =
      static_cast<uint32_t>(m_body.size() - RTMP_MAX_HEADER_SIZE);
  const int sent = RTMP_SendPacket(m_session, &packet, true) ? 1 : 0;
  CopySendFigures();
  return sent;
}

int RtmpPusher::ReconnectIfNeeded() {
  if (IsConnected())
    return 0;
  // m_url was cut in place by the client; reconnect with the text as given.
  const std::string url = m_lastUrl;
  // Local copies, because Connect overwrites both members while it is still using the pointers
  // passed in.
  const std::string flash_ver = m_lastFlashVer;
  return Connect(url.c_str(), m_timeoutCallback, m_timeoutUserData,
                 flash_ver.c_str());
}

// Can be called repeatedly: without a session it only resets the state. The destructor relies on
// this.
int RtmpPusher::Disconnect() {
  DUV_LOGI(kTag, "RtmpPusher Disconnect");
  if (m_session) {
    // Set before the close so that InterruptCheck cuts short any wait inside it. It stays set
    // until the next Connect.
    m_abort = 1;
    RTMP_Close(m_session);
    DUV_LOGI(kTag, "RtmpPusher RTMP_Close");
    // Read after the close, to include what the close itself wrote, and before the free, which
    // destroys the counters.
    RTMP_GetWireCounts(m_session, &m_lastWritten, &m_lastLeft);
    m_haveLastCounts = true;
    RTMP_Free(m_session);
    DUV_LOGI(kTag, "RtmpPusher RTMP_Free");
    m_session = nullptr;
    m_sessionOpen = false;
  }
  m_lastActivityMs = rtc::TimeMillis();
  m_timedOut = 0;
  m_connected = 0;
  m_busy = 0;
  return 0;
}

// Takes effect at the next Connect, which copies the value into the session and, on success, into
// m_currentTimeoutMs.
void RtmpPusher::SetSendTimeout(int ms) {
  m_sendTimeoutMs = ms;
}

// Only stores an atomic, so any thread may call it; the sending thread notices at the client's
// next interrupt check.
void RtmpPusher::Abort() {
  m_abort = 1;
}

bool RtmpPusher::IsTimedOut() {
  return m_timedOut.load() != 0;
}

bool RtmpPusher::GetWireCounts(int64_t* written, int64_t* left) {
  if (m_session) {
    RTMP_GetWireCounts(m_session, written, left);
    return true;
  }
  *written = m_lastWritten;
  *left = m_lastLeft;
  return m_haveLastCounts;
}

int RtmpPusher::SetSeiInfo(const uint8_t* data,
                           int size,
                           int repeat,
                           int delay_ms,
                           bool key_frame_only,
                           bool uuid_selector,
                           RtmpSeiSentCallback sent_callback,
                           void* user_data) {
  if (!data)
    return 0;
  // A refused size leaves the message already pending in place, as does null data above.
  if (size < 1 || size > kSeiMaxUserData) {
    DUV_LOGW(kTag,
             "WARN: SEI_TYPE_USER_DATA_UNREGISTERED - can not support the sei "
             "len[%d] > 4000, so we drop this sei now.",
             size);
    return -1;
  }
  // Built before the lock is taken, so the sending thread never waits for the encoding.
  std::vector<uint8_t> nal;
  BuildSeiNal(data, size, uuid_selector ? kSeiUuidAlternate : kSeiUuidDefault,
              &nal);
  std::lock_guard<std::mutex> lock(m_seiMutex);
  m_seiBuffer = std::move(nal);
  // The delay counts from this moment, not from the next frame.
  m_seiSetMs = rtc::TimeMillis();
  m_seiRepeat = repeat;
  m_seiDelayMs = delay_ms;
  m_seiKeyFrameOnly = key_frame_only;
  m_seiSentCallback = sent_callback;
  m_seiUserData = user_data;
  // A replacement message gets its own first-insertion callback.
  m_seiSentCount = 0;
  return 0;
}

// Runs on the sending thread after each send, successful or not, while the session is certain to
// exist.
void RtmpPusher::CopySendFigures() {
  m_avgQueueBytes = RTMP_GetAvgSendQueueBytes(m_session);
  m_avgSendTimeUs = RTMP_GetAvgSendTimeUs(m_session);
}

int RtmpPusher::GetSocketPendingBytes() {
  // The copied figure outlives its session, so the open flag is what makes this 0 after a
  // disconnect.
  return m_sessionOpen ? m_avgQueueBytes.load() : 0;
}

int RtmpPusher::GetSocketSendDelayMs() {
  // Whole milliseconds, rounded down: 1500 us gives 1 and 999 us gives 0.
  return m_sessionOpen ? m_avgSendTimeUs.load() / 1000 : 0;
}

int RtmpPusher::GetSocketSendBufferSize() {
  return m_sessionOpen ? RTMP_GetSendBufferSize() : 0;
}

}  // namespace avcore
