// The pusher against a server we did not write (nginx with the rtmp module)
// and checkers we did not write (ffprobe, ffmpeg), with media made at run
// time by libx264 and libavcodec.
#include "output/rtmp/rtmp_pusher.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <x264.h>
}

#include "base/rtc_base/event.h"
#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "gtest/gtest.h"
#include "output/rtmp/flv_tag.h"
#include "output/rtmp/rtmp_test_server.h"
#include "testing/fault_relay.h"
#include "testing/media_probe.h"
#include "testing/nginx_rtmp.h"
#include "testing/peer_check.h"
#include "testing/simulated_clock.h"
#include "testing/subprocess.h"
#include "testing/throttle_proxy.h"

// libx265 (used here through libavcodec to make HEVC fixtures) keeps a few
// frame-filter buffers past encoder close; the leak checker must not blame
// the tests for them.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this hook by its exact C name, so it must stay outside the namespaces.
  // Each entry is one line, and its pattern is matched against the modules and functions in an
  // allocation's stack, so leaks that do not pass through libx265 are still reported.
  return "leak:libx265.so\n";
}

namespace avcore {
namespace {

// One frame lasts exactly 40 ms at this rate, so the tick-to-millisecond conversions below lose
// nothing to rounding.
constexpr int kFps = 25;
// Both sizes must stay even, because the 4:2:0 chroma planes are filled at half of each.
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kSampleRate = 44100;

// One encoded frame in the form the Send calls take: video with 4-byte length prefixes, audio as a
// bare AAC packet without a header. The presentation time is dts_ms + cts_ms.
struct MediaFrame {
  bool video = false;
  std::vector<uint8_t> data;
  int type = 0;  // video: 5 key / 1 delta; audio: 10 config / 0 raw
  int64_t dts_ms = 0;
  int32_t cts_ms = 0;
};

// Draws test picture i. The pattern shifts with i, so successive pictures differ and the encoder
// has real changes to code.
void FillPicture(uint8_t* y,
                 int y_stride,
                 uint8_t* u,
                 uint8_t* v,
                 int c_stride,
                 int i) {
  // Rows are addressed through the stride, which may be larger than the width. Values wrap at 256
  // and give diagonal bands that move with i.
  for (int r = 0; r < kHeight; ++r)
    for (int c = 0; c < kWidth; ++c)
      y[r * y_stride + c] = static_cast<uint8_t>((r + c * 2 + i * 4) & 0xff);
  for (int r = 0; r < kHeight / 2; ++r)
    for (int c = 0; c < kWidth / 2; ++c) {
      u[r * c_stride + c] = static_cast<uint8_t>(128 + ((c + i) & 31));
      // r - i goes negative, but the mask still yields 0 to 31: for r = 0 and i = 1, -1 & 31 is 31
      // and the sample is 159.
      v[r * c_stride + c] = static_cast<uint8_t>(128 + ((r - i) & 31));
    }
}

// H.264 access units of 4-byte length-prefixed NAL units; key frames begin
// with SPS and PPS. B-frames make the composition times non-zero.
std::vector<MediaFrame> EncodeH264(int count) {
  x264_param_t param;
  x264_param_default_preset(&param, "ultrafast", nullptr);
  param.i_width = kWidth;
  param.i_height = kHeight;
  param.i_csp = X264_CSP_I420;
  param.i_fps_num = kFps;
  param.i_fps_den = 1;
  // One timebase tick is one frame, so the picture index can serve as the pts below.
  param.i_timebase_num = 1;
  param.i_timebase_den = kFps;
  param.b_vfr_input = 0;
  // Makes x264 write a 4-byte size before each NAL unit in place of a start code, the layout
  // SendH264 is fed throughout these tests.
  param.b_annexb = 0;
  // Puts SPS and PPS in front of each key frame. The pusher builds its sequence header from them,
  // and FramesThatCannotGoOutAreSkipped reads the SPS at the very start of the first frame.
  param.b_repeat_headers = 1;
  // At most 50 frames between key frames. SeiInsertion relies on this: its 150-frame clip must
  // hold at least two key frames from index 10 on.
  param.i_keyint_max = 2 * kFps;
  // Must come after the preset call, since "ultrafast" turns B-frames off.
  param.i_bframe = 2;
  param.i_bframe_pyramid = X264_B_PYRAMID_NONE;
  param.i_threads = 1;
  param.i_log_level = X264_LOG_NONE;
  param.rc.i_rc_method = X264_RC_CQP;
  param.rc.i_qp_constant = 30;
  // Applied last because it restricts whatever was set before it. Main still allows B-frames,
  // which Baseline would not.
  x264_param_apply_profile(&param, "main");
  x264_t* enc = x264_encoder_open(&param);
  std::vector<MediaFrame> out;
  if (!enc)
    return out;
  x264_picture_t pic, pic_out;
  x264_picture_alloc(&pic, X264_CSP_I420, kWidth, kHeight);
  // Holds an access unit in encoder ticks until all output is in; the shift to a zero start and
  // the conversion to milliseconds follow in one pass.
  struct Raw {
    std::vector<uint8_t> data;
    bool key;
    int64_t pts, dts;
  };
  std::vector<Raw> raw;
  // Joins all NAL units of one access unit into a single buffer. It takes the timing from pic_out,
  // which describes the frame just returned, so it has to run before the next encode call
  // overwrites it.
  auto collect = [&](x264_nal_t* nals, int n) {
    Raw r;
    for (int i = 0; i < n; ++i)
      r.data.insert(r.data.end(), nals[i].p_payload,
                    nals[i].p_payload + nals[i].i_payload);
    r.key = pic_out.b_keyframe;
    r.pts = pic_out.i_pts;
    r.dts = pic_out.i_dts;
    raw.push_back(std::move(r));
  };
  for (int i = 0; i < count; ++i) {
    FillPicture(pic.img.plane[0], pic.img.i_stride[0], pic.img.plane[1],
                pic.img.plane[2], pic.img.i_stride[1], i);
    pic.i_pts = i;
    x264_nal_t* nals;
    int n;
    // The result is the output size in bytes. It is 0 while the encoder holds pictures back for
    // reordering, so the first calls may give nothing; an error is negative and adds no frame
    // either.
    if (x264_encoder_encode(enc, &nals, &n, &pic, &pic_out) > 0)
      collect(nals, n);
  }
  // A null picture makes the encoder release what it still holds. Without this loop the last
  // pictures would be missing, and the recording test counts all 250.
  while (x264_encoder_delayed_frames(enc)) {
    x264_nal_t* nals;
    int n;
    if (x264_encoder_encode(enc, &nals, &n, nullptr, &pic_out) > 0)
      collect(nals, n);
  }
  x264_picture_clean(&pic);
  x264_encoder_close(enc);
  // With B-frames the first dts lies below the first pts, and so below zero. Subtracting it makes
  // the clip start at 0.
  const int64_t dts0 = raw.empty() ? 0 : raw[0].dts;
  for (Raw& r : raw) {
    MediaFrame f;
    f.video = true;
    f.data = std::move(r.data);
    f.type = r.key ? RtmpPusher::kFrameTypeKey : RtmpPusher::kFrameTypeDelta;
    // For example, with a first dts of -1, a frame with dts 4 gets (4 + 1) * 1000 / 25 = 200 ms.
    f.dts_ms = (r.dts - dts0) * 1000 / kFps;
    // The offset is a difference, so the shift by dts0 does not touch it: pts 3 with dts 0 gives
    // 120 ms, while a B-frame whose pts equals its dts gives 0.
    f.cts_ms = static_cast<int32_t>((r.pts - r.dts) * 1000 / kFps);
    out.push_back(std::move(f));
  }
  return out;
}

// AAC-LC frames, the AudioSpecificConfig first (type 10).
std::vector<MediaFrame> EncodeAac(double seconds) {
  std::vector<MediaFrame> out;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!c)
    return out;
  c->sample_rate = kSampleRate;
  av_channel_layout_default(&c->ch_layout, 1);
  // Planar float with a single channel: all samples sit in plane 0, which the loop below fills as
  // an array of float.
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->bit_rate = 64000;
  c->time_base = AVRational{1, kSampleRate};
  // Asks for the AudioSpecificConfig out of band, in extradata, from where it is copied as the
  // first frame.
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(c, codec, nullptr) < 0) {
    avcodec_free_context(&c);
    return out;
  }
  // Keeps the default time 0, so after the stable sort in Interleave it is still ahead of the
  // first raw frame.
  MediaFrame config;
  config.type = RtmpPusher::kAacConfig;
  config.data.assign(c->extradata, c->extradata + c->extradata_size);
  out.push_back(config);

