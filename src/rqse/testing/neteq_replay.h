// Replays a packet trace through a jitter buffer on the simulated clock:
// each packet is inserted at its arrival time and GetAudio runs every
// 10 ms. The played audio can be written as WAV and the statistics as JSON.
// Traces come from a seeded simulated link (loss with bursts, Pareto
// jitter, clock drift, stalls) or from a CSV file.
#ifndef RQSE_TESTING_NETEQ_REPLAY_H_
#define RQSE_TESTING_NETEQ_REPLAY_H_

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "rqse/neteq/statistics_calculator.h"

namespace rtc {
class ScopedSimulatedClock;
}

namespace webrtc_qos {
class NetEq;
}

namespace webrtc_qos::testing_neteq {

struct ReplayPacket {
  int64_t send_ms = 0;
  int64_t arrival_ms = 0;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  uint8_t payload_type = 0;
  std::vector<uint8_t> payload;
};

struct ReplayBlock {
  int64_t play_ms = 0;
  uint32_t timestamp = 0;
  int mode = 0;  // the core's last mode after the pull
  bool muted = false;
};

struct ReplayResult {
  std::vector<int16_t> audio;  // interleaved
  std::vector<ReplayBlock> blocks;
  // The last read; the engine reads every second, and so does the replay.
  NetworkStatistics stats;
  // Q14 rates averaged over the one-second reads.
  double mean_loss_rate = 0;
  double mean_expand_rate = 0;
  // Stutters summed over the reads (each read takes its own).
  int stutter_count = 0;
  uint64_t stutter_total_ms = 0;
  // Buffer level and target (ms) averaged over the reads.
  double mean_buffer_ms = 0;
  double mean_target_ms = 0;
  int sample_rate_hz = 0;
  size_t channels = 1;
  int failed_pulls = 0;
  int refused_inserts = 0;
};

struct LinkModel {
  uint32_t seed = 1;
  double loss = 0;             // random loss
  double burst_start = 0;      // chance a burst starts
  int burst_packets = 3;       // packets lost per burst
  double jitter_scale_ms = 0;  // Pareto jitter scale (0: none)
  double jitter_shape = 3;
  // Uniform delay on top of the base, drawn in [0, this] (0: none): a
  // shaped link whose packets overtake each other.
  int uniform_jitter_ms = 0;
  double drift_ppm = 0;  // sender clock against ours
  int64_t base_delay_ms = 40;
  int64_t stall_every_ms = 0;  // 0: no stalls
  int64_t stall_ms = 0;
};

// `packets` 20 ms packets of `payload_of(i)` through the modelled link, in
// arrival order; lost ones are left out.
std::vector<ReplayPacket> SimulatedLinkTrace(
    const LinkModel& link,
    int packets,
    uint32_t samples_per_packet,
    uint8_t payload_type,
    const std::function<std::vector<uint8_t>(int)>& payload_of);

// CSV: arrival_ms,seq,timestamp,payload_type,payload_hex (send_ms =
// arrival_ms). Empty on a malformed line.
std::vector<ReplayPacket> ReadCsvTrace(const std::string& path);

// Runs from the clock's current time until `duration_ms` later. Packets
// are inserted with `rtp_clock_hz` as their payload type's clock rate.
ReplayResult RunNetEqReplay(NetEq* neteq,
                            const std::vector<ReplayPacket>& trace,
                            rtc::ScopedSimulatedClock* clock,
                            int64_t duration_ms,
                            uint32_t ssrc,
                            int rtp_clock_hz = 16000);

bool WriteWav(const std::string& path,
              const std::vector<int16_t>& audio,
              int sample_rate_hz,
              size_t channels);
std::string StatsJson(const NetworkStatistics& stats);

}  // namespace webrtc_qos::testing_neteq

#endif  // RQSE_TESTING_NETEQ_REPLAY_H_
