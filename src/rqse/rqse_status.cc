// rqse_status, the configuration entries, API events, the delays and the
// server's notifications of the engine interface.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "rqse/call/audio_dynamic_control.h"
#include "rqse/call/audio_receive_stream_impl.h"
#include "rqse/call/audio_send_stream.h"
#include "rqse/call/call.h"
#include "rqse/call/calulate_network_is_ok.h"
#include "rqse/components/kolt_notify_app/kolt_notify_app.h"
#include "rqse/rqse.h"
#include "rqse/rqse_handle.h"
#include "rqse/rqse_streams.h"
#include "rqse/rtp_rtcp/kolt_subscription_list.h"
#include "rqse/video/receive_statistics_proxy.h"
#include "rqse/video/video_receive_stream.h"
#include "rqse/video/video_send_stream.h"
#include "rqse/video_dynamic_control/video_dynamic_control.h"

using namespace webrtc_qos;  // NOLINT: the C interface

namespace {

// Size of the pub array as used here: video may take the first four entries, so at least one is
// left for audio.
constexpr int kPubEntries = 5;
// The status lines are paced: every 5 s on a good network, every second
// on a bad one.
constexpr int64_t kStatusLogOkMs = 4950;
// Both limits sit 50 ms under the period, so a poll that comes slightly early still logs instead
// of waiting for the next one.
constexpr int64_t kStatusLogBadMs = 950;

// The numbers cross over: value 2 sets mode 1 and value 1 sets mode 2. Any other value, 0
// included, leaves the mode as it was.
void ApplyQualityFirst(rqse_context* context, uint8_t value) {
  if (value == 2) {
    context->enable_video_quality_mode = 1;
    RTC_LOG(LS_INFO) << "<RQSE> update enable_video_quality_mode:" << 1;
  } else if (value == 1) {
    context->enable_video_quality_mode = 2;
    RTC_LOG(LS_INFO) << "<RQSE> update enable_video_quality_mode:" << 2;
  }
}

// Depends on the role, the profile and a gray switch, so whoever changes one of them must store
// the result in stream_mode again, as rqse_update_gray_config and rqse_set_config do.
int32_t StreamMode(const rqse_context& context) {
  return context.client_role == 1 && context.client_profile != 0
             ? static_cast<int32_t>(gray_switches.enable_stream_mode_option)
             : 0;
}

}  // namespace