  AVFrame* frame = av_frame_alloc();
  // The frame size is known only once the encoder is open, so the buffer cannot be allocated
  // earlier.
  frame->nb_samples = c->frame_size;
  frame->format = c->sample_fmt;
  av_channel_layout_copy(&frame->ch_layout, &c->ch_layout);
  av_frame_get_buffer(frame, 0);
  AVPacket* pkt = av_packet_alloc();
  // The encoder's priming can give the first packet a negative pts. INT64_MIN marks that no packet
  // has been seen yet; the first pts then becomes the zero point for all the others.
  int64_t first_pts = INT64_MIN;
  auto drain = [&] {
    // Takes packets until the encoder wants more input or, after the flush, reports the end; both
    // are non-zero results.
    while (avcodec_receive_packet(c, pkt) == 0) {
      if (first_pts == INT64_MIN)
        first_pts = pkt->pts;
      MediaFrame f;
      f.data.assign(pkt->data, pkt->data + pkt->size);
      // Packets are 1024 samples apart, so the times run 0, 23, 46, 69 ms: 1024 * 1000 / 44100 is
      // 23.2, and the fraction is dropped from the running total, not summed up packet by packet.
      f.dts_ms = (pkt->pts - first_pts) * 1000 / kSampleRate;
      out.push_back(std::move(f));
      av_packet_unref(pkt);
    }
  };
  const int64_t total = static_cast<int64_t>(seconds * kSampleRate);
  // The last frame is always filled completely, so the sound can run slightly past the request: 10
  // s is 441000 samples, or 430.7 frames, and 431 are sent.
  for (int64_t pos = 0; pos < total; pos += c->frame_size) {
    // The encoder may still hold a reference to the buffer of the previous round. This call gives
    // the frame a buffer of its own in that case, so the samples already handed over are not
    // changed.
    av_frame_make_writable(frame);
    float* s = reinterpret_cast<float*>(frame->data[0]);
    // A 440 Hz tone. The phase comes from the absolute position pos + i, so it runs on without a
    // jump at frame borders.
    for (int i = 0; i < c->frame_size; ++i)
      s[i] = 0.3f * static_cast<float>(
                        sin(2 * 3.14159265 * 440 * (pos + i) / kSampleRate));
    frame->pts = pos;
    avcodec_send_frame(c, frame);
    drain();
  }
  // A null frame starts the flush; the drain after it collects the packets the encoder was still
  // holding.
  avcodec_send_frame(c, nullptr);
  drain();
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&c);
  return out;
}

// Annex B to 4-byte length prefixes.
std::vector<uint8_t> ToLengthPrefixed(const uint8_t* p, size_t n) {
  // The search for 00 00 01 finds both start code lengths, since the 4-byte form only adds a zero
  // in front. That extra zero lands at the end of the preceding unit and is trimmed below.
  std::vector<size_t> starts;  // first byte after each start code
  for (size_t i = 0; i + 2 < n; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      starts.push_back(i + 3);
      // Together with the loop's own increment this moves past the whole start code.
      i += 2;
    }
  }
  std::vector<uint8_t> out;
  for (size_t k = 0; k < starts.size(); ++k) {
    // A unit ends where the next start code begins, the last one at the end of the data. In 00 00
    // 00 01 67 42 00 00 00 01 68 the starts are 4 and 10; the first unit ends at 7, is trimmed to
    // 6, and gets the length 2.
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : n;
    // Trimming zeros loses no content, because a NAL unit never ends in a zero byte.
    while (end > starts[k] && p[end - 1] == 0)
      --end;  // the zero of a 4-byte start code
    const uint32_t len = static_cast<uint32_t>(end - starts[k]);
    // Writes the length with the most significant byte first. The counter has to be signed, as it
    // ends the loop at -8.
    for (int s = 24; s >= 0; s -= 8)
      out.push_back(static_cast<uint8_t>(len >> s));
    out.insert(out.end(), p + starts[k], p + end);
  }
  return out;
}

// HEVC through libavcodec's libx265 wrapper; empty when it is missing.
std::vector<MediaFrame> EncodeHevc(int count) {
  std::vector<MediaFrame> out;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
  AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!c)
    return out;
  c->width = kWidth;
  c->height = kHeight;
  c->time_base = AVRational{1, kFps};
  c->framerate = AVRational{kFps, 1};
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  // Asks for a key frame at least once a second, so a two-second clip exercises both frame types.
  c->gop_size = kFps;
  // Without B-frames decode order is display order, so the drain below uses the packets' dts
  // directly and needs no shift like the one in EncodeH264.
  c->max_b_frames = 0;
  // These options belong to the encoder's private data and take effect only when set before
  // avcodec_open2.
  av_opt_set(c->priv_data, "preset", "ultrafast", 0);
  av_opt_set(c->priv_data, "x265-params", "log-level=none:bframes=0", 0);
  if (avcodec_open2(c, codec, nullptr) < 0) {
    avcodec_free_context(&c);
    return out;
  }
  AVFrame* frame = av_frame_alloc();
  frame->format = c->pix_fmt;
  frame->width = kWidth;
  frame->height = kHeight;
  av_frame_get_buffer(frame, 0);
  AVPacket* pkt = av_packet_alloc();
  auto drain = [&] {
    while (avcodec_receive_packet(c, pkt) == 0) {
      MediaFrame f;
      f.video = true;
      // The libx265 wrapper delivers Annex B data, so each packet is converted to the
      // length-prefixed layout before it is stored.
      f.data = ToLengthPrefixed(pkt->data, pkt->size);
      f.type = (pkt->flags & AV_PKT_FLAG_KEY) ? RtmpPusher::kFrameTypeKey
                                              : RtmpPusher::kFrameTypeDelta;
      f.dts_ms = pkt->dts * 1000 / kFps;
      f.cts_ms = static_cast<int32_t>((pkt->pts - pkt->dts) * 1000 / kFps);
      out.push_back(std::move(f));
      av_packet_unref(pkt);
    }
  };
  for (int i = 0; i < count; ++i) {
    // As in EncodeAac, the encoder may still refer to the previous picture's buffer.
    av_frame_make_writable(frame);
    FillPicture(frame->data[0], frame->linesize[0], frame->data[1],
                frame->data[2], frame->linesize[1], i);
    frame->pts = i;
    avcodec_send_frame(c, frame);
    drain();
  }
  // Flushes the pictures held in the encoder's lookahead; the HEVC test expects exactly as many
  // frames as it asked for.
  avcodec_send_frame(c, nullptr);
  drain();
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&c);
  return out;
}

// Video and audio in decode order, audio first on ties.
std::vector<MediaFrame> Interleave(std::vector<MediaFrame> video,
                                   std::vector<MediaFrame> audio) {
  // Audio goes into the list first. With equal times the stable sort keeps that order, which puts
  // the AAC configuration ahead of everything else at time 0.
  std::vector<MediaFrame> all = std::move(audio);
  for (MediaFrame& f : video)
    all.push_back(std::move(f));
  std::stable_sort(all.begin(), all.end(),
                   [](const MediaFrame& a, const MediaFrame& b) {
                     return a.dts_ms < b.dts_ms;
                   });
  return all;
}

// Sends every frame; the number of sends that failed.
int Push(RtmpPusher* pusher, const std::vector<MediaFrame>& media, bool hevc) {
  // The hevc flag chooses the call for video frames only; audio goes out as AAC either way.
  int failed = 0;
  for (const MediaFrame& f : media) {
    int r;
    if (!f.video) {
      r = pusher->SendAAC(f.data.data(), static_cast<int>(f.data.size()),
                          f.type, f.dts_ms);
    } else if (hevc) {
      r = pusher->SendHevc(f.data.data(), static_cast<int>(f.data.size()),
                           f.type, f.dts_ms, f.cts_ms, 0);
    } else {
      r = pusher->SendH264(f.data.data(), static_cast<int>(f.data.size()),
                           f.type, f.dts_ms, f.cts_ms, 0);
    }
    // The Send calls return 1 for success and 0 for failure. A frame the pusher decides to skip
    // also returns 1, so skipped frames are not counted here.
    failed += r == 0;
  }
  return failed;
}

// A tag as read back from a recording; ts is in milliseconds, and data is the body without the
// 11-byte tag header.
struct FlvTag {
  uint8_t type = 0;
  uint32_t ts = 0;
  std::string data;
};

