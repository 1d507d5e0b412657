// Recording fakes of the media-stack interfaces the QoS bridge calls.
#ifndef RQSE_TESTING_QOS_BRIDGE_FAKES_H_
#define RQSE_TESTING_QOS_BRIDGE_FAKES_H_

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/audio/audio_frame.h"
#include "base/rtc_base/event.h"
#include "base/rtc_base/task_queue.h"
#include "gmock/gmock.h"
#include "rqse/call/audio_dynamic_control.h"
#include "rqse/call/audio_receive_stream.h"
#include "rqse/call/audio_send_stream.h"
#include "rqse/call/call.h"
#include "rqse/call/calulate_network_is_ok.h"
#include "rqse/call/notify_callback.h"
#include "rqse/rqse.h"
#include "rqse/rqse_stream_types.h"
#include "rqse/video/video_receive_stream.h"
#include "rqse/video/video_send_stream.h"
#include "rqse/video_coding/encoded_image.h"
#include "rqse/video_dynamic_control/video_dynamic_control.h"

namespace webrtc_qos::testing {

// A recording call whose worker queue is a real task queue.
class MockCall : public Call {
 public:
  // Tasks posted to this queue really run, apart from the test's own thread, so a test should call
  // Flush before it reads what they wrote.
  MockCall() : queue_("rqse_call_worker_queue") {}
  rtc::TaskQueue* worker_queue() override { return &queue_; }
  // Without a configured action gmock answers with defaults, so a bare MockCall reports false here
  // and returns null from the Create methods. RecordingCall supplies working answers for these.
  MOCK_METHOD(bool, started, (), (const, override));
  MOCK_METHOD(void,
              OnSentPacket,
              (uint16_t sequence_number,
               uint32_t ssrc,
               int32_t packet_id,
               int64_t send_time_ms),
              (override));
  MOCK_METHOD(void, Start, (), (override));
  MOCK_METHOD(void, Stop, (), (override));
  MOCK_METHOD(void, Reset, (), (override));
  MOCK_METHOD(AudioSendStream*,
              CreateAudioSendStream,
              (const AudioSendStreamConfig& config),
              (override));
  MOCK_METHOD(void, DestroyAudioSendStream, (AudioSendStream*), (override));
  MOCK_METHOD(VideoSendStream*,
              CreateVideoSendStream,
              (const VideoSendStreamConfig& config),
              (override));
  MOCK_METHOD(void, DestroyVideoSendStream, (VideoSendStream*), (override));
  MOCK_METHOD(AudioReceiveStream*,
              CreateAudioReceiveStream,
              (const AudioReceiveStreamConfig& config),
              (override));
  MOCK_METHOD(void,
              DestroyAudioReceiveStream,
              (AudioReceiveStream*),
              (override));
  MOCK_METHOD(VideoReceiveStream*,
              CreateVideoReceiveStream,
              (const VideoReceiveStreamConfig& config),
              (override));
  MOCK_METHOD(void,
              DestroyVideoReceiveStream,
              (VideoReceiveStream*),
              (override));
  MOCK_METHOD(void,
              SignalChannelNetworkState,
              (int32_t media, int32_t state),
              (override));
  MOCK_METHOD(void,
              SetSendBitrateLimits,
              (uint32_t min_total_bps, uint32_t max_sum_bps),
              (override));
  MOCK_METHOD(void, GetStats, (Call::Stats * stats), (override));
  MOCK_METHOD(bool, IsNetworkOk, (), (override));
  MOCK_METHOD(int32_t,
              DeliverRtp,
              (int32_t media_type,
               const uint8_t* packet,
               size_t length,
               int64_t packet_time_us,
               bool for_bwe,
               bool just_media),
              (override));
  MOCK_METHOD(int32_t,
              DeliverRtcp,
              (int32_t media_type, const uint8_t* packet, size_t length),
              (override));

  // Returns once every task posted before has run.
  void Flush() {
    // The event is set by a task at the back of the queue, which runs after those already posted.
    // Calling this from the worker queue itself would block the very queue that has to set the
    // event.
    rtc::Event done(false, false);
    queue_.PostTask([&done] { done.Set(); });
    done.Wait(10000);
  }
  // Runs `task` on the worker queue and waits for it.
  template <typename F>
  void RunOnQueue(F task) {
    // Runs in turn with the queue's other tasks, so it suits reading or changing state that
    // belongs to the queue. As with Flush, it must not be called from the worker queue.
    rtc::Event done(false, false);
    queue_.PostTask([&] {
      task();
      done.Set();
    });
    done.Wait(10000);
  }