// Fills `info` with a snapshot and, at a slower pace, logs the same figures. The send streams are
// read with reset on, so a second poller would disturb the figures of the first. The pub and sub
// locks are taken one after the other, never together.
void rqse_status(rqse_handle_s* h, rqse_status_info* info) {
  if (!h || !info)
    return;
  // Wipes the sub pointer as well: an array from an earlier call must be released before the
  // record is used again, or it is lost.
  std::memset(info, 0, sizeof(*info));
  info->gray[0] = static_cast<uint32_t>(gray_switches.audio.load());
  info->gray[1] = static_cast<uint32_t>(gray_switches.video.load());
  info->gray[2] = static_cast<uint32_t>(gray_switches.audio_ex.load());
  info->gray[3] = static_cast<uint32_t>(gray_switches.audio_engine.load());
  info->gray[4] = static_cast<uint32_t>(gray_switches.video_ex.load());
  info->gray[5] = static_cast<uint32_t>(gray_switches.bbr.load());
  info->gray[6] = static_cast<uint32_t>(gray_switches.bbr_ex.load());
  uint32_t bitrate;
  float loss;
  int64_t rtt;
  rqse_get_network_figures(h, &bitrate, &loss, &rtt);
  info->loss = loss;
  info->rtt = static_cast<uint16_t>(rtt);
  Call::Stats cs;
  h->call->GetStats(&cs);
  info->twcc_bwe = cs.bandwidth_estimate_bps;
  info->max_rtt = cs.max_rtt_ms;
  info->send_packets_lost = cs.send_packets_lost;
  info->send_packets = cs.send_packets;
  info->recv_loss_rate = cs.recv_loss_rate;
  info->recv_packets_lost = cs.recv_packets_lost;
  info->recv_packets = cs.recv_packets;
  info->ab_ms = cs.audio_buffer_ms;
  info->vb_ms = cs.video_buffer_ms;
  const rqse_context& c = h->context;
  // Built on every call, though it is written only when the pace at the end allows. r_los counts
  // in 1/256, so 64 prints as 25.
  std::ostringstream global;
  global << "<RQSE> rqse_status [twcc_bwe:" << cs.bandwidth_estimate_bps / 1000
         << " twcc_loss:" << static_cast<int>(loss * 100) << " twcc_rtt:" << rtt
         << " net_bwe:" << bitrate / 1000 << " r_rtt:" << c.r_rtt.load()
         << " r_los:" << c.r_los * 100 / 256 << " r_a:" << c.r_a.load()
         << " r_lrg:" << c.r_lrg.load() << " r_sml:" << c.r_sml.load()
         << " r_sup:" << c.r_sup.load() << " r_scr:" << c.r_scr.load()
         << " s_rtt:" << c.s_rtt.load() << " s_ls:" << static_cast<int>(c.s_ls)
         << " s_bw:" << c.s_bw.load() << " snd_pl:" << cs.send_packets_lost
         << " snd_ps:" << cs.send_packets
         << " snd_plr:" << static_cast<int>(cs.send_loss_rate)
         << " rcv_pl:" << cs.recv_packets_lost << " rcv_pr:" << cs.recv_packets
         << " rcv_plr:" << static_cast<int>(cs.recv_loss_rate)
         << " rcv_pfd:" << cs.recv_packets_fec_decoded
         << " max_rtt:" << cs.max_rtt_ms << " ab_ms:" << cs.audio_buffer_ms
         << " vb_ms:" << cs.video_buffer_ms << "]";

  // Stream lines are collected under the pub lock and logged after it is released, so slow log
  // output does not hold up the streams.
  std::vector<std::string> lines;
  {
    std::lock_guard<std::recursive_mutex> lock(h->pub_lock);
    int k = 0;
    for (auto& [ssrc, v] : h->send_video_streams) {
      // The first four video streams by SSRC, then the audio stream.
      if (k >= kPubEntries - 1)
        break;
      VideoDynamicControl::Status vs;
      if (v.stream->dynamic_control)
        vs = v.stream->dynamic_control->GetStatus();
      qos_bw_alloc_result alloc;
      qos_bandwidth_allocator_get(h->allocator, &alloc, v.stream_type);
      VideoSendStreamStats st;
      v.stream->GetStats(&st, /*reset=*/true);
      rqse_pub_status& e = info->pub[k];
      e.ssrc = ssrc;
      e.all_bw = st.all_bw;
      e.alc_src_bw = alloc.out_alloc_media;
      e.src_bw = st.src_bw;
      e.pad_bw = st.pad_bw;
      e.retr_bw = st.retr_bw;
      e.fec_bw = st.fec_bw;
      e.nack_ct = st.nack_ct;
      e.c_w = vs.c_w;
      e.c_h = vs.c_h;
      e.o_f = static_cast<uint16_t>(st.key_frames + st.delta_frames);
      e.rtp_ct = st.rtp_ct;
      e.rtp_ls = st.rtp_ls;
      e.enc_ms = vs.enc_ms;
      e.sfimax = st.sfimax;
      // Only the log line depends on an allocation; the entry above is filled either way.
      if (alloc.out_stream_bps != 0) {
        std::ostringstream os;
        os << "<RQSE> rqse_status [pub V" << k << " ssrc:" << ssrc
           << " c_w:" << vs.c_w << " c_h:" << vs.c_h << " c_f:" << vs.c_f
           << " i_w:" << vs.i_w << " i_h:" << vs.i_h << " i_f:" << vs.i_f
           << " o_f:" << e.o_f << " o_k:" << st.key_frames
           << " o_p:" << st.delta_frames
           << " alc_all_bw:" << alloc.out_stream_bps / 1000
           << " alc_src_bw:" << alloc.out_alloc_media / 1000
           << " all_bw:" << st.all_bw / 1000 << " src_bw:" << st.src_bw / 1000
           << " pad_bw:" << st.pad_bw / 1000 << " fec_bw:" << st.fec_bw / 1000
           << " retr_bw:" << st.retr_bw / 1000 << " rtp_ct:" << st.rtp_ct
           << " rtp_ls:" << st.rtp_ls << " nack_ct:" << st.nack_ct
           << " enc_ms:" << vs.enc_ms << " sfimax:" << st.sfimax << "]";
        lines.push_back(os.str());
      }
      // Advances for streams without a log line too, so the number after "pub V" is always the
      // index in info->pub.
      ++k;
    }
    // Audio follows directly after the last video entry: with two video streams it starts at
    // pub[2]. Readers must go by is_audio, not by position.
    for (auto& [ssrc, a] : h->send_audio_map) {
      if (k >= kPubEntries)
        break;
      AudioSendStreamStats st;
      a.stream->GetStats(&st, /*reset=*/true);
      qos_bw_alloc_result alloc;
      // Audio is looked up under type 0 whatever the SSRC, so several audio streams would all show
      // the same allocation.
      qos_bandwidth_allocator_get(h->allocator, &alloc, 0);
      AudioDynamicControl* control = a.stream->dynamic_control();
      const AudioDynamicControl::Status as =
          control ? control->GetStatus() : AudioDynamicControl::Status{};
      rqse_pub_status& e = info->pub[k];
      e.ssrc = ssrc;
      e.is_audio = 1;
      e.all_bw = st.all_bw;
      e.alc_src_bw = alloc.out_alloc_media;
      e.src_bw = st.src_bw;
      e.pad_bw = st.pad_bw;
      e.retr_bw = st.retr_bw;
      e.red_ct = as.red_ct;
      e.ranking = st.ranking;
      e.nack_ct = st.nack_ct;
      e.rtp_ct = st.rtp_ct;
      e.rtp_ls = st.rtp_ls;
      e.enc_ms = st.enc_ms;
      e.updly = st.updly;
      if (alloc.out_stream_bps != 0) {
        std::ostringstream os;
        // rnk_l is the ranking turned round: a ranking of 100 prints as 27, while the entry keeps
        // 100.
        os << "<RQSE> rqse_status [pub A" << k << " ssrc:" << ssrc
           << " alc_all_bw:" << alloc.out_stream_bps / 1000
           << " alc_src_bw:" << alloc.out_alloc_media / 1000
           << " all_bw:" << st.all_bw / 1000 << " src_bw:" << st.src_bw / 1000
           << " pad_bw:" << st.pad_bw / 1000 << " retr_bw:" << st.retr_bw / 1000
           << " rtp_ct:" << st.rtp_ct << " rtp_ls:" << st.rtp_ls
           << " padding_rtp_cnt:" << st.padding_rtp_cnt
           << " enc_ms:" << st.enc_ms << " rnk_l:" << 127 - st.ranking
           << " nack_ct:" << st.nack_ct << " enc_br:" << st.enc_br
           << " updly:" << st.updly << " red_ct:" << as.red_ct << "]";
        lines.push_back(os.str());
      }
      ++k;
    }
  }
  {
    // Held from the count to the last entry, so the maps cannot grow in between and j stays within
    // the array.
    std::lock_guard<std::recursive_mutex> lock(h->sub_lock);
    const size_t count =
        h->recv_video_streams.size() + h->recv_audio_streams.size();
    // With no receive streams, sub stays null and sub_count 0 from the memset.
    if (count != 0) {
      // Zeroed memory, since streams without statistics fill in only their names. It passes to the
      // caller with `info` and has to be released with free().
      info->sub = static_cast<rqse_sub_status*>(
          std::calloc(count, sizeof(rqse_sub_status)));
      info->sub_count = static_cast<uint16_t>(count);
      size_t j = 0;
      // Figures of the streams that keep statistics; a stream without them
      // still gets its named entry.
      for (const auto& [ssrc, s] : h->recv_video_streams) {
        rqse_sub_status& e = info->sub[j++];
        e.ssrc = ssrc;
        VideoReceiveStream::Stats vs;
        if (s->GetStats(&vs)) {
          // fraction_lost is in 1/256 here, so 64 becomes 25 percent.
          e.loss[0] =
              static_cast<float>(vs.rtcp_stats.fraction_lost) * 100.0f / 256.0f;
          e.end_ls = e.loss[0];
          // The clamps matter because the targets are unsigned: a -1 would otherwise turn into
          // 4294967295.
          e.r_bw = static_cast<uint32_t>(std::max(vs.total_bitrate_bps, 0));
          e.cur_jb = static_cast<uint32_t>(std::max(vs.jitter_buffer_ms, 0));
          e.n_fps = static_cast<uint16_t>(std::max(vs.network_frame_rate, 0));
          e.rtp_ct = static_cast<uint32_t>(vs.rtp_stats.transmitted.packets);
          e.rtp_ls = vs.rtcp_stats.packets_lost;
        }
      }
      for (const auto& [ssrc, s] : h->recv_audio_streams) {
        rqse_sub_status& e = info->sub[j++];
        e.ssrc = ssrc;
        e.is_audio = 1;
        // Only this implementation offers these statistics; for another one the entry keeps just
        // its SSRC and the audio mark.
        if (auto* impl = dynamic_cast<AudioReceiveStreamImpl*>(s)) {
          const AudioReceiveStreamStats as = impl->GetStats();
          // Unlike the video figure this is already a fraction of one, so 0.25 becomes 25. end_ls
          // comes from a separate figure, where video repeats loss[0].
          e.loss[0] = as.fraction_lost * 100.0f;
          e.end_ls = as.pktloss * 100.0f;
          e.r_bw = static_cast<uint32_t>(std::max<int64_t>(as.bitrate_bps, 0));
          e.nak_ct = static_cast<uint32_t>(as.nack_packets_sent);
          e.expr = as.exp;
          e.cur_jb = as.cur;
          e.tar_jb = static_cast<uint16_t>(as.tar);
          e.dwndly = as.delayms;
          e.rtp_ct = as.pkrcv;  // cumulative, as the loss
          e.rtp_ls = as.pkloss;
        }
      }
    }
  }
  // The pace holds back the log only; `info` is complete on every call. Polled once a second on a
  // good network, a line at 0 is followed by one at 5000, as 4000 is below 4950. On a bad network
  // each of these polls logs.
  const int64_t now = rtc::TimeMillis();
  const int64_t pace =
      h->call->IsNetworkOk() ? kStatusLogOkMs : kStatusLogBadMs;
  if (now - h->last_status_log_ms.load() >= pace) {
    h->last_status_log_ms = now;
    RTC_LOG(LS_INFO) << global.str();
    for (const std::string& line : lines)
      RTC_LOG(LS_INFO) << line;
  }
}

