// The pipeline's output stage for "rtmp" URLs. Encoded video and audio
// packets arrive on the plugin's queue, wait in one FIFO per medium and are
// sent through an RTMP pusher in decode-time order, with audio never more
// than a bounded lead ahead of video. When the network cannot keep up, whole
// groups of pictures are dropped up to a key frame; when the link drops, the
// plugin reconnects on its own. Events go to the engine; the engine reads
// the send statistics from its own threads.
#ifndef OUTPUT_RTMP_RTMP_PUSHER_PLUGIN_H_
#define OUTPUT_RTMP_RTMP_PUSHER_PLUGIN_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/plugin_interface.h"
#include "core/rate_counter.h"
#include "output/output_control.h"

namespace rtc {
class Event;
}  // namespace rtc

namespace avcore {

class DispatcherLooperId;
class IRtmp;
class Packet;

// Events and results of the plugin.
inline constexpr uint32_t kRtmpEventPushStarted = 0xf0030901;
inline constexpr uint32_t kRtmpEventPushStopped = 0xf0030902;
inline constexpr uint32_t kRtmpEventReconnectStart = 0xf0030905;
inline constexpr uint32_t kRtmpEventReconnectSuccess = 0xf0030906;
inline constexpr uint32_t kRtmpEventCongestionDrop = 0xf0030907;
inline constexpr uint32_t kRtmpEventFirstFrame = 0xf0030908;
inline constexpr uint32_t kRtmpEventSeiSent = 0xf0030909;
inline constexpr uint32_t kRtmpEventLinkLost = 0xf003090a;
inline constexpr uint32_t kRtmpErrOom = 0x30010901;
inline constexpr uint32_t kRtmpErrInvalidState = 0x30020901;
inline constexpr uint32_t kRtmpErrSetupUrl = 0x30020902;
inline constexpr uint32_t kRtmpErrConnect = 0x30020903;
inline constexpr uint32_t kRtmpErrConnectStream = 0x30020904;
inline constexpr uint32_t kRtmpErrReconnectFail = 0x30020906;
inline constexpr uint32_t kRtmpErrSendTimeout = 0x30020907;

// "No value" for the plugin's time stamps.
inline constexpr int64_t kRtmpNoPts = -11111;

// What the engine gives Init.
struct PusherInitReq {
  int32_t send_timeout_ms = 1000;
  int32_t connect_retry_count = 10;
  int32_t reconnect_interval_ms = 3000;  // ignored when 0 or less
  uint8_t audio_only = 0;
  int64_t pts_max_diff_ms = 300;
  int32_t max_send_timeouts = 10;
  int32_t video_queue_high_water = 200;
  int32_t video_queue_low_water = 40;
  int32_t unused_a = 0;
  int32_t unused_b = 0;
  double unused_c = 0;
  double unused_d = 0;
  std::string unused_text;
  int32_t is_hevc = 0;
};

// Bytes sent in the trailing second, for the current send bitrate. Each
// byte counts in exactly the readings taken less than a second after it
// left, so readings a second apart add up to what went out: a window that
// restarts instead would lose the frame that closes it, and a reading of a
// young window would divide too few frames by its age. The sender adds on
// the plugin's queue; readers are the engine's threads.
class SentBytesWindow {
 public:
  void Add(int64_t now_us, int32_t size);
  // Bits per second over (now_us - 1 s, now_us]; 0 after a second of silence.
  int64_t BitsPerSecond(int64_t now_us);
  void Reset();

 private:
  static constexpr int64_t kWindowUs = 1000000;
  struct Sent {
    int64_t time_us;
    int32_t size;
  };
  void DropOld(int64_t now_us);  // under mutex_

  std::mutex mutex_;
  std::deque<Sent> sent_;  // oldest first
  int64_t bytes_ = 0;      // sum of sent_'s sizes
};

// The plugin's state. Values read by the engine's threads are atomic; the
// rest is touched on the plugin's queue only.
struct RtmpPusherContext {
  template <class T>
  using A = std::atomic<T>;

