/*
 * Works out per-stream settings and one log line from the engine's stream records and context. One
 * numbering of stream types, 0 to 4, ties the functions together: a track name yields it, and the
 * padding choice, the camera push and the downlink cap each branch on it. No state is kept here:
 * results go into the caller's record, the context or the return value. Only the scan for the
 * padding preference takes a lock.
 */
#include "rqse/rqse_streams.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <sstream>

#include "base/rtc_base/logging.h"
#include "rqse/components/congestion_control/qos_bandwidth_allocator.h"
#include "rqse/rqse_context.h"

namespace webrtc_qos {

namespace {

constexpr uint32_t kAudioMinBps = 16000;
constexpr uint32_t kVideoMinBps = 20000;

// A fixed-size text field, never read past its end.
std::string Field(const char* text, size_t size) {
  // strnlen stops at the terminator or at size, so a field filled to its last byte still gives a
  // full string.
  return std::string(text, strnlen(text, size));
}

// Op codes 0 to 5 index the table, so 1 prints as "add"; other values, negative ones included,
// print as "NA".
const char* OpName(int32_t op) {
  static const char* const kNames[] = {"all",     "add",    "del",
                                       "suspend", "resume", "upd"};
  return op >= 0 && op <= 5 ? kNames[op] : "NA";
}

// Also closes the bracket that rqse_print_streams opens for a record, so it has to run for each
// record, even one with no used extension.
void PrintExtensions(std::ostringstream& os, const rqse_rtp_ext* ext) {
  for (int i = 0; i < 8; ++i) {
    if (ext[i].used) {
      os << " | ext_id=" << ext[i].ext_id
         << " url=" << Field(ext[i].url, sizeof(ext[i].url));
    }
  }
  os << "] ";
}

}  // namespace

int32_t rqse_stream_type_of_track(const rqse_context& context,
                                  const char* msid) {
  const std::string name = msid ? Field(msid, 128) : std::string();
  // The audio and large camera names come from the context, where they can change; the names below
  // are fixed.
  if (name == context.audio_track_name)
    return 0;
  if (name == context.video_track_name_large)
    return 2;
  if (name == "halden_video_camera_small")
    return 1;
  if (name == "halden_video_camera_super")
    return 3;
  if (name == "halden_video_screen_share")
    return 4;
  // An unknown, empty or null name that matched nothing above counts as a large camera.
  return 2;
}

void rqse_clamp_min_bw(rqse_pub_stream* record) {
  if (!record)
    return;
  const uint32_t floor = record->is_audio ? kAudioMinBps : kVideoMinBps;
  // The cap is applied last, so def_bw wins over the floor: a video record with min_bw 0 and
  // def_bw 10000 is raised to 20000 and then ends at 10000.
  record->min_bw = std::min(std::max(record->min_bw, floor), record->def_bw);
}

void rqse_update_padding_preference(rqse_context* context) {
  if (!context)
    return;
  uint32_t candidate[3] = {0, 0, 0};  // small, large, super
  int best = 0;
  uint32_t result = 0;
  bool screen = false;
  {
    std::lock_guard<std::mutex> lock(context->video_map_mutex);
    for (const auto& [ssrc, entry] : context->send_video_map) {
      if (entry.excluded || entry.stream_type < 1 || entry.stream_type > 4) {
        RTC_LOG(LS_ERROR) << "<RQSE> Wrong TrackId!";
        continue;
      }
      if (entry.stream_type == 4) {
        result = ssrc;
        screen = true;
        break;
      }
      // Types 1 to 3 map to slots 0 to 2, so a higher slot is preferred; if two entries share a
      // type, the one visited later stays.
      candidate[entry.stream_type - 1] = ssrc;
      best = std::max(best, entry.stream_type - 1);
    }
  }
  // With no usable entry, best and candidate[0] are both still 0, so the stored preference becomes
  // 0.
  if (!screen)
    result = candidate[best];
  context->padding_prefer_ssrc_v = result;
  RTC_LOG(LS_INFO) << "<RQSE> padding --------- padding_prefer_ssrc_v:"
                   << result;
}

void rqse_push_largest_camera(qos_bw_alloc_stream* records, int count) {
  if (!records || count <= 0)
    return;
  int largest = -1;
  for (int i = 0; i < count; ++i) {
    const qos_bw_alloc_stream& r = records[i];
    if (r.type == 0 || r.type == 4)
      continue;
    // A camera that already has a reason ends the pass with nothing changed, wherever it stands in
    // the array, because the write comes only after the loop.
    if (r.in_push_reason != 0)
      return;
    if (largest < 0 || r.master_max_bps >= records[largest].master_max_bps)
      largest = i;
  }
  if (largest < 0)
    return;
  qos_bw_alloc_stream& r = records[largest];
  r.in_push_reason = 3;
  RTC_LOG(LS_VERBOSE) << "<RQSE> update_pub_by_max_profile: max_stream_index "
                      << largest << " master_max_bps " << r.master_max_bps
                      << " stream_type " << r.stream_type
                      << " subscribe_limit_bps " << r.down_limit;
}

uint32_t rqse_down_limit_bps(const rqse_context& context,
                             int32_t stream_type,
                             int64_t now_ms) {
  if (now_ms - context.last_upstream_info_ms > 3999)
    return 0;
  uint16_t kbps = 0;
  switch (stream_type) {
    case 1:
      kbps = context.r_sml;
      break;
    case 2:
      kbps = context.r_lrg;
      break;
    case 3:
      kbps = context.r_sup;
      break;
    case 4:
      kbps = context.r_scr;
      break;
    default:
      return 0;
  }
  // kbps is promoted to int before the multiplication, so even 65535 fits: 65535000, then
  // 58981500. A figure of 0 gives 0, the same value as no cap.
  return static_cast<uint32_t>(static_cast<int>(kbps * 1000 * 0.9));
}

std::string rqse_print_streams(const rqse_pub_stream* pub,
                               int pub_count,
                               const rqse_sub_stream* sub,
                               int sub_count,
                               int32_t op) {
  const bool have_pub = pub && pub_count > 0;
  const bool have_sub = sub && sub_count > 0;
  if (!have_pub && !have_sub) {
    RTC_LOG(LS_WARNING) << "<RQSE> rqse_streams nothing to print.";
    return std::string();
  }
  std::ostringstream os;
  os << "rqse_streams BGN ";
  if (pub)
    os << "[pub] cnt=" << pub_count;
  else
    os << "[sub] cnt=" << sub_count;
  os << " op=" << OpName(op);
  for (int i = 0; have_pub && i < pub_count; ++i) {
    const rqse_pub_stream& p = pub[i];
    os << " ["
       << " ssrc=" << p.ssrc << " msid=" << Field(p.msid, 128) << " pt=" << p.pt
       << " codec=" << Field(p.codec, 16);
    if (p.is_audio) {
      // The braces turn the 8-bit channel count into an int; the stream would otherwise print it
      // as a character.
      os << " spl_rt=" << p.spl_rt << " chn_cnt=" << int{p.chn_cnt}
         << " red_pt=" << p.red_pt;
    } else {
      os << " red_pt=" << p.red_pt << " fec_type=" << p.fec_type
         << " fec_pt=" << p.fec_pt << " W=" << p.W << " H=" << p.H
         << " fps=" << p.fps << " scc=" << int{p.scc} << " rcc=" << int{p.rcc}
         << " ltr=" << int{p.ltr};
    }
    os << " def_bw=" << p.def_bw << " min_bw=" << p.min_bw
       << " cname=" << Field(p.cname, 64);
    PrintExtensions(os, p.extensions);
  }
  for (int i = 0; have_sub && i < sub_count; ++i) {
    const rqse_sub_stream& s = sub[i];
    os << " ["
       << " ssrc=" << s.ssrc;
    // Audio prints cname before msid and video the other way round; the tests compare the audio
    // order character by character.
    if (s.is_audio) {
      os << " cname=" << Field(s.cname, 64) << " msid=" << Field(s.msid, 128)
         << " pt=" << s.pt << " codec=" << Field(s.codec, 16)
         << " spl_rt=" << s.spl_rt << " chn_cnt=" << int{s.chn_cnt}
         << " red_pt=" << s.red_pt;
    } else {
      os << " msid=" << Field(s.msid, 128) << " cname=" << Field(s.cname, 64)
         << " pt=" << s.pt << " codec=" << Field(s.codec, 16)
         << " red_pt=" << s.red_pt << " fec_type=" << s.fec_type
         << " fec_pt=" << s.fec_pt << " scc=" << int{s.scc}
         << " rcc=" << int{s.rcc} << " ltr=" << int{s.ltr};
    }
    PrintExtensions(os, s.extensions);
  }
  RTC_LOG(LS_INFO) << "<RQSE> " << os.str();
  return os.str();
}

}  // namespace webrtc_qos
