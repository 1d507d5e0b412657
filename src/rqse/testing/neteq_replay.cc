/*
 * Produces packet traces, plays one through a jitter buffer in simulated time, and saves what came
 * out. RunNetEqReplay walks its trace once with a forward index, so the trace must be in arrival
 * order. Trace times count from zero, and the replay adds the clock's value at its start. Audio,
 * blocks and statistics gather in one ReplayResult, whose fields can go on to WriteWav and
 * StatsJson.
 */
#include "rqse/testing/neteq_replay.h"

#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include "rqse/common_types.h"
#include "rqse/neteq/neteq.h"
#include "rqse/neteq/neteq_audio_frame.h"
#include "rqse/neteq/neteq_impl.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::testing_neteq {

std::vector<ReplayPacket> SimulatedLinkTrace(
    const LinkModel& link,
    int packets,
    uint32_t samples_per_packet,
    uint8_t payload_type,
    const std::function<std::vector<uint8_t>(int)>& payload_of) {
  // One generator serves all the draws in order, so the same settings give the same trace, while
  // changing one setting can shift the draws of later packets.
  std::mt19937 rng(link.seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<ReplayPacket> out;
  int burst_left = 0;
  for (int i = 0; i < packets; ++i) {
    // The sender's 20 ms, seen through its drifting clock.
    const int64_t send_ms = static_cast<int64_t>(
        std::llround(i * 20.0 * (1.0 + link.drift_ppm * 1e-6)));
    bool lost = false;
    // A burst takes its first packet in the branch below and the rest here: with burst_packets 3,
    // burst_left starts at 2 and the next two packets go as well. Packet 0 is never lost.
    if (burst_left > 0) {
      --burst_left;
      lost = true;
    } else if (i > 0 && u(rng) < link.burst_start) {
      burst_left = link.burst_packets - 1;
      lost = true;
    } else if (i > 0 && u(rng) < link.loss) {
      lost = true;
    }
    double jitter = 0;
    // Taking 1 - u keeps the base above zero, since u can be 0 but not 1. With scale 10, shape 3
    // and u 0.875, the cube root of 0.125 is 0.5 and the jitter is 10 / 0.5 - 10 = 10 ms.
    if (link.jitter_scale_ms > 0) {
      // Pareto: scale / U^(1/shape) - scale, so 0 is the most likely.
      jitter = link.jitter_scale_ms /
                   std::pow(1.0 - u(rng), 1.0 / link.jitter_shape) -
               link.jitter_scale_ms;
      jitter = std::min(jitter, 1000.0);
    }
    if (link.uniform_jitter_ms > 0) {
      jitter +=
          std::uniform_int_distribution<int>(0, link.uniform_jitter_ms)(rng);
    }
    int64_t arrival = send_ms + link.base_delay_ms + std::llround(jitter);
    // Arrivals in the first stall_ms of a period wait until the stall ends: with a period of 1000
    // and a stall of 200, arrival 2050 becomes 2200.
    if (link.stall_every_ms > 0 &&
        arrival % link.stall_every_ms < link.stall_ms) {
      arrival += link.stall_ms - arrival % link.stall_every_ms;
    }
    // Skipping only here means lost packets still use their jitter draws. Sequence numbers and
    // timestamps come from i, so they keep a gap for the loss.
    if (lost)
      continue;
    ReplayPacket p;
    p.send_ms = send_ms;
    p.arrival_ms = arrival;
    p.seq = static_cast<uint16_t>(i);
    p.timestamp = static_cast<uint32_t>(i) * samples_per_packet;
    p.payload_type = payload_type;
    p.payload = payload_of(i);
    out.push_back(std::move(p));
  }
  // Packets released together by a stall tie on arrival, and the stable sort keeps them in send
  // order.
  std::stable_sort(out.begin(), out.end(),
                   [](const ReplayPacket& a, const ReplayPacket& b) {
                     return a.arrival_ms < b.arrival_ms;
                   });
  return out;
}

std::vector<ReplayPacket> ReadCsvTrace(const std::string& path) {
  std::ifstream in(path);
  std::vector<ReplayPacket> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    std::istringstream s(line);
    std::string f[5];
    // A row with fewer than five fields, or with nothing after the fourth comma, empties the whole
    // trace, rows already read included.
    for (auto& x : f) {
      if (!std::getline(s, x, ','))
        return {};
    }
    ReplayPacket p;
    p.arrival_ms = p.send_ms = std::stoll(f[0]);
    p.seq = static_cast<uint16_t>(std::stoul(f[1]));
    p.timestamp = static_cast<uint32_t>(std::stoul(f[2]));
    p.payload_type = static_cast<uint8_t>(std::stoul(f[3]));
    if (f[4].size() % 2 != 0)
      return {};
    for (size_t i = 0; i < f[4].size(); i += 2)
      p.payload.push_back(
          static_cast<uint8_t>(std::stoul(f[4].substr(i, 2), nullptr, 16)));
    out.push_back(std::move(p));
  }
  return out;
}

