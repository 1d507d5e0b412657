// The engine handle behind the rqse_ function interface (rqse.h). The
// adapters reach the call through it.
//
// Locks, in the only order they nest: the pub lock, then the context's
// publication-map mutex. The sub lock is never held with the pub lock;
// the figures lock is never held with any other.
#ifndef RQSE_RQSE_HANDLE_H_
#define RQSE_RQSE_HANDLE_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "rqse/components/congestion_control/qos_bandwidth_allocator.h"
#include "rqse/rqse.h"
#include "rqse/rqse_context.h"
#include "rqse/rqse_net_change.h"

namespace webrtc_qos {
class Call;
class CalulateNetWorkIsOK;
class AudioSendStream;
class AudioReceiveStream;
class VideoSendStream;
class VideoReceiveStream;
class TransportImp;
class NotifyCallbackImpl;
class StatEventCallbackImpl;
class VideoDynamicObserverImpl;
class RqseNetworkObserver;
}  // namespace webrtc_qos

struct rqse_handle_s {
  rqse_handle_s();
  ~rqse_handle_s();
  rqse_handle_s(const rqse_handle_s&) = delete;
  rqse_handle_s& operator=(const rqse_handle_s&) = delete;

  // The adapters' view of the call: the owned one, or one a test sets.
  webrtc_qos::Call* call = nullptr;
  std::unique_ptr<webrtc_qos::Call> owned_call;

  webrtc_qos::rqse_context context;
  std::shared_ptr<webrtc_qos::TransportImp> transport;
  std::shared_ptr<webrtc_qos::NotifyCallbackImpl> notify;
  std::shared_ptr<webrtc_qos::StatEventCallbackImpl> stat_event;
  std::shared_ptr<webrtc_qos::VideoDynamicObserverImpl> video_observer;
  std::shared_ptr<webrtc_qos::RqseNetworkObserver> network_observer;

  // A send stream's own record beside the call's stream.
  struct AudioSend {
    webrtc_qos::AudioSendStream* stream = nullptr;
    uint32_t min_bw = 0;
    bool suspended = false;
  };
  struct VideoSend {
    webrtc_qos::VideoSendStream* stream = nullptr;
    int32_t stream_type = 2;
    std::string track_name;
    uint16_t width = 0, height = 0, fps = 0;
    uint32_t def_bw = 0, min_bw = 0;
    bool ltr = false, scc = false, rcc = false;
  };
  std::map<uint32_t, VideoSend> send_video_streams;
  std::map<uint32_t, AudioSend> send_audio_map;  // at most one entry
  std::map<uint32_t, webrtc_qos::VideoReceiveStream*> recv_video_streams;
  std::map<uint32_t, webrtc_qos::AudioReceiveStream*> recv_audio_streams;
  std::recursive_mutex pub_lock;
  std::recursive_mutex sub_lock;

  struct Callbacks {
    rqse_video_status_strategy_callback video_status = nullptr;
    void* video_status_data = nullptr;
    rqse_video_event_strategy_callback video_event = nullptr;
    void* video_event_data = nullptr;
    rqse_net_change_callback net_change = nullptr;
    void* net_change_data = nullptr;
    rqse_audio_strategy_callback audio_strategy = nullptr;
    void* audio_strategy_data = nullptr;
    rqse_audio_decode_callback audio_decode = nullptr;
    void* audio_decode_data = nullptr;
  };
  // Set by the caller's thread right after rqse_create, read by the
  // engine's threads: under its own lock.
  std::mutex callbacks_lock;
  Callbacks callbacks;

  QosBandwidthAllocator* allocator = nullptr;

  std::mutex figures_lock;
  uint32_t bitrate_bps = 0;
  float loss = 0;
  int64_t rtt_ms = 0;

  // Under the pub lock.
  qos_bw_alloc_result results[5] = {};
  int32_t result_count = 0;
  uint32_t last_min_total = 0;
  uint32_t last_max_sum = 0;
  int32_t tar_red = 1;
  int32_t tar_red_br = 60000;
  size_t video_left_out_logged = 0;       // streams past the fourth
  webrtc_qos::NetChangeState net_change;  // under the figures lock

  std::atomic<uint16_t> participant_number{0};
  std::atomic<int64_t> participant_time_ms{0};
  std::atomic<int32_t> playout_delay{-1};
  std::atomic<int32_t> record_delay{-1};
  std::atomic<int64_t> last_status_log_ms{0};

  // Keys 1 to 4; made by the call factory.
  std::map<int32_t, std::unique_ptr<webrtc_qos::CalulateNetWorkIsOK>> profiles;
  std::unique_ptr<webrtc_qos::CalulateNetWorkIsOK> local_downlink_profile;
};

#endif  // RQSE_RQSE_HANDLE_H_
