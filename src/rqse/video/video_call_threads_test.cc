// A whole video call on real threads: x264 access units (640x360, 20 fps, a
// key frame every 2 s) handed to our video send stream by an encoder
// thread, a link thread carrying RTP one way and RTCP back (seeded loss,
// 50 ms each way), our video receive stream with its own module process
// thread, and a decode thread pulling `Decode` every 5 ms and decoding with
// libavcodec. 2 s of counted media by default; TAVO_VIDEO_CALL_SECONDS for
// more. One variant protects the stream with RED + RS-FEC and has no NACK
// module, so every loss it survives was rebuilt by FEC; another adds RED +
// ULPFEC to NACK, where a lost parity packet must be resent for the frames
// after it to be handed on. A live variant codes each picture as it is due
// and answers the sender's key-frame requests with an IDR. Waits are for
// conditions with generous bounds, never for fixed times (apart from the
// encoder's own 50 ms frame pace, which also waits while the link hands on
// packets overdue: a receive path the machine's load has slowed down must not
// turn into a slow network).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "base/system_wrappers/clock.h"
#include "base/testing/h264_fixtures.h"
#include "gtest/gtest.h"
#include "rqse/call/rtp_demuxer.h"
#include "rqse/call/rtp_transport_controller_send.h"
#include "rqse/common_video/h264/h264_bitstream_parser.h"
#include "rqse/gray_config.h"
#include "rqse/rqse.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/rs_fec/rs_forward_error_correction.h"
#include "rqse/rtp_rtcp/rtcp_packet/common_header.h"
#include "rqse/rtp_rtcp/rtcp_packet/nack.h"
#include "rqse/rtp_rtcp/rtcp_packet/pli.h"
#include "rqse/rtp_rtcp/rtp_extension_uris.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/rtp_rtcp/rtp_rtcp_defines.h"
#include "rqse/rtp_rtcp/rtp_rtcp_impl.h"
#include "rqse/rtp_rtcp/rtp_sender.h"
#include "rqse/rtp_rtcp/rtp_sender_video.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "rqse/utility/process_thread.h"
#include "rqse/video/video_receive_stream_impl.h"
#include "rqse/video/video_send_stream_impl.h"
#include "rqse/video_coding/encoded_image.h"
#include "rqse/video_dynamic_control/video_dynamic_control.h"
#include "rqse/video_dynamic_control/video_dynamic_control_impl.h"

namespace webrtc_qos::test_video_call_threads {

using ThBytes = std::vector<uint8_t>;

constexpr uint32_t kThSsrc = 0x77665544;
constexpr uint8_t kThPt = 96;
constexpr uint8_t kThRedPt = 116;
constexpr uint8_t kThRsfecPt = 118;
constexpr uint8_t kThUlpfecPt = 117;
constexpr int kThPictureIdExtId = 5;

// One direction of the link: packets leave `delay_ms` after they were
// sent, in order, from the link's own thread; a seeded share is lost.
class ThLink : public Transport {
 public:
  // How far behind its due time a packet may be and still count as on time.
  static constexpr int64_t kCaughtUpSlackMs = 10;
  using Deliver = std::function<void(const ThBytes&, bool rtcp)>;
  // `inspect` sees every packet as it is sent (before any loss).
  ThLink(int delay_ms,
         double loss,
         uint32_t seed,
         Deliver deliver,
         Deliver inspect = nullptr)
      : delay_ms_(delay_ms),
        loss_(loss),
        rng_(seed),
        deliver_(std::move(deliver)),
        inspect_(std::move(inspect)),
        thread_([this] { Run(); }) {}
  ~ThLink() override { Stop(); }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_)
        return;
      stopped_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool SendRtp(const uint8_t* p, size_t n, const PacketOptions&) override {
    Push(ThBytes(p, p + n), false);
    return true;
  }
  bool SendRtcp(const uint8_t* p, size_t n) override {
    Push(ThBytes(p, p + n), true);
    return true;
  }
  // Blocks until no packet is overdue (or `patience_ms` passed): a sender
  // that waits here never outruns a receiving side the machine's load has
  // slowed down, so the link stays a 50 ms link. Returns the ms waited.
  int64_t WaitUntilCaughtUp(int64_t patience_ms) {
    const int64_t start = rtc::TimeMillis();
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopped_ && !queue_.empty() &&
           queue_.begin()->first < rtc::TimeMillis() - kCaughtUpSlackMs &&
           rtc::TimeMillis() - start < patience_ms) {
      caught_up_.wait_for(lock, std::chrono::milliseconds(5));
    }
    return rtc::TimeMillis() - start;
  }
  std::atomic<int> sent{0};
  std::atomic<int> lost{0};
  // How far behind its due time the link thread handed a packet on: how
  // much the receiving side fell behind.
  std::atomic<int64_t> max_late_ms{0};
  // The longest single hand-over, and the total time spent handing on.
  std::atomic<int64_t> max_deliver_us{0};
  std::atomic<int64_t> deliver_us{0};

 private:
  void Push(ThBytes bytes, bool rtcp) {
    if (inspect_)
      inspect_(bytes, rtcp);
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++sent;
      if (std::uniform_real_distribution<double>(0, 1)(rng_) < loss_) {
        ++lost;
        return;
      }
      queue_.emplace(rtc::TimeMillis() + delay_ms_,
                     std::make_pair(std::move(bytes), rtcp));
    }
    cv_.notify_all();
  }
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopped_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const int64_t due = queue_.begin()->first;
      const int64_t now = rtc::TimeMillis();
      if (due > now) {
        cv_.wait_for(lock, std::chrono::milliseconds(due - now));
        continue;
      }
      if (now - due > max_late_ms)
        max_late_ms = now - due;
      auto item = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      lock.unlock();
      const int64_t t0 = rtc::TimeMicros();
      deliver_(item.first, item.second);
      const int64_t took = rtc::TimeMicros() - t0;
      deliver_us += took;
      if (took > max_deliver_us)
        max_deliver_us = took;
      lock.lock();
      caught_up_.notify_all();
    }
  }

  const int delay_ms_;
  const double loss_;
  std::mt19937 rng_;
  Deliver deliver_;
  Deliver inspect_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable caught_up_;
  std::multimap<int64_t, std::pair<ThBytes, bool>> queue_;
  bool stopped_ = false;
  std::thread thread_;
};