// Splits a recorded FLV file into its tags. A missing file or a wrong signature gives an empty
// list, and a tag cut off at the end of the file is dropped.
std::vector<FlvTag> ReadFlv(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)),
                    std::istreambuf_iterator<char>());
  std::vector<FlvTag> tags;
  // The 9-byte file header is followed by a 4-byte "previous tag size", so the first tag starts at
  // 13.
  if (bytes.size() < 13 || bytes.compare(0, 3, "FLV") != 0)
    return tags;
  size_t pos = 13;
  auto u8 = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  while (pos + 11 <= bytes.size()) {
    FlvTag t;
    t.type = u8(pos);
    const uint32_t size =
        (u8(pos + 1) << 16) | (u8(pos + 2) << 8) | u8(pos + 3);
    // FLV stores the low 24 bits of the time first and the top 8 bits in a fourth byte: 00 00 50
    // 01 is 0x01000050. The unsigned type keeps the shift by 24 out of the sign bit.
    t.ts = (u8(pos + 4) << 16) | (u8(pos + 5) << 8) | u8(pos + 6) |
           (uint32_t{u8(pos + 7)} << 24);
    if (pos + 11 + size > bytes.size())
      break;
    t.data = bytes.substr(pos + 11, size);
    tags.push_back(std::move(t));
    // Skips the tag header, the body and the 4-byte size that follows each tag.
    pos += 11 + size + 4;
  }
  return tags;
}

using test::Probe;

// The push side's log lines (the front end's channel).
class FrontEndLog : public rtc::LogSink {
 public:
  // Registration happens in the constructor body, once mutex_ and lines_ exist, because a line may
  // arrive from then on. The destructor unregisters before those members are destroyed.
  FrontEndLog() : rtc::LogSink(2) {
    rtc::LogMessage::AddLogToStream(this, rtc::LS_VERBOSE);
  }
  ~FrontEndLog() override { rtc::LogMessage::RemoveLogToStream(this); }
  // Counts the lines that contain the text since this object was made; a line that holds it twice
  // counts once.
  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const std::string& l : lines_)
      n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  // Called on whatever thread logs, hence the lock shared with Count.
  void OnLogMessage(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(message);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Gives each test its own nginx, so stream names and recordings of one test cannot disturb
// another. The suites further down that use plain TEST run against servers inside this process and
// do not need nginx.
class RtmpPusherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVO_REQUIRE_PEERS(test::NginxRtmp::MissingReason());
    TAVO_REQUIRE_PEERS(test::MediaToolsMissingReason());
    server_ = test::NginxRtmp::Start();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use server_
    // without checking it.
    ASSERT_TRUE(server_) << "nginx did not start";
  }
  std::unique_ptr<test::NginxRtmp> server_;
};

// The full path: encode, push, let nginx record, then have ffprobe and ffmpeg judge the file. It
// checks stream parameters, duration, time stamp order, packet counts and that everything decodes.
TEST_F(RtmpPusherTest, TenSecondsOfH264AndAacRecordAndDecode) {
  const std::vector<MediaFrame> media =
      Interleave(EncodeH264(10 * kFps), EncodeAac(10.0));
  // Catches an encoder that produced nothing: 250 video frames or some 430 audio frames alone stay
  // below 600.
  ASSERT_GT(media.size(), 600u);
  RtmpPusher pusher;
  ASSERT_EQ(0, pusher.Connect(server_->Url("av").c_str(), nullptr, nullptr,
                              "FMLE/3.0 (compatible; tavo)"));
  EXPECT_EQ(1, pusher.IsConnected());
  EXPECT_EQ(0, Push(&pusher, media, false));
  EXPECT_EQ(0, pusher.Disconnect());
  EXPECT_EQ(0, pusher.IsConnected());
  // The server is stopped before its recording is read, so the file is no longer being written.
  server_->Stop();

  const std::string rec = server_->Recording("av");
  auto streams = Probe({"-show_entries",
                        "stream=codec_type,codec_name,width,height,sample_rate,"
                        "channels",
                        rec});
  ASSERT_EQ(2u, streams.size()) << server_->ErrorLog();
  std::map<std::string, std::map<std::string, std::string>> by_type;
  // Keyed by type, so the checks do not depend on the order of the streams in the file.
  for (auto& s : streams)
    by_type[s["codec_type"]] = s;
  EXPECT_EQ("h264", by_type["video"]["codec_name"]);
  EXPECT_EQ("320", by_type["video"]["width"]);
  EXPECT_EQ("240", by_type["video"]["height"]);
  EXPECT_EQ("aac", by_type["audio"]["codec_name"]);
  EXPECT_EQ("44100", by_type["audio"]["sample_rate"]);
  EXPECT_EQ("1", by_type["audio"]["channels"]);

  auto format = Probe({"-show_entries", "format=duration", rec});
  ASSERT_EQ(1u, format.size());
  EXPECT_NEAR(10.0, std::stod(format[0]["duration"]), 0.3);

  auto packets = Probe({"-show_entries", "packet=codec_type,pts,dts", rec});
  std::map<std::string, int64_t> last_dts;
  std::map<std::string, int> count;
  int with_cts = 0;
  for (auto& p : packets) {
    const std::string& kind = p["codec_type"];
    const int64_t dts = std::stoll(p["dts"]);
    // The first packet of each kind has no predecessor to compare with; from the second on, the
    // dts must rise strictly within its kind.
    if (count[kind]++ > 0) {
      EXPECT_GT(dts, last_dts[kind]) << kind << " packet " << count[kind];
    }
    last_dts[kind] = dts;
    with_cts += std::stoll(p["pts"]) > dts;
  }
  EXPECT_EQ(10 * kFps, count["video"]);
  // 441000 samples make 430.7 frames of 1024. The margin of 3 leaves room for the encoder's
  // priming and the padded last frame.
  EXPECT_NEAR(10.0 * kSampleRate / 1024, count["audio"], 3);
  EXPECT_GT(with_cts, 0);  // the B-frames' composition times arrived

  EXPECT_EQ("", test::DecodeErrors(rec));
}

// Sends the frames until `seconds` have passed, each at its time when
// `paced`, else as fast as the link takes them; the sends that failed.
int PushFor(RtmpPusher* pusher,
            const std::vector<MediaFrame>& media,
            double seconds,
            bool paced) {
  const auto start = std::chrono::steady_clock::now();
  const auto end =
      start + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  int failed = 0;
  for (const MediaFrame& f : media) {
    // Sleeps until the frame is due but never past the end, so a frame due later wakes at the end
    // and the check below leaves the loop.
    if (paced) {
      std::this_thread::sleep_until(
          std::min(end, start + std::chrono::milliseconds(f.dts_ms)));
    }
    // Checked only between frames: a send that blocks can carry the loop past the end by the
    // length of that one send.
    if (std::chrono::steady_clock::now() >= end)
      break;
    const int r =
        f.video
            ? pusher->SendH264(f.data.data(), static_cast<int>(f.data.size()),
                               f.type, f.dts_ms, f.cts_ms, 0)
            : pusher->SendAAC(f.data.data(), static_cast<int>(f.data.size()),
                              f.type, f.dts_ms);
    failed += r == 0;
  }
  return failed;
}

// The send figures a bitrate control reads, of two pushers in one process
// at once: one on a thin link, one on an open one. Each reads its own
// session's figures, and the mean send time is in ms (a send that waits for
// a thin link takes some ms, not thousands).
TEST_F(RtmpPusherTest, SendFiguresAreEachSessionsOwn) {
  const std::vector<MediaFrame> media =
      Interleave(EncodeH264(10 * kFps), EncodeAac(10.0));
  auto proxy = test::ThrottleProxy::Start(server_->port(), 16384);
  ASSERT_TRUE(proxy);
  // Set before connecting, so the thin session runs at the low rate from its first byte.
  proxy->SetRate(400000);  // under the media's rate: the link stays full
  RtmpPusher thin;
  RtmpPusher open;
  ASSERT_EQ(0, thin.Connect(("rtmp://127.0.0.1:" +
                             std::to_string(proxy->port()) + "/live/thin")
                                .c_str(),
                            nullptr, nullptr, "FMLE/3.0 (compatible; tavo)"));
  ASSERT_EQ(0, open.Connect(server_->Url("open").c_str(), nullptr, nullptr,
                            "FMLE/3.0 (compatible; tavo)"));
  // Starts at -1, so that the check for 0 passes only if the sender has really run. It is read
  // after the join, which makes a plain int enough.
  int open_failed = -1;
  std::thread open_sender(
      [&] { open_failed = PushFor(&open, media, 3.0, /*paced=*/true); });
  // Runs on this thread while open_sender pushes the other session. The overlap is the point:
  // figures kept in shared state would mix.
  EXPECT_EQ(0, PushFor(&thin, media, 3.0, /*paced=*/false));
  open_sender.join();
  EXPECT_EQ(0, open_failed);

  const int thin_delay_ms = thin.GetSocketSendDelayMs();
  const int open_delay_ms = open.GetSocketSendDelayMs();
  // The lower bound shows that waiting was measured at all, the upper one that the unit is right;
  // the open session must stay below the thin one.
  EXPECT_GE(thin_delay_ms, 2);
  EXPECT_LE(thin_delay_ms, 2000);
  EXPECT_LT(open_delay_ms, thin_delay_ms);
  // The thin link's send buffer stays full; the open one drains at once.
  const int thin_queued = thin.GetSocketPendingBytes();
  const int open_queued = open.GetSocketPendingBytes();
  EXPECT_GT(thin_queued, 16384);
  EXPECT_LT(open_queued, thin_queued / 4);

  proxy->SetRate(0);
  // Abort comes first so that closing does not wait for the bytes still queued on the thin link.
  thin.Abort();
  thin.Disconnect();
  EXPECT_EQ(0, open.Disconnect());
}