  A<int32_t> mStatus{
      0};  // 0 uninitialised, 1 initialised, 3 pushing, 7 stopped
  std::unique_ptr<IRtmp> mRtmp;
  std::deque<std::shared_ptr<Packet>> mAudioQueue;
  std::deque<std::shared_ptr<Packet>> mVideoQueue;
  int64_t mLastSentAudioPts = kRtmpNoPts;
  int64_t mLastSentVideoPts = kRtmpNoPts;
  int64_t ptsMaxDiff = 100000;
  int32_t mMaxConnectRetryCount = 10;
  int32_t mCurrentConnectRetry = 0;
  int32_t mSendTimeoutCount = 0;
  int32_t mMaxSendTimeoutCount = 10;
  int32_t mVideoQueueHighWater = 200;
  int32_t mVideoQueueLowWater = 40;
  int32_t mReconnectInterval = 3000;
  uint8_t mAudioOnly = 0;
  uint8_t mWaitKeyFrame = 1;
  std::string mUrl;
  int64_t mFirstSentPts = kRtmpNoPts;
  int64_t mFirstVideoPts = kRtmpNoPts;
  int64_t mFirstAudioPts = kRtmpNoPts;
  int64_t mBasePts = kRtmpNoPts;
  std::mutex mVideoHistoryLock;
  std::mutex mAudioHistoryLock;
  // Send time µs -> cumulative bytes. 64-bit: a long push passes 2 GiB.
  std::map<int64_t, int64_t> mVideoHistory;
  std::map<int64_t, int64_t> mAudioHistory;
  int64_t mHistoryWindowUs = 20000000;
  A<int64_t> mAudioQueueLength{0};
  A<int64_t> mVideoQueueLength{0};
  A<int64_t> mLastAudioPtsTried{0};
  A<int64_t> mLastVideoPtsTried{0};
  A<int64_t> mLastAudioPtsIn{0};
  A<int64_t> mLastVideoPtsIn{0};
  A<int64_t> mLastAudioPts{0};
  A<int64_t> mLastVideoPts{0};
  A<int64_t> mLastKeyFramePts{0};
  A<int64_t> mLastVideoPtsQueued{0};
  A<int64_t> mLastAudioPtsQueued{0};
  A<int64_t> mBytesSent{0};
  A<int64_t> mMaxPtsSpan{0};
  A<int64_t> mVideoSendCount{0};
  A<int64_t> mAudioSendCount{0};
  A<int64_t> mVideoDropCount{0};
  A<int64_t> mAudioDropCount{0};
  // How much media the drops took, in µs of the streams' time: each frame
  // counts for the interval between the frames handed in (a first guess of
  // 20 fps and 1024-sample AAC at 44.1 kHz until two have come).
  A<int64_t> mVideoDropUs{0};
  A<int64_t> mAudioDropUs{0};
  A<int64_t> mVideoFrameUs{50000};
  A<int64_t> mAudioFrameUs{23220};
  // Frames the queue refused since the last loss event.
  A<int64_t> mRefusedUnreported{0};
  A<int64_t> mVideoSendFailCount{0};
  A<int64_t> mAudioSendFailCount{0};
  A<int32_t> mDropEventCount{0};
  A<int32_t> mReconnectTriggerCount{0};
  A<int32_t> mReconnectAttemptCount{0};
  A<int64_t> mAudioLatencyUs{0};
  A<int64_t> mVideoLatencyUs{0};
  A<int32_t> mLastPacketSize{0};
  A<int64_t> mAvPtsDiff{0};
  A<int32_t> mMaxAudioPacketSize{0};
  A<int32_t> mMaxVideoPacketSize{0};
  A<int64_t> mBytesQueued{0};
  uint8_t mFirstAudioSent = 0;
  uint8_t mFirstVideoSent = 0;
  int64_t mFirstVideoSendTimeUs = kRtmpNoPts;
  int64_t mFirstAudioSendTimeUs = kRtmpNoPts;
  SentBytesWindow mVideoSentBytes;
  SentBytesWindow mAudioSentBytes;
  uint8_t mFirstFrameEventPending = 1;
  A<bool> mStopWorking{false};
  A<uint8_t> mLinkUp{0};
  std::mutex mLatencyLock;
  int32_t mPreEncodeDelayMs = 0;
  int32_t mEncodeDelayMs = 0;
  int32_t mSendDelayMs = 0;
  int32_t mTotalDelayMs = 0;
  int32_t mIsHevc = 0;
  std::mutex mFpsHistoryLock;
  std::deque<int32_t> mVideoSendFpsHistory;
  std::mutex mQueueHistoryLock;
  std::deque<int32_t> mVideoQueueHistory;
  std::deque<int32_t> mAudioQueueHistory;
  int64_t mLastQueueSampleMs = 0;
  int64_t mLastFpsSampleMs = 0;
  RateCounter mVideoSendRate{1000000};
  RateCounter mAudioSendRate{1000000};
};

// The last intervals between the frames of a stream handed to the output
// (µs), on the plugin's queue.
struct FrameIntervals {
  static constexpr size_t kCount = 15;
  std::array<int64_t, kCount> last{};
  size_t next = 0;
};

struct RtmpVideoDelays {
  int32_t pre_encode_ms = 0;
  int32_t encode_ms = 0;
  int32_t send_ms = 0;
  int32_t total_ms = 0;
};

class RtmpPusherPlugin : public PluginInterface, public OutputControl {
 public:
  using RtmpFactory = std::function<std::unique_ptr<IRtmp>()>;
  // Waits `ms` or until woken by a stop; tests replace it.
  using Sleeper = std::function<void(int ms)>;

