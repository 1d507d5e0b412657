// Divides the estimated send bandwidth of a publishing session among its
// streams (one audio, up to four video) and splits each video share into a
// media and a redundancy part from the stream's recent sent mix.
#ifndef RQSE_COMPONENTS_CONGESTION_CONTROL_QOS_BANDWIDTH_ALLOCATOR_H_
#define RQSE_COMPONENTS_CONGESTION_CONTROL_QOS_BANDWIDTH_ALLOCATOR_H_

#include <cstdint>

// Stream types of the demand and result records.
enum qos_bw_alloc_stream_type : int32_t {
  QOS_BW_ALLOC_AUDIO = 0,
  QOS_BW_ALLOC_SMALL = 1,
  QOS_BW_ALLOC_LARGE = 2,
  QOS_BW_ALLOC_SUPER = 3,
  QOS_BW_ALLOC_SCREEN = 4,
};

// One send stream's demand, filled by the bandwidth pass.
struct qos_bw_alloc_stream {
  int32_t type = 0;
  uint32_t prfile_bps = 0;
  uint32_t in_sent_media = 0;
  uint32_t in_sent_red = 0;
  uint32_t in_sent_arq = 0;
  int32_t stream_type = 0;  // as the caller labels it (logs, screen rule)
  uint32_t master_max_bps = 0;
  uint32_t min_bw = 0;         // not read by the allocator
  int32_t in_push_reason = 0;  // 0: not sent
  uint32_t down_limit = 0;     // subscribers' downlink cap; 0 = none
  uint32_t in_red_cnt = 0;
  uint32_t in_red_br = 0;
  uint64_t carried = 0;  // copied unchanged to the result
};

// One result per demand, in the same order.
struct qos_bw_alloc_result {
  int32_t type = 0;
  uint32_t out_stream_bps = 0;
  double out_steam_ratio = 0.0;
  double out_media_ratio = 0.0;
  uint32_t out_alloc_media = 0;
  uint32_t out_alloc_red = 0;
  uint32_t out_alloc_arq = 0;
  uint64_t carried = 0;
  uint8_t is_max_bitrate = 0;
};

struct QosBandwidthAllocator;

QosBandwidthAllocator* qos_bandwidth_allocator_create();
void qos_bandwidth_allocator_destroy(QosBandwidthAllocator* allocator);
// Only `bitrate_bps` of the network figures is read. A null allocator or a
// count of 0 leaves the previous results.
void qos_bandwidth_allocator_run(QosBandwidthAllocator* allocator,
                                 const qos_bw_alloc_stream* demands,
                                 int count,
                                 uint32_t bitrate_bps,
                                 float loss,
                                 int64_t rtt_ms);
// Copies min(*count, results) results and stores that number in *count.
void qos_bandwidth_allocator_get_all(QosBandwidthAllocator* allocator,
                                     qos_bw_alloc_result* destination,
                                     int* count);
// The first result of `type`; `result` is untouched when there is none.
void qos_bandwidth_allocator_get(QosBandwidthAllocator* allocator,
                                 qos_bw_alloc_result* result,
                                 int32_t type);

#endif  // RQSE_COMPONENTS_CONGESTION_CONTROL_QOS_BANDWIDTH_ALLOCATOR_H_