// Decodes the new switches, then refreshes what this handle derives from them. The decoding must
// come first, because StreamMode reads the gray switches.
void rqse_update_gray_config(rqse_handle_s* h,
                             const uint8_t* flags,
                             rqse_gray_config config) {
  if (!h)
    return;
  DecodeGrayConfig(flags, config);
  RTC_LOG(LS_INFO) << "<RQSE> rqse_update_gray_config: " << DumpGrayConfig();
  h->context.stream_mode = StreamMode(h->context);
  RTC_LOG(LS_INFO) << "<RQSE> update stream_mode:"
                   << h->context.stream_mode.load();
  // Applies the value remembered from rqse_set_perf_config once more; a stored value other than 1
  // or 2 changes nothing.
  ApplyQualityFirst(&h->context, h->context.video_quality_first);
}

// The type decides which fields of `config` are read; the others are ignored, and an unknown type
// changes nothing.
void rqse_set_config(rqse_handle_s* h, rqse_config config) {
  if (!h)
    return;
  rqse_context& c = h->context;
  switch (config.type) {
    case RQSE_CONFIG_CLIENT:
      // Role and profile go in before StreamMode is called, as it reads both from the context.
      c.client_role = config.role;
      c.client_profile = config.profile;
      c.stream_mode = StreamMode(c);
      RTC_LOG(LS_INFO) << "<RQSE> set client config: role:" << config.role
                       << " profile:" << config.profile
                       << " stream_mode:" << c.stream_mode.load();
      break;
    case RQSE_CONFIG_AUDIO:
      c.audio_mode = config.mode;
      c.amd = config.amd;
      c.dtx = config.dtx;
      c.engine_mode = config.engine_mode;
      RTC_LOG(LS_INFO) << "<RQSE> set audio config: dtx:"
                       << static_cast<int>(config.dtx)
                       << " amd:" << static_cast<int>(config.amd)
                       << " mode:" << static_cast<int>(config.mode)
                       << " engine_mode:"
                       << static_cast<int>(config.engine_mode);
      break;
    // The braces are needed: the lock is a local with a constructor, and the later case labels may
    // not jump past it.
    case RQSE_CONFIG_DUV_MODE: {
      RTC_LOG(LS_INFO) << "<RQSE> set duv_mode :" << config.duv_mode;
      c.duv_mode = config.duv_mode;
      // Stream types of later streams follow the track names: under the
      // pub lock, which every add runs under.
      std::lock_guard<std::recursive_mutex> lock(h->pub_lock);
      const bool duv = config.duv_mode != 0;
      c.audio_track_name = duv ? "duv audio" : "halden_audio";
      c.video_track_name_large =
          duv ? "duv video" : "halden_video_camera_large";
      c.max_resend_age_ms = duv ? 10000 : 1500;
      break;
    }
    case RQSE_CONFIG_H5:
      RTC_LOG(LS_INFO) << "<RQSE> set h5_compatible_flag :"
                       << static_cast<int>(config.h5_compatible_flag);
      c.h5_compatible_flag = config.h5_compatible_flag;
      break;
    default:
      break;
  }
}

