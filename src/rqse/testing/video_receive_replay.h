// Test support: replays an x264 stream through the video receive core on a
// simulated clock and a seeded lossy link, and decodes what comes out with
// libavcodec.
//
//   VideoReplayConfig config;
//   config.loss = 0.05;
//   VideoReplayReport r = RunVideoReceiveReplay(config);
//   // r.decoded_ok, r.key_frame_requests, r.md5s_match ...
//
// Source: ffmpeg's testsrc2 pattern (a moving scene, not noise, so that
// the rate control meets its target) encoded by x264 at a set bitrate.
// Sender: frames packetized by our H.264 packetizer with the picture-id
// values the send side writes (or none), or the RTP packets `ffmpeg -f rtp`
// made of the same stream (no picture ids); kept by a retransmitter double.
// Link: seeded loss (with bursts), delay with jitter, reordering and
// duplication, both ways. Receiver: NACK module, packet buffer, reference
// finder, frame buffer; a puller asks for a frame every 5 ms (500 ms wait
// before the first key frame, 1500 ms after, as the receive stream does).
#ifndef RQSE_TESTING_VIDEO_RECEIVE_REPLAY_H_
#define RQSE_TESTING_VIDEO_RECEIVE_REPLAY_H_

#include <cstdint>
#include <string>
#include <vector>

namespace webrtc_qos {
namespace testing {

struct VideoReplayConfig {
  int width = 640;
  int height = 360;
  int fps = 20;
  int frames = 60;
  int bitrate_kbps = 800;
  int keyint = 40;  // 2 s at 20 fps
  bool picture_ids = true;
  double loss = 0.0;   // per packet, each way
  double burst = 0.0;  // chance that a loss repeats on the next packet
  int one_way_delay_ms = 50;
  int jitter_ms = 0;     // uniform extra delay; order kept unless...
  double reorder = 0.0;  // ...a packet is picked to overtake
  double duplicate = 0.0;
  bool nack = true;
  uint32_t seed = 1;
};

struct VideoReplayReport {
  std::string error;    // why nothing was sent (no ffmpeg, a bad capture)
  int stream_kbps = 0;  // of the elementary stream
  int frames_sent = 0;
  int packets_sent = 0;             // media packets, first sends only
  std::vector<int> frames_missing;  // indices never handed out
  int handed_out = 0;
  int decoded_ok = 0;
  int decode_errors = 0;
  int freezes_over_200 = 0;
  int freezes_over_300 = 0;
  int freezes_over_400 = 0;
  int freezes_over_1000 = 0;
  int64_t delay_p50_ms = 0;  // capture to hand-out
  int64_t delay_p95_ms = 0;
  int nack_requests = 0;  // sequence numbers asked for
  int retransmissions = 0;
  int key_frame_requests = 0;
  int key_frame_requests_after_first_key = 0;
  bool access_units_match = false;  // every handed-out frame equals the sent
  bool md5s_match = false;          // decoded frames equal a direct decode
  std::string Summary() const;
};

// What is sent: an H.264 elementary stream (Annex B, one slice per
// picture, parameter sets ahead of every key frame) and, when not empty,
// ffmpeg's RTP packets of it in send order (whole packets, headers
// included), which then replace our packetizer.
struct ReplaySource {
  std::vector<uint8_t> annexb;
  std::vector<std::vector<uint8_t>> rtp;
};

// x264 (in ffmpeg) at `config.bitrate_kbps` on `config.frames` frames of
// testsrc2: no B-frames, a key frame every `config.keyint` frames only.
// Empty on success, else why it failed.
std::string MakeReplayStream(const VideoReplayConfig& config,
                             std::vector<uint8_t>* annexb);

// Sends `annexb` through `ffmpeg -f rtp` to a UDP socket on 127.0.0.1 and
// collects the packets; the sequence numbers start at 65500, so they wrap
// within a few frames. Empty on success, else why it failed (a gap in
// the sequence numbers counts: loopback dropped a packet).
std::string CaptureFfmpegRtp(const std::vector<uint8_t>& annexb,
                             int fps,
                             std::vector<std::vector<uint8_t>>* packets);

// Makes the stream itself (MakeReplayStream).
VideoReplayReport RunVideoReceiveReplay(const VideoReplayConfig& config);
VideoReplayReport RunVideoReceiveReplay(const VideoReplayConfig& config,
                                        const ReplaySource& source);

}  // namespace testing
}  // namespace webrtc_qos

#endif  // RQSE_TESTING_VIDEO_RECEIVE_REPLAY_H_