// Checks the FLV packing of HEVC by hand, then rebuilds the Annex B stream from the sequence
// header and the frames, so that ffprobe can confirm that what was sent decodes.
TEST_F(RtmpPusherTest, HevcTagsCarryTheStreamThatDecodes) {
  std::vector<MediaFrame> video = EncodeHevc(2 * kFps);
  if (video.empty())
    TAVO_REQUIRE_PEERS("libavcodec has no libx265 encoder");
  RtmpPusher pusher;
  ASSERT_EQ(0, pusher.Connect(server_->Url("hevc").c_str(), nullptr, nullptr,
                              "FMLE/3.0"));
  EXPECT_EQ(0, Push(&pusher, video, true));
  pusher.Disconnect();
  server_->Stop();

  // FFmpeg 5.1 does not read codec id 12 from FLV: take the tags apart here
  // and hand the elementary stream to ffprobe.
  std::string annexb;
  int frames = 0;
  bool saw_header = false;
  for (const FlvTag& t : ReadFlv(server_->Recording("hevc"))) {
    // Only video tags (type 9) count. Their body starts with five bytes: frame type and codec,
    // packet type, and a 3-byte composition time.
    if (t.type != 9 || t.data.size() < 5)
      continue;
    ASSERT_EQ(12, t.data[0] & 0x0f);
    const uint8_t* d = reinterpret_cast<const uint8_t*>(t.data.data());
    // Packet type 0 is the sequence header; the rest of the loop body handles frames.
    if (d[1] == 0) {
      saw_header = true;
      // High nibble 1 is a key frame, low nibble 12 is the codec id: 0x1C.
      EXPECT_EQ(0x1C, d[0]);
      // 5 + 23 bytes, then three arrays of one unit each.
      size_t pos = 28;
      // 28 bytes of fixed fields plus three array headers of 5 bytes each make 43. Adding the
      // three unit lengths must give the size of the tag exactly, so stray bytes at the end would
      // be noticed.
      size_t total = 43;
      for (int a = 0; a < 3; ++a) {
        // The arrays must come in the order VPS, SPS, PPS, which are NAL unit types 32, 33 and 34.
        EXPECT_EQ(0x20 + a, d[pos]);
        // The array header is one type byte, a 2-byte unit count and this 2-byte length; the unit
        // follows at pos + 5.
        const size_t len = (d[pos + 3] << 8) | d[pos + 4];
        // The explicit length is needed: without it the string would end at the first zero byte
        // and be empty.
        annexb += std::string("\0\0\0\1", 4);
        annexb.append(t.data, pos + 5, len);
        pos += 5 + len;
        total += len;
      }
      EXPECT_EQ(total, t.data.size());
      continue;
    }
    ++frames;
    // The first frame has to be a key frame. Later ones may be either kind, but the whole byte
    // must then be 0x1C or 0x2C.
    EXPECT_EQ(frames == 1 ? 0x1C : (d[0] & 0xF0) == 0x10 ? 0x1C : 0x2C, d[0]);
    for (size_t pos = 5; pos + 4 <= t.data.size();) {
      const size_t len = (uint32_t{d[pos]} << 24) | (d[pos + 1] << 16) |
                         (d[pos + 2] << 8) | d[pos + 3];
      // Stops the test at a length that runs past the tag, before it is used to copy.
      ASSERT_LE(pos + 4 + len, t.data.size());
      annexb += std::string("\0\0\0\1", 4);
      annexb.append(t.data, pos + 4, len);
      pos += 4 + len;
    }
  }
  EXPECT_TRUE(saw_header);
  EXPECT_EQ(2 * kFps, frames);
  const std::string es = server_->folder() + "/out.hevc";
  // The temporary stream is closed at the end of this statement, so the file is complete when
  // ffprobe opens it.
  std::ofstream(es, std::ios::binary) << annexb;
  // With -count_frames ffprobe decodes the whole stream, so the number it reports is of frames
  // decoded, not just of packets found.
  auto streams = Probe({"-count_frames", "-show_entries",
                        "stream=codec_name,width,height,nb_read_frames", "-f",
                        "hevc", es});
  ASSERT_EQ(1u, streams.size());
  EXPECT_EQ("hevc", streams[0]["codec_name"]);
  EXPECT_EQ("320", streams[0]["width"]);
  EXPECT_EQ("240", streams[0]["height"]);
  EXPECT_EQ(std::to_string(2 * kFps), streams[0]["nb_read_frames"]);
}

// Runs Connect through a table of URLs and checks the return code, the connection state and the
// failure text together.
TEST_F(RtmpPusherTest, ConnectResults) {
  int refused_port;
  {
    // A port nobody listens on.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one. The socket never listens and is closed
    // again, so a connect to that port is refused.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    refused_port = ntohs(addr.sin_port);
    close(fd);
  }
  const std::string long_url = server_->Url(std::string(1100, 's'));
  const std::string long_flash_ver(200, 'f');
  const std::string refused = "127.0.0.1:" + std::to_string(refused_port);
  // In these cases -1 is an overlong version string, -2 a URL that cannot be used, -3 a host that
  // cannot be resolved or reached, -4 a server that ended the session, and 0 success.
  const struct {
    std::string url;
    const char* flash_ver;
    int expected;
    std::string failure;  // what LastFailure() holds; "" when it is empty
  } kCases[] = {
      // A URL the client cannot take is refused with its reason, before
      // any connection: none of these is a lack of memory.
      {"rtmp://", "v", -2, "no host in the URL"},
      {"rtmp:///live/s", "v", -2, "no host in the URL"},
      {"rtmp://127.0.0.1:99999/live/s", "v", -2,
       "the port 99999 is not a number from 1 to 65535"},
      {long_url, "v", -2, "bytes long; at most 1023 are taken"},
      {"rtmp://h/live/s", "v", -3, "cannot resolve host \"h\""},
      {"rtmp://h", "v", -2, "no stream name in the URL"},
      {server_->Url("s"), long_flash_ver.c_str(), -1, ""},
      {"rtmp:/127.0.0.1/live/s", "v", -2, "no \"://\" in the URL"},
      {"rtmp://" + refused + "/live/s", "v", -3,
       "cannot connect to " + refused + " (Connection refused)"},
      {"rtmp://nohost.invalid/live/s", "v", -3,
       "cannot resolve host \"nohost.invalid\" ("},
      // The test server hangs up on an application it does not serve.
      {server_->Url("s", "nosuchapp"), "v", -4,
       "127.0.0.1:" + std::to_string(server_->port()) +
           " closed the connection"},
      {server_->Url("s"), "v", 0, ""},
  };
  for (const auto& c : kCases) {
    // The trace is cut to 60 characters because one of the URLs is over 1100 long.
    SCOPED_TRACE(c.url.substr(0, 60));
    // A new pusher for each case, so that no failure text or state carries over.
    RtmpPusher pusher;
    EXPECT_EQ(c.expected,
              pusher.Connect(c.url.c_str(), nullptr, nullptr, c.flash_ver));
    EXPECT_EQ(c.expected == 0 ? 1 : 0, pusher.IsConnected());
    // The cause names the host or carries the server's reason.
    if (c.failure.empty())
      EXPECT_EQ("", pusher.LastFailure());
    else
      EXPECT_NE(std::string::npos, pusher.LastFailure().find(c.failure))
          << pusher.LastFailure();
  }
}

