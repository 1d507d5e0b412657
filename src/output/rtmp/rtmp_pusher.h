// The RTMP publisher behind `avcore::IRtmp`: owns one RTMP client session
// at a time, connects it in publish mode, turns encoded H.264, HEVC and AAC
// frames into FLV tag bodies sent as RTMP audio and video messages, inserts
// a pending SEI message into H.264 frames, and bounds every blocking client
// operation through the client's interrupt check.
//
// Everything but SetSeiInfo and Abort runs on one thread (the output
// plugin's queue); SetSeiInfo and Abort may come from any thread.
#ifndef OUTPUT_RTMP_RTMP_PUSHER_H_
#define OUTPUT_RTMP_RTMP_PUSHER_H_

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "output/rtmp/rtmp.h"

namespace avcore {

using RtmpTimeoutCallback = void (*)(int timeout_ms, void* user_data);
using RtmpSeiSentCallback = void (*)(void* user_data);

class IRtmp {
 public:
  virtual int Connect(const char* url,
                      RtmpTimeoutCallback timeout_callback,
                      void* user_data,
                      const char* flash_ver) = 0;
  virtual int IsConnected() = 0;
  virtual int SendH264(const uint8_t* data,
                       int size,
                       int frame_type,
                       int64_t timestamp_ms,
                       int32_t composition_ms,
                       uint8_t parameter_sets_changed) = 0;
  virtual int SendHevc(const uint8_t* data,
                       int size,
                       int frame_type,
                       int64_t timestamp_ms,
                       int32_t composition_ms,
                       uint8_t parameter_sets_changed) = 0;
  virtual int SendAAC(const uint8_t* data,
                      int size,
                      int packet_type,
                      int64_t timestamp_ms) = 0;
  virtual int SendMetaData(int fps,
                           int width,
                           int height,
                           int video_data_rate,
                           int audio_data_rate) = 0;
  virtual int ReconnectIfNeeded() = 0;
  virtual int Disconnect() = 0;
  virtual void SetSendTimeout(int ms) = 0;
  virtual void Abort() = 0;
  virtual bool IsTimedOut() = 0;
  // Bytes of the current (or last closed) connection written to its
  // socket, and those of them that have left it. False when the pusher
  // cannot tell: what it sends then counts as gone once written.
  virtual bool GetWireCounts(int64_t* written, int64_t* left) { return false; }
  // Why the last Connect failed, in words that name the host or carry the
  // server's reason; empty when it did not fail or the pusher cannot tell.
  virtual std::string LastFailure() const { return std::string(); }
  // A flag that, once set, ends any wait of a connect or send as Abort
  // does; unlike Abort it is not cleared by the next Connect.
  virtual void SetAbortFlag(const std::atomic<bool>* flag) {}
  virtual ~IRtmp() = default;
};

// Why RtmpPusher::Connect would refuse `url` (no host, a port that is not a
// number from 1 to 65535, a NUL byte, a refused option, too long for its
// buffer), or "" when it takes it. Checked before anything starts.
std::string RtmpUrlProblem(std::string_view url);

class RtmpPusher : public IRtmp {
 public:
  // The URL buffer's size: a URL takes at most one byte less.
  static constexpr size_t kUrlCapacity = 1024;

  // Frame types of SendH264 and SendHevc.
  static constexpr int kFrameTypeKey = 5;
  static constexpr int kFrameTypeDelta = 1;
  // Packet type of SendAAC that carries an AudioSpecificConfig.
  static constexpr int kAacConfig = 10;

  RtmpPusher();
  ~RtmpPusher() override;
  RtmpPusher(const RtmpPusher&) = delete;
  RtmpPusher& operator=(const RtmpPusher&) = delete;

  // 0 publishing; -1 URL missing, shorter than 8 or too long (or flashVer
  // too long), or no session; -2 URL refused; -3 connect, handshake or
  // connect command failed; -4 the stream did not become ready.
  int Connect(const char* url,
              RtmpTimeoutCallback timeout_callback,
              void* user_data,
              const char* flash_ver) override;
  int IsConnected() override;
  // One access unit of 4-byte length-prefixed NAL units; a key frame (5)
  // starts with its parameter sets. 1 sent or skipped, 0 failed to send.
  int SendH264(const uint8_t* data,
               int size,
               int frame_type,
               int64_t timestamp_ms,
               int32_t composition_ms,
               uint8_t parameter_sets_changed) override;
  int SendHevc(const uint8_t* data,
               int size,
               int frame_type,
               int64_t timestamp_ms,
               int32_t composition_ms,
               uint8_t parameter_sets_changed) override;
  int SendAAC(const uint8_t* data,
              int size,
              int packet_type,
              int64_t timestamp_ms) override;
  int SendMetaData(int fps,
                   int width,
                   int height,
                   int video_data_rate,
                   int audio_data_rate) override;
  int ReconnectIfNeeded() override;
  int Disconnect() override;
  void SetSendTimeout(int ms) override;
  void Abort() override;
  // True once asked to stop; what a failed connect then says.
  bool Stopped() const;
  std::string StoppedText() const;
  void SetAbortFlag(const std::atomic<bool>* flag) override {
    m_abortFlag = flag;
  }
  // How long a connect waits for the server's answers (10 s by default).
  void SetConnectTimeout(int ms) { m_connectTimeoutMs = ms; }
  bool IsTimedOut() override;
  bool GetWireCounts(int64_t* written, int64_t* left) override;
  // The server's reason for refusing the last connect or publish, empty
  // when it did not refuse.
  const std::string& refusal() const { return m_refusal; }
  std::string LastFailure() const override { return m_failure; }