// The low 32 bits of `word` are the type and the bytes above carry values. Type 1 uses bits 32 to
// 39: 0x0000000200000001 stores quality value 2, which selects mode 1. Type 2 uses bits 40 to 47
// and 48 to 55: 0x0001010000000002 turns on both bypass_bitrate_control and fix_audio_red. Other
// types are ignored.
void rqse_set_perf_config(rqse_handle_s* h, uint64_t word) {
  if (!h)
    return;
  const uint32_t type = static_cast<uint32_t>(word);
  if (type == 1) {
    const uint8_t value = static_cast<uint8_t>(word >> 32);
    // Kept as well as applied, so that rqse_update_gray_config can apply it again later.
    h->context.video_quality_first = value;
    RTC_LOG(LS_INFO) << "<RQSE> perf_cfg video_quality_first : "
                     << static_cast<int>(value);
    ApplyQualityFirst(&h->context, value);
  } else if (type == 2) {
    h->context.bypass_bitrate_control = static_cast<uint8_t>(word >> 40);
    h->context.fix_audio_red = static_cast<uint8_t>(word >> 48);
    RTC_LOG(LS_INFO) << "<RQSE> perf_cfg bypass_bitrate_control : "
                     << static_cast<int>(h->context.bypass_bitrate_control)
                     << ", fix_audio_red:"
                     << static_cast<int>(h->context.fix_audio_red);
  }
}