// A server that takes the connection and never answers: the connect ends
// at its time-out saying so (it closed nothing), and a stop from another
// thread ends the wait at once.
TEST(RtmpPusherMessagesTest, SilentServerIsNoAnswerAndAStopEndsTheWait) {
  // Reads the client's C0 and C1, then keeps reading without answering. The client sees neither a
  // reply nor a close, and the loop ends when the client closes its side.
  auto silent = [](RtmpSession* s) {
    char c0c1[1 + RTMP_SIG_SIZE];
    ReadN(s, c0c1, sizeof(c0c1));
    char byte;
    while (recv(s->m_sb.sb_socket, &byte, 1, 0) > 0) {
    }
  };
  {
    test_server::ScriptedServer server(silent);
    RtmpPusher pusher;
    // 1000 ms is also what the expected message below shows as "1 s".
    pusher.SetConnectTimeout(1000);
    const std::string url =
        "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live/s";
    const int64_t start = rtc::TimeMillis();
    EXPECT_NE(0, pusher.Connect(url.c_str(), nullptr, nullptr, "v"));
    EXPECT_LT(rtc::TimeMillis() - start, 3000);
    EXPECT_EQ(
        "no answer from 127.0.0.1:" + std::to_string(server.port()) + " in 1 s",
        pusher.LastFailure());
    pusher.Disconnect();
  }
  {
    test_server::ScriptedServer server(silent);
    RtmpPusher pusher;
    const std::string url =
        "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live/s";
    std::thread stop([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      pusher.Abort();
    });
    const int64_t start = rtc::TimeMillis();
    EXPECT_NE(0, pusher.Connect(url.c_str(), nullptr, nullptr, "v"));
    // 300 ms before the stop plus one second to react; the time-out is not shortened here, so
    // returning this early is due to Abort.
    EXPECT_LT(rtc::TimeMillis() - start, 1300);
    stop.join();
    pusher.Disconnect();
  }
}

// A SOCKS proxy that refuses the target, or is not there: the failure
// names the proxy, not the target.
TEST(RtmpPusherMessagesTest, RefusingSocksProxyIsNamed) {
  test_server::ScriptedServer proxy([](RtmpSession* s) {
    // A SOCKS4 request is 8 bytes plus the zero that ends an empty user name, so MSG_WAITALL waits
    // for all 9.
    char request[9];
    if (recv(s->m_sb.sb_socket, request, sizeof(request), MSG_WAITALL) != 9)
      return;
    // In a SOCKS4 reply the second byte is the result. 91 means rejected, and the failure text
    // must show that number.
    const char refused[8] = {0, 91, 0, 0, 0, 0, 0, 0};
    // Without MSG_NOSIGNAL, a peer that has already closed would raise SIGPIPE and end the whole
    // test program.
    send(s->m_sb.sb_socket, refused, sizeof(refused), MSG_NOSIGNAL);
  });
  const std::string socks = "127.0.0.1:" + std::to_string(proxy.port());
  RtmpPusher pusher;
  // The proxy is passed inside the URL string, as an option after a space.
  const std::string url = "rtmp://127.0.0.1:1935/live/s socks=" + socks;
  EXPECT_NE(0, pusher.Connect(url.c_str(), nullptr, nullptr, "v"));
  EXPECT_EQ("the SOCKS proxy " + socks +
                " refused the connection to 127.0.0.1:1935 (code 91)",
            pusher.LastFailure());
  proxy.Join();
  // Nothing listens there any more.
  RtmpPusher again;
  EXPECT_NE(0, again.Connect(url.c_str(), nullptr, nullptr, "v"));
  // Only the beginning is compared, because the text in the parentheses is the system's own
  // reason.
  EXPECT_EQ(0u, again.LastFailure().find("cannot connect to the SOCKS proxy " +
                                         socks + " ("))
      << again.LastFailure();
}

// A second publisher of a stream name the server already carries is
// refused by the server; the refusal ends the connect at once, with the
// server's reason, rather than at the connect time-out.
TEST_F(RtmpPusherTest, TakenStreamNameIsRefusedAtOnceWithTheReason) {
  // Stays connected for the whole test and so keeps the stream name taken.
  RtmpPusher first;
  ASSERT_EQ(
      0, first.Connect(server_->Url("taken").c_str(), nullptr, nullptr, "v"));
  RtmpPusher second;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(
      -4, second.Connect(server_->Url("taken").c_str(), nullptr, nullptr, "v"));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  // The connect time-out is 10 s; the refusal comes in one round trip.
  EXPECT_LT(ms, 3000);
  EXPECT_NE(std::string::npos,
            second.refusal().find("NetStream.Publish.BadName"))
      << second.refusal();
  EXPECT_EQ(second.refusal(), second.LastFailure());
  EXPECT_EQ(0, second.IsConnected());
  // The refusal must leave the first session as it was: still connected and with no refusal of its
  // own.
  EXPECT_EQ("", first.refusal());
  EXPECT_EQ(1, first.IsConnected());
}

// Feeds the pusher frames it must not send and checks the log lines, then uses the sink's record
// to prove that only the good frames arrived, byte for byte.
TEST(RtmpPusherMessagesTest, FramesThatCannotGoOutAreSkipped) {
  FrontEndLog log;
  const std::vector<MediaFrame> video = EncodeH264(kFps);
  ASSERT_EQ(RtmpPusher::kFrameTypeKey, video[0].type);
  ASSERT_EQ(RtmpPusher::kFrameTypeDelta, video[1].type);
  test_server::PublishSink sink;
  RtmpPusher pusher;
  ASSERT_EQ(0, pusher.Connect(sink.Url("skip").c_str(), nullptr, nullptr, "v"));
  const MediaFrame& delta = video[1];
  // No key frame has gone out yet, so a player could not decode this frame. It is ignored, yet the
  // result is 1, because the session itself is fine.
  EXPECT_EQ(1,
            pusher.SendH264(delta.data.data(), delta.data.size(), 1, 0, 0, 0));
  EXPECT_EQ(
      1, log.Count("without send m_ppsSpsSend, ignore current video packet"));

  // An SPS length of 1025, and one that runs past the frame.
  for (uint32_t bad : {1025u, 64u}) {
    // The first four bytes are the length: 1025 becomes 00 00 04 01 and 64 becomes 00 00 00 40.
    // The frame has 12 bytes, enough to pass the minimum of 11, so the length check is what stops
    // it.
    std::vector<uint8_t> frame = {0,
                                  0,
                                  static_cast<uint8_t>(bad >> 8),
                                  static_cast<uint8_t>(bad),
                                  0x67,
                                  1,
                                  2,
                                  3,
                                  4,
                                  5,
                                  6,
                                  7};
    EXPECT_EQ(1, pusher.SendH264(frame.data(), frame.size(), 5, 0, 0, 0));
    EXPECT_EQ(1, pusher.SendHevc(frame.data(), frame.size(), 5, 0, 0, 0));
    EXPECT_EQ(1, log.Count("sps len error, len=" + std::to_string(bad)));
    EXPECT_EQ(1, log.Count("vps len error, len=" + std::to_string(bad)));
  }
  const uint8_t tiny[4] = {0, 0, 0, 0};
  EXPECT_EQ(1, pusher.SendH264(tiny, 4, 5, 0, 0, 0));
  EXPECT_EQ(
      1,
      log.Count("send h264 error, data is null or data len is less than 11"));
  // 9 is neither the key nor the delta type, so both video calls skip the frame.
  EXPECT_EQ(1, pusher.SendH264(video[0].data.data(), video[0].data.size(), 9, 0,
                               0, 0));
  EXPECT_EQ(1, pusher.SendHevc(video[0].data.data(), video[0].data.size(), 9, 0,
                               0, 0));
  EXPECT_EQ(1, pusher.SendAAC(tiny, 0, 0, 0));
  EXPECT_EQ(1, log.Count("audio data send data len error"));

  // None of that reached the server: the first key frame opens the stream
  // with the sequence header at time 0; changed parameter sets resend it at
  // the frame's time; time stamps keep 31 bits.
  const MediaFrame& key = video[0];
  EXPECT_EQ(1, pusher.SendH264(key.data.data(), key.data.size(), 5, 80, 40, 0));
  EXPECT_EQ(
      1, pusher.SendH264(delta.data.data(), delta.data.size(), 1, 120, 0, 0));
  // These are the same parameter sets as before, but the last argument is 1 here and the sequence
  // header goes out again. Of the time 2^31 + 200 the low 31 bits remain, which is 200.
  EXPECT_EQ(1, pusher.SendH264(key.data.data(), key.data.size(), 5,
                               (int64_t{1} << 31) + 200, 0, 1));
  pusher.Disconnect();
  // Waits until the sink has finished with the closed connection, so its record is complete when
  // read.
  sink.Join();

  const std::vector<test_server::Message> media = sink.Media(0);
  // Sequence header, key frame, delta frame, the repeated sequence header and the second key
  // frame.
  ASSERT_EQ(5u, media.size());
  const uint32_t sps_len = (key.data[0] << 24) | (key.data[1] << 16) |
                           (key.data[2] << 8) | key.data[3];
  const std::string sps(reinterpret_cast<const char*>(key.data.data()) + 4,
                        sps_len);
  // 0x17 is a key frame with AVC, then packet type 0, three bytes of composition time and the
  // configuration version 1. The length is given because of the zero bytes inside.
  const std::string head("\x17\x00\x00\x00\x00\x01", 6);
  EXPECT_EQ(head, media[0].body.substr(0, 6));
  // Profile, compatibility flags and level are copied from bytes 1 to 3 of the SPS.
  EXPECT_EQ(sps.substr(1, 3), media[0].body.substr(6, 3));
  // 0xFF says that NAL lengths take 4 bytes, 0xE1 that one SPS follows. Its 2-byte length sits at
  // 11, so the SPS itself starts at 13.
  EXPECT_EQ(std::string("\xFF\xE1", 2), media[0].body.substr(9, 2));
  EXPECT_EQ(sps, media[0].body.substr(13, sps_len));
  EXPECT_EQ(0u, media[0].timestamp);
  // Packet type 1 and the composition time 40 (0x28), followed by the frame exactly as it was
  // passed in, parameter sets included.
  EXPECT_EQ(std::string("\x17\x01\x00\x00\x28", 5) +
                std::string(key.data.begin(), key.data.end()),
            media[1].body);
  EXPECT_EQ(80u, media[1].timestamp);
  EXPECT_EQ(std::string("\x27\x01", 2), media[2].body.substr(0, 2));
  EXPECT_EQ(120u, media[2].timestamp);
  EXPECT_EQ(media[0].body, media[3].body);
  EXPECT_EQ(200u, media[3].timestamp);
  EXPECT_EQ(200u, media[4].timestamp);
  for (const auto& m : media) {
    EXPECT_EQ(9, m.type);
    EXPECT_EQ(4, m.channel);
  }
}