 private:
  rtc::TaskQueue queue_;  // last: its tasks go before the mock does
};

class MockVideoDynamicControl : public VideoDynamicControl {
 public:
  MOCK_METHOD(void, OnReceivedVBCM, (uint32_t ssrc, uint8_t kind), (override));
  MOCK_METHOD(void,
              RegistVideoDynamicObserver,
              (VideoDynamicObserver * observer),
              (override));
  MOCK_METHOD(void,
              UpdateVidoDynamicInfo,
              (const VideoDynamicInfo& info),
              (override));
  MOCK_METHOD(void,
              SetGopInfo,
              (int32_t duration, int32_t interval),
              (override));
  MOCK_METHOD(Status, GetStatus, (), (override));
};

// A video send stream that records what the engine asks of it.
class FakeVideoSendStream : public VideoSendStream {
 public:
  FakeVideoSendStream() = default;
  // The `control` parameter hides the member of the same name, so dynamic_control points at the
  // caller's object and not at the mock inside this stream. That object has to live as long as the
  // stream uses it.
  FakeVideoSendStream(uint32_t ssrc_in,
                      std::string label,
                      uint8_t scc_in,
                      uint8_t rcc_in,
                      VideoDynamicControl* control) {
    ssrc = ssrc_in;
    track_label = std::move(label);
    scc = scc_in;
    rcc = rcc_in;
    dynamic_control = control;
  }
  void Start() override { ++starts; }
  void SetSuspended(bool s) override { suspended = s; }
  // Only def_bw is kept from the record, so a test sees the last value and the number of calls,
  // not the other fields.
  void Reconfigure(const rqse_pub_stream& record) override {
    ++reconfigures;
    def_bw = record.def_bw;
  }
  // A reset is counted but leaves stats as they are, so the next read returns the same numbers
  // until the test changes them.
  void GetStats(VideoSendStreamStats* out, bool reset) override {
    std::lock_guard<std::mutex> lock(mutex);
    *out = stats;
    if (reset)
      ++resets;
  }
  // The three vectors grow together under the lock, so index i in each belongs to the same frame.
  // frame_extra is stored as a bare pointer: a test can compare it, but what it points to may be
  // gone by then. The frame is always accepted.
  bool onEncodedFrame(const EncodedImage& image,
                      const CodecSpecificHeader& header,
                      const void*,
                      const void* frame_extra) override {
    std::lock_guard<std::mutex> lock(mutex);
    images.push_back(image);
    headers.push_back(header);
    extras.push_back(frame_extra);
    return true;
  }

  // Guards stats and the three recorded vectors. The counters, suspended and def_bw are written
  // without it, so read them once the calls that change them are done.
  std::mutex mutex;
  VideoSendStreamStats stats;
  VideoSendStreamConfig config;
  int starts = 0;
  int reconfigures = 0;
  int resets = 0;
  bool suspended = false;
  uint32_t def_bw = 0;
  std::vector<EncodedImage> images;
  std::vector<CodecSpecificHeader> headers;
  std::vector<const void*> extras;
  ::testing::NiceMock<MockVideoDynamicControl> control;
};

class FakeAudioDynamicControl : public AudioDynamicControl {
 public:
  // Records the info on each call, then reports a change only if the test has put one in next: 1
  // with result filled in, or 0 with result untouched. Taking it clears next, so a single setting
  // is reported once.
  int32_t UpdateAudioDynamicInfo(const AudioDynamicInfo& info,
                                 UpdateResult* result) override {
    std::lock_guard<std::mutex> lock(mutex);
    infos.push_back(info);
    if (!next)
      return 0;
    *result = *next;
    next.reset();
    return 1;
  }
  int32_t MaxAudioBitrate() override { return max_bitrate; }
  Status GetStatus() override { return Status{}; }

  // Guards infos and next. max_bitrate is read without it, so set that beforehand.
  std::mutex mutex;
  int32_t max_bitrate = 64000;
  std::vector<AudioDynamicInfo> infos;
  std::unique_ptr<UpdateResult> next;  // the next Update reports it
};

class FakeAudioSendStream : public AudioSendStream {
 public:
  void Start() override { ++starts; }
  void SetSuspended(bool s) override { suspended = s; }
  // Takes no lock, unlike the video stream's version, and ignores the reset flag, so fill stats
  // before the engine can ask for them.
  void GetStats(AudioSendStreamStats* out, bool) override { *out = stats; }
  AudioDynamicControl* dynamic_control() override { return &control; }
  bool SendAudioData(const rqse_audio_frame& frame) override {
    std::lock_guard<std::mutex> lock(mutex);
    timestamps.push_back(frame.timestamp);
    return true;
  }
  void OnSendTime(int64_t now_ms) override { last_send_ms = now_ms; }