// What `data` means depends on the type: types 1 and 2 ignore it, type 3 carries a number in the
// pointer value itself, and type 4 hands over a heap record.
void rqse_api_event(rqse_handle_s* h,
                    uint32_t type,
                    void* data,
                    uint32_t,
                    uint32_t,
                    uint32_t) {
  if (!h)
    return;
  if (type == 1 || type == 2) {
    std::lock_guard<std::recursive_mutex> lock(h->pub_lock);
    for (auto& [ssrc, v] : h->send_video_streams) {
      if ((v.stream_type == 2 || v.stream_type == 3) &&
          v.stream->dynamic_control)
        v.stream->dynamic_control->SetGopInfo(3000, 1000);
    }
  } else if (type == 3) {
    // Never dereferenced. Only the low 16 bits count, so 65536 would read as 0.
    const uint16_t number =
        static_cast<uint16_t>(reinterpret_cast<uintptr_t>(data) & 0xffff);
    // The exchange returns the old value in the same step, so of several callers only one sees the
    // change from 0. The time is stamped on that change alone: 0 to 3 stamps, 3 to 5 does not, and
    // after a return to 0 the next rise stamps again.
    const uint16_t old = h->participant_number.exchange(number);
    if (number != 0 && old == 0)
      h->participant_time_ms = rtc::TimeMillis();
    RTC_LOG(LS_VERBOSE) << "<RQSE> kApiEventParticipantNumber: "
                           "participant_number "
                        << number << " old_participant_number " << old;
  } else if (type == 4 && data) {
    // Ownership comes with the event: the record must be from malloc and the caller may not touch
    // it afterwards. A negative delay means not reported and keeps the earlier value, so one
    // record can update either delay alone.
    auto* record = static_cast<rqse_audio_device_info*>(data);
    if (record->playout_delay >= 0)
      h->playout_delay.exchange(record->playout_delay);
    if (record->record_delay >= 0)
      h->record_delay.exchange(record->record_delay);
    RTC_LOG(LS_INFO) << "<RQSE> kApiEventAudioDeviceInfo: playout_delay="
                     << record->playout_delay
                     << ", record_delay=" << record->record_delay;
    // Last, since the log line above still reads the record.
    std::free(record);
  }
}

