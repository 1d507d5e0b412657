/*
 * Joins the media streams of one engine handle to the send transport, the receive-side feedback
 * proxy and the threads that drive them. Received RTP is parsed, reported to the proxy for
 * bandwidth feedback and passed to the demuxer of its media type, while RTCP is offered to the
 * streams themselves. Target bitrates come back from the congestion controller through
 * OnNetworkChanged, which hops onto the worker queue. Two read-write locks split the shared maps:
 * one guards the receive streams with their RTP settings and sync groups, the other the send
 * streams. Streams are owned as raw pointers from their Create method until the matching Destroy
 * method deletes them. Start wires observers and modules together, and Stop must undo that before
 * destruction.
 */
#include "rqse/call/call_impl.h"

#include <cstdio>
#include <utility>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/location.h"
#include "base/rtc_base/logging.h"
#include "base/rtc_base/task_queue.h"
#include "base/rtc_base/thread.h"
#include "base/system_wrappers/clock.h"
#include "base/system_wrappers/cpu_info.h"
#include "base/system_wrappers/rw_lock_wrapper.h"
#include "rqse/call/audio_receive_stream.h"
#include "rqse/call/audio_receive_stream_impl.h"
#include "rqse/call/audio_send_stream.h"
#include "rqse/call/audio_send_stream_impl.h"
#include "rqse/call/rtp_transport_controller_send.h"
#include "rqse/remote_bitrate_estimator/remote_estimator_proxy.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/audio_delay_statistics.h"
#include "rqse/rtp_rtcp/rs_fec/rsfec_math.h"
#include "rqse/rtp_rtcp/rtp_extension_uris.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/utility/process_thread.h"
#include "rqse/video/call_stats.h"
#include "rqse/video/video_receive_stream.h"
#include "rqse/video/video_receive_stream_impl.h"
#include "rqse/video/video_send_stream.h"
#include "rqse/video/video_send_stream_impl.h"

namespace webrtc_qos {

namespace {

// Media type codes of the Deliver methods: RTCP under kMediaAny is offered to audio and video
// streams alike, but RTP under it finds no demuxer.
constexpr int32_t kMediaAny = 0;
constexpr int32_t kMediaAudio = 1;
constexpr int32_t kMediaVideo = 2;
// Result codes of DeliverRtp and DeliverRtcp; DeliverRtcp also uses kPacketError when no stream
// accepted the packet.
constexpr int32_t kDelivered = 0;
constexpr int32_t kUnknownSsrc = 1;
constexpr int32_t kPacketError = 2;
// Capacity given to the packet object that each received or recovered RTP packet is parsed into.
constexpr size_t kReceivedPacketCapacity = 1500;

// Exclusive and shared scopes over the call's read-write locks.
class WriteScope {
 public:
  explicit WriteScope(webrtc::RWLockWrapper* lock) : lock_(lock) {
    lock_->AcquireLockExclusive();
  }
  ~WriteScope() { lock_->ReleaseLockExclusive(); }

 private:
  webrtc::RWLockWrapper* const lock_;
};

// Several threads can hold a shared scope together, so code under it may read the maps and call
// streams but must not add or erase entries.
class ReadScope {
 public:
  explicit ReadScope(webrtc::RWLockWrapper* lock) : lock_(lock) {
    lock_->AcquireLockShared();
  }
  ~ReadScope() { lock_->ReleaseLockShared(); }

