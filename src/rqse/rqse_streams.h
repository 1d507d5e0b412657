// What the handle's stream operations share: the stream type of a track,
// the minimum-bitrate rule, the padding preference, the push of the largest
// camera stream when none is pushed, and the stream-list log line.
#ifndef RQSE_RQSE_STREAMS_H_
#define RQSE_RQSE_STREAMS_H_

#include <cstdint>
#include <string>

#include "rqse/rqse_stream_types.h"

struct qos_bw_alloc_stream;

namespace webrtc_qos {

struct rqse_context;

// 0 audio, 1 small, 2 large, 3 super, 4 screen.
int32_t rqse_stream_type_of_track(const rqse_context& context,
                                  const char* msid);

// max(min_bw, floor) capped at def_bw, written back into the record: 16000
// for audio, 20000 for video.
void rqse_clamp_min_bw(rqse_pub_stream* record);

// Picks the SSRC the packet router pads on (a screen stream first, else the
// best of super, large, small) and stores it in the context.
void rqse_update_padding_preference(rqse_context* context);

// When no camera stream (types 1-3) is pushed, the one with the largest
// profile (the later on a tie) gets push reason 3. The participant rule of
// the pass is the caller's.
void rqse_push_largest_camera(qos_bw_alloc_stream* records, int count);

// The subscribers' downlink cap of a video stream type: 90 % of the
// server's figure for that type while the last applied upstream
// notification is at most 3999 ms old; 0 (none) otherwise.
uint32_t rqse_down_limit_bps(const rqse_context& context,
                             int32_t stream_type,
                             int64_t now_ms);

// "rqse_streams BGN [pub] cnt=... op=... [ ssrc=...] "; logged at info, or a
// warning when there is nothing to print. Returns the line.
std::string rqse_print_streams(const rqse_pub_stream* pub,
                               int pub_count,
                               const rqse_sub_stream* sub,
                               int sub_count,
                               int32_t op);

}  // namespace webrtc_qos

#endif  // RQSE_RQSE_STREAMS_H_
