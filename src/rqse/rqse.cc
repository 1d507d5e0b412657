/*
 * Implements the C interface of a call handle: creates and destroys it, applies the caller's
 * stream records, and splits the estimated bitrate between the published streams. An estimate
 * enters through the network observer, is stored under the figures lock and, when it differs from
 * the last one, starts the bandwidth pass. The pass turns live streams into demands, runs the
 * allocator, then feeds the audio and video controls; an update of the published streams ends in
 * the same pass. The pub lock guards the send maps and is taken before the figures, callbacks or
 * video map lock; the sub lock guards the receive maps.
 */
#include "rqse/rqse.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/task_queue.h"
#include "base/rtc_base/time_utils.h"
#include "rqse/call/audio_dynamic_control.h"
#include "rqse/call/audio_receive_stream.h"
#include "rqse/call/audio_send_stream.h"
#include "rqse/call/call.h"
#include "rqse/call/calulate_network_is_ok.h"
#include "rqse/components/kolt_notify_app/kolt_notify_app.h"
#include "rqse/rqse_handle.h"
#include "rqse/rqse_streams.h"
#include "rqse/rtp_rtcp/kolt_subscription_list.h"
#include "rqse/video/video_receive_stream.h"
#include "rqse/video/video_send_stream.h"
#include "rqse/video_dynamic_control/video_dynamic_control.h"

namespace webrtc_qos {

// The call's congestion controller reports estimates here.
class RqseNetworkObserver : public NetworkEstimateObserver {
 public:
  explicit RqseNetworkObserver(rqse_handle_s* handle) : handle_(handle) {}
  void OnNetworkChanged(uint32_t target_bitrate_bps,
                        uint8_t fraction_loss,
                        uint8_t second_fraction_loss,
                        bool /*flag*/,
                        int64_t rtt_ms,
                        int64_t /*further*/) override {
    // Both losses are in 256ths and are added before the division: 64 and 32 give 0.375.
    const float loss = (fraction_loss + second_fraction_loss) / 256.0f;
    rqse_on_network_update(handle_, target_bitrate_bps, loss, rtt_ms);
  }

