/*
 * Copies the figures of server notifications into the engine context and passes requests on to the
 * object that carries them out. Upstream reports also feed a table of streams by SSRC, which drops
 * entries that are no longer reported. Codec requests go to the send stream with the matching
 * label, and subscription labels go to the subscription list, whose answer is returned. The last
 * three functions work in the opposite direction and forward to a callback. No function takes a
 * lock, so callers that share a context must serialize their calls.
 */
#include "rqse/components/kolt_notify_app/kolt_notify_app.h"

#include <cstring>
#include <vector>

#include "base/rtc_base/logging.h"
#include "base/system_wrappers/clock.h"
#include "rqse/call/notify_callback.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/kolt_subscription_list.h"
#include "rqse/video/video_send_stream.h"
#include "rqse/video_dynamic_control/video_dynamic_control.h"

namespace webrtc_qos {

namespace {

// The first notification only starts the clock; the ones within this time
// after it are not applied either.
constexpr int64_t kWarmUpMs = 4000;
// A stream the server stopped reporting leaves the table after this long.
constexpr int64_t kStreamExpiryMs = 5000;
// Every tenth notification of each direction is logged.
constexpr uint32_t kLogEvery = 10;

// A fixed-size text field, never read past its end.
std::string NotifyText(const char* field, size_t size) {
  // A field filled to its last byte has no terminator and comes back whole; one that starts with a
  // zero byte gives an empty string.
  return std::string(field, strnlen(field, size));
}

// The receive time is a separate argument because it belongs to the table entry, not to the
// reported record.
void LogStream(const char* prefix,
               const notify_stream_info& s,
               int64_t last_recv_time_ms) {
  // The int{} conversions make byte-wide fields print as numbers and not as characters. Loss is
  // printed raw here, not as a percentage.
  RTC_LOG(LS_VERBOSE) << "<RQSE> " << prefix << "ssrc=" << s.ssrc
                      << ", msid=" << NotifyText(s.msid, sizeof(s.msid))
                      << ", stream_type_level=" << int{s.stream_type_level}
                      << ", alloc_bw=" << s.alloc_bw
                      << ", actual_bW=" << s.actual_bW
                      << ", status_code=" << int{s.status_code}
                      << ", real_loss=" << int{s.real_loss}
                      << ", fps=" << int{s.fps}
                      << ", expand_rate=" << int{s.expand_rate}
                      << ", begin_real_sn=" << s.begin_real_sn
                      << ", end_real_sn=" << s.end_real_sn
                      << ", recv_real_sn_cnt=" << s.recv_real_sn_cnt
                      << ", last_recv_time_ms=" << last_recv_time_ms
                      << ", sub_num_native=" << s.sub_num_native
                      << ", sub_num_h5=" << s.sub_num_h5
                      << ", sub_num_mcu=" << int{s.sub_num_mcu};
}

}  // namespace

// Works in a fixed order: copy the reported streams, check the warm-up, store the figures, expire
// old table entries, then merge the new ones. A notification dropped by the warm-up changes
// neither the figures, the table nor the notification count.
void ProcessUpstreamInfo(rqse_context* context, const notify_event_info& info) {
  if (!context)
    return;
  const notify_upstream_info& up = info.upstream;
  // The owned copy: SSRC 0 never enters the table.
  std::map<uint32_t, notify_stream_info> streams;
  if (up.stream_infos) {
    // A count of zero or less adds nothing. If an SSRC occurs twice, the later record wins.
    for (int32_t i = 0; i < up.stream_info_count; ++i) {
      if (up.stream_infos[i].ssrc != 0)
        streams[up.stream_infos[i].ssrc] = up.stream_infos[i];
    }
  }
  const int64_t now = webrtc::Clock::GetRealTimeClock()->TimeInMilliseconds();
  // Zero stands for "no notification yet". With a first one at 10000, those up to 13999 are
  // dropped and the one at 14000 is applied.
  if (context->first_upstream_info_ms == 0) {
    context->first_upstream_info_ms = now;
    return;
  }
  if (now - context->first_upstream_info_ms < kWarmUpMs)
    return;

  context->r_rtt = up.rtt_ms;
  context->r_los = up.loss_rate;
  context->r_a = up.audio_bw_kbps;
  context->r_lrg = up.video_bw_large_kbps;
  context->r_sml = up.video_bw_small_kbps;
  context->r_sup = up.video_bw_super_kbps;
  context->r_scr = up.video_bw_screen_kbps;
  context->r_consumer_id = NotifyText(up.consumer_id, sizeof(up.consumer_id));
  context->r_msg_code = up.msg_code;

  // Tested before the count is raised at the end, so the 1st, 11th and 21st applied notifications
  // are logged.
  const bool log = context->upstream_notify_count % kLogEvery == 0;
  auto& table = context->upstream_streams;
  // Expiry runs only when a notification is applied, so the table keeps its entries while none
  // arrive. It comes before the merge: a stream that returns after 5000 ms or more loses its old
  // entry and gets a new one.
  for (auto it = table.begin(); it != table.end();) {
    if (now - it->second.last_recv_time_ms >= kStreamExpiryMs) {
      // erase() returns the next entry, so the iterator is advanced only for entries that stay.
      it = table.erase(it);
      continue;
    }
    if (log) {
      LogStream("WEXRTC ProcessUpstreamInfo streaminfo: ", it->second.info,
                it->second.last_recv_time_ms);
    }
    ++it;
  }
  for (const auto& [ssrc, s] : streams) {
    // Creates the entry or overwrites an existing one, and restarts its expiry time. The "add new"
    // line below therefore appears for refreshed streams too.
    rqse_context::UpstreamStream& entry = table[ssrc];
    entry.info = s;
    entry.last_recv_time_ms = now;
    if (log)
      LogStream("WEXRTC ProcessUpstreamInfo streaminfo add new: ", s, now);
  }
  context->last_upstream_info_ms = now;
  if (log) {
    RTC_LOG(LS_VERBOSE) << "<RQSE> WEXRTC ProcessUpstreamInfo  "
                           "downlink_net_info: rtt_ms="
                        << up.rtt_ms << ", loss_rate=" << int{up.loss_rate}
                        << ", audio_bw_kbps=" << up.audio_bw_kbps
                        << ", video_bw_large_kbps=" << up.video_bw_large_kbps
                        << ", video_bw_small_kbps=" << up.video_bw_small_kbps
                        << ", video_bw_super_kbps=" << up.video_bw_super_kbps
                        << ", video_bw_screen_kbps=" << up.video_bw_screen_kbps
                        << ", consumer_id=" << context->r_consumer_id
                        << ", msg_code=" << int{up.msg_code}
                        << ", first_recv_time_ms="
                        << context->first_upstream_info_ms
                        << ", last_recv_time_ms=" << now;
  }
  ++context->upstream_notify_count;
}

// Unlike the upstream case there is no warm-up: the figures count from the first notification, and
// each one replaces those before it.
void ProcessDownstreamInfo(rqse_context* context,
                           const notify_event_info& info) {
  if (!context)
    return;
  const notify_downstream_info& down = info.downstream;
  context->d_msg_code = down.msg_code;
  context->d_url = NotifyText(down.url, sizeof(down.url));
  context->pub_rtt = down.pub_rtt;
  context->pub_loss_rate = down.pub_loss_rate;
  context->pub_total_bw = down.pub_total_bw;
  context->s_rtt = down.sub_rtt;
  context->s_ls = down.sub_loss_rate;
  context->s_bw = down.sub_total_bw;

  const bool log = context->downstream_notify_count % kLogEvery == 0;
  // The subscribed streams are only logged, never stored, so the list is walked just on the
  // notifications that log.
  if (log && down.sub_stream_infos) {
    for (int32_t i = 0; i < down.sub_stream_info_count; ++i) {
      const notify_stream_info& s = down.sub_stream_infos[i];
      // Entries with status code 0 are left out of the log.
      if (s.status_code == 0)
        continue;
      // Loss comes as a fraction of 255 and is logged as a whole percentage, rounded down: 128
      // gives 50.
      RTC_LOG(LS_VERBOSE)
          << "<RQSE> WEXRTC ProcessDownstreamInfo netinfo---stream info:"
          << " msid=" << NotifyText(s.msid, sizeof(s.msid))
          << ", ssrc=" << s.ssrc
          << ", stream_type_level=" << int{s.stream_type_level}
          << ", alloc_bw=" << s.alloc_bw << ", actual_bW=" << s.actual_bW
          << ", status_code=" << int{s.status_code}
          << ", real_loss=" << s.real_loss * 100 / 255 << ", fps=" << int{s.fps}
          << ", expand_rate=" << int{s.expand_rate};
    }
  }
  if (log) {
    // Only the logged loss rates are converted to percent; the context keeps them on the 255
    // scale.
    RTC_LOG(LS_VERBOSE) << "<RQSE> WEXRTC ProcessDownstreamInfo netinfo: "
                        << "msg_code=" << int{down.msg_code}
                        << ", url=" << context->d_url
                        << ", pub_rtt=" << down.pub_rtt
                        << ", pub_loss_rate=" << down.pub_loss_rate * 100 / 255
                        << ", pub_total_bw=" << down.pub_total_bw
                        << ", pub_stream_notify_count="
                        << down.pub_stream_info_count
                        << ", sub_rtt=" << down.sub_rtt
                        << ", sub_total_bw=" << down.sub_total_bw
                        << ", sub_loss_rate=" << down.sub_loss_rate * 100 / 255
                        << ", sub_stream_notify_count="
                        << down.sub_stream_info_count;
  }
  ++context->downstream_notify_count;
}

// Carries out at most one request on at most one stream. The map is ordered by SSRC, so among
// streams with the same label the lowest SSRC is taken.
void ProcessModifyCodec(const std::map<uint32_t, VideoSendStream*>& streams,
                        rqse_context* /*context*/,
                        const notify_event_info& info) {
  const notify_modify_codec_info& mc = info.modify_codec;
  const std::string msid = NotifyText(mc.msid, sizeof(mc.msid));
  if (msid.empty()) {
    RTC_LOG(LS_ERROR) << "<RQSE> ProcessModifyCodec: Invalid empty msid! ";
    return;
  }
  // Values outside the known range become 0, meaning no request.
  const int32_t scc = mc.scc >= 1 && mc.scc <= 3 ? mc.scc : 0;
  const int32_t rcc = mc.rcc == 1 ? 1 : 0;
  // Only a 1 leads to an action. An scc of 2 or 3 does not block an rcc of 1, which then takes the
  // second branch.
  if (scc != 1 && rcc != 1)
    return;
  for (const auto& [ssrc, stream] : streams) {
    if (!stream || stream->track_label != msid)
      continue;
    // If both are 1, scc wins and the stream's rcc stays as it is. The field is cleared even
    // without a dynamic control; the second argument of OnReceivedVBCM tells the two requests
    // apart.
    if (scc == 1) {
      stream->scc = 0;
      if (stream->dynamic_control)
        stream->dynamic_control->OnReceivedVBCM(ssrc, 1);
    } else {
      stream->rcc = 0;
      if (stream->dynamic_control)
        stream->dynamic_control->OnReceivedVBCM(ssrc, 2);
    }
    return;
  }
}

// Without a context or a subscription list nothing can change, so the answer is false and the
// caller has no reason to run a bandwidth pass.
bool ProcessVideoSub(rqse_context* context, const notify_event_info& info) {
  if (!context || !context->subscription_list)
    return false;
  const notify_video_sub_info& sub = info.video_sub;
  // Null labels are skipped, so the list may be shorter than `count`. An empty list is still
  // passed on, not treated as an error.
  std::vector<std::string> labels;
  if (sub.labels) {
    for (uint32_t i = 0; i < sub.count; ++i) {
      if (sub.labels[i])
        labels.emplace_back(sub.labels[i]);
    }
  }
  return context->subscription_list->OnSubscriptionNotify(labels);
}

// The three hooks call straight through on the caller's thread, so whatever the callback does has
// finished when they return.
void kolt_notify_scc(const std::string& msid,
                     uint8_t need_ack,
                     uint32_t ssrc,
                     NotifyCallback* callback) {
  if (callback)
    callback->Scc(msid, need_ack, ssrc);
}

void kolt_notify_rcc(const std::string& msid,
                     uint8_t need_ack,
                     uint32_t ssrc,
                     NotifyCallback* callback) {
  if (callback)
    callback->Rcc(msid, need_ack, ssrc);
}

// The report is passed on by reference, so it must stay valid until the callback returns.
void kolt_notify_real_sn(const std::string& msid,
                         uint8_t need_ack,
                         uint32_t ssrc,
                         const RealSnReport& report,
                         NotifyCallback* callback) {
  if (callback)
    callback->RealSn(msid, need_ack, ssrc, report);
}

}  // namespace webrtc_qos