ReplayResult RunNetEqReplay(NetEq* neteq,
                            const std::vector<ReplayPacket>& trace,
                            rtc::ScopedSimulatedClock* clock,
                            int64_t duration_ms,
                            uint32_t ssrc,
                            int rtp_clock_hz) {
  ReplayResult r;
  const int64_t start = clock->TimeMs();
  auto frame = std::make_unique<AudioFrame>();
  size_t next = 0;
  int reads = 0;
  auto read_stats = [&] {
    neteq->GetNetworkStatistics(&r.stats);
    r.mean_loss_rate += r.stats.packet_loss_rate / 16384.0;
    r.mean_expand_rate += r.stats.expand_rate / 16384.0;
    r.stutter_count += r.stats.stutter_count;
    r.stutter_total_ms += r.stats.stutter_total_ms;
    r.mean_buffer_ms += r.stats.current_buffer_size_ms;
    r.mean_target_ms += r.stats.preferred_buffer_size_ms;
    ++reads;
  };
  for (int64_t t = 0; t < duration_ms; t += 10) {
    if (t > 0 && t % 1000 == 0)
      read_stats();
    // Packets due by this tick go in before its pull, so the pull can use them.
    while (next < trace.size() && trace[next].arrival_ms <= t) {
      const ReplayPacket& p = trace[next++];
      RTPHeader h;
      h.payloadType = p.payload_type;
      h.sequenceNumber = p.seq;
      h.timestamp = p.timestamp;
      h.ssrc = ssrc;
      h.payload_type_frequency = rtp_clock_hz;
      if (neteq->InsertPacket(h, p.payload.data(), p.payload.size(),
                              p.timestamp) != 0) {
        ++r.refused_inserts;
      }
    }
    clock->AdvanceMs(start + t - clock->TimeMs());
    bool muted = false;
    // A failed pull adds neither audio nor a block, so the audio comes out shorter than the
    // duration, while play_ms in later blocks still gives their true tick.
    if (neteq->GetAudio(frame.get(), &muted) != 0) {
      ++r.failed_pulls;
      continue;
    }
    r.sample_rate_hz = frame->sample_rate_hz_;
    r.channels = frame->num_channels_;
    const size_t n = frame->samples_per_channel_ * frame->num_channels_;
    // A muted frame's samples are not read; n zeros take their place and keep the length.
    if (muted)
      r.audio.insert(r.audio.end(), n, 0);
    else
      r.audio.insert(r.audio.end(), frame->data_, frame->data_ + n);
    ReplayBlock b;
    b.play_ms = t;
    b.timestamp = frame->timestamp_;
    b.muted = muted;
    if (auto* impl = dynamic_cast<NetEqImpl*>(neteq))
      b.mode = impl->last_mode();
    r.blocks.push_back(b);
  }
  // This read covers the time since the last one and makes reads at least 1, so the divisions hold
  // even for a duration of 0.
  read_stats();
  r.mean_loss_rate /= reads;
  r.mean_expand_rate /= reads;
  r.mean_buffer_ms /= reads;
  r.mean_target_ms /= reads;
  return r;
}

bool WriteWav(const std::string& path,
              const std::vector<int16_t>& audio,
              int sample_rate_hz,
              size_t channels) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f)
    return false;
  auto u32 = [f](uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 24)};
    fwrite(b, 1, 4, f);
  };
  auto u16 = [f](uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v),
                          static_cast<uint8_t>(v >> 8)};
    fwrite(b, 1, 2, f);
  };
  const uint32_t data_bytes = static_cast<uint32_t>(audio.size() * 2);
  fwrite("RIFF", 1, 4, f);
  // The RIFF size leaves out the first 8 bytes: 4 for WAVE, 24 for the format chunk and 8 for the
  // data chunk's header make 36.
  u32(36 + data_bytes);
  fwrite("WAVEfmt ", 1, 8, f);
  u32(16);
  u16(1);
  u16(static_cast<uint16_t>(channels));
  u32(static_cast<uint32_t>(sample_rate_hz));
  u32(static_cast<uint32_t>(sample_rate_hz * channels * 2));
  u16(static_cast<uint16_t>(channels * 2));
  u16(16);
  fwrite("data", 1, 4, f);
  u32(data_bytes);
  for (int16_t s : audio)
    u16(static_cast<uint16_t>(s));
  return fclose(f) == 0;
}

// Turns the Q14 rates into fractions, 8192 becoming 0.5, and prints the other values unchanged.
std::string StatsJson(const NetworkStatistics& s) {
  std::ostringstream o;
  o << "{\"current_buffer_size_ms\": " << s.current_buffer_size_ms
    << ", \"preferred_buffer_size_ms\": " << s.preferred_buffer_size_ms
    << ", \"packet_loss_rate\": " << s.packet_loss_rate / 16384.0
    << ", \"expand_rate\": " << s.expand_rate / 16384.0
    << ", \"speech_expand_rate\": " << s.speech_expand_rate / 16384.0
    << ", \"accelerate_rate\": " << s.accelerate_rate / 16384.0
    << ", \"preemptive_rate\": " << s.preemptive_rate / 16384.0
    << ", \"stutter_count\": " << s.stutter_count
    << ", \"mean_waiting_time_ms\": " << s.mean_waiting_time_ms << "}";
  return o.str();
}

}  // namespace webrtc_qos::testing_neteq