// Frames stamped less than a millisecond apart (a burst of late frames)
// still go out with rising time stamps, as a player's demuxer requires.
TEST(RtmpPusherMessagesTest, VideoTimeStampsKeepRising) {
  const std::vector<MediaFrame> video = EncodeH264(kFps);
  const MediaFrame& key = video[0];
  const MediaFrame& delta = video[1];
  test_server::PublishSink sink;
  RtmpPusher pusher;
  ASSERT_EQ(0, pusher.Connect(sink.Url("rise").c_str(), nullptr, nullptr, "v"));
  EXPECT_EQ(1, pusher.SendH264(key.data.data(), key.data.size(), 5, 80, 0, 0));
  // A time that does not rise is replaced by the last one sent plus 1: 80, 80 and 79 after 80 go
  // out as 81, 82 and 83. 200 is already above 83 and stays as it is.
  for (int64_t ms : {80, 80, 79, 200}) {
    EXPECT_EQ(
        1, pusher.SendH264(delta.data.data(), delta.data.size(), 1, ms, 0, 0));
  }
  pusher.Disconnect();
  sink.Join();

  const std::vector<test_server::Message> media = sink.Media(0);
  ASSERT_EQ(6u, media.size());  // the sequence header and five frames
  std::vector<uint32_t> stamps;
  // Starts at 1 to leave out the sequence header.
  for (size_t i = 1; i < media.size(); ++i)
    stamps.push_back(media[i].timestamp);
  EXPECT_EQ((std::vector<uint32_t>{80, 81, 82, 83, 200}), stamps);
}

// SEI messages go into the next frames that qualify, and the callback fires
// once, when the first goes out.
TEST_F(RtmpPusherTest, SeiInsertion) {
  const std::vector<MediaFrame> video = EncodeH264(6 * kFps);
  RtmpPusher pusher;
  ASSERT_EQ(0,
            pusher.Connect(server_->Url("sei").c_str(), nullptr, nullptr, "v"));
  // User data with start-code patterns inside.
  const std::vector<uint8_t> any = {'a', 0, 0, 1, 0, 0, 0, 'z'};
  const std::vector<uint8_t> keys = {'k', 0, 0, 3, 'k'};
  // Atomic, so the count holds whichever thread the callback runs on.
  std::atomic<int> sent{0};
  auto count = [](void* user) { ++*static_cast<std::atomic<int>*>(user); };
  // Sizes from 1 to 4000 are taken: 0 and 4001 are refused with -1, while 4000 passes below.
  EXPECT_EQ(-1,
            pusher.SetSeiInfo(any.data(), 0, 1, 0, false, false, count, &sent));
  std::vector<uint8_t> big(4001, 'b');
  EXPECT_EQ(-1, pusher.SetSeiInfo(big.data(), 4001, 1, 0, false, false, count,
                                  &sent));
  // A message for zero frames and a null pointer are both accepted without effect; the count of 1
  // at frame 10 shows that neither fired the callback.
  EXPECT_EQ(
      0, pusher.SetSeiInfo(big.data(), 4000, 0, 0, false, false, count, &sent));
  EXPECT_EQ(0,
            pusher.SetSeiInfo(nullptr, 10, 1, 0, false, false, count, &sent));
  // To be carried by the next three frames of either type.
  ASSERT_EQ(0, pusher.SetSeiInfo(any.data(), any.size(), 3, 0, false, false,
                                 count, &sent));
  for (size_t i = 0; i < video.size(); ++i) {
    if (i == 10) {
      // Three frames have carried the first message by now, but the callback fires per message,
      // not per frame.
      EXPECT_EQ(1, sent.load());
      // With the two flags set, this message waits for key frames and goes into the next two of
      // them.
      ASSERT_EQ(0, pusher.SetSeiInfo(keys.data(), keys.size(), 2, 0, true, true,
                                     count, &sent));
    }
    const MediaFrame& f = video[i];
    ASSERT_EQ(1, pusher.SendH264(f.data.data(), f.data.size(), f.type, f.dts_ms,
                                 f.cts_ms, 0));
  }
  EXPECT_EQ(2, sent.load());
  pusher.Disconnect();
  server_->Stop();

  // Which recorded frames carry which message.
  std::vector<int> with_any, with_keys;
  int frame = 0;
  for (const FlvTag& t : ReadFlv(server_->Recording("sei"))) {
    // Leaving out the sequence header (packet type 0) keeps the frame counter in step with the
    // indices of the video vector.
    if (t.type != 9 || t.data.size() < 5 || t.data[1] != 1)
      continue;
    const uint8_t* d = reinterpret_cast<const uint8_t*>(t.data.data());
    for (size_t pos = 5; pos + 4 <= t.data.size();) {
      const size_t len = (uint32_t{d[pos]} << 24) | (d[pos + 1] << 16) |
                         (d[pos + 2] << 8) | d[pos + 3];
      // NAL type 6 is SEI. The minimum length makes sure that the fixed offsets used below exist.
      if ((d[pos + 4] & 0x1f) == 6 && len > 20) {
        // Un-escape and compare the message's user data.
        std::vector<uint8_t> rbsp;
        int zeros = 0;
        for (size_t i = pos + 5; i < pos + 4 + len; ++i) {
          // In a NAL unit a 3 after two zeros is an inserted escape byte and is dropped. The 0 0 3
          // in keys therefore travels as 0 0 3 3: the first 3 goes, the second is kept as data.
          if (zeros >= 2 && d[i] == 3) {
            zeros = 0;
            continue;
          }
          zeros = d[i] == 0 ? zeros + 1 : 0;
          rbsp.push_back(d[i]);
        }
        // Skips the payload type, the size byte and a 16-byte identifier, and leaves out the
        // trailing bits in the last byte. Byte 2 starts the identifier, and it must differ between
        // the two messages.
        const std::vector<uint8_t> user(rbsp.begin() + 18, rbsp.end() - 1);
        if (user == any && rbsp[2] == 0x20)
          with_any.push_back(frame);
        if (user == keys && rbsp[2] == 0x3E)
          with_keys.push_back(frame);
      }
      pos += 4 + len;
    }
    ++frame;
  }
  EXPECT_EQ((std::vector<int>{0, 1, 2}), with_any);
  std::vector<int> later_keys;
  // The second message was set just before frame 10, so only key frames from there on can carry
  // it.
  for (size_t i = 10; i < video.size(); ++i) {
    if (video[i].type == RtmpPusher::kFrameTypeKey)
      later_keys.push_back(static_cast<int>(i));
  }
  ASSERT_GE(later_keys.size(), 2u);
  EXPECT_EQ((std::vector<int>{later_keys[0], later_keys[1]}), with_keys);

  int code;
  std::string err;
  // With -xerror ffmpeg stops with a non-zero code at the first error, which shows that the
  // inserted units leave the stream decodable.
  test::RunProgram({"ffmpeg", "-v", "error", "-xerror", "-i",
                    server_->Recording("sei"), "-f", "null", "-"},
                   &code, &err);
  EXPECT_EQ(0, code) << err;
}