 private:
  webrtc::RWLockWrapper* const lock_;
};

// A bounded rendering of a packet for the error lines: its length and first
// bytes in hex.
std::string DescribePacket(const uint8_t* packet, size_t length) {
  // A packet of the two bytes 80 60 gives "2:8060"; one of 1200 bytes gives "1200:" and 32 hex
  // digits for its first 16 bytes. The packet pointer must not be null unless the length is 0.
  std::string out = std::to_string(length) + ":";
  const size_t shown = length < 16 ? length : 16;
  // Two hex digits and the terminating zero that snprintf writes.
  char hex[3];
  for (size_t i = 0; i < shown; ++i) {
    std::snprintf(hex, sizeof(hex), "%02x", packet[i]);
    out += hex;
  }
  return out;
}

}  // namespace

// Fills in the dependencies the caller left empty and makes both locks before the constructor
// runs, because a constructor could not report a missing lock by returning null.
std::unique_ptr<CallImpl> CallImpl::Create(const CallConfig& config,
                                           Dependencies deps) {
  if (!deps.make_rw_lock)
    deps.make_rw_lock = [] { return webrtc::RWLockWrapper::CreateRWLock(); };
  if (!deps.make_process_thread) {
    deps.make_process_thread = [](const char* name) {
      return ProcessThread::Create(name);
    };
  }
  std::unique_ptr<webrtc::RWLockWrapper> receive_lock(deps.make_rw_lock());
  std::unique_ptr<webrtc::RWLockWrapper> send_lock(deps.make_rw_lock());
  // Every map access later goes through these locks without a null check, so a call is not made
  // without both.
  if (!receive_lock || !send_lock) {
    RTC_LOG(LS_ERROR) << "call create failed: no read-write lock";
    return nullptr;
  }
  return std::unique_ptr<CallImpl>(new CallImpl(
      config, std::move(deps), std::move(receive_lock), std::move(send_lock)));
}

// The proxy takes its packet router from transport_send_, so the transport has to be initialized
// before it and deps.transport must not be null. The threads are only created here; Start sets
// them running.
CallImpl::CallImpl(const CallConfig& config,
                   Dependencies deps,
                   std::unique_ptr<webrtc::RWLockWrapper> receive_lock,
                   std::unique_ptr<webrtc::RWLockWrapper> send_lock)
    : context_(config.context),
      clock_(webrtc::Clock::GetRealTimeClock()),
      num_cpu_cores_(
          static_cast<int32_t>(webrtc::CpuInfo::DetectNumberOfCores())),
      module_process_thread_(
          deps.make_process_thread("RQSE_ModuleProcessThread")),
      pacer_thread_(deps.make_process_thread("RQSE_PacerThread")),
      call_stats_(std::make_unique<webrtc_qos::CallStats>(clock_)),
      config_(config),
      receive_lock_(std::move(receive_lock)),
      send_lock_(std::move(send_lock)),
      transport_send_(std::move(deps.transport)),
      proxy_(std::make_unique<RemoteEstimatorProxy>(
          clock_,
          transport_send_->GetPacketRouter())),
      creation_time_ms_(clock_->TimeInMilliseconds()),
      worker_queue_(std::make_unique<rtc::TaskQueue>("rqse_call_worker_queue")),
      network_observer_(std::move(deps.network_observer)),
      fec_thread_(std::make_unique<rtc::Thread>()),
      stream_factory_(deps.stream_factory),
      audio_decoder_factory_(deps.audio_decoder_factory) {
  rqse_context* context = context_.load();
  // The flag records that this call took the FEC tables, so the destructor gives back exactly what
  // was taken even if the context has changed or gone by then.
  if (context && context->duv_mode != 2) {
    rsfec_gf_init();
    holds_gf_tables_ = true;
  }
}

CallImpl::~CallImpl() {
  // The engine stops the call first; a call destroyed running would leave
  // its modules on threads that outlive them.
  if (running_.load())
    Stop();
  if (holds_gf_tables_)
    rsfec_gf_release();
  RTC_LOG(LS_INFO) << "CallInstance Destroy.";
  // The worker queue goes before the observer: a task still on it calls the
  // observer and the proxy.
  worker_queue_.reset();
  network_observer_.reset();
  fec_thread_.reset();
  // The proxy was built on the transport's packet router, so it goes before the transport.
  proxy_.reset();
  transport_send_.reset();
}

// Null when there is no transport or when the transport has no congestion controller. Callers
// check the result each time, and the call then works without the controller's share.
SendSideCongestionControllerBbr* CallImpl::controller() {
  return transport_send_ ? transport_send_->GetCongestionController() : nullptr;
}

// Registers observers first, then starts the module thread and adds the modules, so that the first
// results the modules produce already have receivers. Without a controller, the steps that need
// one are left out and the rest still runs.
void CallImpl::Start() {
  // Set before the network observer is registered, because OnNetworkChanged drops whatever arrives
  // while this is false.
  running_.exchange(true);
  header_mode_ = config_.mode;
  context_ = config_.context;
  RTC_LOG(LS_INFO) << "call do start. " << this;

  SendSideCongestionControllerBbr* cc = controller();
  if (cc) {
    cc->RegisterNetworkObserver(this);
    cc->RegisterPacketArrivedObserver(this);
    // Network state 1 (down) is signalled here; the BBR controller has no
    // use for it.
    cc->SetBweBitrates(config_.min_bitrate_bps, config_.start_bitrate_bps,
                       config_.max_bitrate_bps);
  } else {
    RTC_LOG(LS_ERROR) << "call start without a congestion controller "
                         "(enable_bbr is not 1): controller steps skipped";
  }
  // Round-trip times from the call statistics go to the proxy and, when there is one, to the
  // controller.
  call_stats_->RegisterStatsObserver(proxy_.get());
  if (cc)
    call_stats_->RegisterStatsObserver(cc);

  module_process_thread_->Start();
  module_process_thread_->RegisterModule(
      call_stats_.get(), rtc::Location("Start", "call.cc:1067"));
  if (cc) {
    module_process_thread_->RegisterModule(
        cc, rtc::Location("Start", "call.cc:1070"));
  }
  // Without this the proxy never sends transport-wide feedback; Stop
  // deregisters it.
  module_process_thread_->RegisterModule(
      proxy_.get(), rtc::Location("Start", "call.cc:1071"));
  // With pacer_mode 2 the pacer is not driven by this call's pacer thread, and the thread is not
  // started.
  if (config_.pacer_mode != 2 && cc && cc->GetPacer()) {
    pacer_thread_->RegisterModule(cc->GetPacer(),
                                  rtc::Location("Start", "call.cc:1073"));
    pacer_thread_->Start();
  }
  // Stop frees this thread, so the pointer can be null here.
  if (fec_thread_) {
    fec_thread_->SetName("RQSE_fec_thread", nullptr);
    fec_thread_->Start();
  }
}

// Takes Start apart: threads stop first, then modules and observers are removed, and the state is
// reset last. In this order no module is still being run by these threads while it is
// deregistered.
void CallImpl::Stop() {
  RTC_LOG(LS_INFO) << "call do stopping ";
  // From here on OnNetworkChanged ignores new reports, and a task still waiting on the worker
  // queue returns at its own check.
  running_.exchange(false);
  pacer_thread_->Stop();
  if (fec_thread_) {
    fec_thread_->Stop();
    fec_thread_.reset();
  }
  module_process_thread_->Stop();
  SendSideCongestionControllerBbr* cc = controller();
  if (cc && cc->GetPacer())
    pacer_thread_->DeRegisterModule(cc->GetPacer());
  if (cc)
    module_process_thread_->DeRegisterModule(cc);
  module_process_thread_->DeRegisterModule(proxy_.get());
  module_process_thread_->DeRegisterModule(call_stats_.get());
  call_stats_->DeregisterStatsObserver(proxy_.get());
  if (cc) {
    call_stats_->DeregisterStatsObserver(cc);
    // The controller outlives the call (the engine shares it): it must not
    // report into a stopped call.
    cc->DeRegisterNetworkObserver();
    cc->DeRegisterPacketArrivedObserver();
  }
  Reset();
}

// Clears what the proxy and the controller have gathered. Stop calls it last, when neither is
// driven by this call's threads any more.
void CallImpl::Reset() {
  RTC_LOG(LS_INFO) << "call do reset. " << this;
  proxy_->Reset();
  if (SendSideCongestionControllerBbr* cc = controller())
    cc->Reset();
}

// Asks the stream factory first and builds the call's own stream when there is no factory or it
// returns null. The uplink delay statistics start afresh with each new audio send stream.
AudioSendStream* CallImpl::CreateAudioSendStream(
    const AudioSendStreamConfig& config) {
  AudioDelayStatistics::Instance().ResetUplink();
  AudioSendStreamConfig copy = config;
  // The caller's config is const, so the transport is filled in on a copy; a value the caller put
  // there is replaced.
  copy.transport_controller = transport_send_.get();
  std::unique_ptr<AudioSendStream> stream =
      stream_factory_ ? stream_factory_->CreateAudioSendStream(copy) : nullptr;
  if (!stream)
    stream = std::make_unique<AudioSendStreamImpl>(copy);
  AudioSendStream* raw = stream.release();
  {
    WriteScope lock(send_lock_.get());
    // The SSRC is the key by which arrival reports and RTCP reach the stream, so two live audio
    // send streams must not share one.
    audio_send_ssrcs_[config.ssrc] = raw;
  }
  UpdateAggregateNetworkState();
  return raw;
}

// The entry is erased under the exclusive lock and the stream deleted afterwards. A reader calling
// the stream under the shared lock has left by then, and later readers no longer find it.
void CallImpl::DestroyAudioSendStream(AudioSendStream* stream) {
  {
    WriteScope lock(send_lock_.get());
    // Searches by pointer, since the caller passes the stream and not its SSRC; erase returns the
    // next iterator, which keeps the loop valid.
    for (auto it = audio_send_ssrcs_.begin(); it != audio_send_ssrcs_.end();) {
      if (it->second == stream)
        it = audio_send_ssrcs_.erase(it);
      else
        ++it;
    }
  }
  UpdateAggregateNetworkState();
  delete stream;
}

// Creates the stream, then enters its RTP settings, its record and its sync group in one exclusive
// section, so DeliverRtp sees all of them or none. Module registration and the first network state
// follow outside the lock.
AudioReceiveStream* CallImpl::CreateAudioReceiveStream(
    const AudioReceiveStreamConfig& config) {
  AudioReceiveStreamConfig copy = config;
  copy.mode = header_mode_.load();
  // A context set by the caller is kept; the call's own only fills the gap. Video receive streams
  // differ: theirs is replaced in every case.
  if (!copy.context)
    copy.context = context_.load();
  std::unique_ptr<AudioReceiveStream> stream =
      stream_factory_
          ? stream_factory_->CreateAudioReceiveStream(
                &audio_demuxer_, transport_send_->GetPacketRouter(), copy)
          : nullptr;
  if (!stream) {
    stream = std::make_unique<AudioReceiveStreamImpl>(&audio_demuxer_, copy,
                                                      audio_decoder_factory_);
  }
  AudioReceiveStream* raw = stream.release();
  {
    WriteScope lock(receive_lock_.get());
    const ReceiveRtpConfig rtp = MakeReceiveRtpConfig(config.extensions);
    receive_rtp_config_[config.ssrc] = rtp;
    // Retransmissions arrive under their own SSRC. Without this entry DeliverRtp would reject them
    // as unknown; 0 means the stream has no such SSRC.
    if (config.rtx_ssrc != 0)
      receive_rtp_config_[config.rtx_ssrc] = rtp;
    audio_receive_streams_.insert(raw);
    // Remembered here because the Destroy method gets only the pointer and needs these values to
    // remove the other entries.
    audio_receive_info_[raw] = {config.ssrc, config.rtx_ssrc,
                                config.sync_group};
    ConfigureSync(config.sync_group);
  }
  // A stream may have no module, in which case the process thread has nothing to run for it.
  if (Module* m = raw->module()) {
    module_process_thread_->RegisterModule(
        m, rtc::Location("CreateAudioReceiveStream", "call.cc:376"));
  }
  // A new stream has missed earlier SignalChannelNetworkState calls, so it is told the current
  // state at once.
  raw->SignalNetworkState(audio_network_state_.load());
  UpdateAggregateNetworkState();
  RTC_LOG(LS_INFO) << "Call::CreateAudioReceiveStream :" << raw;
  return raw;
}

// Detaches the stream from the module thread, the maps and its sync group before deleting it. The
// pointer must not be null, as it is used straight away.
void CallImpl::DestroyAudioReceiveStream(AudioReceiveStream* stream) {
  RTC_LOG(LS_INFO) << "Call::DestroyAudioReceiveStream :" << stream;
  // Done first, so that the process thread does not run the module of a deleted stream.
  if (Module* m = stream->module())
    module_process_thread_->DeRegisterModule(m);
  {
    WriteScope lock(receive_lock_.get());
    audio_receive_streams_.erase(stream);
    auto info = audio_receive_info_.find(stream);
    if (info != audio_receive_info_.end()) {
      const std::string group = info->second.sync_group;
      auto sync = sync_stream_mapping_.find(group);
      // The mapping has to go before ConfigureSync runs, which would otherwise reuse it and hand
      // this stream to the video streams again. With it gone, another audio stream of the group
      // can take over, or the video streams it reaches are given null.
      if (sync != sync_stream_mapping_.end() && sync->second == stream) {
        sync_stream_mapping_.erase(sync);
        ConfigureSync(group);
      }
      receive_rtp_config_.erase(info->second.remote_ssrc);
      if (info->second.rtx_ssrc != 0)
        receive_rtp_config_.erase(info->second.rtx_ssrc);
      AudioDelayStatistics::Instance().RemoveStream(info->second.remote_ssrc);
      audio_receive_info_.erase(info);
    }
  }
  UpdateAggregateNetworkState();
  delete stream;
}

// Keeps the new stream in two places: by SSRC for arrival reports, and in a set that DeliverRtcp
// walks.
VideoSendStream* CallImpl::CreateVideoSendStream(
    const VideoSendStreamConfig& config) {
  std::unique_ptr<VideoSendStream> stream =
      stream_factory_ ? stream_factory_->CreateVideoSendStream(
                            config, fec_thread_.get(), transport_send_.get())
                      : nullptr;
  if (!stream) {
    stream = std::make_unique<VideoSendStreamImpl>(config, fec_thread_.get(),
                                                   transport_send_.get());
  }
  VideoSendStream* raw = stream.release();
  if (!raw)
    return nullptr;
  {
    WriteScope lock(send_lock_.get());
    // The SSRC must be unique among live video send streams. A second one would take over this
    // entry, and the check in DestroyVideoSendStream would then fail for the first.
    video_send_ssrcs_[config.ssrc] = raw;
    video_send_streams_.insert(raw);
  }
  UpdateAggregateNetworkState();
  return raw;
}

// Marks the stream as no longer started before it is unlinked, then deletes it once no map refers
// to it.
void CallImpl::DestroyVideoSendStream(VideoSendStream* stream) {
  stream->ClearStarted();
  VideoSendStream* send_stream_impl = nullptr;
  {
    WriteScope lock(send_lock_.get());
    for (auto it = video_send_ssrcs_.begin(); it != video_send_ssrcs_.end();) {
      if (it->second == stream) {
        send_stream_impl = it->second;
        it = video_send_ssrcs_.erase(it);
      } else {
        ++it;
      }
    }
    video_send_streams_.erase(stream);
  }
  // A stream that was not in the SSRC map, for instance one already destroyed, ends the process
  // here instead of being deleted twice.
  RTC_CHECK(send_stream_impl != nullptr);
  UpdateAggregateNetworkState();
  delete send_stream_impl;
}

// Mode and context come from the call, whatever the caller's config says. The demuxer, packet
// router, process thread and call statistics are lent as raw pointers, so the stream must be
// destroyed before the call.
VideoReceiveStream* CallImpl::CreateVideoReceiveStream(
    const VideoReceiveStreamConfig& config) {
  VideoReceiveStreamConfig moved = config;
  moved.mode = header_mode_.load();
  moved.context = context_.load();
  std::unique_ptr<VideoReceiveStream> stream =
      stream_factory_ ? stream_factory_->CreateVideoReceiveStream(
                            &video_demuxer_, num_cpu_cores_,
                            transport_send_->GetPacketRouter(), moved,
                            module_process_thread_.get(), call_stats_.get())
                      : nullptr;
  if (!stream) {
    stream = std::make_unique<VideoReceiveStreamImpl>(
        &video_demuxer_, num_cpu_cores_, transport_send_->GetPacketRouter(),
        std::move(moved), module_process_thread_.get(), call_stats_.get());
  }
  VideoReceiveStream* raw = stream.release();
  if (!raw)
    return nullptr;
  {
    WriteScope lock(receive_lock_.get());
    ReceiveRtpConfig rtp = MakeReceiveRtpConfig(config.extensions);
    if (config.rtx_ssrc != 0)
      receive_rtp_config_[config.rtx_ssrc] = rtp;
    receive_rtp_config_[config.ssrc] = rtp;
    video_receive_streams_.insert(raw);
    // The track name and stream type are kept for ConfigureSync, which decides by them whether the
    // stream follows the group's audio.
    video_receive_info_[raw] = {config.ssrc, config.rtx_ssrc, config.sync_group,
                                config.track_name, config.stream_type};
    ConfigureSync(config.sync_group);
  }
  raw->SignalNetworkState(video_network_state_.load());
  UpdateAggregateNetworkState();
  RTC_LOG(LS_INFO) << "Call::CreateVideoReceiveStream :" << raw;
  return raw;
}

// Removes the stream's RTP settings and records under the exclusive lock, then deletes it.
void CallImpl::DestroyVideoReceiveStream(VideoReceiveStream* stream) {
  RTC_LOG(LS_INFO) << "Call::DestroyVideoReceiveStream :" << stream;
  {
    WriteScope lock(receive_lock_.get());
    auto info = video_receive_info_.find(stream);
    // Stays empty when the stream is not on record, and ConfigureSync returns at once for an empty
    // group.
    std::string group;
    if (info != video_receive_info_.end()) {
      receive_rtp_config_.erase(info->second.remote_ssrc);
      if (info->second.rtx_ssrc != 0)
        receive_rtp_config_.erase(info->second.rtx_ssrc);
      group = info->second.sync_group;
      video_receive_info_.erase(info);
    }
    // Erased before ConfigureSync, which walks this set and would otherwise set a sync channel on
    // the stream being removed.
    video_receive_streams_.erase(stream);
    ConfigureSync(group);
  }
  UpdateAggregateNetworkState();
  delete stream;
}

// Picks one audio stream for the group and gives it to the group's video streams as their sync
// channel. The caller must hold receive_lock_ exclusively, because the mapping can be changed
// here.
void CallImpl::ConfigureSync(const std::string& sync_group) {
  if (sync_group.empty())
    return;
  AudioReceiveStream* sync_audio = nullptr;
  // A choice made earlier stands, so adding a second audio stream to the group does not move the
  // video streams to it.
  auto mapped = sync_stream_mapping_.find(sync_group);
  if (mapped != sync_stream_mapping_.end()) {
    sync_audio = mapped->second;
  } else {
    for (AudioReceiveStream* s : audio_receive_streams_) {
      if (audio_receive_info_[s].sync_group != sync_group)
        continue;
      if (sync_audio) {
        RTC_LOG(LS_WARNING)
            << "Attempting to sync more than one audio stream within the same "
               "sync group. This is not supported in the current "
               "implementation.";
      } else {
        sync_audio = s;
      }
    }
    if (sync_audio)
      sync_stream_mapping_[sync_group] = sync_audio;
  }

  size_t num_synced = 0;
  // This also runs when the group has no audio stream; sync_audio is then null, which removes the
  // sync channel from the streams it reaches.
  for (VideoReceiveStream* s : video_receive_streams_) {
    const VideoReceiveInfo& info = video_receive_info_[s];
    if (info.sync_group != sync_group)
      continue;
    // With two video streams in the group the count reaches 2 at the second one, which logs the
    // warning but is still configured below.
    if (++num_synced > 1) {
      RTC_LOG(LS_WARNING)
          << "Attempting to sync more than one audio/video pair within the "
             "same sync group. This is not supported in the current "
             "implementation.";
    }
    // This track name gets the audio whatever its kind is, and ends the walk: streams after it in
    // the set keep the channel they had.
    if (info.track_name == "halden_video_camera") {
      s->SetSyncChannel(sync_audio);
      return;
    }
    // Kinds 1 to 3 follow the group's audio; a stream of kind 0 or 4 is set to play without it.
    if (info.track_kind >= 1 && info.track_kind <= 3)
      s->SetSyncChannel(sync_audio);
    else
      s->SetSyncChannel(nullptr);
  }
}

// Returns a copy made under the lock. The stream pointers in it still belong to the call and are
// valid only until their streams are destroyed.
std::map<std::string, AudioReceiveStream*> CallImpl::sync_mapping() {
  ReadScope lock(receive_lock_.get());
  return sync_stream_mapping_;
}

// Takes both locks in shared mode, one after the other, so callers must have left their own
// exclusive scope first. The Create and Destroy methods close that scope before calling.
void CallImpl::UpdateAggregateNetworkState() {
  bool have_audio = false;
  bool have_video = false;
  {
    ReadScope lock(send_lock_.get());
    have_audio = !audio_send_ssrcs_.empty();
    have_video = !video_send_ssrcs_.empty();
  }
  {
    ReadScope lock(receive_lock_.get());
    have_audio = have_audio || !audio_receive_streams_.empty();
    have_video = have_video || !video_receive_streams_.empty();
  }
  // State 0 is up. A medium counts only if it has a stream: with video up but only audio streams
  // present and audio down, the aggregate is 1.
  const bool up = (have_video && video_network_state_.load() == 0) ||
                  (have_audio && audio_network_state_.load() == 0);
  // The BBR controller has no network-state operation of its own: the
  // aggregate is kept here for whoever reads it.
  aggregate_state_ = up ? 0 : 1;
}

// Stores the new state for one medium and then tells the receive streams of both media their
// current state. Another media value changes neither state, but the streams are still signalled.
void CallImpl::SignalChannelNetworkState(int32_t media, int32_t state) {
  if (media == kMediaVideo)
    video_network_state_ = state;
  else if (media == kMediaAudio)
    audio_network_state_ = state;
  UpdateAggregateNetworkState();
  ReadScope lock(receive_lock_.get());
  for (AudioReceiveStream* s : audio_receive_streams_)
    s->SignalNetworkState(audio_network_state_.load());
  for (VideoReceiveStream* s : video_receive_streams_)
    s->SignalNetworkState(video_network_state_.load());
}

// All six flags of the context must hold, so a single bad one makes the result false. Without a
// context nothing speaks against the network and the answer is true.
bool CallImpl::IsNetworkOk() {
  rqse_context* c = context_.load();
  if (!c)
    return true;
  const bool small = c->is_small_ok, large = c->is_large_ok,
             super = c->is_super_ok, screen = c->is_screen_ok,
             network = c->g_is_network_ok, downlink = c->is_downlink_ok;
  const bool ok = small && large && super && screen && network && downlink;
  RTC_LOG(LS_VERBOSE) << "IsNetworkOk. ret=" << ok << " small " << small
                      << " large " << large << " super " << super << " screen "
                      << screen << " networl " << network << " downlink "
                      << downlink;
  return ok;
}

// Passes the moment a packet left to the controller as a notice; without a controller it is
// dropped.
void CallImpl::OnSentPacket(uint16_t sequence_number,
                            uint32_t ssrc,
                            int32_t packet_id,
                            int64_t send_time_ms) {
  if (SendSideCongestionControllerBbr* cc = controller()) {
    SentPacketNotice notice;
    notice.rtp_sequence_number = sequence_number;
    notice.ssrc = ssrc;
    notice.packet_id = packet_id;
    notice.send_time_ms = send_time_ms;
    cc->OnSentPacket(notice);
  }
}

void CallImpl::SetSendBitrateLimits(uint32_t min_total_bps,
                                    uint32_t max_sum_bps) {
  if (SendSideCongestionControllerBbr* cc = controller()) {
    cc->SetSendBitrateLimits(static_cast<int32_t>(min_total_bps),
                             static_cast<int32_t>(max_sum_bps));
  }
}

// Turns the configured URI and id pairs into the map by which DeliverRtp reads header extensions,
// and notes whether the transport sequence number is among them.
CallImpl::ReceiveRtpConfig CallImpl::MakeReceiveRtpConfig(
    const std::vector<std::pair<std::string, int32_t>>& extensions) {
  ReceiveRtpConfig config;
  std::vector<std::pair<std::string, int>> list(extensions.begin(),
                                                extensions.end());
  config.extensions = RtpHeaderExtensionMap::CreateFromExtensions(list);
  for (const auto& e : extensions) {
    if (e.first == kTransportSequenceNumberUri)
      config.use_send_side_bwe = true;
  }
  return config;
}

// Null is refused before the parser sees it. With keep_padding false the padding is checked, so
// bad padding makes the parse fail.
bool CallImpl::ParsePacket(const uint8_t* packet,
                           size_t length,
                           bool keep_padding,
                           RtpPacketReceived* parsed) const {
  return packet != nullptr && parsed->Parse(packet, length, keep_padding);
}

// Reports one packet to the proxy by its transport sequence number. The packet must already have
// its extension map, or the number cannot be found and only the error line results.
void CallImpl::NotifyBweOfReceivedPacket(const RtpPacketReceived& packet,
                                         int32_t media_type) {
  RTPHeader header;
  packet.GetHeader(&header);
  if (header.extension.hasTransportSequenceNumber) {
    // Padding is counted with the payload, because it used bandwidth as well.
    proxy_->IncomingPacket(packet.arrival_time_ms(),
                           packet.payload_size() + packet.padding_size(),
                           header);
    return;
  }
  RTC_LOG(LS_ERROR) << "send-side bwe missing twcc-seq ssrc=" << header.ssrc
                    << ", media_type=" << media_type
                    << ", seq=" << header.sequenceNumber
                    << ", pt=" << static_cast<int>(header.payloadType)
                    << ", ts=" << header.timestamp
                    << ", mark=" << header.markerBit
                    << ", size=" << packet.size()
                    << ", hasRanking=" << header.extension.hasAudioRankingLevel
                    << ", level="
                    << static_cast<char>(header.extension.audioRankingLevel);
}

// Parses a packet, finds the settings of its SSRC and passes it on. By default it goes to
// bandwidth estimation and to the demuxer; for_bwe stops after the estimation, and just_media
// skips it. The shared lock is held to the end, so the settings found cannot be erased in between.
int32_t CallImpl::DeliverRtp(int32_t media_type,
                             const uint8_t* packet,
                             size_t length,
                             int64_t packet_time_us,
                             bool for_bwe,
                             bool just_media) {
  ReadScope lock(receive_lock_.get());
  // Starts without an extension map, since the right one depends on the SSRC, which is known only
  // after parsing.
  RtpPacketReceived parsed(nullptr, kReceivedPacketCapacity, config_.mode);
  // Only bandwidth estimation looks at a just-for-bandwidth packet: its
  // padding is not checked.
  if (!ParsePacket(packet, length, /*keep_padding=*/for_bwe, &parsed)) {
    RTC_LOG(LS_ERROR) << "rqse parse pkt="
                      << (packet ? DescribePacket(packet, length) : "null")
                      << " failed .";
    return kPacketError;
  }
  // Microseconds are rounded to the nearest millisecond: 1499 becomes 1 and 1500 becomes 2. A time
  // of -1 means the caller has none, and the clock is read instead.
  parsed.set_arrival_time_ms(packet_time_us != -1
                                 ? (packet_time_us + 500) / 1000
                                 : clock_->TimeInMilliseconds());
  if (for_bwe || just_media) {
    RTC_LOG(LS_VERBOSE) << "insert rtp: ssrc:" << parsed.Ssrc()
                        << " type: " << media_type
                        << " sn: " << parsed.SequenceNumber()
                        << " just bwe: " << for_bwe
                        << " just media: " << just_media;
  }
  auto it = receive_rtp_config_.find(parsed.Ssrc());
  if (it == receive_rtp_config_.end()) {
    // A packet meant only for estimation needs no stream. There is no configured map for its SSRC,
    // so just the transport sequence number is registered, under id 5.
    if (for_bwe) {
      RtpHeaderExtensionMap twcc_only;
      twcc_only.RegisterByType(5, kRtpExtensionTransportSequenceNumber);
      parsed.AdoptExtensionMap(twcc_only);
      NotifyBweOfReceivedPacket(parsed, media_type);
      return kDelivered;
    }
    RTC_LOG(LS_ERROR) << "rqse rtp rcv.config find failed, pkt="
                      << DescribePacket(packet, length)
                      << ", ssrc=" << parsed.Ssrc();
    return kUnknownSsrc;
  }
  parsed.AdoptExtensionMap(it->second.extensions);
  if (for_bwe) {
    NotifyBweOfReceivedPacket(parsed, media_type);
    return kDelivered;
  }
  if (!just_media)
    NotifyBweOfReceivedPacket(parsed, media_type);
  // Other media types, kMediaAny included, have no demuxer and end as kUnknownSsrc, although the
  // packet may already have been counted for estimation above.
  RtpDemuxer* demuxer = media_type == kMediaVideo   ? &video_demuxer_
                        : media_type == kMediaAudio ? &audio_demuxer_
                                                    : nullptr;
  if (!demuxer)
    return kUnknownSsrc;
  return demuxer->OnRtpPacket(parsed) ? kDelivered : kUnknownSsrc;
}

// Copies the controller's latest loss, round-trip time and packet counts into atomics, so GetStats
// can read them without asking the controller again.
void CallImpl::RefreshTwccState() {
  SendSideCongestionControllerBbr* cc = controller();
  if (!cc)
    return;
  // Starting values that remain if the controller does not write them.
  uint8_t loss = 255;
  int64_t rtt = -1, lost = 0, expected = 0;
  cc->GetTwccNetInfo(&loss, &rtt, &lost, &expected);
  twcc_loss_rate_ = loss;
  last_twcc_rtt_ms_ = rtt;
  last_lost_packets_ = lost;
  last_expected_packets_ = expected;
  // Raises the maximum without a lock. With 80 stored, an rtt of 120 replaces it and one of 50
  // leaves it. When another thread changes the value first, the failed exchange reloads max and
  // the comparison is made again.
  int64_t max = max_twcc_rtt_ms_.load();
  while (rtt > max && !max_twcc_rtt_ms_.compare_exchange_weak(max, rtt)) {
  }
}

// Offers the packet to each stream of the chosen media, without stopping at the first that
// accepts, since one RTCP packet can concern several streams. One acceptance is enough for
// kDelivered.
int32_t CallImpl::DeliverRtcp(int32_t media_type,
                              const uint8_t* packet,
                              size_t length) {
  if (!packet || length == 0)
    return kPacketError;
  bool delivered = false;
  const bool video = media_type == kMediaAny || media_type == kMediaVideo;
  const bool audio = media_type == kMediaAny || media_type == kMediaAudio;
  if (video) {
    ReadScope lock(receive_lock_.get());
    rqse_context* c = context_.load();
    for (VideoReceiveStream* s : video_receive_streams_) {
      if (s->DeliverRtcp(packet, length))
        delivered = true;
      // An override of -1 means none is set; another value is given to the stream for both of its
      // round-trip arguments.
      if (c && c->rtt_override_ms != -1)
        s->SetRtt(c->rtt_override_ms, c->rtt_override_ms);
    }
  }
  if (audio) {
    ReadScope lock(receive_lock_.get());
    for (AudioReceiveStream* s : audio_receive_streams_) {
      if (s->DeliverRtcp(packet, length))
        delivered = true;
    }
  }
  if (video) {
    ReadScope lock(send_lock_.get());
    for (VideoSendStream* s : video_send_streams_) {
      if (s->DeliverRtcp(packet, length))
        delivered = true;
      // Read again after each send stream, because the packet it has just handled may have changed
      // the controller's figures.
      RefreshTwccState();
    }
  }
  if (audio) {
    ReadScope lock(send_lock_.get());
    for (const auto& [ssrc, s] : audio_send_ssrcs_) {
      // Here a nonzero result means accepted, unlike the bool of the other streams.
      if (s->IncomingRtcpPacket(packet, length) != 0)
        delivered = true;
      RefreshTwccState();
    }
  }
  return delivered ? kDelivered : kPacketError;
}

// Takes in a packet rebuilt from others and passes it to the video demuxer only. It is not
// reported to the proxy, so it does not count as a packet that arrived over the network.
void CallImpl::OnRecoveredPacket(const uint8_t* packet, size_t length) {
  ReadScope lock(receive_lock_.get());
  RtpPacketReceived parsed(nullptr, kReceivedPacketCapacity, config_.mode);
  if (!ParsePacket(packet, length, /*keep_padding=*/false, &parsed))
    return;
  parsed.set_arrival_time_ms(clock_->TimeInMilliseconds());
  // Lets the receiving stream tell this packet from one that came in by DeliverRtp.
  parsed.set_recovered(true);
  video_demuxer_.OnRtpPacket(parsed);
}

// Hands each SSRC's arrival entries to the send stream that owns it, looking among video streams
// first. An SSRC without a stream, such as one just destroyed, is skipped.
void CallImpl::OnPacketsArrived(
    const std::map<uint32_t, std::vector<ReceivedMediaEntry>>& arrived) {
  for (const auto& [ssrc, packets] : arrived) {
    // Taken anew for each SSRC, so a thread waiting to add or remove a stream can get in between
    // two of them.
    ReadScope lock(send_lock_.get());
    auto v = video_send_ssrcs_.find(ssrc);
    if (v != video_send_ssrcs_.end()) {
      v->second->OnPacketArrive(packets);
      RTC_LOG(LS_VERBOSE) << "OnPacketArrive vidoe ssrc " << ssrc << " size "
                          << packets.size();
      continue;
    }
    auto a = audio_send_ssrcs_.find(ssrc);
    if (a != audio_send_ssrcs_.end()) {
      a->second->OnPacketArrive(packets);
      RTC_LOG(LS_VERBOSE) << "OnPacketArrive audio ssrc " << ssrc << " size "
                          << packets.size();
    }
  }
}

// Receives the controller's new target on whatever thread reports it and handles it on the worker
// queue, so the observer and the proxy are called from that queue alone.
void CallImpl::OnNetworkChanged(uint32_t target_bitrate_bps,
                                uint8_t fraction_loss,
                                uint8_t second_fraction_loss,
                                bool flag,
                                int64_t rtt_ms,
                                int64_t further) {
  // Checked again when the posted task runs, so a report queued before Stop has no effect if it
  // runs after it.
  if (!running_.load())
    return;
  if (!worker_queue_->IsCurrent()) {
    worker_queue_->PostTask([this, target_bitrate_bps, fraction_loss,
                             second_fraction_loss, flag, rtt_ms, further] {
      OnNetworkChanged(target_bitrate_bps, fraction_loss, second_fraction_loss,
                       flag, rtt_ms, further);
    });
    return;
  }
  if (network_observer_) {
    network_observer_->OnNetworkChanged(target_bitrate_bps, fraction_loss,
                                        second_fraction_loss, flag, rtt_ms,
                                        further);
  }
  if (rqse_context* c = context_.load())
    c->target_bitrate_bps.exchange(target_bitrate_bps);
  // The proxy also learns the send target, together with the current header mode.
  proxy_->OnSendBitrateChanged(target_bitrate_bps, header_mode_.load());
}

// Gathers figures from the controller, pacer, proxy and call statistics into a freshly cleared
// result. Fields whose source is absent keep their default values. The call has side effects: it
// restarts the maximum round-trip time and may start a new padding window.
void CallImpl::GetStats(Stats* stats) {
  *stats = Stats();
  SendSideCongestionControllerBbr* cc = controller();
  PacedSender* pacer = cc ? cc->GetPacer() : nullptr;
  if (cc) {
    uint32_t bandwidth = 0;
    if (cc->AvailableBandwidth(&bandwidth))
      stats->bandwidth_estimate_bps = bandwidth;
    stats->pacer_delay_ms = cc->GetPacerQueuingDelayMs();
  }
  if (pacer) {
    stats->audio_buffer_ms = static_cast<uint32_t>(pacer->AudioQueueWaitMs());
    stats->video_buffer_ms = static_cast<uint32_t>(pacer->VideoQueueWaitMs());
  }
  // Reading sets the maximum back to 0, so each call reports the highest value since the call
  // before, and two readers would take it from each other.
  stats->max_rtt_ms = static_cast<uint32_t>(max_twcc_rtt_ms_.exchange(0));
  stats->send_loss_rate = twcc_loss_rate_.load();
  stats->send_packets_lost = static_cast<uint32_t>(last_lost_packets_.load());
  stats->send_packets = static_cast<uint32_t>(last_expected_packets_.load());

  const int64_t total_padding = pacer ? pacer->PaddingBytesSent() : 0;
  const int64_t now = clock_->TimeInMilliseconds();
  // The first call only sets the start of the padding window: elapsed is then 0 and no rate is
  // worked out.
  if (last_padding_time_ms_ == 0)
    last_padding_time_ms_ = now;

  TransportStats transport;
  proxy_->GetTransportStats(&transport);
  stats->recv_packets_lost = static_cast<uint32_t>(transport.lost);
  stats->recv_packets = static_cast<uint32_t>(transport.expected);
  stats->recv_counter_delta = transport.reported;
  stats->recv_loss_rate = static_cast<uint8_t>(transport.loss_percent);

  const int64_t elapsed = now - last_padding_time_ms_;
  // The rate is computed only over a window of at least 501 ms. A call that comes sooner leaves
  // padding_bps at its default and the window open, so its bytes count in the next result.
  if (last_padding_time_ms_ > 0 && elapsed >= 501) {
    const int64_t delta = total_padding - last_padding_total_;
    // Bytes over milliseconds become bits per second by the factor 8000: 10000 bytes in 1000 ms
    // give (80000000 + 500) / 1000 = 80000.
    stats->padding_bps = static_cast<uint32_t>((delta * 8000 + 500) / elapsed);
    RTC_LOG(LS_VERBOSE) << "delta_bytes : " << delta
                        << " delta_ts : " << elapsed
                        << " stats.padding_bps : " << stats->padding_bps;
    last_padding_time_ms_ = now;
    last_padding_total_ = total_padding;
  }
  stats->rtt_ms = call_stats_->rtcp_rtt_stats()->LastProcessedRtt();
}

}  // namespace webrtc_qos
