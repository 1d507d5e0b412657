/*
 * Turns what the media stack reports into calls on the functions the user registered. Packets go
 * straight to the user on the calling thread, and a sent RTP packet is then reported to the call.
 * Notifications, statistics events and video strategies are instead copied into a closure,
 * together with the callback and user pointer read at that moment, and Deliver runs, posts or
 * drops it. A callback therefore has to be registered before the event is raised, and a later
 * registration does not affect closures already posted.
 */
#include "rqse/rqse_callback.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/task_queue.h"
#include "base/rtc_base/time_utils.h"
#include "rqse/call/call.h"
#include "rqse/rqse_handle.h"

namespace webrtc_qos {

namespace {

// On the worker queue: at once. Elsewhere: posted when the call has
// started, else dropped (the closure and what it owns die here).
template <typename Closure>
void Deliver(rqse_handle_s* handle, Closure&& closure) {
  Call* call = handle ? handle->call : nullptr;
  if (!call)
    return;
  rtc::TaskQueue* queue = call->worker_queue();
  // This test comes before started(), so an event raised on the worker queue is delivered even
  // when the call has not started. Running it inline also puts it ahead of tasks still waiting in
  // the queue.
  if (queue && queue->IsCurrent()) {
    closure();
    return;
  }
  // Forwarding keeps an rvalue closure an rvalue, which RealSn needs because its closure owns a
  // unique_ptr and can only be moved.
  if (queue && call->started())
    queue->PostTask(std::forward<Closure>(closure));
}

// The array comes from calloc, so it has to be released with free; the default deleter of
// unique_ptr would call delete on it.
struct FreeDeleter {
  void operator()(notify_stream_info* p) const { std::free(p); }
};
using StreamInfoArray = std::unique_ptr<notify_stream_info, FreeDeleter>;

}  // namespace

// Both setters write the same user_data_, so the later registration decides the pointer that the
// RTP and the RTCP callback receive.
void TransportImp::SetRtpCallback(rqse_send_rtp_callback callback,
                                  void* user_data) {
  rtp_callback_ = callback;
  user_data_ = user_data;
}

void TransportImp::SetRtcpCallback(rqse_send_rtcp_callback callback,
                                   void* user_data) {
  rtcp_callback_ = callback;
  user_data_ = user_data;
}

bool TransportImp::SendRtp(const uint8_t* packet,
                           size_t length,
                           const PacketOptions& options) {
  if (!handle_ || !rtp_callback_)
    return false;
  // The record lives on this stack frame and the packet is passed by pointer, so the callback must
  // copy whatever it needs after it returns.
  rqse_packet_info info;
  info.packet_id = options.packet_id;
  info.marker = options.marker;
  info.payload_type = options.payload_type;
  info.padding_size = options.padding_size;
  info.sequence_number = options.sequence_number;
  info.timestamp = options.timestamp;
  info.ssrc = options.ssrc;
  rtp_callback_(user_data_, packet, length, &info, options.packet_id);
  // The report follows the callback, so its time is taken after the user was handed the packet.
  // Without a call it is skipped, yet the packet still counts as sent.
  if (handle_->call) {
    handle_->call->OnSentPacket(options.sequence_number, options.ssrc,
                                options.packet_id, rtc::TimeMillis());
  }
  return true;
}

bool TransportImp::SendRtcp(const uint8_t* packet, size_t length) {
  if (packet && rtcp_callback_)
    rtcp_callback_(user_data_, packet, length);
  return true;
}

void NotifyCallbackImpl::SetCallback(rqse_notify_callback callback,
                                     void* user_data) {
  callback_ = callback;
  user_data_ = user_data;
}

void NotifyCallbackImpl::Scc(const std::string& msid,
                             uint8_t need_ack,
                             uint32_t ssrc) {
  ModifyCodec(msid, need_ack, ssrc, true);
}

void NotifyCallbackImpl::Rcc(const std::string& msid,
                             uint8_t need_ack,
                             uint32_t ssrc) {
  ModifyCodec(msid, need_ack, ssrc, false);
}

void NotifyCallbackImpl::ModifyCodec(const std::string& msid,
                                     uint8_t need_ack,
                                     uint32_t ssrc,
                                     bool scc) {
  if (!callback_ || !handle_)
    return;
  notify_event_info info;
  // Zeroing the record leaves the flag that is not set below at 0 and supplies the terminator
  // after the copied msid.
  std::memset(&info, 0, sizeof(info));
  // One byte is kept for the terminator: a msid of 128 characters is cut to 127 in a 128-byte
  // field, while a shorter one is copied whole.
  const size_t n = std::min(msid.size(), sizeof(info.modify_codec.msid) - 1);
  std::memcpy(info.modify_codec.msid, msid.data(), n);
  (scc ? info.modify_codec.scc : info.modify_codec.rcc) = 1;
  RTC_LOG(LS_INFO) << "<RQSE> notify callback " << (scc ? "scc" : "rcc")
                   << " ssrc=" << ssrc
                   << " notify_need_ack=" << static_cast<char>(need_ack);
  // Copied to locals because [=] would otherwise capture this, and a posted closure would read the
  // adapter's members only when it runs.
  rqse_notify_callback callback = callback_;
  void* user_data = user_data_;
  Deliver(handle_, [=] {
    callback(user_data, NOTIFY_MODIFY_CODEC, ssrc, need_ack, info);
  });
}

void NotifyCallbackImpl::RealSn(const std::string& /*msid*/,
                                uint8_t need_ack,
                                uint32_t ssrc,
                                const RealSnReport& report) {
  if (!callback_ || !handle_)
    return;
  // Stays null for an empty report, so the user is still notified, with a null array and a count
  // of 0.
  StreamInfoArray array;
  const size_t count = report.entries.size();
  if (count > 0) {
    // The zeroed memory leaves fields that the loop does not set at 0. If the allocation fails,
    // the notification is given up.
    array.reset(static_cast<notify_stream_info*>(
        std::calloc(count, sizeof(notify_stream_info))));
    if (!array)
      return;
    for (size_t i = 0; i < count; ++i) {
      const RealSnReport::Entry& e = report.entries[i];
      notify_stream_info& s = array.get()[i];
      s.ssrc = ssrc;
      // begin_end packs two 16-bit numbers, begin in the upper half and end in the lower: 6553720,
      // which is (100 << 16) | 120, gives 100 and 120.
      s.begin_real_sn = static_cast<uint16_t>(e.begin_end >> 16);
      s.end_real_sn = static_cast<uint16_t>(e.begin_end & 0xffff);
      s.recv_real_sn_cnt = e.received_count;
    }
  }
  RTC_LOG(LS_VERBOSE) << "<RQSE> notify callback real sn ssrc=" << ssrc
                      << " notify_need_ack=" << static_cast<char>(need_ack);
  rqse_notify_callback callback = callback_;
  void* user_data = user_data_;
  // The array goes with the closure: freed after the callback returns,
  // after the posted task ran, or with a dropped notification.
  Deliver(handle_, [=, array = std::move(array)] {
    // The record is filled when the closure runs and only borrows the array from it, so the callee
    // must copy any entries it wants to keep.
    notify_event_info info;
    std::memset(&info, 0, sizeof(info));
    info.upstream.msg_code = 3;
    info.upstream.stream_infos = array.get();
    info.upstream.stream_info_count = static_cast<int32_t>(count);
    callback(user_data, NOTIFY_UPSTREAM_INFO, ssrc, need_ack, info);
  });
}

void StatEventCallbackImpl::SetCallback(rqse_qos_event_callback callback,
                                        void* user_data) {
  callback_ = callback;
  user_data_ = user_data;
}

// A null time pointer means the event has no such time: it is left out of the log line and becomes
// 0 in the event.
void StatEventCallbackImpl::FirstEvent(const char* text,
                                       uint32_t type,
                                       uint32_t cost_ms,
                                       const int64_t* time_ms,
                                       const int64_t* key_time_ms,
                                       uint32_t ssrc) {
  RTC_LOG(LS_INFO) << "<RQSE> [first_frame] " << text
                   << " time_cost_ms=" << cost_ms
                   << (time_ms ? " time_ms=" + std::to_string(*time_ms) : "")
                   << (key_time_ms
                           ? " key_time_ms=" + std::to_string(*key_time_ms)
                           : "")
                   << " ssrc=" << ssrc;
  network_event_t event;
  event.ssrc = ssrc;
  event.event_type = type;
  event.time_cost_ms = cost_ms;
  event.time_ms = time_ms ? *time_ms : 0;
  event.key_time_ms = key_time_ms ? *key_time_ms : 0;
  OnCallBack(event);
}

void StatEventCallbackImpl::OnCallBack(const network_event_t& event) {
  if (!callback_ || !handle_)
    return;
  rqse_qos_event_callback callback = callback_;
  void* user_data = user_data_;
  // Capturing the reference by value copies the event into the closure, so &event points to that
  // copy and not to the caller's local, which may be gone when a posted task runs.
  Deliver(handle_, [=] { callback(user_data, event.ssrc, &event); });
}

void StatEventCallbackImpl::OnFirstPacketPubVideo(uint32_t cost_ms,
                                                  uint32_t ssrc) {
  FirstEvent("first packet pub video", 1, cost_ms, nullptr, nullptr, ssrc);
}
void StatEventCallbackImpl::OnFirstPacketSubVideo(uint32_t cost_ms,
                                                  int64_t time_ms,
                                                  int64_t key_time_ms,
                                                  uint32_t ssrc) {
  FirstEvent("first packet sub video", 2, cost_ms, &time_ms, &key_time_ms,
             ssrc);
}
void StatEventCallbackImpl::OnFirstKeyPacketSubVideo(uint32_t cost_ms,
                                                     int64_t time_ms,
                                                     int64_t key_time_ms,
                                                     uint32_t ssrc) {
  FirstEvent("first packet sub video key", 3, cost_ms, &time_ms, &key_time_ms,
             ssrc);
}
void StatEventCallbackImpl::OnFirstFramePubVideo(uint32_t cost_ms,
                                                 uint32_t ssrc) {
  FirstEvent("first frame pub video", 0, cost_ms, nullptr, nullptr, ssrc);
}
void StatEventCallbackImpl::OnFirstFrameSubVideo(uint32_t cost_ms,
                                                 uint32_t ssrc) {
  FirstEvent("first frame sub video", 4, cost_ms, nullptr, nullptr, ssrc);
}
void StatEventCallbackImpl::OnFirstPacketPubAudio(uint32_t cost_ms,
                                                  uint32_t ssrc) {
  FirstEvent("first packet pub audio", 5, cost_ms, nullptr, nullptr, ssrc);
}
void StatEventCallbackImpl::OnFirstFrameSubAudio(uint32_t cost_ms,
                                                 uint32_t ssrc) {
  FirstEvent("first frame sub audio", 8, cost_ms, nullptr, nullptr, ssrc);
}
void StatEventCallbackImpl::OnFirstFramePubAudio(uint32_t cost_ms,
                                                 uint32_t ssrc) {
  FirstEvent("first frame pub audio", 6, cost_ms, nullptr, nullptr, ssrc);
}
void StatEventCallbackImpl::OnFirstPacketSubAudio(uint32_t cost_ms,
                                                  int64_t time_ms,
                                                  uint32_t ssrc) {
  FirstEvent("first packet sub audio", 7, cost_ms, &time_ms, nullptr, ssrc);
}
// Value events skip FirstEvent: no first-frame line is logged, and the time fields and the cost
// stay at their default of 0.
void StatEventCallbackImpl::OnValueEvent9(uint32_t value, uint32_t ssrc) {
  network_event_t event;
  event.ssrc = ssrc;
  event.event_type = 9;
  event.value = value;
  OnCallBack(event);
}
void StatEventCallbackImpl::OnValueEvent10(uint32_t value, uint32_t ssrc) {
  network_event_t event;
  event.ssrc = ssrc;
  event.event_type = 10;
  event.value = value;
  OnCallBack(event);
}

}  // namespace webrtc_qos