  std::mutex mutex;
  std::vector<uint32_t> timestamps;
  // Atomic because OnSendTime sets it without the mutex, so a test can poll it from another
  // thread. It holds the latest time only, and 0 until the first call.
  std::atomic<int64_t> last_send_ms{0};

  AudioSendStreamStats stats;
  AudioSendStreamConfig config;
  int starts = 0;
  bool suspended = false;
  FakeAudioDynamicControl control;
};

// One class plays both the audio and the video receiver, so RecordingCall can own both kinds in a
// single map. One SSRC therefore holds only one receiver there, whichever kind was created last.
class FakeReceiveStream : public AudioReceiveStream, public VideoReceiveStream {
 public:
  void Start() override { ++starts; }
  // Answers `pull_result`; a block of 480 stereo samples of 7, muted on
  // request (the samples then stay as they were: not silence).
  int GetAudioFrameWithInfo(webrtc::AudioFrame* frame, bool* muted) override {
    // 480 samples per channel at 48000 Hz make 10 ms, and two interleaved channels make the 960
    // values filled below. The frame is filled whatever pull_result says, so an error result comes
    // with audio in the frame as well.
    frame->samples_per_channel_ = 480;
    frame->num_channels_ = 2;
    frame->sample_rate_hz_ = 48000;
    for (size_t i = 0; i < 960; ++i)
      frame->data_[i] = 7;
    *muted = pull_muted;
    return pull_result;
  }
  void OnDecodeResult(const VideoDecodeResult& r) override {
    decode_results.push_back(r);
  }
  // Hands out `frames` front first, then nothing.
  bool Decode(PulledVideoFrame* out) override {
    // Counted before the empty check, so pulls also shows how often a frame was asked for in vain.
    ++pulls;
    if (frames.empty())
      return false;
    *out = std::move(frames.front());
    frames.pop_front();
    return true;
  }
  std::vector<VideoDecodeResult> decode_results;
  std::deque<PulledVideoFrame> frames;
  int pulls = 0;
  int starts = 0;
  int pull_result = 0;
  bool pull_muted = false;
};

// A profile that answers `ok` and records its thresholds.
class FakeNetworkProfile : public CalulateNetWorkIsOK {
 public:
  explicit FakeNetworkProfile(std::string n) : name(std::move(n)) {}
  bool IsNetworkOK(int64_t, float, int64_t) override { return ok; }
  bool set(int32_t kbps) override {
    thresholds.push_back(kbps);
    return true;
  }
  std::string name;
  bool ok = true;
  std::vector<int32_t> thresholds;
};

// A recording call whose streams are fakes it owns; created streams stay
// readable by SSRC until the call goes.
class RecordingCall : public ::testing::NiceMock<MockCall> {
 public:
  // ON_CALL sets defaults, not expectations: a test may add EXPECT_CALL and still get these
  // actions unless it gives its own. A Create action of its own bypasses the maps, so the test
  // then has to supply and own the stream.
  RecordingCall() {
    using ::testing::_;
    using ::testing::Invoke;
    ON_CALL(*this, started()).WillByDefault(::testing::Return(true));
    ON_CALL(*this, IsNetworkOk()).WillByDefault(::testing::Return(true));
    ON_CALL(*this, CreateAudioSendStream(_))
        .WillByDefault(Invoke([this](const AudioSendStreamConfig& c) {
          auto s = std::make_unique<FakeAudioSendStream>();
          s->config = c;
          // The raw pointer stays good after the move, since moving a unique_ptr does not move the
          // object. Storing under an SSRC already in the map destroys the earlier stream, and
          // pointers to it die with it.
          AudioSendStream* raw = s.get();
          audio_send[c.ssrc] = std::move(s);
          return raw;
        }));
    ON_CALL(*this, CreateVideoSendStream(_))
        .WillByDefault(Invoke([this](const VideoSendStreamConfig& c) {
          auto s = std::make_unique<FakeVideoSendStream>();
          s->config = c;
          s->ssrc = c.ssrc;
          s->track_label = c.track_name;
          s->dynamic_control = &s->control;
          VideoSendStream* raw = s.get();
          video_send[c.ssrc] = std::move(s);
          return raw;
        }));
    ON_CALL(*this, CreateAudioReceiveStream(_))
        .WillByDefault(Invoke([this](const AudioReceiveStreamConfig& c) {
          auto s = std::make_unique<FakeReceiveStream>();
          AudioReceiveStream* raw = s.get();
          receive[c.ssrc] = std::move(s);
          return raw;
        }));
    ON_CALL(*this, CreateVideoReceiveStream(_))
        .WillByDefault(Invoke([this](const VideoReceiveStreamConfig& c) {
          auto s = std::make_unique<FakeReceiveStream>();
          VideoReceiveStream* raw = s.get();
          receive[c.ssrc] = std::move(s);
          return raw;
        }));
    // Destroy frees the stream and drops its map entry, so a test has to copy what it wants to
    // check before that happens.
    ON_CALL(*this, DestroyAudioSendStream(_))
        .WillByDefault(
            Invoke([this](AudioSendStream* s) { EraseIf(audio_send, s); }));
    ON_CALL(*this, DestroyVideoSendStream(_))
        .WillByDefault(
            Invoke([this](VideoSendStream* s) { EraseIf(video_send, s); }));
    // The cast leads from the interface back to the whole object without a check at run time, so
    // the pointer must come from a FakeReceiveStream, as those created above do.
    ON_CALL(*this, DestroyAudioReceiveStream(_))
        .WillByDefault(Invoke([this](AudioReceiveStream* s) {
          EraseIf(receive, static_cast<FakeReceiveStream*>(s));
        }));
    ON_CALL(*this, DestroyVideoReceiveStream(_))
        .WillByDefault(Invoke([this](VideoReceiveStream* s) {
          EraseIf(receive, static_cast<FakeReceiveStream*>(s));
        }));
  }

