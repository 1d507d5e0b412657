// A push through the whole send stack (the Nubo output, the network SDK's
// engine, QoS engine, RTP/RTCP module and pacer) to the RTC stand-in on
// loopback, as a standard receiver sees it in the stand-in's capture: the
// sender reports map each stream's RTP time onto the capture times the
// test gave its frames, audio RTP time advances by the sample count,
// padding never repeats a media sequence number, and the stop says BYE.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/rtc_base/time_utils.h"
#include "core/media_packet.h"
#include "core/micro_core.h"
#include "core/serial_task_queue.h"
#include "core/video_packet.h"
#include "netsdk/transport/testing/standin.h"
#include "output/nubo/nubo_pusher_plugin.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "testing/tshark.h"

namespace avcore {
namespace nubo_timeline_test {

constexpr int kPluginId = 11;
// Long enough for many sender reports and a receiver's whole window of
// sequence numbers: media lost to repeated numbers shows over a push of
// this length, not only at its start.
constexpr int kSeconds = 15;
constexpr int kFps = 20;
constexpr int kSampleRate = 48000;
constexpr int64_t kAacFrameUs = 1024 * 1000000LL / kSampleRate;
// Capture happened this long before a frame reaches the output (camera and
// encoder delays); different for each medium so that a wrong A/V mapping
// shows as a wrong offset.
constexpr int64_t kVideoLagMs = 70;
constexpr int64_t kAudioLagMs = 25;
constexpr uint8_t kVideoPt = 100;

bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
  const int64_t end = rtc::TimeMillis() + timeout_ms;
  while (!done()) {
    if (rtc::TimeMillis() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A length-prefixed H.264 unit of `size` bytes.
std::shared_ptr<VideoPacket> Video(bool key, int index, int size) {
  auto p = std::make_shared<VideoPacket>(size);
  const uint32_t length = static_cast<uint32_t>(size - 4);
  p->data[0] = static_cast<uint8_t>(length >> 24);
  p->data[1] = static_cast<uint8_t>(length >> 16);
  p->data[2] = static_cast<uint8_t>(length >> 8);
  p->data[3] = static_cast<uint8_t>(length);
  p->data[4] = key ? 0x65 : 0x41;
  for (int i = 5; i < size; ++i)
    p->data[i] = static_cast<uint8_t>(index * 31 + i * 7) | 1;
  p->packet_type = key ? kVideoPacketKey : kVideoPacketDelta;
  p->codec = VideoPacket::kCodecH264;
  p->width = 544;
  p->height = 960;
  return p;
}

std::shared_ptr<AudioPacket> Audio(int index) {
  auto p = std::make_shared<AudioPacket>(160);
  for (int i = 0; i < 160; ++i)
    p->data[i] = static_cast<uint8_t>(index + i);
  p->packet_type = kPacketAudio | kPacketKey;
  p->sample_rate = kSampleRate;
  p->channels = 1;
  return p;
}

struct Rtp {
  double arrival_s;
  uint32_t ssrc;
  int pt;
  uint16_t seq;
  uint32_t ts;
  bool padding_only;
  int udp_bytes;
};

struct Sr {
  double arrival_s;
  uint32_t ssrc;
  double ntp_unix_s;  // the report's NTP time as Unix seconds
  uint32_t rtp_ts;
};

uint32_t Hex(const std::string& s) {
  return static_cast<uint32_t>(std::stoul(s, nullptr, 0));
}

// The wall time (Unix µs) that `ts` maps to through `sr` at `rate_hz`.
double MappedUs(const Sr& sr, uint32_t ts, int rate_hz) {
  const int32_t ticks = static_cast<int32_t>(ts - sr.rtp_ts);
  return sr.ntp_unix_s * 1e6 + ticks * 1e6 / rate_hz;
}

TEST(NuboPushTimelineTest, SenderReportsMapRtpTimeOntoCaptureTimes) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"python3", "tshark"}));
  ::test::ScopedTempDir dir;
  const char* keep = getenv("NUBO_TIMELINE_PCAP");
  const std::string pcap = keep ? keep : dir.path() + "/server.pcap";
  auto server = zephnet_test::Standin::StartKolt("", {"--pcap", pcap});
  if (!server)
    TAVO_REQUIRE_PEERS("python3 stand-in not available");
  ASSERT_EQ("OK",
            server->Command("receiver on " + std::to_string(kVideoPt) + " 5"));
  const int port = server->port("udp");

