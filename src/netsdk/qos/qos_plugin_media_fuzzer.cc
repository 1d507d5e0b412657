// libFuzzer target for the QoS plugin's received-media path (RTP 10002,
// RTCP 10003) with random datagrams and a random table of subscribed
// tracks: the header parse, the cache of unannounced SSRCs and the hand-off
// into the engine. The engine is a stand-in that copies what it is given
// (ASan sees an over-read) and checks what the object promised: unknown
// SSRCs go only for the estimate, replays carry a known SSRC, and no SSRC
// holds more than the cache's limit.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/buffer.h"
#include "netsdk/common/logger.h"
#include "netsdk/common/netsdk_msg.h"
#include "netsdk/qos/qos_plugin.h"

namespace {

std::set<uint32_t>* g_known = nullptr;  // SSRCs of the subscribed tracks

uint32_t SsrcOf(const uint8_t* data, size_t length) {
  if (length < 12)
    return 0;
  return static_cast<uint32_t>(data[8]) << 24 |
         static_cast<uint32_t>(data[9]) << 16 |
         static_cast<uint32_t>(data[10]) << 8 | data[11];
}

zephnet::RqseApi FuzzApi() {
  zephnet::RqseApi api;
  api.create = [] { return reinterpret_cast<rqse_handle_s*>(&g_known); };
  api.destroy = [](rqse_handle_s*) {};
  api.update_gray_config = [](rqse_handle_s*, const uint8_t*,
                              rqse_gray_config) {};
  api.update_pub_streams = [](rqse_handle_s*, rqse_pub_stream*, int16_t,
                              int32_t) {};
  api.update_sub_streams = [](rqse_handle_s*, const rqse_sub_stream*, int16_t,
                              int32_t) {};
  api.add_rtp = [](rqse_handle_s*, uint8_t* data, size_t length,
                   const rqse_rtp_desc* desc) {
    std::vector<uint8_t> copy(data, data + length);
    if (desc->media_type == 0 && (desc->for_bwe != 1 || desc->from_cache))
      abort();  // an unknown SSRC serves the estimate only
    if (desc->from_cache && !g_known->count(SsrcOf(copy.data(), length)))
      abort();  // a replay for no subscribed track
  };
  api.add_rtcp = [](rqse_handle_s*, const uint8_t* data, size_t length,
                    const rqse_rtcp_desc*) {
    std::vector<uint8_t> copy(data, data + length);
  };
  api.set_send_rtp_callback = [](rqse_handle_s*, rqse_send_rtp_callback,
                                 void*) {};
  api.set_send_rtcp_callback = [](rqse_handle_s*, rqse_send_rtcp_callback,
                                  void*) {};
  api.set_qos_event_callback = [](rqse_handle_s*, rqse_qos_event_callback,
                                  void*) {};
  api.set_net_change_callback = [](rqse_handle_s*, rqse_net_change_callback,
                                   void*) {};
  api.set_audio_decode_callback = [](rqse_handle_s*, rqse_audio_decode_callback,
                                     void*) {};
  api.get_video_frame = [](rqse_handle_s*, uint32_t) {
    return static_cast<rqse_video_frame*>(nullptr);
  };
  api.get_audio_frame = [](rqse_handle_s*, uint32_t) {
    return static_cast<rqse_pulled_audio*>(nullptr);
  };
  api.status = [](rqse_handle_s*, rqse_status_info*) {};
  api.set_notify_callback = [](rqse_handle_s*, rqse_notify_callback, void*) {};
  api.set_audio_strategy_callback = [](rqse_handle_s*,
                                       rqse_audio_strategy_callback, void*) {};
  api.set_video_status_strategy_callback =
      [](rqse_handle_s*, rqse_video_status_strategy_callback, void*) {};
  api.set_video_event_strategy_callback =
      [](rqse_handle_s*, rqse_video_event_strategy_callback, void*) {};
  return api;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    zephnet::Logger::Instance().SetLogParam(nullptr, nullptr, -1, false);
    return true;
  }();
  (void)quiet;
  std::set<uint32_t> known;
  g_known = &known;
  zephnet::QosPlugin plugin({}, 1, FuzzApi());
  zephnet::QosHandlerLifeMsg start;
  start.create = 1;
  plugin.OnProcessMsg(&start);

  size_t i = 0;
  auto next = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
  int url = 0;
  while (i < size) {
    const uint8_t op = next();
    switch (op % 5) {
      case 0:
      case 1: {  // a datagram, RTP or RTCP, exactly sized for ASan
        const size_t n = std::min<size_t>(next(), size - i);
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[n ? n : 1]);
        if (n)
          memcpy(bytes.get(), data + i, n);
        i += n;
        if (op % 5 == 0) {
          auto packet =
              zephnet::RtpPacket::Create(bytes.get(), static_cast<int32_t>(n));
          if (packet) {
            packet->for_bwe = (op >> 3) & 1;
            zephnet::RtpMsg msg(packet);
            plugin.OnProcessMsg(&msg);
          }
        } else {
          rtc::scoped_refptr<avbase::Buffer> buffer(
              new avbase::ReferCountedObject<avbase::Buffer>(
                  bytes.release(), static_cast<int32_t>(n), true, true));
          zephnet::RtcpMsg msg(std::move(buffer));
          plugin.OnProcessMsg(&msg);
        }
        break;
      }
      case 2: {  // subscribe up to four video tracks by SSRC
        zephnet::StreamParam s;
        s.url = "k://f" + std::to_string(url++ % 4);
        s.stream_id = url % 4;
        s.video_track_count = 1 + next() % 4;
        for (int t = 0; t < s.video_track_count; ++t) {
          // Small SSRCs so that datagrams hit them often.
          const uint32_t ssrc = next() % 8;
          s.video_tracks[t].track_label = "v" + std::to_string(t);
          s.video_tracks[t].descs.push_back(zephnet::TrackDesc(ssrc));
          // SSRC 0 too: a datagram too short for a header sits under 0.
          known.insert(ssrc);
        }
        zephnet::StreamSubMsg msg(s);
        plugin.OnProcessMsg(&msg);
        break;
      }
      case 3: {  // unsubscribe one of the URLs
        zephnet::StreamUnsubMsg msg("k://f" + std::to_string(next() % 4));
        plugin.OnProcessMsg(&msg);
        known.clear();
        for (const auto& [ssrc, track] : plugin.qos()->TracksBySsrc())
          known.insert(ssrc);
        break;
      }
      default: {
        zephnet::QosConfigMsg msg(
            zephnet::QosConfig{1 + next(), 1000, 1000, 1});
        plugin.OnProcessMsg(&msg);
        break;
      }
    }
    for (uint32_t ssrc : plugin.qos()->rtp_cache().ssrcs())
      if (plugin.qos()->rtp_cache().packets(ssrc) > 2001)
        abort();
  }
  g_known = nullptr;
  return 0;
}