// The NAL units of an Annex B run, without start codes: what must survive
// the trip whatever start-code length each side writes.
std::vector<ThBytes> ThUnits(const uint8_t* data, size_t size) {
  std::vector<ThBytes> units;
  for (const auto& u : H264::FindNalUnits(data, size)) {
    const uint8_t type = data[u.payload_offset] & 0x1F;
    if (u.payload_size == 0 || type == 6 || type == 9)
      continue;
    units.emplace_back(data + u.payload_offset,
                       data + u.payload_offset + u.payload_size);
  }
  return units;
}

struct ThSource {
  std::vector<ThBytes> access_units;
  std::vector<bool> keys;
};

const ThSource& ThMakeSource(int frames, int qp) {
  static std::map<std::pair<int, int>, ThSource> made;
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  auto it = made.find({frames, qp});
  if (it != made.end())
    return it->second;
  tavo_test::X264Settings s;
  s.width = 640;
  s.height = 360;
  s.frames = frames;
  s.qp = qp;
  s.preset = "ultrafast";
  s.bframes = 0;
  s.keyint = 40;
  s.scenecut = false;
  const tavo_test::X264Stream x = tavo_test::EncodeX264(s);
  ThSource source;
  for (const auto& f : x.frames) {
    ThBytes au;
    if (f.keyframe) {
      for (const auto& h : x.headers)
        au.insert(au.end(), h.bytes.begin(), h.bytes.end());
    }
    for (const auto& n : f.nals)
      au.insert(au.end(), n.bytes.begin(), n.bytes.end());
    source.access_units.push_back(std::move(au));
    source.keys.push_back(f.keyframe);
  }
  return made.emplace(std::make_pair(frames, qp), std::move(source))
      .first->second;
}

struct ThResult {
  int sent = 0;
  int pulled = 0;
  int pulled_equal = 0;
  int decoded = 0;
  int decode_errors = 0;
  int nacked = 0;
  int plis = 0;
  int plis_after_first_key = 0;
  int64_t first_frame_ms = -1;  // from the first frame sent
  int64_t latency_p50_ms = -1;  // capture to pull
  int64_t latency_max_ms = -1;
  int media_lost_for_good = 0;  // media numbers never delivered
  int rebuilt_frames = 0;  // pulled byte-equal though some media never came
  // The first counted frame whose lost media outnumbered the parity that
  // arrived for its RS-FEC groups (`sent` when there is none), and the
  // frames that can be pulled without resends: in each key frame's group,
  // those before its first such frame.
  int first_unrebuildable = 0;
  int pullable = 0;
  int fec_groups = 0;
  int fec_groups_beyond_repair = 0;
  int media_unprotected = 0;  // in no RS-FEC group
  int fec_sent = 0;
  int fec_resent = 0;           // parity numbers sent more than once
  int64_t forward_late_ms = 0;  // the most a packet waited for the receiver
  // Live encoder: key-frame requests the sender's dynamic control raised,
  // and the IDR pictures coded to answer them.
  int key_requests = 0;
  int keys_answered = 0;
};

// What an application's encoder does with the dynamic control's events: a
// key event (a picture request from a receiver) asks the next picture to
// be an IDR.
class ThKeyRequests : public VideoDynamicObserver {
 public:
  void OnVideoStatusStrategy(uint32_t, const UpdateStatusResult&) override {}
  void OnVideoEventStrategy(uint32_t, const UpdateEventResult& e) override {
    if (e.second == 1) {
      ++requests;
      wanted = true;
    }
  }
  void OnTriggerBWStragtegy(uint32_t) override {}
  std::atomic<int> requests{0};
  std::atomic<bool> wanted{false};
};