  // Stores one SEI message (a later call replaces it). 0 stored or nothing
  // to do, -1 refused.
  int SetSeiInfo(const uint8_t* data,
                 int size,
                 int repeat,
                 int delay_ms,
                 bool key_frame_only,
                 bool uuid_selector,
                 RtmpSeiSentCallback sent_callback,
                 void* user_data);
  // The figure getters may be called on any thread: they read the figures
  // the sending thread copied, never the session.
  int GetSocketPendingBytes();
  // The mean time a send took over the last second, in ms.
  int GetSocketSendDelayMs();
  int GetSocketSendBufferSize();

 private:
  static int InterruptThunk(void* user_data);
  int InterruptCheck();
  // The message body is m_body[RTMP_MAX_HEADER_SIZE...].
  int SendBody(uint8_t packet_type, int64_t timestamp_ms);
  void ResetBody();
  void CopySendFigures();
  void MarkActivity();
  // Copies the pending SEI NAL unit for a frame into `out`, or leaves it
  // empty.
  void TakeSei(bool key_frame, std::vector<uint8_t>* out);
  int SendVideoFrame(uint8_t first,
                     const uint8_t* data,
                     int size,
                     int64_t timestamp_ms,
                     int32_t composition_ms,
                     const std::vector<uint8_t>& sei);
  int SendAudioBody(uint8_t packet_type,
                    const uint8_t* data,
                    int size,
                    int64_t timestamp_ms);

  RtmpTimeoutCallback m_timeoutCallback = nullptr;
  void* m_timeoutUserData = nullptr;
  char m_url[kUrlCapacity] = {0};  // cut in place by the client
  std::string m_lastUrl;           // as given, for ReconnectIfNeeded
  std::string m_lastFlashVer;
  char m_flashVer[128] = {0};
  int64_t m_lastActivityMs = -1;
  RtmpSession* m_session = nullptr;  // the sending thread's only
  // Whether m_session is open, for the figure getters on other threads:
  // Connect and Disconnect replace the session without their lock.
  std::atomic<bool> m_sessionOpen{false};
  // The session's send figures as of its last media send, copied on the
  // sending thread: a reader on another thread must not touch a session
  // that a reconnect may free.
  std::atomic<int> m_avgQueueBytes{0};
  std::atomic<int> m_avgSendTimeUs{0};
  // The wire counts of the last session, kept when Disconnect frees it.
  bool m_haveLastCounts = false;
  std::string m_refusal;
  std::string m_failure;
  int64_t m_lastWritten = 0;
  int64_t m_lastLeft = 0;
  RtmpInterruptCheck m_interruptCheck;
  int m_connected = 0;
  uint8_t m_ppsSpsSend = 0;
  // The time stamp of the last video frame sent on this connection (-1:
  // none yet). Frames stamped apart by less than a millisecond would share
  // one and the stream's time stamps would stop rising.
  int64_t m_lastVideoMs = -1;
  int m_aacSpecSend = 0;
  int m_sendTimeoutMs = 1000;
  int m_connectTimeoutMs = 10000;
  int m_currentTimeoutMs = 10000;
  std::atomic<int> m_abort{0};
  const std::atomic<bool>* m_abortFlag = nullptr;
  int m_busy = 0;
  std::atomic<int> m_timedOut{0};
  uint8_t m_aacSpec[512] = {0};
  int m_aacSpecLen = 0;

  // The SEI slot, written by SetSeiInfo on any thread.
  std::mutex m_seiMutex;
  std::vector<uint8_t> m_seiBuffer;  // length-prefixed NAL unit
  int64_t m_seiSetMs = 0;
  int m_seiRepeat = 0;
  int m_seiDelayMs = 0;
  bool m_seiKeyFrameOnly = false;
  RtmpSeiSentCallback m_seiSentCallback = nullptr;
  void* m_seiUserData = nullptr;
  int m_seiSentCount = 0;

  std::vector<char> m_body;  // chunk-header room, then the message body
  std::vector<uint8_t> m_sei;
};

}  // namespace avcore

#endif  // OUTPUT_RTMP_RTMP_PUSHER_H_