  static constexpr size_t kMaxHistoryEntries = 10;
  static constexpr int kLooperMs = 10;
  static constexpr int kMaxPendingForTurn = 5;
  static constexpr int kMinReconnectSleepMs = 1000;
  // The waits between attempts double up to this: a server still holding
  // the dead session refuses the publish until its own time-out lets it go
  // (an idle-publisher drop, TCP's keep-alive), and a row of equal short
  // waits would spend every attempt before that.
  static constexpr int kMaxReconnectSleepMs = 8000;
  // The wait before attempt `attempt` (0 first) of a reconnection.
  static int ReconnectSleepMs(int interval_ms, int attempt);

  // Named "RtmpPusher" (short name "rtmp") with a queue thread of its own.
  // `factory` makes the pusher; null makes an RtmpPusher.
  RtmpPusherPlugin(MicroCoreHandler* core,
                   int id,
                   std::string flash_ver,
                   RtmpFactory factory = nullptr);
  ~RtmpPusherPlugin() override;

  int DataProcess(std::shared_ptr<PluginData> data,
                  std::shared_ptr<PluginLinkInfo> link) override;
  // Frames refused while a blocked send or a reconnection holds the queue
  // count as dropped; any thread.
  void DataRefused(const PluginData& data) override;
  int MsgProcess(std::shared_ptr<PluginMsg> msg) override;
  int LinkAsSource(std::shared_ptr<PluginLinkInfo> link) override;
  int UnlinkAsSource(std::shared_ptr<PluginLinkInfo> link) override;
  int LinkAsDestination(std::shared_ptr<PluginLinkInfo> link) override;
  int UnlinkAsDestination(std::shared_ptr<PluginLinkInfo> link) override;

  // The engine's calls; each runs on the plugin's queue and waits.
  int Init(const PusherInitReq& req);
  int Start(const std::string& url) override;
  int Reset() override;
  int Uninit() override;
  int Reconnect(const std::string& url) override;
  // Interrupts a reconnection or a blocked send at once (from the caller's
  // thread), then waits for the queue.
  int StopWorking() override;
  void AbortConnect() override;
  using PluginInterface::Init;

  // The engine's view (output/output_control.h), in rtmp_output_control.cc.
  int InitOutput(const OutputInitParams& params) override;
  bool Sending() override;
  RtmpSendFigures SendFigures(int64_t window_us) override;
  UploadFigures Upload(int64_t window_us) override;
  int64_t BandwidthEstimate() override;
  std::string TraceId() override;
  int AddSeiInfo(SeiInfo info) override;

  // Takes over `data` (malloc'd). 0, or kRtmpErrInvalidState unless pushing.
  int OnServicePusherAddSeiInfoReq(uint8_t* data,
                                   int size,
                                   int repeat,
                                   int delay_ms,
                                   bool key_frame_only,
                                   bool gdelay);

  // Statistics; any thread.
  int32_t GetLatestVideoBitRate(int64_t window_us);
  int32_t GetLatestAudioBitRate(int64_t window_us);
  int64_t GetCurrentVideoSendBitrate();
  int64_t GetCurrentAudioSendBitrate();
  int GetSocketBufferOverflow();
  int GetSocketSendDelayMs();
  int GetSocketSendBufferSize();
  int64_t GetAudioLatency();
  int64_t GetVideoLatency();
  RtmpVideoDelays GetVideoDelayInfo();
  std::string GetVideoQueueHistory();
  std::string GetAudioQueueHistory();
  std::string GetVideoSendFpsHistory();
  void ResetStatisticsInfo() override;
  void ResetAllStatisticsInfo();

  void SetTargetPluginId(int id) override { target_plugin_id_.store(id); }
  const std::shared_ptr<RtmpPusherContext>& context() const { return ctx_; }
  void SetSleeperForTesting(Sleeper sleeper) { sleeper_ = std::move(sleeper); }
  // Runs one send-loop turn on the plugin's queue; 1 when a frame was sent.
  int RunTurnForTesting();

 private:
  static void OnSendTimeout(int timeout_ms, void* user_data);
  static void OnSeiSent(void* user_data);