// `frames` are counted; a few more follow so that a loss among the counted
// frames' last packets is noticed (a call goes on; this one would stop).
constexpr int kThTrailerFrames = 10;

struct ThOptions {
  double loss = 0.0;
  // RED + RS-FEC (the bridge's fec_type 2) and no NACK module.
  bool rsfec_without_nack = false;
  // The production setting: RS-FEC and NACK together.
  bool rsfec_with_nack = false;
  // RED + ULPFEC (fec_type 1) beside NACK.
  bool ulpfec_with_nack = false;
  int trailer_frames = kThTrailerFrames;
  int64_t stall_ms = 3000;  // no new pull for this long ends the wait
  // x264's fixed QP; a higher one makes fewer packets per frame.
  int qp = 32;
  // The engine's enable_video_adapt_nack_rs: RS-FEC sized for resends and
  // made on the sender's thread (on), or sized for the loss alone and made
  // on the generator's worker (off).
  bool adapt_nack_rs = true;
  // Code each picture with libx264 as it is due (same pattern and settings
  // as the pre-encoded source) and answer key-frame requests.
  bool live_encoder = false;
};

ThResult ThRunCall(int frames, const ThOptions& options) {
  const double loss = options.loss;
  const bool rsfec = options.rsfec_without_nack || options.rsfec_with_nack;
  const bool ulpfec = options.ulpfec_with_nack;
  const int total = frames + options.trailer_frames;
  // The live source's pictures, each written by the encoder thread before
  // its capture entry is published under `capture_mu`.
  ThSource live;
  std::unique_ptr<tavo_test::X264LiveEncoder> live_encoder;
  if (options.live_encoder) {
    tavo_test::X264Settings s;
    s.width = 640;
    s.height = 360;
    s.qp = options.qp;
    s.preset = "ultrafast";
    s.bframes = 0;
    s.keyint = 40;
    s.scenecut = false;
    live_encoder = std::make_unique<tavo_test::X264LiveEncoder>(s);
    EXPECT_TRUE(live_encoder->ok());
    live.access_units.resize(static_cast<size_t>(total));
    live.keys.assign(static_cast<size_t>(total), false);
  }
  const ThSource& source =
      options.live_encoder ? live : ThMakeSource(total, options.qp);
  ThKeyRequests key_requests;
  const size_t counted = static_cast<size_t>(frames);
  ThResult result;
  rqse_context send_context, recv_context;
  testing::ScopedRqseState switches;
  gray_switches.enable_bbr = 0;  // packets leave as they are made
  gray_switches.enable_video_adapt_nack_rs = options.adapt_nack_rs ? 1 : 0;

  RtpTransportControllerSend send_transport(webrtc::Clock::GetRealTimeClock(),
                                            nullptr, 1000000, 50000, 5000000,
                                            &send_context, 4);
  std::unique_ptr<VideoSendStreamImpl> sender;
  std::unique_ptr<VideoReceiveStreamImpl> receiver;
  RtpDemuxer demuxer;
  std::mutex endpoints_mu;  // the link threads reach the streams through it
  std::atomic<bool> first_key_pulled{false};
  std::atomic<bool> all_counted_pulled{false};
  std::atomic<int> counted_pulled{0};
  std::atomic<int> nacked{0}, plis{0}, plis_after{0};
  // The sender's media packets by sequence number (-> RTP timestamp), the
  // numbers that got through at least once and the FEC packets sent.
  std::mutex wire_mu;
  std::map<uint16_t, uint32_t> media_sent;
  std::set<uint16_t> delivered;
  std::atomic<int> fec_sent{0};
  std::set<uint16_t> fec_seen;  // under wire_mu
  int fec_resent = 0;           // under wire_mu
  // RS-FEC groups: the media numbers protected -> the parity numbers sent.
  std::map<std::vector<uint16_t>, std::vector<uint16_t>> rsfec_groups;

  ThLink forward(
      50, loss, 63,
      [&](const ThBytes& b, bool rtcp) {
        std::lock_guard<std::mutex> lock(endpoints_mu);
        if (!receiver)
          return;
        if (rtcp) {
          receiver->DeliverRtcp(b.data(), b.size());
          return;
        }
        RtpPacketReceived packet(nullptr);
        if (packet.Parse(b.data(), b.size())) {
          {
            std::lock_guard<std::mutex> wire(wire_mu);
            delivered.insert(packet.SequenceNumber());
          }
          packet.set_arrival_time_ms(rtc::TimeMillis());
          demuxer.OnRtpPacket(packet);
        }
      },
      [&](const ThBytes& b, bool rtcp) {
        RtpPacketReceived packet(nullptr);
        if (rtcp || !packet.Parse(b.data(), b.size()))
          return;
        const auto payload = packet.payload();
        const bool red = packet.PayloadType() == kThRedPt && !payload.empty();
        const uint8_t block = red ? payload[0] & 0x7F : 0;
        if (red && (block == kThRsfecPt || block == kThUlpfecPt)) {
          std::lock_guard<std::mutex> wire(wire_mu);
          if (fec_seen.insert(packet.SequenceNumber()).second) {
            ++fec_sent;
            // The group's header: offset of this packet from the group's
            // first number, then a mask of the numbers it protects.
            const uint8_t* rs = payload.data() + 1;
            const size_t rs_size =
                payload.size() > 6 && (rs[5] & 0x40)
                    ? RsForwardErrorCorrection::kLongHeaderSize
                    : RsForwardErrorCorrection::kShortHeaderSize;
            if (block == kThRsfecPt && payload.size() >= 1 + rs_size) {
              const uint16_t base = static_cast<uint16_t>(
                  packet.SequenceNumber() - ((rs[2] << 8) | rs[3]));
              std::vector<uint16_t> media;
              for (size_t bit = 0; bit < (rs_size - 6) * 8; ++bit) {
                if (rs[6 + bit / 8] & (0x80 >> (bit % 8)))
                  media.push_back(static_cast<uint16_t>(base + bit));
              }
              rsfec_groups[media].push_back(packet.SequenceNumber());
            }
          } else {
            ++fec_resent;
          }
          return;
        }
        if (packet.PayloadType() == kThPt || (red && payload[0] == kThPt)) {
          std::lock_guard<std::mutex> wire(wire_mu);
          media_sent.emplace(packet.SequenceNumber(), packet.Timestamp());
        }
      });
  ThLink back(
      50, loss, 64,
      [&](const ThBytes& b, bool rtcp) {
        std::lock_guard<std::mutex> lock(endpoints_mu);
        if (rtcp && sender)
          sender->DeliverRtcp(b.data(), b.size());
      },
      [&](const ThBytes& b, bool rtcp) {
        // Counted as the receiver sends them.
        if (!rtcp)
          return;
        const uint8_t* at = b.data();
        const uint8_t* end = at + b.size();
        rtcp::CommonHeader h;
        while (at < end && h.Parse(at, end - at)) {
          if (h.type() == rtcp::Rtpfb::kPacketType &&
              h.fmt() == rtcp::Nack::kFeedbackMessageType) {
            rtcp::Nack nack;
            if (nack.Parse(h))
              nacked += static_cast<int>(nack.packet_ids().size());
          }
          if (h.type() == rtcp::Psfb::kPacketType &&
              h.fmt() == rtcp::Pli::kFeedbackMessageType) {
            ++plis;
            if (first_key_pulled && !all_counted_pulled)
              ++plis_after;
          }
          at = h.NextPacket();
        }
      });

  VideoSendStreamConfig sc;
  sc.ssrc = kThSsrc;
  sc.track_name = "halden_video_camera_large";
  sc.stream_type = 2;
  sc.cname = "cname";
  sc.context = &send_context;
  sc.payload_name = "H264";
  sc.pt = kThPt;
  sc.def_bw = 800000;
  sc.min_bw = 100000;
  sc.width = 640;
  sc.height = 360;
  sc.fps = 20;
  sc.transport = &forward;
  if (rsfec) {
    sc.red_pt = kThRedPt;
    sc.fec_type = 2;
    sc.fec_pt = kThRsfecPt;
    // RS-FEC packets of H.264 carry the picture-id extension, as the
    // bridge always configures it.
    sc.extensions = {{kPictureIdUri, kThPictureIdExtId}};
  }
  if (ulpfec) {
    sc.red_pt = kThRedPt;
    sc.fec_type = 1;
    sc.fec_pt = kThUlpfecPt;
  }

  VideoReceiveStreamConfig rc;
  rc.ssrc = kThSsrc;
  rc.track_name = "halden_video_camera_large";
  rc.stream_type = 2;
  rc.mode = sc.mode;
  rc.context = &recv_context;
  rc.rtcp_send_transport = &back;
  rc.nack_history_ms = 1000;
  if (rsfec) {
    rc.red_pt = kThRedPt;
    rc.fec_type = 2;
    rc.rsfec_pt = kThRsfecPt;
    if (options.rsfec_without_nack)
      rc.nack_history_ms = 0;
    rc.extensions = sc.extensions;
  }
  if (ulpfec) {
    rc.red_pt = kThRedPt;
    rc.fec_type = 1;
    rc.ulpfec_pt = kThUlpfecPt;
  }
  VideoReceiveStreamConfig::Decoder d;
  d.payload_type = kThPt;
  d.payload_name = "H264";
  d.codec_params = {{"packetization-mode", "1"},
                    {"profile-level-id", "42e01f"}};
  rc.decoders.push_back(d);
  std::unique_ptr<ProcessThread> recv_process = ProcessThread::Create("recv");
  {
    std::lock_guard<std::mutex> lock(endpoints_mu);
    sender =
        std::make_unique<VideoSendStreamImpl>(sc, nullptr, &send_transport);
    sender->Start();
    if (ulpfec) {
      // Nothing in a call without the congestion controller sets a
      // protection rate: a quarter of the media, as parity.
      FecProtectionParams params;
      params.fec_rate = 64;
      sender->rtp_rtcp()->SetFecParameters(params, params);
    }
    if (rsfec) {
      // With the congestion controller off nothing reports the link's loss
      // to the sender; hand it what the controller would (loss in 1/256).
      NetworkParameters link;
      link.bitrate_bps = 800000;
      link.background_loss_rate = static_cast<uint8_t>(loss * 256);
      link.rtt_ms = 100;
      sender->rtp_rtcp()
          ->rtp_sender()
          ->video_sender_for_testing()
          ->OnChangedNetworkParameters(link);
    }
    if (live_encoder) {
      // The engine feeds the dynamic control its rate from the congestion
      // controller; key events come whatever the rate.
      VideoDynamicControlImpl* control = sender->dynamic_control_impl();
      control->RegistVideoDynamicObserver(&key_requests);
      VideoDynamicInfo network;
      network.ssrc = kThSsrc;
      network.track_name = sc.track_name;
      network.has_network = true;
      network.rtt = 100;
      network.bitrate_bps = 800000;
      network.out_alloc_media = 800000;  // the share video may use
      control->UpdateVidoDynamicInfo(network);
    }
    receiver = std::make_unique<VideoReceiveStreamImpl>(
        &demuxer, 2, nullptr, rc, recv_process.get(), nullptr);
    receiver->Start();
  }
  recv_process->Start();

  // Capture time by RTP timestamp, written by the encoder thread.
  std::mutex capture_mu;
  std::map<uint32_t, std::pair<int64_t, size_t>> captured;  // -> (ms, index)
  std::atomic<bool> encoder_done{false};
  const int64_t start_ms = rtc::TimeMillis();
  std::atomic<int64_t> encoder_held_ms{0};
  std::atomic<int> keys_answered{0};
  std::thread encoder([&] {
    int64_t due = start_ms;
    for (size_t i = 0; i < source.access_units.size(); ++i) {
      while (rtc::TimeMillis() < due)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // A sanitized receive path on a loaded machine can fall seconds
      // behind a 20 fps stream; its NACK and key-frame timers would then
      // judge the machine, not the protocol. The next frame waits for the
      // link instead, and is stamped when it leaves, as a camera would.
      encoder_held_ms += forward.WaitUntilCaughtUp(5000);
      if (live_encoder) {
        const bool idr = key_requests.wanted.exchange(false);
        const tavo_test::X264Frame f =
            live_encoder->Encode(static_cast<int>(i), idr);
        ThBytes au;
        if (f.keyframe) {
          for (const auto& h : live_encoder->headers())
            au.insert(au.end(), h.bytes.begin(), h.bytes.end());
        }
        for (const auto& n : f.nals)
          au.insert(au.end(), n.bytes.begin(), n.bytes.end());
        EXPECT_FALSE(au.empty()) << "picture " << i << " not coded";
        live.access_units[i] = std::move(au);
        live.keys[i] = f.keyframe;
        keys_answered += idr && f.keyframe;
      }
      const int64_t now = rtc::TimeMillis();
      due = now + 50;
      const uint32_t ts = static_cast<uint32_t>(90000 + (now - start_ms) * 90);
      {
        std::lock_guard<std::mutex> lock(capture_mu);
        captured[ts] = {rtc::TimeMillis(), i};
      }
      EncodedImage image;
      image.buffer = const_cast<uint8_t*>(source.access_units[i].data());
      image.length = source.access_units[i].size();
      image.size = source.access_units[i].size();
      image.timestamp = ts;
      image.capture_time_ms = rtc::TimeMillis();
      image.frame_type =
          source.keys[i] ? EncodedImage::kKey : EncodedImage::kDelta;
      CodecSpecificHeader header;
      header.codec_type = 2;
      header.key = source.keys[i];
      header.pic_id = static_cast<int16_t>(i);
      // x264 codes each P picture from the one before it.
      header.ref_pic_delta = source.keys[i] ? 0 : 1;
      rqse_video_frame extra{};
      extra.frame_byte = 30;
      sender->onEncodedFrame(image, header, nullptr, &extra);
    }
    encoder_done = true;
  });

  // The decode thread.
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* av = avcodec_alloc_context3(codec);
  av->err_recognition = AV_EF_EXPLODE;
  EXPECT_EQ(0, avcodec_open2(av, codec, nullptr));
  AVPacket* pkt = av_packet_alloc();
  AVFrame* picture = av_frame_alloc();
  std::vector<int64_t> latencies;
  std::set<uint32_t> pulled_equal_ts;  // the decode thread's, read after it
  std::atomic<bool> stop_decoding{false};
  std::thread decoder([&] {
    while (!stop_decoding) {
      PulledVideoFrame frame;
      while (receiver->Decode(&frame)) {
        const int64_t now = rtc::TimeMillis();
        std::pair<int64_t, size_t> cap{-1, 0};
        {
          std::lock_guard<std::mutex> lock(capture_mu);
          auto it = captured.find(frame.image.timestamp);
          if (it != captured.end())
            cap = it->second;
        }
        bool ok = true;
        if (cap.first >= 0 && cap.second < counted) {
          ++result.pulled;
          latencies.push_back(now - cap.first);
          if (result.first_frame_ms < 0)
            result.first_frame_ms = now - start_ms;
          const ThBytes& sent = source.access_units[cap.second];
          if (ThUnits(frame.image.buffer, frame.image.length) ==
              ThUnits(sent.data(), sent.size())) {
            ++result.pulled_equal;
            pulled_equal_ts.insert(frame.image.timestamp);
          }
          pkt->data = frame.image.buffer;
          pkt->size = static_cast<int>(frame.image.length);
          ok = avcodec_send_packet(av, pkt) == 0;
          while (ok && avcodec_receive_frame(av, picture) == 0) {
            ++result.decoded;
            av_frame_unref(picture);
          }
          if (!ok)
            ++result.decode_errors;
          if (++counted_pulled == frames)
            all_counted_pulled = true;
        }
        if (frame.image.frame_type == kVideoFrameKey)
          first_key_pulled = true;
        VideoDecodeResult r;
        r.idr_nr = 1;
        r.complete = ok ? 1 : 0;
        r.picture_id = frame.picture_id;
        receiver->OnDecodeResult(r);
        frame = PulledVideoFrame();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  encoder.join();
  // Wait (at most 20 s) until every frame was pulled or nothing more comes.
  const int64_t give_up = rtc::TimeMillis() + 20000;
  int last_pulled = -1;
  int64_t last_change = rtc::TimeMillis();
  while (rtc::TimeMillis() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int pulled = counted_pulled;
    if (pulled >= frames)
      break;
    if (pulled != last_pulled) {
      last_pulled = pulled;
      last_change = rtc::TimeMillis();
    } else if (rtc::TimeMillis() - last_change > options.stall_ms) {
      break;
    }
  }
  stop_decoding = true;
  decoder.join();
  recv_process->Stop();
  forward.Stop();
  back.Stop();
  {
    std::lock_guard<std::mutex> lock(endpoints_mu);
    receiver.reset();
    sender.reset();
  }
  // Drain the decoder.
  avcodec_send_packet(av, nullptr);
  while (avcodec_receive_frame(av, picture) == 0) {
    ++result.decoded;
    av_frame_unref(picture);
  }
  av_frame_free(&picture);
  av_packet_free(&pkt);
  avcodec_free_context(&av);

  result.sent = frames;
  result.fec_sent = fec_sent;
  result.fec_resent = fec_resent;
  result.forward_late_ms = forward.max_late_ms;
  result.key_requests = key_requests.requests;
  result.keys_answered = keys_answered;
  {
    std::set<uint32_t> incomplete;
    for (const auto& [seq, ts] : media_sent) {
      auto frame = captured.find(ts);
      if (frame == captured.end() || frame->second.second >= counted)
        continue;
      if (!delivered.count(seq)) {
        ++result.media_lost_for_good;
        incomplete.insert(ts);
      }
    }
    for (uint32_t ts : incomplete)
      result.rebuilt_frames += static_cast<int>(pulled_equal_ts.count(ts));

    // Which lost media numbers the parity that arrived can rebuild.
    std::set<uint16_t> rebuildable, protected_media;
    for (const auto& [media, parity] : rsfec_groups) {
      protected_media.insert(media.begin(), media.end());
      int lost = 0, arrived = 0;
      for (uint16_t seq : media)
        lost += media_sent.count(seq) && !delivered.count(seq);
      for (uint16_t seq : parity)
        arrived += static_cast<int>(delivered.count(seq));
      if (lost <= arrived)
        rebuildable.insert(media.begin(), media.end());
      else
        ++result.fec_groups_beyond_repair;
    }
    result.fec_groups = static_cast<int>(rsfec_groups.size());
    std::vector<bool> whole(counted, true);
    for (const auto& [seq, ts] : media_sent) {
      auto frame = captured.find(ts);
      if (frame == captured.end() || frame->second.second >= counted)
        continue;
      result.media_unprotected += !protected_media.count(seq);
      if (delivered.count(seq) || rebuildable.count(seq))
        continue;
      whole[frame->second.second] = false;
    }
    result.first_unrebuildable = frames;
    bool chain = true;
    for (size_t i = 0; i < counted; ++i) {
      if (!whole[i])
        result.first_unrebuildable =
            std::min(result.first_unrebuildable, static_cast<int>(i));
      chain = whole[i] && (chain || source.keys[i]);
      result.pullable += chain;
    }
  }
  result.nacked = nacked;
  result.plis = plis;
  result.plis_after_first_key = plis_after;
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    result.latency_p50_ms = latencies[latencies.size() / 2];
    result.latency_max_ms = latencies.back();
  }
  char summary[1024];
  std::snprintf(
      summary, sizeof(summary),
      "loss %.0f%%: sent %d, pulled %d (%d equal to the sent access unit), "
      "decoded %d, decode errors %d, NACKed numbers %d, PLI %d (after the "
      "first key frame %d), first frame at %lld ms, capture-to-pull p50 %lld "
      "ms, max %lld ms; media packets never delivered %d, frames pulled "
      "whole without them %d, FEC packets sent %d (resent %d); media "
      "packets %zu, handed on up to %lld ms late; first frame FEC could not "
      "rebuild #%d, frames FEC leaves pullable %d; RS-FEC groups %d (%d "
      "beyond repair), media packets in none %d; key-frame requests %d, "
      "answered with an IDR %d",
      loss * 100, result.sent, result.pulled, result.pulled_equal,
      result.decoded, result.decode_errors, result.nacked, result.plis,
      result.plis_after_first_key,
      static_cast<long long>(result.first_frame_ms),
      static_cast<long long>(result.latency_p50_ms),
      static_cast<long long>(result.latency_max_ms), result.media_lost_for_good,
      result.rebuilt_frames, result.fec_sent, result.fec_resent,
      media_sent.size(), static_cast<long long>(result.forward_late_ms),
      result.first_unrebuildable, result.pullable, result.fec_groups,
      result.fec_groups_beyond_repair, result.media_unprotected,
      result.key_requests, result.keys_answered);
  std::printf("video call, %s\n", summary);
  std::printf(
      "forward link: longest hand-over %lld us, total %lld us; the encoder "
      "waited %lld ms for it\n",
      static_cast<long long>(forward.max_deliver_us.load()),
      static_cast<long long>(forward.deliver_us.load()),
      static_cast<long long>(encoder_held_ms.load()));
  ::testing::Test::RecordProperty("report", summary);
  return result;
}

int ThFrames() {
  if (const char* s = std::getenv("TAVO_VIDEO_CALL_SECONDS"))
    return std::max(1, std::atoi(s)) * 20;
  return 40;
}

TEST(VideoCallThreadsTest, CleanLinkPullsEverySentAccessUnit) {
  const ThResult r = ThRunCall(ThFrames(), {.loss = 0.0});
  EXPECT_EQ(r.sent, r.pulled);
  EXPECT_EQ(r.pulled, r.pulled_equal);
  EXPECT_EQ(r.sent, r.decoded);
  EXPECT_EQ(0, r.decode_errors);
  EXPECT_EQ(0, r.plis_after_first_key);
}

TEST(VideoCallThreadsTest, FivePercentLossWithNackDecodesNearlyAll) {
  // QP 40, as the ULPFEC variant below: at QP 32 a frame is about 60
  // packets (some 1100 a second), more than a sanitized receive path takes
  // on a busy two-core machine. The link then hands packets on hundreds of
  // milliseconds late, resends reach the receiver after its NACK timeout,
  // and it rightly asks for a key frame. 30 counted frames and their
  // trailer stay inside the first group: a frame still waiting for a resend
  // when the next group's key frame completes is rightly skipped, and the
  // stream's end then reads as a stall that asks for a key frame. What is
  // shown is that NACK recovers the loss.
  const int frames = std::getenv("TAVO_VIDEO_CALL_SECONDS") ? ThFrames() : 30;
  const ThResult r = ThRunCall(frames, {.loss = 0.05, .qp = 40});
  EXPECT_GE(r.decoded * 100, r.sent * 99);
  EXPECT_EQ(r.pulled, r.pulled_equal);
  EXPECT_GT(r.nacked, 0);
  EXPECT_EQ(0, r.plis_after_first_key);
}

// Parity shares the media's sequence numbers. Without picture ids frames
// are chained by number, so a lost parity packet leaves a gap the receiver
// cannot tell from a frame lost whole: the sender resends parity it is
// asked for, and the call goes on without asking for key frames.
TEST(VideoCallThreadsTest, UlpfecWithNackResendsLostParityAndNeverStalls) {
  // QP 40 keeps the packet rate (media and parity) where a sanitized
  // receive path keeps up on a busy machine; at QP 32 (~1500 packets/s)
  // deliveries fall behind and NACKs reach the sender after its history
  // has moved on.
  // 30 counted frames and their trailer stay inside the first group (one
  // key frame): what is shown is the parity's numbers, not how the next
  // group's key frame meets a late frame before it.
  const int frames = std::getenv("TAVO_VIDEO_CALL_SECONDS") ? ThFrames() : 30;
  const ThResult r =
      ThRunCall(frames, {.loss = 0.05, .ulpfec_with_nack = true, .qp = 40});
  EXPECT_GT(r.fec_sent, 0);
  EXPECT_GT(r.fec_resent, 0) << "no parity packet was lost and asked for";
  EXPECT_GE(r.decoded * 100, r.sent * 99);
  EXPECT_EQ(r.pulled, r.pulled_equal);
  EXPECT_EQ(0, r.decode_errors);
  EXPECT_EQ(0, r.plis_after_first_key);
}

// The production setting, RS-FEC with NACK, over the whole call: what the
// parity does not rebuild is resent. QP 40 and 30 frames in the first
// group, as the NACK cases above.
TEST(VideoCallThreadsTest, RsfecWithNackDecodesNearlyAll) {
  const int frames = std::getenv("TAVO_VIDEO_CALL_SECONDS") ? ThFrames() : 30;
  const ThResult r =
      ThRunCall(frames, {.loss = 0.05, .rsfec_with_nack = true, .qp = 40});
  EXPECT_GT(r.fec_sent, 0);
  EXPECT_GE(r.decoded * 100, r.sent * 98);
  EXPECT_EQ(r.pulled, r.pulled_equal);
  EXPECT_EQ(0, r.decode_errors);
}

// No resends at all: what the link loses is either rebuilt from the RS-FEC
// packets or the frame never completes.
TEST(VideoCallThreadsTest, RsfecRebuildsLostMediaWithoutResends) {
  // Short: a frame FEC cannot rebuild stalls the rest until the next key
  // frame, and the frames before it show the repairs.
  const int frames = std::getenv("TAVO_VIDEO_CALL_SECONDS") ? ThFrames() : 16;
  const ThResult r = ThRunCall(frames, {.loss = 0.05,
                                        .rsfec_without_nack = true,
                                        .trailer_frames = 2,
                                        .stall_ms = 700});
  EXPECT_GT(r.fec_sent, 0);
  EXPECT_EQ(0, r.nacked);
  EXPECT_GT(r.media_lost_for_good, 0);
  EXPECT_GT(r.rebuilt_frames, 0);
  // Every frame the parity that arrived could rebuild is pulled, up to the
  // first one it could not: a frame each P picture's successor needs, so
  // the rest wait for the next key frame. With resends assumed (the
  // engine's adapt-NACK switch, on) the generator sends twice the loss as
  // parity, 2 packets for 24: at 5 % loss about one group in nine loses
  // more than that, so most of a 20 fps stream with a key frame every 2 s
  // cannot be pulled without resends, however well the receiver rebuilds.
  EXPECT_GE(r.pulled, r.first_unrebuildable);
  EXPECT_GE(r.pulled, r.pullable);
  EXPECT_EQ(r.pulled, r.pulled_equal);
  EXPECT_EQ(0, r.decode_errors);
}

// The same without the adapt-NACK switch: the generator sizes the parity
// for the loss alone (4 packets for 24 at 5 %) and makes it on its worker,
// so a frame's parity leaves with the last packet of a later frame. Every
// counted media packet must still be in a group, and what the parity that
// arrived can rebuild must be pulled. Even so most of a long call is not
// pulled: at 5 % loss a group of 24 with 4 parity loses more than 4 of its
// 28 packets 1.2 % of the time, a 640x360 frame at QP 32 spans about three
// groups, so some 4-5 % of frames cannot be rebuilt, and each holds back
// the P pictures after it until a key frame. Without a NACK module the
// stream asks for one only after 1.5 s without a decodable frame (and this
// pre-encoded source does not answer), so the periodic key frame ends most
// such stalls.
TEST(VideoCallThreadsTest, RsfecOnTheWorkerProtectsEveryPacketWithoutResends) {
  const int frames = std::getenv("TAVO_VIDEO_CALL_SECONDS") ? ThFrames() : 16;
  const ThResult r = ThRunCall(frames, {.loss = 0.05,
                                        .rsfec_without_nack = true,
                                        .trailer_frames = 2,
                                        .stall_ms = 700,
                                        .adapt_nack_rs = false});
  EXPECT_GT(r.fec_sent, 0);
  EXPECT_EQ(0, r.nacked);
  EXPECT_EQ(0, r.media_unprotected);
  EXPECT_GE(r.pulled, r.first_unrebuildable);
  EXPECT_GE(r.pulled, r.pullable);
  EXPECT_EQ(r.pulled, r.pulled_equal);
  EXPECT_EQ(0, r.decode_errors);
}

// The same link and parity on a live encoder that answers key-frame
// requests, as a camera's would. A frame the parity cannot rebuild still
// holds back the P pictures after it until a key frame comes, periodic or
// asked for; without a NACK module the receiver asks only after 1.5 s
// without a decodable frame, so an answered request shortens a stall only
// when the next periodic key frame is further away than that. The share of
// frames pulled is the figure of a long run (TAVO_VIDEO_CALL_SECONDS).
TEST(VideoCallThreadsTest, RsfecWithoutResendsOnALiveEncoderAnsweringKeys) {
  const int frames = std::getenv("TAVO_VIDEO_CALL_SECONDS") ? ThFrames() : 16;
  const ThResult r = ThRunCall(frames, {.loss = 0.05,
                                        .rsfec_without_nack = true,
                                        .trailer_frames = 2,
                                        .stall_ms = 700,
                                        .adapt_nack_rs = false,
                                        .live_encoder = true});
  EXPECT_GT(r.fec_sent, 0);
  EXPECT_EQ(0, r.nacked);
  EXPECT_EQ(0, r.media_unprotected);
  // Frames are chained from the key frames actually sent, answered ones
  // included: the receiver must take up the stream again at each.
  EXPECT_GE(r.pulled, r.pullable);
  EXPECT_EQ(r.pulled, r.pulled_equal);
  EXPECT_EQ(0, r.decode_errors);
}

}  // namespace webrtc_qos::test_video_call_threads