TEST(RtmpPusherMessagesTest, AacConfigurationOpensEveryNewConnection) {
  const std::vector<MediaFrame> audio = EncodeAac(0.5);
  ASSERT_GT(audio.size(), 10u);
  const MediaFrame& config = audio[0];
  // The sink serves two connections in turn; Media(0) and Media(1) are their separate records.
  test_server::PublishSink sink(2);
  RtmpPusher pusher;
  // A raw frame before any configuration goes out as it is.
  ASSERT_EQ(0, pusher.Connect(sink.Url("a").c_str(), nullptr, nullptr, "v"));
  EXPECT_EQ(1,
            pusher.SendAAC(audio[1].data.data(), audio[1].data.size(), 0, 0));
  EXPECT_EQ(1, pusher.SendAAC(config.data.data(), config.data.size(), 10, 0));
  EXPECT_EQ(1,
            pusher.SendAAC(audio[2].data.data(), audio[2].data.size(), 0, 23));
  pusher.Disconnect();
  // The next connection announces the cached configuration itself.
  ASSERT_EQ(0, pusher.Connect(sink.Url("a").c_str(), nullptr, nullptr, "v"));
  EXPECT_EQ(1,
            pusher.SendAAC(audio[3].data.data(), audio[3].data.size(), 0, 46));
  EXPECT_EQ(1,
            pusher.SendAAC(audio[4].data.data(), audio[4].data.size(), 0, 69));
  pusher.Disconnect();
  sink.Join();

  auto bodies = [&](int connection) {
    std::vector<std::string> out;
    for (const auto& m : sink.Media(connection))
      out.push_back(m.body);
    return out;
  };
  auto raw = [&](int i) {
    // 0xAF is the fixed first byte of AAC audio in FLV, whatever the real rate and channel count.
    // The second byte is 1 for a raw frame and 0 for the configuration.
    return std::string("\xAF\x01", 2) +
           std::string(audio[i].data.begin(), audio[i].data.end());
  };
  const std::string header =
      std::string("\xAF\x00", 2) +
      std::string(config.data.begin(), config.data.end());
  EXPECT_EQ((std::vector<std::string>{raw(1), header, raw(2)}), bodies(0));
  EXPECT_EQ((std::vector<std::string>{header, raw(3), raw(4)}), bodies(1));
  // The announced configuration carries the time of the frame that triggered it, not 0.
  EXPECT_EQ(46u, sink.Media(1)[0].timestamp);
}

TEST_F(RtmpPusherTest, ServerGoingAwayEndsInACleanFailure) {
  const std::vector<MediaFrame> media =
      Interleave(EncodeH264(10 * kFps), EncodeAac(10.0));
  RtmpPusher pusher;
  ASSERT_EQ(
      0, pusher.Connect(server_->Url("gone").c_str(), nullptr, nullptr, "v"));
  size_t i = 0;
  // Establishes a working session first: each of these 100 sends has to succeed.
  for (; i < 100; ++i) {
    const MediaFrame& f = media[i];
    ASSERT_EQ(1, f.video ? pusher.SendH264(f.data.data(), f.data.size(), f.type,
                                           f.dts_ms, f.cts_ms, 0)
                         : pusher.SendAAC(f.data.data(), f.data.size(), f.type,
                                          f.dts_ms));
  }
  server_->Kill();
  int failures = 0;
  // The first sends after the kill may still succeed, as the kernel can take the bytes before it
  // learns of the loss. The loop ends when the pusher itself reports the session closed.
  for (; i < media.size() && pusher.IsConnected(); ++i) {
    const MediaFrame& f = media[i];
    const int r = f.video ? pusher.SendH264(f.data.data(), f.data.size(),
                                            f.type, f.dts_ms, f.cts_ms, 0)
                          : pusher.SendAAC(f.data.data(), f.data.size(), f.type,
                                           f.dts_ms);
    failures += r == 0;
  }
  EXPECT_EQ(0, pusher.IsConnected());
  // Exactly one, because the send that notices the loss also closes the session, and the loop then
  // stops.
  EXPECT_EQ(1, failures);
  // Sends after the loss fail without touching a socket; connecting again
  // finds nobody.
  const MediaFrame& key = media[0].video ? media[0] : media[1];
  EXPECT_EQ(0, pusher.SendH264(key.data.data(), key.data.size(), 5, 0, 0, 0));
  EXPECT_EQ(
      -3, pusher.Connect(server_->Url("gone").c_str(), nullptr, nullptr, "v"));
  EXPECT_EQ(0, pusher.Disconnect());
}

// A server that hangs mid-publish (sockets open, nothing read): once the
// socket buffers are full the blocked write ends at the send time-out, the
// send fails and the session is closed; nothing waits for the server.
TEST_F(RtmpPusherTest, FrozenServerFailsTheSendAtTheSendTimeout) {
  const std::vector<MediaFrame> video = EncodeH264(2);
  ASSERT_EQ(RtmpPusher::kFrameTypeKey, video[0].type);
  RtmpPusher pusher;
  // Both time-outs are set before their Connect, and they differ widely, so a value shared between
  // the pushers would keep the send below waiting for a minute.
  pusher.SetSendTimeout(300);
  ASSERT_EQ(
      0, pusher.Connect(server_->Url("frozen").c_str(), nullptr, nullptr, "v"));
  // Another pusher in the process with a long time-out, connected later,
  // leaves the first one its own.
  RtmpPusher patient;
  patient.SetSendTimeout(60000);
  ASSERT_EQ(0, patient.Connect(server_->Url("patient").c_str(), nullptr,
                               nullptr, "v"));
  const MediaFrame& key = video[0];
  // Needed before the freeze: without a key frame first, the delta frames would be skipped with
  // result 1 and never fill a buffer.
  ASSERT_EQ(1, pusher.SendH264(key.data.data(), key.data.size(), 5, 0, 0, 0));
  server_->Freeze();

  // Large delta frames fill the loopback buffers quickly; their content is
  // never decoded.
  std::vector<uint8_t> filler(16 * 1024, 0x5a);
  filler[0] = filler[1] = 0;
  int sent = 0;
  int result = 1;
  double failing_send_ms = 0;
  // The cap stops the test after about 16 MB if the buffers never fill; the check after the loop
  // then reports it.
  while (result == 1 && sent < 1000) {
    const auto start = std::chrono::steady_clock::now();
    result =
        pusher.SendH264(filler.data(), filler.size(), 1, 40 * (sent + 1), 0, 0);
    // Overwritten in each round, so after the loop it holds the duration of the send that failed.
    failing_send_ms = std::chrono::duration<double, std::milli>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    sent += result == 1;
  }
  EXPECT_EQ(0, result) << "the buffers never filled after " << sent;
  EXPECT_GT(sent, 0);
  EXPECT_EQ(0, pusher.IsConnected());
  // Bounded by the send time-out, with room for a loaded machine.
  EXPECT_LT(failing_send_ms, 5000);
  RecordProperty("frames_before_failure", sent);
  RecordProperty("failing_send_ms", static_cast<int>(failing_send_ms));
  // The session is already closed, so this send fails as well.
  EXPECT_EQ(0, pusher.SendH264(filler.data(), filler.size(), 1, 0, 0, 0));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, pusher.Disconnect());
  const double disconnect_ms = std::chrono::duration<double, std::milli>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
  EXPECT_LT(disconnect_ms, 5000);
}