 private:
  rqse_handle_s* const handle_;
};

namespace {

std::atomic<CallFactory*> g_call_factory{nullptr};

// The pass has room for the audio stream and four video streams.
constexpr int kMaxDemands = 5;
// One place of the demand array is left for audio, which the pass enters first.
constexpr size_t kMaxVideoDemands = 4;
// Compared with >=, so a participant figure up to 10000 ms old still counts and 10001 ms is the
// first age that does not.
constexpr int64_t kParticipantHoldMs = 10001;

// Start values for one network profile. The key is the stream type under which SetProfileThreshold
// later finds the profile; type 0, used for audio, has no row.
struct ProfileSpec {
  int32_t key;
  const char* name;
  int32_t rtt, loss, bandwidth;
};
constexpr ProfileSpec kProfiles[] = {
    {1, "remote_small", 0, 10, 100},
    {2, "remote_large", 0, 10, 500},
    {3, "remote_super", 0, 10, 800},
    {4, "remote_screen", 0, 10, 500},
};

// A field that fills its whole array may have no terminating zero, so the length is bounded by the
// array size.
std::string Text(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

std::vector<std::pair<std::string, int32_t>> Extensions(
    const rqse_rtp_ext* ext) {
  // Used slots need not be adjacent: all eight are looked at, and their order is kept.
  std::vector<std::pair<std::string, int32_t>> out;
  for (int i = 0; i < 8; ++i) {
    if (ext[i].used)
      out.emplace_back(Text(ext[i].url, sizeof(ext[i].url)), ext[i].ext_id);
  }
  return out;
}

// On the worker queue at once; elsewhere posted once the call has started,
// else dropped.
template <typename Closure>
void DeliverOnWorker(rqse_handle_s* handle, Closure&& closure) {
  Call* call = handle->call;
  if (!call)
    return;
  rtc::TaskQueue* queue = call->worker_queue();
  // AudioDynamicUpdate calls this with the pub lock held, so a closure run in place runs under
  // that lock and finishes before the caller goes on. A posted closure runs later, without that
  // hold.
  if (queue && queue->IsCurrent()) {
    closure();
    return;
  }
  if (queue && call->started())
    queue->PostTask(std::forward<Closure>(closure));
}

// Copies the three values under one lock, so a caller never mixes the bitrate of one estimate with
// the loss or round trip of another. The mutex is not recursive: do not call this with
// figures_lock held.
void Figures(rqse_handle_s* h, uint32_t* bitrate, float* loss, int64_t* rtt) {
  std::lock_guard<std::mutex> lock(h->figures_lock);
  *bitrate = h->bitrate_bps;
  *loss = h->loss;
  *rtt = h->rtt_ms;
}

// Under the pub lock.
void FeedVideoNetwork(rqse_handle_s* h,
                      uint32_t ssrc,
                      const rqse_handle_s::VideoSend& v,
                      uint32_t bitrate,
                      float loss,
                      int64_t rtt) {
  VideoDynamicControl* control = v.stream->dynamic_control;
  if (!control)
    return;
  VideoDynamicInfo info;
  info.ssrc = ssrc;
  info.track_name = v.track_name;
  info.has_network = true;
  info.loss = loss;
  info.rtt = rtt;
  info.bitrate_bps = bitrate;
  info.loss_byte = static_cast<uint8_t>(loss);
  qos_bw_alloc_result result;
  // The share is looked up by stream type, not by SSRC, and comes from the latest allocator run.
  // The pass therefore runs the allocator before it feeds the streams.
  qos_bandwidth_allocator_get(h->allocator, &result, v.stream_type);
  info.out_alloc_media = result.out_alloc_media;
  control->UpdateVidoDynamicInfo(info);
}

void SetProfileThreshold(rqse_handle_s* h, int32_t type, uint32_t def_bw) {
  // A video record named like the audio track has type 0, which has no
  // profile.
  auto it = h->profiles.find(type);
  // A type without a profile, or with a null one, leaves everything as it was. A default bandwidth
  // of 1500000 is passed on as 1500.
  if (it != h->profiles.end() && it->second)
    it->second->set(static_cast<int32_t>(def_bw / 1000));
}

// Sends the complete list of current streams, not just the change. Audio carries 0 in
// push_by_subscription and video its stream type. The caller must hold the pub lock, because both
// send maps are walked here.
void PublishUpdate(rqse_handle_s* h) {
  std::vector<PublishedStream> list;
  for (const auto& [ssrc, a] : h->send_audio_map) {
    PublishedStream s;
    s.label = h->context.send_audio_map[ssrc];
    s.push_by_subscription = 0;
    list.push_back(s);
  }
  for (const auto& [ssrc, v] : h->send_video_streams) {
    PublishedStream s;
    s.label = v.track_name;
    s.push_by_subscription = v.stream_type;
    list.push_back(s);
  }
  if (h->context.subscription_list)
    h->context.subscription_list->OnPublishUpdate(list);
}

// Applies changed settings to video streams that already exist. Audio records and unknown SSRCs
// are skipped, so new streams are left to AddVideoSend. The values kept in VideoSend are what the
// next record is compared with, which is why they are updated together with the stream.
void UpdateVideoProfile(rqse_handle_s* h, rqse_pub_stream* records, int n) {
  for (int i = 0; i < n; ++i) {
    rqse_pub_stream& r = records[i];
    if (r.is_audio)
      continue;
    auto it = h->send_video_streams.find(r.ssrc);
    if (it == h->send_video_streams.end())
      continue;
    rqse_handle_s::VideoSend& v = it->second;
    // Clamped before the comparison because the stored min_bw was clamped too when the stream was
    // added. Compared raw, a record whose minimum the clamp alters would look changed on every
    // call and reconfigure the stream each time. The clamp works on the caller's record in place.
    rqse_clamp_min_bw(&r);
    if (r.W != v.width || r.H != v.height || r.fps != v.fps ||
        r.def_bw != v.def_bw || r.min_bw != v.min_bw) {
      RTC_LOG(LS_VERBOSE) << "<RQSE> update video profie "
                          << " new default_width=" << r.W
                          << " new default_height=" << r.H
                          << " new default_fps=" << r.fps
                          << " new default_bitrate=" << r.def_bw
                          << " new min_bitrate=" << r.min_bw
                          << " old default_width=" << v.width
                          << " old default_height=" << v.height
                          << " old default_fps=" << v.fps
                          << " old min_bitrate=" << v.min_bw;
      v.width = r.W;
      v.height = r.H;
      v.fps = r.fps;
      v.def_bw = r.def_bw;
      v.min_bw = r.min_bw;
      v.stream->Reconfigure(r);
      SetProfileThreshold(h, v.stream_type, r.def_bw);
      // The control hears of the latest estimate at once, together with the share from the last
      // allocator run. The pass that follows the update feeds it again with a newly computed
      // share.
      uint32_t bitrate;
      float loss;
      int64_t rtt;
      Figures(h, &bitrate, &loss, &rtt);
      FeedVideoNetwork(h, r.ssrc, v, bitrate, loss, rtt);
    }
    if (r.ltr != v.ltr) {
      RTC_LOG(LS_INFO) << "<RQSE> update old ltr=" << v.ltr;
      v.ltr = r.ltr;
    }
    if (r.scc != v.scc) {
      RTC_LOG(LS_INFO) << "<RQSE> update old scc=" << v.scc;
      v.scc = r.scc;
      v.stream->scc = r.scc;
    }
    if (r.rcc != v.rcc) {
      RTC_LOG(LS_INFO) << "<RQSE> update old rcc=" << v.rcc;
      v.rcc = r.rcc;
      v.stream->rcc = r.rcc;
    }
  }
}

void AddAudioSend(rqse_handle_s* h, rqse_pub_stream& r) {
  // A known SSRC is skipped, so repeating a record neither restarts the stream nor changes its
  // settings.
  if (h->send_audio_map.count(r.ssrc))
    return;
  if (!h->send_audio_map.empty()) {
    // One audio send stream per handle: the main audio SSRC, the audio
    // strategy and the status entry all assume it.
    RTC_LOG(LS_WARNING) << "<RQSE> refuse a second audio pub stream, ssrc:"
                        << r.ssrc << ", existing ssrc:"
                        << h->send_audio_map.begin()->first;
    return;
  }
  rqse_clamp_min_bw(&r);
  AudioSendStreamConfig c;
  c.ssrc = r.ssrc;
  c.track_name = Text(r.msid, sizeof(r.msid));
  c.stream_type = rqse_stream_type_of_track(h->context, r.msid);
  c.cname = Text(r.cname, sizeof(r.cname));
  c.mode = h->context.mode;
  c.context = &h->context;
  c.extensions = Extensions(r.extensions);
  c.payload_name = c.codec = Text(r.codec, sizeof(r.codec));
  c.pt = r.pt;
  c.def_bw = r.def_bw;
  c.min_bw = r.min_bw;
  c.spl_rt = r.spl_rt;
  c.chn_cnt = r.chn_cnt;
  c.engine_mode = h->context.engine_mode;
  c.notify = h->notify.get();
  c.stat_event = h->stat_event.get();
  c.transport = h->transport.get();
  AudioSendStream* stream = h->call->CreateAudioSendStream(c);
  if (!stream) {
    RTC_LOG(LS_ERROR) << "<RQSE> create audio send stream failed, ssrc:"
                      << r.ssrc;
    return;
  }
  // The handle's map and the context are filled before Start(), so a running stream is already
  // registered under its SSRC. If creation failed, the function has returned by now and neither
  // was touched.
  h->send_audio_map[r.ssrc] = {stream, r.min_bw, false};
  h->context.send_audio_map[r.ssrc] = c.track_name;
  h->context.main_audio_ssrc = h->send_audio_map.begin()->first;
  // Targeted padding goes on the audio stream's padding numbers first.
  h->context.first_padding_ssrc = h->context.main_audio_ssrc.load();
  RTC_LOG(LS_INFO) << "<RQSE> rqse_add_stream_audio::ssrc=" << r.ssrc
                   << " track_id " << c.track_name;
  h->call->SignalChannelNetworkState(1, 0);
  stream->Start();
}

void AddVideoSend(rqse_handle_s* h, rqse_pub_stream& r) {
  if (h->send_video_streams.count(r.ssrc))
    return;
  rqse_clamp_min_bw(&r);
  VideoSendStreamConfig c;
  c.ssrc = r.ssrc;
  c.track_name = Text(r.msid, sizeof(r.msid));
  c.stream_type = rqse_stream_type_of_track(h->context, r.msid);
  c.cname = Text(r.cname, sizeof(r.cname));
  c.mode = h->context.mode;
  c.context = &h->context;
  c.extensions = Extensions(r.extensions);
  c.payload_name = Text(r.codec, sizeof(r.codec));
  c.hevc = c.payload_name == "HEVC";
  c.pt = r.pt;
  c.red_pt = r.red_pt;
  c.fec_type = r.fec_type;
  c.fec_pt = r.fec_pt;
  c.def_bw = r.def_bw;
  c.min_bw = r.min_bw;
  c.width = r.W;
  c.height = r.H;
  c.fps = r.fps;
  // Type 4 is the screen share. The pass gives it a push reason regardless of subscriptions and
  // raises the context's screen flag for it.
  c.screen = c.stream_type == 4;
  c.ltr = r.ltr;
  c.scc = r.scc;
  c.rcc = r.rcc;
  c.notify = h->notify.get();
  c.stat_event = h->stat_event.get();
  c.transport = h->transport.get();
  gray_switches.video_ltr_enabled = r.ltr ? 1 : 0;
  SetProfileThreshold(h, c.stream_type, r.def_bw);
  // The stream is still created: the limit belongs to the bandwidth pass, which serves only four
  // unsuspended video streams at a time. The size is read before the insertion, so the message
  // first appears when a fifth stream is added.
  if (h->send_video_streams.size() >= kMaxVideoDemands) {
    RTC_LOG(LS_ERROR) << "<RQSE> pub too many video stream: ssrc:" << r.ssrc
                      << ", size:" << h->send_video_streams.size();
  }
  VideoSendStream* stream = h->call->CreateVideoSendStream(c);
  if (!stream) {
    RTC_LOG(LS_ERROR) << "<RQSE> create video send stream failed, ssrc:"
                      << r.ssrc;
    return;
  }
  // Registered before Start(), so the observer is in place when the stream begins to run. A stream
  // without a control is valid and simply gets no network figures from FeedVideoNetwork.
  if (stream->dynamic_control)
    stream->dynamic_control->RegistVideoDynamicObserver(
        h->video_observer.get());
  rqse_handle_s::VideoSend v;
  v.stream = stream;
  v.stream_type = c.stream_type;
  v.track_name = c.track_name;
  v.width = r.W;
  v.height = r.H;
  v.fps = r.fps;
  v.def_bw = r.def_bw;
  v.min_bw = r.min_bw;
  v.ltr = r.ltr;
  v.scc = r.scc;
  v.rcc = r.rcc;
  h->send_video_streams[r.ssrc] = v;
  {
    // The entry is reset, not merged, so it starts from default flags even if one existed under
    // this SSRC. The context map has its own mutex, which is released before the padding
    // preference is worked out from the new state.
    std::lock_guard<std::mutex> lock(h->context.video_map_mutex);
    VideoPublication& p = h->context.send_video_map[r.ssrc];
    p = VideoPublication{};
    p.track_name = c.track_name;
    p.stream_type = c.stream_type;
  }
  rqse_update_padding_preference(&h->context);
  RTC_LOG(LS_INFO) << "<RQSE> rqse_add_stream_video::ssrc=" << r.ssrc
                   << " track_id " << c.track_name;
  h->call->SignalChannelNetworkState(2, 0);
  stream->Start();
}

void AddPubStreams(rqse_handle_s* h, rqse_pub_stream* records, int n) {
  for (int i = 0; i < n; ++i) {
    if (records[i].is_audio)
      AddAudioSend(h, records[i]);
    else
      AddVideoSend(h, records[i]);
  }
  // Sent once for the whole batch. It lists what the maps hold, so a refused or failed stream is
  // not announced.
  PublishUpdate(h);
}

bool Listed(const rqse_pub_stream* records, int n, uint32_t ssrc) {
  for (int i = 0; i < n; ++i) {
    if (records[i].ssrc == ssrc)
      return true;
  }
  return false;
}

// Keeps a stream when being listed equals sync. With streams 10 and 20 live and one record for 20,
// sync true removes 10 and sync false removes 20. Without records, sync true removes every stream
// and sync false none.
void DelPubStreams(rqse_handle_s* h,
                   const rqse_pub_stream* records,
                   int n,
                   bool sync) {
  for (auto it = h->send_audio_map.begin(); it != h->send_audio_map.end();) {
    if (Listed(records, n, it->first) == sync) {
      ++it;
      continue;
    }
    RTC_LOG(LS_INFO) << "<RQSE> del audio pub ssrc == " << it->first;
    h->call->DestroyAudioSendStream(it->second.stream);
    // The context entry goes first, while the iterator still gives the SSRC; erase() on the
    // handle's map then returns the element to go on with. With no audio left, the main and the
    // first padding SSRC both become 0.
    h->context.send_audio_map.erase(it->first);
    it = h->send_audio_map.erase(it);
    h->context.main_audio_ssrc =
        h->send_audio_map.empty() ? 0 : h->send_audio_map.begin()->first;
    h->context.first_padding_ssrc = h->context.main_audio_ssrc.load();
  }
  for (auto it = h->send_video_streams.begin();
       it != h->send_video_streams.end();) {
    if (Listed(records, n, it->first) == sync) {
      ++it;
      continue;
    }
    RTC_LOG(LS_INFO) << "<RQSE> del video pub ssrc == " << it->first;
    h->call->DestroyVideoSendStream(it->second.stream);
    {
      std::lock_guard<std::mutex> lock(h->context.video_map_mutex);
      h->context.send_video_map.erase(it->first);
    }
    it = h->send_video_streams.erase(it);
    rqse_update_padding_preference(&h->context);
  }
  PublishUpdate(h);
}

// Changes one stream per call: the loop returns after the first record that matches a live stream.
// Records with an unknown SSRC are passed over.
void SuspendOrResume(rqse_handle_s* h,
                     const rqse_pub_stream* records,
                     int n,
                     bool suspend) {
  for (int i = 0; i < n; ++i) {
    const rqse_pub_stream& r = records[i];
    if (r.is_audio) {
      auto it = h->send_audio_map.find(r.ssrc);
      if (it == h->send_audio_map.end())
        continue;
      it->second.stream->SetSuspended(suspend);
      // The pass reads this flag to leave suspended audio out of the demands. For video it asks
      // the context map through VideoSuspended instead.
      it->second.suspended = suspend;
      return;
    }
    auto it = h->send_video_streams.find(r.ssrc);
    if (it == h->send_video_streams.end())
      continue;
    it->second.stream->SetSuspended(suspend);
    {
      std::lock_guard<std::mutex> lock(h->context.video_map_mutex);
      VideoPublication& p = h->context.send_video_map[r.ssrc];
      p.suspended = suspend;
      // Suspending always excludes the stream. Resuming does not always bring it back: a stream
      // marked as not pushing stays excluded.
      p.excluded = suspend ? true : p.not_pushing;
    }
    rqse_update_padding_preference(&h->context);
    return;
  }
}

// Takes video_map_mutex itself and is called by the pass with the pub lock held, so code that
// needs both must take the pub lock first. An SSRC with no entry counts as not suspended.
bool VideoSuspended(rqse_handle_s* h, uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(h->context.video_map_mutex);
  auto it = h->context.send_video_map.find(ssrc);
  return it != h->context.send_video_map.end() && it->second.suspended;
}

// The audio bitrate and redundancy from the network and the audio share;
// run by the pass with the pub lock released.
void AudioDynamicUpdate(rqse_handle_s* h) {
  const int64_t now = rtc::TimeMillis();
  // These defaults stand for "no recent upstream report" and are kept once the last one is 4000 ms
  // old or older. In a fresh report a loss of 64 becomes 0.25.
  float r_loss = 0;
  int32_t r_rtt = -1, r_bw = -1;
  if (now - h->context.last_upstream_info_ms <= 3999) {
    r_loss = h->context.r_los / 256.0f;
    r_rtt = h->context.r_rtt;
    r_bw = h->context.r_a;
  }
  uint32_t bitrate;
  float loss;
  int64_t rtt;
  Figures(h, &bitrate, &loss, &rtt);
  // The map is looked at afresh under the lock, because another thread may have removed the audio
  // stream after the pass released it.
  std::lock_guard<std::recursive_mutex> pub(h->pub_lock);
  if (h->send_audio_map.empty())
    return;
  const uint32_t ssrc = h->send_audio_map.begin()->first;
  AudioSendStream* stream = h->send_audio_map.begin()->second.stream;
  AudioDynamicControl* control = stream->dynamic_control();
  rqse_audio_strategy_callback callback;
  void* user_data;
  {
    // The callback is copied together with its data and the mutex is released at the end of the
    // block, so the callback never runs under callbacks_lock and may itself install another one.
    std::lock_guard<std::mutex> lock(h->callbacks_lock);
    callback = h->callbacks.audio_strategy;
    user_data = h->callbacks.audio_strategy_data;
  }
  // Without a callback the control is not updated either, so its state moves on only while a
  // callback is installed to take the result.
  if (!control || !callback)
    return;
  AudioDynamicInfo info;
  info.ssrc = ssrc;
  info.loss = loss;
  info.rtt = rtt;
  info.bw = bitrate;
  info.r_loss = r_loss;
  info.r_rtt = r_rtt;
  info.r_bw = r_bw;
  qos_bw_alloc_result audio;
  // Type 0 asks for the audio share; the pass has run the allocator just before.
  qos_bandwidth_allocator_get(h->allocator, &audio, 0);
  info.a_av_bw = audio.out_stream_bps;
  // What the audio share leaves of the estimate. The cast widens the bitrate, so a 32-bit audio
  // share above it gives a negative number instead of wrapping: 30000 minus 40000 is -10000.
  info.v_av_bw = static_cast<int64_t>(bitrate) - audio.out_stream_bps;
  AudioDynamicControl::UpdateResult result;
  // A return of 0 ends the update here: the redundancy values of the earlier round stay in force
  // and the callback is not called.
  if (control->UpdateAudioDynamicInfo(info, &result) == 0)
    return;
  // The next pass puts these into the audio demand as in_red_cnt and in_red_br, so the redundancy
  // chosen now weighs on the following allocation, not on the one just made.
  h->tar_red = result.tar_red;
  h->tar_red_br = result.tar_red_br;
  h->context.tar_red = result.tar_red;
  h->context.tar_red_br = result.tar_red_br;
  rqse_audio_strategy s{};
  s.ssrc = result.ssrc;
  s.bitrate = result.tar_br;
  s.red_count = static_cast<uint8_t>(result.tar_red);
  // The closure owns a copy of the strategy, so it can run after this function has returned. The
  // pointer given to the callback refers to that copy and is valid only during the call.
  DeliverOnWorker(
      h, [callback, user_data, s] { callback(user_data, s.ssrc, &s); });
}

}  // namespace

}  // namespace webrtc_qos

using namespace webrtc_qos;  // NOLINT: the C interface below

rqse_handle_s::rqse_handle_s() = default;

// Runs at the normal end and after a failed rqse_create. In both cases there is no call left by
// then that could still use the allocator.
rqse_handle_s::~rqse_handle_s() {
  if (allocator)
    qos_bandwidth_allocator_destroy(allocator);
}

// Replaces whatever factory was installed. Handles that exist already keep their call, since the
// factory is read only in rqse_create.
void rqse_set_call_factory(CallFactory* factory) {
  g_call_factory.store(factory);
}

// Installs the factory only if there is none yet. When the exchange fails, expected receives the
// installed factory, so offering the same one again still returns true, while a different one is
// refused and the installed one stays.
bool rqse_set_default_call_factory(CallFactory* factory) {
  CallFactory* expected = nullptr;
  return g_call_factory.compare_exchange_strong(expected, factory) ||
         expected == factory;
}

// Returns null when no factory is installed or when the factory makes no call. Otherwise the
// handle is already running and has to be released with rqse_destroy.
rqse_handle_s* rqse_create() {
  CallFactory* factory = g_call_factory.load();
  if (!factory) {
    RTC_LOG(LS_ERROR) << "<RQSE> rqse_create: no call factory installed";
    return nullptr;
  }
  auto* h = new rqse_handle_s;
  RTC_LOG(LS_INFO) << "<RQSE> rqse_create begin";
  // The context and the observer have to exist before the factory runs, because the config hands
  // the call raw pointers to them. The handle owns both and keeps them until the call is gone.
  h->context.owner = h;
  h->context.kolt_notify_scc = &kolt_notify_scc;
  h->context.kolt_notify_rcc = &kolt_notify_rcc;
  h->context.kolt_notify_real_sn = &kolt_notify_real_sn;
  h->transport = std::make_shared<TransportImp>(h);
  h->notify = std::make_shared<NotifyCallbackImpl>(h);
  h->stat_event = std::make_shared<StatEventCallbackImpl>(h);
  h->allocator = qos_bandwidth_allocator_create();
  h->network_observer = std::make_shared<RqseNetworkObserver>(h);
  CallConfig config;
  config.context = &h->context;
  config.network_observer = h->network_observer.get();
  h->owned_call = factory->Create(config);
  h->call = h->owned_call.get();
  // Deleting the handle is enough here: its destructor frees the allocator, and no stream has been
  // created yet.
  if (!h->call) {
    RTC_LOG(LS_ERROR) << "<RQSE> rqse_create: the factory made no call";
    delete h;
    return nullptr;
  }
  h->video_observer = std::make_shared<VideoDynamicObserverImpl>(h);
  for (const ProfileSpec& p : kProfiles) {
    h->profiles[p.key] =
        factory->CreateNetworkProfile(p.name, p.rtt, p.loss, p.bandwidth);
  }
  h->local_downlink_profile =
      factory->CreateNetworkProfile("local_downlink", 600, 10, 0);
  RTC_LOG(LS_INFO) << "<RQSE> rqse_create end, new handle="
                   << static_cast<void*>(h);
  // Started last, with the allocator, observers and profiles in place: an estimate that arrives
  // from a running call can go straight into the bandwidth pass, which uses the allocator.
  // DeliverOnWorker also posts nothing until the call has started.
  h->call->Start();
  return h;
}

// Takes things down in the order streams, call, handle. The streams and the call were given
// pointers to the context, the transport and the observers inside the handle, so the handle must
// go last. It is deleted here, so no other thread may still be using it.
void rqse_destroy(rqse_handle_s* h) {
  if (!h)
    return;
  {
    // Held only while the send streams go. It is free again before Stop(), so a pass on another
    // thread that waits for it can get through.
    std::lock_guard<std::recursive_mutex> lock(h->pub_lock);
    for (auto& [ssrc, a] : h->send_audio_map)
      h->call->DestroyAudioSendStream(a.stream);
    for (auto& [ssrc, v] : h->send_video_streams)
      h->call->DestroyVideoSendStream(v.stream);
    h->send_audio_map.clear();
    h->send_video_streams.clear();
  }
  {
    std::lock_guard<std::recursive_mutex> lock(h->sub_lock);
    for (auto& [ssrc, s] : h->recv_audio_streams)
      h->call->DestroyAudioReceiveStream(s);
    for (auto& [ssrc, s] : h->recv_video_streams)
      h->call->DestroyVideoReceiveStream(s);
    h->recv_audio_streams.clear();
    h->recv_video_streams.clear();
  }
  h->call->Stop();
  // The worker queue goes with the call: no posted task outlives it.
  h->owned_call.reset();
  h->call = nullptr;
  RTC_LOG(LS_INFO) << "<RQSE> rqse destroy handle=" << static_cast<void*>(h);
  delete h;
}

// The operation decides what the records mean: 0 updates known video streams, adds missing ones
// and removes those not listed, 1 only adds, 2 removes the listed ones, 3 suspends, 4 resumes and
// 5 only updates video settings. Other values change no stream. A null list or a negative count is
// treated as an empty list, so operation 0 with it removes every published stream. Records may be
// written to, because the minimum bandwidth is clamped in place.
void rqse_update_pub_streams(rqse_handle_s* h,
                             rqse_pub_stream* records,
                             int16_t count,
                             int32_t op) {
  if (!h)
    return;
  const int n = records ? std::max<int>(count, 0) : 0;
  rqse_print_streams(records, n, nullptr, 0, op);
  {
    std::lock_guard<std::recursive_mutex> lock(h->pub_lock);
    switch (op) {
      // The update comes first, so it sees only streams that existed before this call; a new
      // stream takes its settings directly from its record in the add step.
      case 0:
        UpdateVideoProfile(h, records, n);
        AddPubStreams(h, records, n);
        DelPubStreams(h, records, n, /*sync=*/true);
        break;
      case 1:
        AddPubStreams(h, records, n);
        break;
      case 2:
        DelPubStreams(h, records, n, /*sync=*/false);
        break;
      case 3:
      case 4:
        SuspendOrResume(h, records, n, op == 3);
        break;
      case 5:
        UpdateVideoProfile(h, records, n);
        break;
      default:
        break;
    }
    // Tested after every operation, so the call is also reset when nothing was published to begin
    // with.
    if (h->send_audio_map.empty() && h->send_video_streams.empty())
      h->call->Reset();
  }
  // Outside the pub lock, so that the pass can release it around the
  // audio update.
  on_network_changed_process(h);
  RTC_LOG(LS_INFO) << "<RQSE> rqse_streams END [pub] cnt=" << count
                   << " op=" << op;
}

// Uses the same codes as the pub side, but only 0, 1 and 2 have an effect. No bandwidth pass
// follows, because receive streams make no demands on the send bitrate.
void rqse_update_sub_streams(rqse_handle_s* h,
                             const rqse_sub_stream* records,
                             int16_t count,
                             int32_t op) {
  if (!h)
    return;
  const int n = records ? std::max<int>(count, 0) : 0;
  rqse_print_streams(nullptr, 0, records, n, op);
  {
    std::lock_guard<std::recursive_mutex> lock(h->sub_lock);
    if (op == 0 || op == 1) {
      for (int i = 0; i < n; ++i) {
        const rqse_sub_stream& r = records[i];
        const std::string msid = Text(r.msid, sizeof(r.msid));
        if (r.is_audio) {
          if (h->recv_audio_streams.count(r.ssrc))
            continue;
          AudioReceiveStreamConfig c;
          c.ssrc = r.ssrc;
          c.track_name = msid;
          c.stream_type = rqse_stream_type_of_track(h->context, r.msid);
          c.cname = Text(r.cname, sizeof(r.cname));
          c.mode = h->context.mode;
          c.context = &h->context;
          c.extensions = Extensions(r.extensions);
          c.pt = r.pt;
          c.spl_rt = r.spl_rt;
          c.chn_cnt = r.chn_cnt;
          c.decoder_name = Text(r.codec, sizeof(r.codec));
          c.notify = h->notify.get();
          c.stat_event = h->stat_event.get();
          c.rtcp_send_transport = h->transport.get();
          AudioReceiveStream* s = h->call->CreateAudioReceiveStream(c);
          RTC_LOG(LS_INFO) << "<RQSE> add audio sub end";
          // A stream that could not be created is not recorded, so the same record is tried again
          // on the next add or sync. The other records are still handled.
          if (!s)
            continue;
          h->recv_audio_streams[r.ssrc] = s;
          h->call->SignalChannelNetworkState(1, 0);
        } else {
          if (h->recv_video_streams.count(r.ssrc))
            continue;
          VideoReceiveStreamConfig c;
          c.ssrc = r.ssrc;
          c.track_name = msid;
          c.stream_type = rqse_stream_type_of_track(h->context, r.msid);
          c.cname = Text(r.cname, sizeof(r.cname));
          c.mode = h->context.mode;
          c.context = &h->context;
          c.extensions = Extensions(r.extensions);
          c.pt = r.pt;
          c.red_pt = r.red_pt;
          c.fec_type = r.fec_type;
          // One payload type field in the record serves two schemes: fec_type 1 stores it as
          // ulpfec_pt, every other value, 0 included, as rsfec_pt.
          if (r.fec_type == 1)
            c.ulpfec_pt = r.fec_pt;
          else
            c.rsfec_pt = r.fec_pt;
          c.ltr = r.ltr;
          c.scc = r.scc;
          c.rcc = r.rcc;
          c.rtcp_send_transport = h->transport.get();
          c.stat_event_callback = h->stat_event.get();
          c.notify = h->notify.get();
          VideoReceiveStreamConfig::Decoder d;
          d.payload_type = r.pt;
          d.payload_name = Text(r.codec, sizeof(r.codec));
          // These H.264 format parameters are constants; the record supplies only the payload type
          // and the codec name.
          d.codec_params = {{"level-asymmetry-allowed", "1"},
                            {"packetization-mode", "1"},
                            {"profile-level-id", "42e01f"}};
          c.decoders.push_back(d);
          VideoReceiveStream* s = h->call->CreateVideoReceiveStream(c);
          if (!s)
            continue;
          h->recv_video_streams[r.ssrc] = s;
          h->call->SignalChannelNetworkState(2, 0);
          s->Start();
        }
      }
    }
    if (op == 0 || op == 2) {
      // Works like DelPubStreams: a stream stays when being listed equals sync. In a sync the
      // additions above come first, and their records keep them from being removed here.
      const bool sync = op == 0;
      auto listed = [&](uint32_t ssrc) {
        for (int i = 0; i < n; ++i) {
          if (records[i].ssrc == ssrc)
            return true;
        }
        return false;
      };
      for (auto it = h->recv_audio_streams.begin();
           it != h->recv_audio_streams.end();) {
        if (listed(it->first) == sync) {
          ++it;
          continue;
        }
        RTC_LOG(LS_INFO) << "<RQSE> del audio sub ssrc=" << it->first;
        h->call->DestroyAudioReceiveStream(it->second);
        it = h->recv_audio_streams.erase(it);
      }
      for (auto it = h->recv_video_streams.begin();
           it != h->recv_video_streams.end();) {
        if (listed(it->first) == sync) {
          ++it;
          continue;
        }
        RTC_LOG(LS_INFO) << "<RQSE> del video sub ssrc=" << it->first;
        h->call->DestroyVideoReceiveStream(it->second);
        it = h->recv_video_streams.erase(it);
      }
    }
  }
  RTC_LOG(LS_INFO) << "<RQSE> rqse_streams END [sub] cnt=" << count
                   << " op=" << op;
}

// Generates a setter that stores the callback and its user data under one lock, so a reader never
// pairs a new callback with old data. Readers copy the pair and call it after releasing the lock,
// so user data must stay valid for a call already under way when the callback is replaced.
#define RQSE_SETTER(fn, type, field)                          \
  void fn(rqse_handle_s* h, type callback, void* user_data) { \
    if (!h)                                                   \
      return;                                                 \
    std::lock_guard<std::mutex> lock(h->callbacks_lock);      \
    h->callbacks.field = callback;                            \
    h->callbacks.field##_data = user_data;                    \
  }
RQSE_SETTER(rqse_set_audio_strategy_callback,
            rqse_audio_strategy_callback,
            audio_strategy)
RQSE_SETTER(rqse_set_video_status_strategy_callback,
            rqse_video_status_strategy_callback,
            video_status)
RQSE_SETTER(rqse_set_video_event_strategy_callback,
            rqse_video_event_strategy_callback,
            video_event)
RQSE_SETTER(rqse_set_net_change_callback, rqse_net_change_callback, net_change)
RQSE_SETTER(rqse_set_audio_decode_callback,
            rqse_audio_decode_callback,
            audio_decode)
#undef RQSE_SETTER

void rqse_set_send_rtp_callback(rqse_handle_s* h,
                                rqse_send_rtp_callback callback,
                                void* user_data) {
  // This callback and the RTCP, notify and event ones below are kept by the handle's own transport
  // and callback objects, not in h->callbacks, so callbacks_lock plays no part.
  if (h && h->transport)
    h->transport->SetRtpCallback(callback, user_data);
}

void rqse_set_send_rtcp_callback(rqse_handle_s* h,
                                 rqse_send_rtcp_callback callback,
                                 void* user_data) {
  if (h && h->transport)
    h->transport->SetRtcpCallback(callback, user_data);
}

void rqse_set_notify_callback(rqse_handle_s* h,
                              rqse_notify_callback callback,
                              void* user_data) {
  if (h && h->notify)
    h->notify->SetCallback(callback, user_data);
}

void rqse_set_qos_event_callback(rqse_handle_s* h,
                                 rqse_qos_event_callback callback,
                                 void* user_data) {
  if (h && h->stat_event)
    h->stat_event->SetCallback(callback, user_data);
}

// Applies the largest-camera rule to the demands in place. A participant number of 0 skips the age
// test; any other number counts only while it is fresh: at an age of 10000 ms the rule is applied,
// at 10001 ms the demands stay as they are and -1 is returned. The pass ignores the result, so -1
// just means no change.
int update_pub_by_max_profile(rqse_handle_s* h,
                              qos_bw_alloc_stream* records,
                              int count) {
  if (!h || !records || count <= 0)
    return -1;
  const uint16_t participants = h->participant_number.load();
  if (participants != 0) {
    const int64_t age = rtc::TimeMillis() - h->participant_time_ms.load();
    if (age >= kParticipantHoldMs) {
      RTC_LOG(LS_VERBOSE) << "<RQSE> update_pub_by_max_profile: "
                             "participant_number "
                          << participants << " diff " << age;
      return -1;
    }
  }
  rqse_push_largest_camera(records, count);
  return 0;
}

// The bandwidth pass: collects one demand per eligible stream, runs the allocator and feeds the
// result to the controls. Call it without the pub lock. The lock is recursive, so an outer hold
// would not block, but it would stay in force during the audio update, which is meant to start
// with the lock released.
void on_network_changed_process(rqse_handle_s* h) {
  if (!h)
    return;
  uint32_t bitrate;
  float loss;
  int64_t rtt;
  // One copy serves the allocator and the video controls, so both see the same estimate even if a
  // new one arrives meanwhile. AudioDynamicUpdate reads the figures again for itself.
  Figures(h, &bitrate, &loss, &rtt);
  qos_bw_alloc_stream demands[kMaxDemands] = {};
  int n = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(h->pub_lock);
    for (auto& [ssrc, a] : h->send_audio_map) {
      if (a.suspended || n >= kMaxDemands)
        continue;
      AudioSendStreamStats stats;
      a.stream->GetStats(&stats, /*reset=*/false);
      qos_bw_alloc_stream& d = demands[n++];
      d.type = d.stream_type = 0;
      AudioDynamicControl* control = a.stream->dynamic_control();
      d.prfile_bps = d.master_max_bps =
          control ? control->MaxAudioBitrate() : 0;
      d.in_sent_media = stats.src_bw;
      d.in_sent_arq = stats.retr_bw;
      d.min_bw = a.min_bw;
      d.in_push_reason = 1;
      // Negative targets become 0 before the cast; otherwise -1 would turn into 4294967295.
      d.in_red_cnt = static_cast<uint32_t>(std::max(h->tar_red, 0));
      d.in_red_br = static_cast<uint32_t>(std::max(h->tar_red_br, 0));
      d.carried = ssrc;
    }
    const int64_t now = rtc::TimeMillis();
    bool screen = false;
    size_t video = 0;
    size_t left_out = 0;
    for (auto& [ssrc, v] : h->send_video_streams) {
      if (VideoSuspended(h, ssrc))
        continue;
      // Audio plus the first four video streams by SSRC: the demand and
      // result arrays have five places.
      if (video >= kMaxVideoDemands || n >= kMaxDemands) {
        // Suspended streams were skipped above and take no place, so suspending one lets a stream
        // that was left out move up in the next pass.
        ++left_out;
        continue;
      }
      ++video;
      VideoSendStreamStats stats;
      v.stream->GetStats(&stats, /*reset=*/false);
      qos_bw_alloc_stream& d = demands[n++];
      d.type = d.stream_type = v.stream_type;
      d.prfile_bps = d.master_max_bps = v.def_bw;
      d.in_sent_media = stats.src_bw;
      d.in_sent_red = stats.fec_bw;
      d.in_sent_arq = stats.retr_bw;
      d.min_bw = v.min_bw;
      // The screen share always counts as pushed, with reason 1. Other video gets 2 while the
      // subscription list reports its track as pushing and 0 otherwise; with 0 it is left out of
      // the bitrate limits below.
      if (v.stream_type == 4) {
        d.in_push_reason = 1;
      } else {
        const bool pushing =
            h->context.subscription_list &&
            h->context.subscription_list->IsPushing(v.track_name);
        d.in_push_reason = pushing ? 2 : 0;
      }
      RTC_LOG(LS_VERBOSE) << "<RQSE> RQSE:on_network_changed_process(), "
                             "track: "
                          << v.track_name
                          << ", stream_push_reason:" << d.in_push_reason;
      d.down_limit = rqse_down_limit_bps(h->context, v.stream_type, now);
      if (d.down_limit != 0) {
        RTC_LOG(LS_VERBOSE) << "<RQSE> RQSE:on_network_changed_process(), "
                               "track: "
                            << v.track_name << ", downlink_limit_bps:"
                            << static_cast<uint64_t>(d.down_limit) * 10 / 9;
      }
      d.carried = ssrc;
      screen = screen || v.stream_type == 4;
    }
    // Logged only when the number changes, because the pass runs for every changed estimate and
    // would otherwise repeat the warning each time.
    if (left_out != h->video_left_out_logged) {
      h->video_left_out_logged = left_out;
      if (left_out != 0) {
        RTC_LOG(LS_WARNING) << "<RQSE> bandwidth pass: " << left_out
                            << " video stream(s) past the fourth by SSRC "
                               "get no share";
      }
    }
    // Reflects only streams that made a demand: a suspended or left-out screen share does not set
    // it.
    h->context.g_rqse_is_pub_stream_have_screen = screen;
    // Has to run before the sums below and before the allocator, so that both work with the
    // demands as it leaves them.
    update_pub_by_max_profile(h, demands, n);
    uint32_t min_total = 0;
    uint32_t max_sum = 0;
    // Sums up pushed video only; type 0 is kept out. With minimums of 100000 and 200000 and the
    // second stream not pushed, min_total is 100000.
    for (int i = 0; i < n; ++i) {
      if (demands[i].in_push_reason != 0 && demands[i].type != 0) {
        min_total += demands[i].min_bw;
        max_sum += demands[i].prfile_bps;
      }
    }
    // The call hears of the limits only when one of the sums has changed, not on every pass.
    if (min_total != h->last_min_total || max_sum != h->last_max_sum) {
      h->last_min_total = min_total;
      h->last_max_sum = max_sum;
      h->call->SetSendBitrateLimits(min_total, max_sum);
    }
    qos_bandwidth_allocator_run(h->allocator, demands, n, bitrate, loss, rtt);
    // Goes in as the capacity of the result array and comes back as the number of entries stored
    // as result_count.
    int results = kMaxDemands;
    qos_bandwidth_allocator_get_all(h->allocator, h->results, &results);
    h->result_count = results;
  }
  // The block above has released the pub lock; the audio update takes it again itself, after
  // reading its figures.
  AudioDynamicUpdate(h);
  std::lock_guard<std::recursive_mutex> lock(h->pub_lock);
  // The map is walked again instead of reusing pointers from the first round, since streams may
  // have come or gone while the lock was free. Suspended and left-out streams are fed as well.
  for (auto& [ssrc, v] : h->send_video_streams)
    FeedVideoNetwork(h, ssrc, v, bitrate, loss, rtt);
}