  MicroCoreHandler core;
  auto plugin =
      std::make_shared<NuboPusherPlugin>(&core, kPluginId, "timeline.test");
  ASSERT_EQ(0, plugin->PluginInterface::Init());
  NuboPushParams params;
  params.audio_sample_rate = kSampleRate;
  params.audio_channels = 1;
  params.max_reconnect = 0;
  params.fps = kFps;
  params.width = 544;
  params.height = 960;
  params.video_bitrate = 800 * 1000;
  params.url = "nubo://sfu.test/live/timeline@sfu_ip=127.0.0.1&sfu_port=" +
               std::to_string(port);
  ASSERT_EQ(0, plugin->InitPusher(params));
  ASSERT_EQ(0, plugin->StartPush(""));
  ASSERT_TRUE(WaitFor([&] { return plugin->Sending(); }, 10000));

  auto add = [&](std::shared_ptr<PluginData> packet) {
    plugin->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
      plugin->DataProcess(std::move(packet), nullptr);
    });
  };
  // Real time: the stack stamps and reports on its own clocks. Capture
  // times are the pipeline's (wall clock, µs), known to the test.
  std::vector<int64_t> video_captures;
  std::vector<int64_t> audio_captures;
  const int64_t start_ms = rtc::TimeMillis();
  const int64_t wall0_us = rtc::TimeUTCMicros();
  const int64_t audio0_us = wall0_us - kAudioLagMs * 1000;
  int v = 0;
  int a = 0;
  // The longest the feeding stood still (the plugin's queue held it, or
  // the machine): what to look at first when frames are missing.
  int64_t longest_feed_pause_ms = 0;
  int64_t last_feed_ms = 0;
  while (rtc::TimeMillis() - start_ms < kSeconds * 1000) {
    const int64_t now_ms = rtc::TimeMillis() - start_ms;
    longest_feed_pause_ms =
        std::max(longest_feed_pause_ms, now_ms - last_feed_ms);
    last_feed_ms = now_ms;
    if (v * 1000 / kFps <= now_ms) {
      auto p = Video(v % (2 * kFps) == 0, v, v % (2 * kFps) == 0 ? 6000 : 2500);
      // The capture time is the wall clock minus the lag, as a camera
      // stamps it; the pipeline's pts is the same instant.
      const int64_t capture_us = rtc::TimeUTCMicros() - kVideoLagMs * 1000;
      p->capture_time_ms = capture_us / 1000;
      p->pts = p->dts = capture_us;
      video_captures.push_back(capture_us);
      add(p);
      ++v;
    }
    if (a * kAacFrameUs / 1000 <= now_ms) {
      auto p = Audio(a);
      // The AAC encoder stamps by samples from its first frame.
      p->pts = p->dts = audio0_us + a * kAacFrameUs;
      audio_captures.push_back(p->pts);
      add(p);
      ++a;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Let the pacer drain, then stop as the application does.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string repeats = server->Command("receiver_repeats");
  const double repeats_at_s = rtc::TimeUTCMicros() / 1e6;
  ASSERT_EQ(0, plugin->StopPush());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  plugin->UnInitPusher();
  plugin->UnInit();
  server.reset();  // closes the capture

  // The capture through tshark: RTP, and the RTCP multiplexed beside it.
  const std::string decode = "udp.port==" + std::to_string(port);
  std::string error;
  std::vector<std::string> rtp_options = ::test::PushDecodeAs(port);
  rtp_options.insert(rtp_options.end(),
                     {"-Y", "rtp && udp.dstport==" + std::to_string(port) +
                                " && !(rtp.p_type >= 64 && rtp.p_type <= 95)"});
  const auto rtp_rows = ::test::TsharkFields(
      pcap, rtp_options,
      {"frame.time_epoch", "rtp.ssrc", "rtp.p_type", "rtp.seq", "rtp.timestamp",
       "rtp.padding.count", "udp.length"},
      &error);
  ASSERT_FALSE(rtp_rows.empty()) << error;
  const auto rtcp_rows =
      ::test::TsharkFields(pcap,
                           {"-d", decode + ",rtcp", "-Y",
                            "rtcp.pt && udp.dstport==" + std::to_string(port)},
                           {"frame.time_epoch", "rtcp.pt", "rtcp.senderssrc",
                            "rtcp.timestamp.ntp.msw", "rtcp.timestamp.ntp.lsw",
                            "rtcp.timestamp.rtp"},
                           &error);
  ASSERT_FALSE(rtcp_rows.empty()) << error;

  std::vector<Rtp> rtp;
  for (const auto& r : rtp_rows) {
    if (r[1].empty() || r[3].empty())
      continue;
    const int udp_payload = std::stoi(r[6]) - 8;
    const int pad = r[5].empty() ? 0 : std::stoi(r[5]);
    // A packet of a 12-byte header plus extensions and padding only
    // carries no media; the header extension is under 40 bytes here.
    rtp.push_back({std::stod(r[0]), Hex(r[1]), std::stoi(r[2]),
                   static_cast<uint16_t>(std::stoul(r[3])), Hex(r[4]),
                   pad > 0 && udp_payload - pad <= 40, udp_payload});
  }
  std::vector<Sr> srs;
  bool bye = false;
  for (const auto& r : rtcp_rows) {
    const std::string pts = r[1];
    if (pts.find("203") != std::string::npos)
      bye = true;
    if (pts.rfind("200", 0) != 0 || r[3].empty())
      continue;
    const double ntp_s =
        std::stod(r[3].substr(0, r[3].find(','))) +
        std::stod(r[4].substr(0, r[4].find(','))) / 4294967296.0;
    srs.push_back(
        {std::stod(r[0]), Hex(r[2].substr(0, r[2].find(','))),
         ntp_s - 2208988800.0,
         static_cast<uint32_t>(std::stoul(r[5].substr(0, r[5].find(','))))});
  }
  // The audio and video SSRCs: of the streams with the most media, the
  // one of our video payload type and the other. (The signaling shares
  // the port; tshark reads its datagrams as RTP of odd SSRCs too.)
  std::map<uint32_t, int> media_packets;
  for (const Rtp& p : rtp) {
    if (!p.padding_only)
      ++media_packets[p.ssrc];
  }
  uint32_t video_ssrc = 0;
  uint32_t audio_ssrc = 0;
  int video_count = 0;
  int audio_count = 0;
  for (const Rtp& p : rtp) {
    const int n = media_packets[p.ssrc];
    if (p.pt == kVideoPt && n > video_count) {
      video_ssrc = p.ssrc;
      video_count = n;
    } else if (p.pt != kVideoPt && n > audio_count) {
      audio_ssrc = p.ssrc;
      audio_count = n;
    }
  }
  ASSERT_NE(0u, video_ssrc);
  ASSERT_NE(0u, audio_ssrc);

  // Each stream's distinct media timestamps in order are its frames, in
  // the order the test captured them.
  auto frames = [&](uint32_t ssrc) {
    std::vector<uint32_t> stamps;
    std::set<uint32_t> seen;
    for (const Rtp& p : rtp) {
      if (p.ssrc == ssrc && !p.padding_only && seen.insert(p.ts).second)
        stamps.push_back(p.ts);
    }
    return stamps;
  };
  const std::vector<uint32_t> video_stamps = frames(video_ssrc);
  const std::vector<uint32_t> audio_stamps = frames(audio_ssrc);
  ASSERT_GE(video_stamps.size(), static_cast<size_t>(kSeconds * kFps - 4))
      << video_captures.size() << " fed; feeding stood still up to "
      << longest_feed_pause_ms << " ms";
  ASSERT_LE(video_stamps.size(), video_captures.size());
  ASSERT_GE(audio_stamps.size(), static_cast<size_t>(kSeconds * 46 - 4))
      << audio_captures.size() << " fed; feeding stood still up to "
      << longest_feed_pause_ms << " ms";
  ASSERT_LE(audio_stamps.size(), audio_captures.size());
  // Frames that reached the wire are the last ones fed: the output drops
  // what comes before the first key frame and its publish.
  const size_t video_skip = video_captures.size() - video_stamps.size();
  const size_t audio_skip = audio_captures.size() - audio_stamps.size();

  // Audio RTP time advances by the frame's samples, exactly.
  for (size_t i = 1; i < audio_stamps.size(); ++i) {
    ASSERT_EQ(1024u, audio_stamps[i] - audio_stamps[i - 1]) << "frame " << i;
  }

  // Every SR maps the frames sent around it (within 1 s) to the capture
  // times the test gave them.
  auto check = [&](uint32_t ssrc, const std::vector<uint32_t>& stamps,
                   const std::vector<int64_t>& captures, size_t skip,
                   int rate_hz, std::vector<double>* offsets_ms) {
    int reports = 0;
    for (const Sr& sr : srs) {
      if (sr.ssrc != ssrc)
        continue;
      ++reports;
      double worst_ms = 0;
      for (size_t i = 0; i < stamps.size(); ++i) {
        const double capture_us = static_cast<double>(captures[skip + i]);
        const double mapped_us = MappedUs(sr, stamps[i], rate_hz);
        if (std::fabs(capture_us / 1e6 - sr.ntp_unix_s) > 1.0)
          continue;
        const double error_ms = (mapped_us - capture_us) / 1000.0;
        offsets_ms->push_back(error_ms);
        worst_ms = std::max(worst_ms, std::fabs(error_ms));
      }
      EXPECT_LE(worst_ms, 20.0) << "SR of " << ssrc << " at " << sr.arrival_s;
    }
    return reports;
  };
  std::vector<double> video_errors;
  std::vector<double> audio_errors;
  // Audio reports come every few seconds; video ones more often.
  EXPECT_GE(check(video_ssrc, video_stamps, video_captures, video_skip, 90000,
                  &video_errors),
            2);
  EXPECT_GE(check(audio_ssrc, audio_stamps, audio_captures, audio_skip,
                  kSampleRate, &audio_errors),
            1);
  ASSERT_FALSE(video_errors.empty());
  ASSERT_FALSE(audio_errors.empty());
  // The A/V offset a receiver derives from the reports, against the one
  // the test injected: the mean errors of the two mappings.
  auto mean = [](const std::vector<double>& x) {
    double s = 0;
    for (double e : x)
      s += e;
    return s / static_cast<double>(x.size());
  };
  const double av_error_ms = mean(video_errors) - mean(audio_errors);
  EXPECT_LE(std::fabs(av_error_ms), 20.0);
  RecordProperty("av_offset_error_ms", std::to_string(av_error_ms));

  // Padding takes numbers of its own: no media number appears twice on an
  // SSRC, and the receiver took every media packet.
  for (uint32_t ssrc : {video_ssrc, audio_ssrc}) {
    std::set<uint16_t> media;
    std::set<uint16_t> padding;
    for (const Rtp& p : rtp) {
      if (p.ssrc != ssrc)
        continue;
      if (p.padding_only)
        padding.insert(p.seq);
      else if (p.arrival_s < repeats_at_s)
        media.insert(p.seq);
    }
    // Media may be sent again (a retransmission), but never padding on a
    // media number.
    for (uint16_t seq : media)
      EXPECT_EQ(0u, padding.count(seq)) << "ssrc " << ssrc << " seq " << seq;
    // What the stand-in's receiver took, against the media on the wire.
    const std::string key = std::to_string(ssrc) + ":";
    const size_t at = repeats.find(key);
    ASSERT_NE(std::string::npos, at) << repeats;
    const int taken = std::stoi(repeats.substr(at + key.size()));
    std::printf("receiver: ssrc %u took %d of %zu media numbers\n", ssrc, taken,
                media.size());
    EXPECT_GE(taken, static_cast<int>(media.size() * 0.995))
        << "ssrc " << ssrc << ": " << repeats;
  }

  // The stop says goodbye.
  EXPECT_TRUE(bye);

  // Start-up: padding probes for the link, at most at the probing gain over
  // the profile (800 kbit/s here; the pacing rate alone reached several
  // Mbit/s on loopback, all of it padding-only packets, and then the full
  // window left nothing sent for 200 ms). Figures over the first 2 s: the
  // peak padding rate in 200 ms windows, and the longest time nothing was
  // sent while the push ran.
  const double start_s = rtp.front().arrival_s;
  std::map<int, int64_t> startup_padding;  // 200 ms window -> bytes
  double longest_silence_s = 0;
  double last_s = start_s;
  for (const Rtp& p : rtp) {
    if (p.ssrc != video_ssrc && p.ssrc != audio_ssrc && !p.padding_only)
      continue;
    if (p.arrival_s < start_s + kSeconds)
      longest_silence_s = std::max(longest_silence_s, p.arrival_s - last_s);
    last_s = p.arrival_s;
    if (p.padding_only && p.arrival_s < start_s + 2.0)
      startup_padding[static_cast<int>((p.arrival_s - start_s) * 5)] +=
          p.udp_bytes;
  }
  int64_t peak_window = 0;
  for (const auto& [window, bytes] : startup_padding)
    peak_window = std::max(peak_window, bytes);
  const int peak_kbps = static_cast<int>(peak_window * 8 * 5 / 1000);
  RecordProperty("startup_padding_peak_kbps", peak_kbps);
  RecordProperty("longest_silence_ms",
                 static_cast<int>(longest_silence_s * 1000));
  std::printf(
      "start-up: padding peak %d kbit/s in 200 ms; longest silence "
      "%.0f ms\n",
      peak_kbps, longest_silence_s * 1000);
  // The start-up gain (2.885) over the profile with its audio and loss
  // allowances, under 1 Mbit/s.
  EXPECT_LE(peak_kbps, 2885);

  // Padding's share of the RTP sent after the first 2 s (start-up), on this
  // open link: probing is over once the estimate covers the profile. Over
  // the whole push and in every 2 s after start-up, so that a burst of
  // padding is not hidden by the length of the push.
  std::map<int, std::pair<int64_t, int64_t>> windows;  // padding, all bytes
  const double from_s = rtp.front().arrival_s + 2.0;
  for (const Rtp& p : rtp) {
    if (p.arrival_s < from_s)
      continue;
    // Padding counts on whichever stream it went (RTX included).
    if (!p.padding_only && p.ssrc != video_ssrc && p.ssrc != audio_ssrc)
      continue;
    auto& window = windows[static_cast<int>((p.arrival_s - from_s) / 2)];
    if (p.padding_only)
      window.first += p.udp_bytes;
    window.second += p.udp_bytes;
  }
  int64_t padding_bytes = 0;
  int64_t all_bytes = 0;
  int worst_window = 0;
  for (const auto& [index, bytes] : windows) {
    padding_bytes += bytes.first;
    all_bytes += bytes.second;
    // The last window may hold only the drain after the push.
    if (index < (kSeconds - 2) / 2 && bytes.second > 0) {
      worst_window = std::max(
          worst_window, static_cast<int>(bytes.first * 1000 / bytes.second));
    }
  }
  ASSERT_GT(all_bytes, 0);
  const int per_mille = static_cast<int>(padding_bytes * 1000 / all_bytes);
  RecordProperty("padding_share_per_mille_after_2s", per_mille);
  RecordProperty("padding_share_per_mille_worst_2s", worst_window);
  std::printf(
      "padding: %d per mille of %lld RTP bytes after 2 s, at most %d in "
      "2 s\n",
      per_mille, static_cast<long long>(all_bytes), worst_window);
  EXPECT_LE(per_mille, 100);
  EXPECT_LE(worst_window, 100);
}

}  // namespace nubo_timeline_test
}  // namespace avcore