// A stop while a send waits on a server that stopped reading (a send
// time-out far away): the send ends at once, and the close that follows
// waits for nobody.
TEST_F(RtmpPusherTest, StopEndsASendBlockedOnAFrozenServer) {
  const std::vector<MediaFrame> video = EncodeH264(1);
  RtmpPusher pusher;
  // Far beyond the limits checked below, so the send can only end in time because of the stop.
  pusher.SetSendTimeout(60000);
  ASSERT_EQ(0, pusher.Connect(server_->Url("blocked").c_str(), nullptr, nullptr,
                              "v"));
  ASSERT_EQ(1, pusher.SendH264(video[0].data.data(), video[0].data.size(), 5, 0,
                               0, 0));
  server_->Freeze();
  // Shared with the sender thread: the main thread watches it to see when sends stop returning,
  // while returned_ms stays 0 as long as the sender is still at work.
  std::atomic<int64_t> last_sent_ms{rtc::TimeMillis()};
  std::atomic<int64_t> returned_ms{0};
  std::thread sender([&] {
    std::vector<uint8_t> filler(16 * 1024, 0x5a);
    filler[0] = filler[1] = 0;
    for (int i = 1; i < 100000; ++i) {
      if (pusher.SendH264(filler.data(), filler.size(), 1, 40 * i, 0, 0) != 1)
        break;
      last_sent_ms = rtc::TimeMillis();
    }
    returned_ms = rtc::TimeMillis();
  });
  // Blocked once no send has returned for 300 ms.
  while (rtc::TimeMillis() - last_sent_ms < 300 && returned_ms == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(0, returned_ms.load()) << "a send failed before the stop";
  const int64_t abort_ms = rtc::TimeMillis();
  // Called from this thread while the other one is inside SendH264; Disconnect follows only after
  // the sender has been joined.
  pusher.Abort();
  sender.join();
  EXPECT_LT(returned_ms - abort_ms, 1000);
  const int64_t close_ms = rtc::TimeMillis();
  pusher.Disconnect();
  EXPECT_LT(rtc::TimeMillis() - close_ms, 1000);
}

// A link that goes dark mid-publish (a relay that passes nothing and
// closes nothing) under frames small enough that the kernel's buffer takes
// them for seconds: the send fails once nothing has left the socket for the
// send time-out, and the close that follows waits for nobody.
TEST_F(RtmpPusherTest, DarkLinkFailsTheSendOnceNothingLeavesForTheTimeOut) {
  constexpr int kTimeoutMs = 500;
  auto relay = test::FaultRelay::Start(server_->port());
  ASSERT_TRUE(relay);
  const std::vector<MediaFrame> video = EncodeH264(1);
  RtmpPusher pusher;
  pusher.SetSendTimeout(kTimeoutMs);
  const std::string url =
      "rtmp://127.0.0.1:" + std::to_string(relay->port()) + "/live/dark";
  ASSERT_EQ(0, pusher.Connect(url.c_str(), nullptr, nullptr, "v"));
  const MediaFrame& key = video[0];
  ASSERT_EQ(1, pusher.SendH264(key.data.data(), key.data.size(), 5, 0, 0, 0));

  // 50 kB/s: the send buffer alone would take two seconds of it.
  std::vector<uint8_t> filler(1024, 0x5a);
  using Clock = std::chrono::steady_clock;
  // written counts bytes handed to the socket and left those that have gone out of it, so the
  // difference is what the kernel still holds.
  int64_t written = 0, left = 0, last_left = 0;
  Clock::time_point last_progress = Clock::now(), failed_at;
  bool failed = false;
  // At 20 ms a round this allows about 6 s, well over the 500 ms after which the send should fail.
  for (int i = 1; i < 300 && !failed; ++i) {
    // The first 19 frames pass normally, some 400 ms, so last_progress marks a moment when data
    // really was flowing.
    if (i == 20)
      relay->Inject(test::FaultRelay::Fault::kDark);
    failed =
        pusher.SendH264(filler.data(), filler.size(), 1, 20 * i, 0, 0) == 0;
    const auto now = Clock::now();
    ASSERT_TRUE(pusher.GetWireCounts(&written, &left));
    EXPECT_LE(left, written);
    // The stall is measured from the last growth of left, not from the fault: bytes may still
    // leave for a moment after the link goes dark.
    if (left > last_left) {
      last_left = left;
      last_progress = now;
    }
    if (failed)
      failed_at = now;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(failed) << "the send never failed";
  EXPECT_EQ(0, pusher.IsConnected());
  const auto stalled_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              failed_at - last_progress)
                              .count();
  RecordProperty("failed_after_stall_ms", static_cast<int>(stalled_ms));
  // Progress is sampled once per round, about every 20 ms, so the measured stall can come out a
  // little short of the time-out.
  EXPECT_GE(stalled_ms, kTimeoutMs - 50);
  EXPECT_LE(stalled_ms, kTimeoutMs + 250);
  // The bytes the kernel still held never left.
  EXPECT_GT(written - left, 0);
  const auto start = Clock::now();
  EXPECT_EQ(0, pusher.Disconnect());
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                  start)
                .count(),
            200);
  // The count of the closed connection stays readable.
  int64_t final_written = 0, final_left = 0;
  ASSERT_TRUE(pusher.GetWireCounts(&final_written, &final_left));
  // Closing must neither reset the count nor add to it.
  EXPECT_EQ(written, final_written);
}

// A TCP port that accepts connections and never says a word.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The kernel completes incoming connections from the backlog, so the client's TCP connect
    // succeeds even before accept is called.
    listen(fd_, 4);
  }
  ~SilentServer() {
    // conn_ stays -1 if no client was accepted.
    if (conn_ >= 0)
      close(conn_);
    close(fd_);
  }
  std::string Url() const {
    return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/s";
  }
  // Returns once the client's C0 and C1 have arrived: the client is then
  // waiting for the answer.
  bool WaitForHandshake() {
    conn_ = accept(fd_, nullptr, nullptr);
    // C0 is 1 byte and C1 is 1536.
    char buf[1537];
    size_t got = 0;
    while (conn_ >= 0 && got < sizeof(buf)) {
      // TCP may deliver the handshake in pieces, so reading goes on until all of it is there; an
      // early close or an error gives false.
      ssize_t n = recv(conn_, buf + got, sizeof(buf) - got, 0);
      if (n <= 0)
        return false;
      got += n;
    }
    return got == sizeof(buf);
  }

 private:
  int fd_ = -1;
  int conn_ = -1;
  int port_ = 0;
};

TEST(RtmpPusherStopTest, AbortEndsAConnectThatWaitsForTheServer) {
  SilentServer server;
  RtmpPusher pusher;
  // 1 is not a value the test expects from Connect, so a thread that never stored its result would
  // be noticed.
  std::atomic<int> result{1};
  rtc::Event done(false, false);
  std::thread connecting([&] {
    result = pusher.Connect(server.Url().c_str(), nullptr, nullptr, "v");
    done.Set();
  });
  // Makes sure the client is past the TCP connect and waiting for the server's answer, so the stop
  // hits that wait and not an earlier step.
  ASSERT_TRUE(server.WaitForHandshake());
  pusher.Abort();
  // 5 s is below the 10 s connect time-out, so returning in time is due to Abort.
  EXPECT_TRUE(done.Wait(5000));
  connecting.join();
  EXPECT_EQ(-3, result.load());
  // A stop and a time-out both give -3; this flag tells them apart.
  EXPECT_FALSE(pusher.IsTimedOut());
}

// A stop 300 ms into a connect whose SYN is never answered (the server's
// accept queue is full, so the kernel drops it): the connect returns
// within a second of the stop, not at its time-out.
TEST(RtmpPusherStopTest, AbortEndsAConnectWhoseSynIsNeverAnswered) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), len));
  // A backlog of 0 still lets Linux queue one connection, so the three below are enough to fill
  // it.
  ASSERT_EQ(0, listen(listener, 0));
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len));
  // Connections nobody accepts fill the queue.
  std::vector<int> waiting;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, so that connect returns at once even for those whose SYN gets no answer.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
    waiting.push_back(fd);
  }
  // Gives the kernel time to settle these connections before the pusher adds its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  RtmpPusher pusher;
  const std::string url =
      "rtmp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/live/s";
  std::atomic<int64_t> abort_ms{0};
  std::thread stop([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    abort_ms = rtc::TimeMillis();
    pusher.Abort();
  });
  EXPECT_NE(0, pusher.Connect(url.c_str(), nullptr, nullptr, "v"));
  const int64_t returned_ms = rtc::TimeMillis();
  stop.join();
  EXPECT_LT(returned_ms - abort_ms, 1000);
  EXPECT_NE(std::string::npos, pusher.LastFailure().find("was stopped"))
      << pusher.LastFailure();
  pusher.Disconnect();
  // Kept open until here, so the queue stays full for the whole connect.
  for (int fd : waiting)
    close(fd);
  close(listener);
}

TEST(RtmpPusherStopTest, ConnectTimesOutThroughTheInterruptCheck) {
  // Replaces the clock before the pusher starts, so the 10 s time-out can be reached without
  // waiting for it.
  rtc::ScopedSimulatedClock clock(1000);
  SilentServer server;
  RtmpPusher pusher;
  std::atomic<int> result{1};
  std::atomic<int> reported_timeout{0};
  rtc::Event done(false, false);
  // Captures nothing, so it converts to a plain function pointer; the result travels through the
  // user pointer.
  auto on_timeout = [](int timeout_ms, void* user) {
    *static_cast<std::atomic<int>*>(user) = timeout_ms;
  };
  std::thread connecting([&] {
    result = pusher.Connect(server.Url().c_str(), on_timeout, &reported_timeout,
                            "v");
    done.Set();
  });
  ASSERT_TRUE(server.WaitForHandshake());
  // One millisecond past the 10000 ms time-out, and only after the handshake has arrived, when
  // Connect is already waiting.
  clock.AdvanceMs(10001);
  EXPECT_TRUE(done.Wait(5000));
  connecting.join();
  EXPECT_EQ(-3, result.load());
  // The callback receives the configured time-out, not the 10001 ms that have passed.
  EXPECT_EQ(10000, reported_timeout.load());
  EXPECT_TRUE(pusher.IsTimedOut());
}

}  // namespace
}  // namespace avcore