  int DoInit(const PusherInitReq& req);
  int DoStart(const std::string& url);
  int DoReset();
  int DoUninit();
  int DoReconnect(const std::string& url);

  int AddAudioPacket(const std::shared_ptr<Packet>& packet);
  // Puts a timed audio packet on the send queue against the stream's base.
  void QueueAudio(const std::shared_ptr<Packet>& packet);
  // Audio held while the first key frame is awaited, then queued against
  // the base it sets (or dropped when captured before it).
  void ReleaseHeldAudio();
  void DropHeldAudio();
  // Tells the application, as lost packets, of the audio dropped for its
  // time since the last report.
  void CountAudioTimingDrop();
  // Counts `n` frames that will never be sent, with their duration; any
  // thread.
  void DropVideo(int64_t n);
  void DropAudio(int64_t n);
  // Tells of frames the queue refused since the last loss event.
  void ReportRefused();
  void ReportAudioTimingDrops();
  int AddVideoPacket(const std::shared_ptr<Packet>& packet);
  int OnIdle();
  void CongestionDrop();
  void HandleLinkLoss();
  int Reconnection(int count, int interval_ms);
  void Flush();
  void RequestKeyFrame();
  void MaybeSendFirstFrameEvent();
  void UpdateWindowAndHistory(bool video, int32_t size, int64_t now_us);
  // A frame written to the socket counts as sent (bytes, rates, history)
  // once its last byte has left the socket: what the kernel still holds may
  // never reach the server.
  void CountSent(bool video, int32_t size, int64_t now_us);
  void CollectLeft();
  // The connection ends: frames whose bytes never left count as dropped.
  void SettleLeaving();
  void ComputeVideoDelays(const Packet& packet);
  void TakeQueueSample();
  void TakeFpsSample();
  void LooperTick();
  bool MaybeRunTurn();

  void Notify(uint32_t code,
              int32_t value = 0,
              int32_t value2 = 0,
              const std::string& text = std::string());
  void ReportConsume(const Packet& packet, int state);
  void EnsurePusher();
  void DeletePusher();
  int Connect();
  int32_t LatestBitRate(bool video, int64_t window_us);
  int64_t CurrentBitrate(bool video);
  void ClearHistories();

  const std::string flash_ver_;
  RtmpFactory factory_;
  std::shared_ptr<RtmpPusherContext> ctx_;
  std::atomic<int> target_plugin_id_{-1};
  std::shared_ptr<DispatcherLooperId> looper_;
  bool last_turn_sent_ = false;
  // Guards ctx_->mRtmp's life (not its session, which the client keeps
  // to the plugin queue) against Abort and the socket getters from other
  // threads.
  std::mutex rtmp_mutex_;
  // An abort asked for since the output was last set up: a start that
  // reaches its connect after the abort still ends at once, though it
  // clears the stop flag of the push before it.
  std::atomic<bool> abort_asked_{false};
  std::unique_ptr<rtc::Event> wake_;
  Sleeper sleeper_;
  // A key frame this output asked for has not come yet, and when it last
  // asked (µs): the wait for it asks again now and then. Plugin queue only.
  bool key_request_pending_ = false;
  int64_t last_key_request_us_ = 0;
  // Plugin queue only. Bounded: the oldest goes when it is full.
  std::deque<std::shared_ptr<Packet>> held_audio_;
  // Audio dropped for its time since the last report: once the stream has
  // started, captured before its base or arriving while a key frame is
  // awaited after a drop; or held too long for the first key frame.
  // Plugin queue only.
  int64_t audio_timing_drops_ = 0;
  // The base against which audio was last queued, and the audio captured
  // before a new base, dropped ahead of its first queued frame or while
  // the held audio is queued (every start has some, by design: logged, not
  // reported, up to as much as is held). Plugin queue only.
  int64_t audio_queued_base_ = kRtmpNoPts;
  int64_t audio_preroll_drops_ = 0;
  FrameIntervals video_intervals_;
  FrameIntervals audio_intervals_;
  // The held audio is being queued: what it holds from before the base is
  // start-up audio too.
  bool releasing_held_audio_ = false;
  // Frames written to the socket whose bytes have not all left it yet, in
  // order; `wire_end` is the connection's byte count after the frame.
  // Plugin queue only.
  struct Leaving {
    int64_t wire_end;
    int32_t size;
    bool video;
  };
  std::deque<Leaving> leaving_;
};

}  // namespace avcore

#endif  // OUTPUT_RTMP_RTMP_PUSHER_PLUGIN_H_