void rqse_get_network_figures(rqse_handle_s* h,
                              uint32_t* bitrate_bps,
                              float* loss,
                              int64_t* rtt_ms) {
  // If the handle or any output pointer is null, none of the outputs is written.
  if (!h || !bitrate_bps || !loss || !rtt_ms)
    return;
  Figures(h, bitrate_bps, loss, rtt_ms);
}

void rqse_on_network_update(rqse_handle_s* h,
                            uint32_t bitrate_bps,
                            float loss,
                            int64_t rtt_ms) {
  if (!h)
    return;
  rqse_net_change_callback net_change;
  void* user_data;
  {
    // Copied under its own lock, which is released before figures_lock is taken, so the two are
    // never held together here.
    std::lock_guard<std::mutex> lock(h->callbacks_lock);
    net_change = h->callbacks.net_change;
    user_data = h->callbacks.net_change_data;
  }
  int mode;
  bool changed;
  {
    std::lock_guard<std::mutex> lock(h->figures_lock);
    // Runs on every report, even without a callback, because it keeps its state in h->net_change;
    // the last argument tells it whether anyone is listening. The figures lock protects that state
    // too.
    mode = rqse_check_net_change(&h->net_change, loss, rtt_ms,
                                 rtc::TimeMillis(), net_change != nullptr);
    // Compared exactly, so the smallest difference in any of the three counts as a change, while
    // an identical report starts no pass.
    changed =
        bitrate_bps != h->bitrate_bps || loss != h->loss || rtt_ms != h->rtt_ms;
    if (changed) {
      h->bitrate_bps = bitrate_bps;
      h->loss = loss;
      h->rtt_ms = rtt_ms;
    }
  }
  // A negative mode means there is nothing to report. The callback runs directly on the reporting
  // thread with no lock taken here still held, and before the pass, unlike the audio strategy,
  // which goes through the worker queue.
  if (mode >= 0 && net_change)
    net_change(user_data, static_cast<uint32_t>(mode));
  // The figures lock must be free by now: the pass reads the values through Figures(), which takes
  // the same non-recursive mutex and would deadlock.
  if (changed)
    on_network_changed_process(h);
}