// A negative stored value means that no delay is known. On false `out` is left untouched, so the
// caller must not read it without checking the result.
bool rqse_get_playout_delay(rqse_handle_s* h, int32_t* out) {
  if (!h || !out)
    return false;
  const int32_t d = h->playout_delay.load();
  if (d < 0)
    return false;
  *out = d;
  return true;
}

// Same rules as the playout delay, but held separately: one may be known while the other is not.
bool rqse_get_record_delay(rqse_handle_s* h, int32_t* out) {
  if (!h || !out)
    return false;
  const int32_t d = h->record_delay.load();
  if (d < 0)
    return false;
  *out = d;
  return true;
}

// Updates the context under the pub lock. Only a video subscription change that ProcessVideoSub
// answers with true goes further, to a new bandwidth pass and fresh push flags, and that part
// starts after the lock is released.
void rqse_on_notify(rqse_handle_s* h,
                    notify_event_type kind,
                    notify_event_info info) {
  if (!h)
    return;
  bool run_pass = false;
  {
    std::lock_guard<std::recursive_mutex> lock(h->pub_lock);
    rqse_context& c = h->context;
    // A stream kind with no profile, or a null one, counts as good, so missing configuration does
    // not mark it bad.
    auto ok = [&](int32_t key, int64_t rtt, float loss, int64_t bw) {
      auto it = h->profiles.find(key);
      return it == h->profiles.end() || !it->second ||
             it->second->IsNetworkOK(rtt, loss, bw);
    };
    switch (kind) {
      case 1: {
        const notify_upstream_info& u = info.upstream;
        // Counted in 1/256: a loss_rate of 64 gives 0.25. The four verdicts below share this loss
        // and the RTT and differ only in profile and bandwidth.
        const float loss = u.loss_rate / 256.0f;
        c.is_small_ok = ok(1, u.rtt_ms, loss, u.video_bw_small_kbps);
        c.is_large_ok = ok(2, u.rtt_ms, loss, u.video_bw_large_kbps);
        c.is_super_ok = ok(3, u.rtt_ms, loss, u.video_bw_super_kbps);
        c.is_screen_ok = ok(4, u.rtt_ms, loss, u.video_bw_screen_kbps);
        ProcessUpstreamInfo(&c, info);
        break;
      }
      case 2: {
        const notify_downstream_info& d = info.downstream;
        // Without a profile is_downlink_ok keeps its last value, unlike the upstream verdicts,
        // which then become true.
        if (h->local_downlink_profile) {
          c.is_downlink_ok = h->local_downlink_profile->IsNetworkOK(
              d.sub_rtt, d.sub_loss_rate / 256.0f, d.sub_total_bw);
        }
        ProcessDownstreamInfo(&c, info);
        break;
      }
      case 3: {
        // Plain pointers to streams the handle still lists; they are used only inside this call,
        // while the pub lock is held.
        std::map<uint32_t, VideoSendStream*> streams;
        for (auto& [ssrc, v] : h->send_video_streams)
          streams[ssrc] = v.stream;
        ProcessModifyCodec(streams, &c, info);
        break;
      }
      case 4:
        run_pass = ProcessVideoSub(&c, info);
        break;
      default:
        break;
    }
  }
  // The flag carries the decision out of the locked block, so the pass below does not start with
  // the pub lock held from here.
  if (!run_pass)
    return;
  RTC_LOG(LS_INFO) << "<RQSE> kNotifyEventVideoSub, sub changed and "
                      "trigger_bw_and_strategy_update()";
  on_network_changed_process(h);
  {
    std::lock_guard<std::recursive_mutex> lock(h->pub_lock);
    // Taken after the pub lock; code that needs both must keep this order or risk a deadlock. This
    // mutex is not recursive, so nothing called in the loop may lock it again.
    std::lock_guard<std::mutex> map_lock(h->context.video_map_mutex);
    for (auto& [ssrc, p] : h->context.send_video_map) {
      // With no subscription list nothing is known about subscribers, and the stream counts as
      // pushing.
      p.not_pushing =
          h->context.subscription_list &&
          h->context.subscription_list->HasNoSubscriber(p.track_name);
      // Worked out afresh each time: when a subscriber returns, the stream is included again
      // unless it is suspended.
      p.excluded = p.not_pushing ? true : p.suspended;
    }
  }
  // Runs once the flags are in place and both locks are released.
  rqse_update_padding_preference(&h->context);
}