  std::map<uint32_t, std::unique_ptr<FakeAudioSendStream>> audio_send;
  std::map<uint32_t, std::unique_ptr<FakeVideoSendStream>> video_send;
  std::map<uint32_t, std::unique_ptr<FakeReceiveStream>> receive;

 private:
  template <typename Map, typename Ptr>
  static void EraseIf(Map& map, Ptr stream) {
    // Destroy passes a pointer and no SSRC, so the map is searched by value, and a stream it does
    // not hold changes nothing. The return straight after erase matters, because erase invalidates
    // the iterator the loop would step.
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (it->second.get() == stream) {
        map.erase(it);
        return;
      }
    }
  }
};

// Hands out recording calls and profiles, keeping pointers to the last.
class RecordingCallFactory : public CallFactory {
 public:
  std::unique_ptr<Call> Create(const CallConfig& config) override {
    last_config = config;
    auto call = std::make_unique<RecordingCall>();
    // The caller owns the call, so this pointer is good only while the caller keeps it. Another
    // Create points it at the newer call.
    last_call = call.get();
    if (on_create)
      on_create(*call);
    return call;
  }
  std::unique_ptr<CalulateNetWorkIsOK> CreateNetworkProfile(const char* name,
                                                            int32_t,
                                                            int32_t,
                                                            int32_t) override {
    auto p = std::make_unique<FakeNetworkProfile>(name);
    // A second profile with the same name replaces this pointer. The profile itself belongs to the
    // caller, and the three numbers passed in are ignored.
    profiles[name] = p.get();
    return p;
  }

  CallConfig last_config;
  RecordingCall* last_call = nullptr;
  std::map<std::string, FakeNetworkProfile*> profiles;
  // Lets a test set expectations before rqse_create starts the call.
  std::function<void(RecordingCall&)> on_create;
};

// A plain mock: a call without an expectation prints a gmock warning but does not fail the test.
class MockNotifyCallback : public NotifyCallback {
 public:
  MOCK_METHOD(void,
              Scc,
              (const std::string& msid, uint8_t need_ack, uint32_t ssrc),
              (override));
  MOCK_METHOD(void,
              Rcc,
              (const std::string& msid, uint8_t need_ack, uint32_t ssrc),
              (override));
  MOCK_METHOD(void,
              RealSn,
              (const std::string& msid,
               uint8_t need_ack,
               uint32_t ssrc,
               const RealSnReport& report),
              (override));
};

}  // namespace webrtc_qos::testing

#endif  // RQSE_TESTING_QOS_BRIDGE_FAKES_H_