namespace webrtc_qos {

void VideoDynamicObserverImpl::OnVideoStatusStrategy(
    uint32_t ssrc,
    const UpdateStatusResult& result) {
  if (!handle_)
    return;
  rqse_video_status_strategy_callback callback;
  void* user_data;
  {
    // The callback and its data are read as a pair under the lock, which ends before Deliver
    // because Deliver may run the callback right here; a callback that took this non-recursive
    // mutex would otherwise deadlock.
    std::lock_guard<std::mutex> lock(handle_->callbacks_lock);
    callback = handle_->callbacks.video_status;
    user_data = handle_->callbacks.video_status_data;
  }
  if (!callback)
    return;
  // The closure below holds a copy of this record, so the pointer the user gets is valid only
  // during the call.
  rqse_video_status_strategy s{};
  s.ssrc = result.ssrc;
  s.br = static_cast<uint32_t>(result.br);
  s.fps = result.fps;
  s.w = result.w;
  s.h = result.h;
  s.max_qp = result.max_qp;
  s.min_qp = result.min_qp;
  s.same_min_max_qp_svc = result.same_min_max_qp_svc;
  s.svc_layers = result.svc_layers;
  s.remove_ns = result.remove_ns;
  s.fast_qp = result.fast_qp;
  Deliver(handle_, [=] { callback(user_data, ssrc, &s); });
}

void VideoDynamicObserverImpl::OnVideoEventStrategy(
    uint32_t ssrc,
    const UpdateEventResult& result) {
  if (!handle_)
    return;
  rqse_video_event_strategy_callback callback;
  void* user_data;
  {
    std::lock_guard<std::mutex> lock(handle_->callbacks_lock);
    callback = handle_->callbacks.video_event;
    user_data = handle_->callbacks.video_event_data;
  }
  if (!callback)
    return;
  rqse_video_event_strategy e{};
  e.value = result.value;
  e.first = result.first;
  e.second = result.second;
  e.wide = result.wide;
  Deliver(handle_, [=] { callback(user_data, ssrc, &e); });
}

void VideoDynamicObserverImpl::OnTriggerBWStragtegy(uint32_t ssrc) {
  if (!handle_)
    return;
  RTC_LOG(LS_INFO) << "<RQSE> OnReceivedIntraFrameRequest, ssrc:" << ssrc
                   << ", sub changed and trigger_bw_and_strategy_update()";
  // Only the raw pointer is captured, not ownership, so the handle has to outlive a posted task.
  rqse_handle_s* handle = handle_;
  Deliver(handle_, [handle] { on_network_changed_process(handle); });
}

}  // namespace webrtc_qos
