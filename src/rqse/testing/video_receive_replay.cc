/*
 * Plays an H.264 clip over a simulated lossy link into the receive-side video classes and reports
 * how the frames come out. The clip is first split into access units and packets. Run then steps a
 * simulated clock by 5 ms, sending due frames, delivering due link events, running the NACK module
 * and pulling at most one frame. Callbacks join the stages: packet buffer, reference finder, frame
 * buffer, with NACK batches going back over the same link. A second decoder fed straight from the
 * clip gives the MD5s to compare with. Free functions make the clip and capture ffmpeg's own RTP
 * packets.
 */
#include "rqse/testing/video_receive_replay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/md5.h>
}

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "base/system_wrappers/clock.h"
#include "rqse/common_video/h264/h264_bitstream_parser.h"
#include "rqse/rtp_rtcp/rtp_format.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/video_coding/frame_buffer.h"
#include "rqse/video_coding/frame_object.h"
#include "rqse/video_coding/jitter_estimator.h"
#include "rqse/video_coding/nack_module.h"
#include "rqse/video_coding/packet_buffer.h"
#include "rqse/video_coding/rtp_frame_reference_finder.h"
#include "rqse/video_coding/timing.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

// Passed to posix_spawnp, so that ffmpeg inherits this process's environment.
extern char** environ;

namespace webrtc_qos {
namespace testing {

namespace {

using Bytes = std::vector<uint8_t>;
using video_coding::FrameBuffer;
using video_coding::FrameObject;
using video_coding::PacketBuffer;
using video_coding::RtpFrameObject;
using video_coding::RtpFrameReferenceFinder;

constexpr uint8_t kStartCode[] = {0, 0, 0, 1};

// A non-blocking UDP socket bound to 127.0.0.1 on a free port.
class UdpSocket {
 public:
  // On any failure fd_ ends up as -1 and port_ stays 0, so callers must check ok() before they use
  // either.
  UdpSocket() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
      return;
    // Room for a whole clip should the reader fall behind (the kernel caps
    // it at its maximum).
    const int buffer = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The port in addr is 0, which lets the kernel choose a free one; getsockname then reads the
    // choice back into addr.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~UdpSocket() {
    if (fd_ >= 0)
      close(fd_);
  }
  // A copy would close the same descriptor a second time.
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int port() const { return port_; }
  // Appends one element per datagram. The socket does not block, so recv turning negative is the
  // normal end of the queue; the buffer is larger than any UDP payload, so nothing is cut off.
  void Drain(std::vector<Bytes>* out) {
    uint8_t buffer[65536];
    ssize_t n;
    while ((n = recv(fd_, buffer, sizeof(buffer), 0)) >= 0)
      out->emplace_back(buffer, buffer + n);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One libavcodec H.264 decoder; the MD5 of every picture it outputs.
class Decoder {
 public:
  Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    // Frame threading would hold pictures back, and Pull could then not tell from the MD5 count
    // whether the unit it just sent gave a picture.
    ctx_->thread_count = 1;
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ok_ = codec && avcodec_open2(ctx_, codec, nullptr) == 0;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~Decoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }
  bool ok() const { return ok_; }
  // False when the decoder refused the access unit.
  bool Decode(const uint8_t* data, size_t size) {
    Bytes padded(data, data + size);
    // libavcodec may read beyond the end of its input, so the data needs zeroed padding;
    // packet_->size below leaves the padding out.
    padded.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet_->data = padded.data();
    packet_->size = static_cast<int>(size);
    // The packet has no reference-counted buffer, so libavcodec copies what it needs to keep and
    // padded may go away on return.
    const bool sent = avcodec_send_packet(ctx_, packet_) == 0;
    Drain();
    return sent;
  }
  // A null packet switches the decoder to draining, which brings out the pictures it still holds.
  // It accepts no further units after that, so this has to be the last call.
  void Flush() {
    avcodec_send_packet(ctx_, nullptr);
    Drain();
  }
  const std::vector<std::string>& md5s() const { return md5s_; }

 private:
  // Hashes the pictures that are ready, in output order, until the decoder has no more to give.
  void Drain() {
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      AVMD5* md5 = av_md5_alloc();
      av_md5_init(md5);
      for (int plane = 0; plane < 3; ++plane) {
        // Chroma planes of 4:2:0 have half the size, rounded up: a width of 321 gives 161.
        const int w = plane ? (frame_->width + 1) / 2 : frame_->width;
        const int h = plane ? (frame_->height + 1) / 2 : frame_->height;
        // Hashing row by row keeps the padding between w and linesize, whose content is not part
        // of the picture, out of the MD5.
        for (int y = 0; y < h; ++y)
          av_md5_update(md5, frame_->data[plane] + y * frame_->linesize[plane],
                        w);
      }
      uint8_t digest[16];
      av_md5_final(md5, digest);
      av_free(md5);
      // The digest is stored as 16 raw bytes; the length is given because a zero byte may occur
      // among them.
      md5s_.emplace_back(reinterpret_cast<char*>(digest), 16);
      av_frame_unref(frame_);
    }
  }
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  bool ok_ = false;
  std::vector<std::string> md5s_;
};

// A packet as the sender keeps it: payload is without the RTP header, frame is the index of its
// access unit, and picture_id and ref_delta are -1 when the stream carries no picture ids.
struct SentPacket {
  uint16_t seq;
  uint32_t timestamp;
  bool marker;
  Bytes payload;
  int16_t picture_id;
  int16_t ref_delta;
  int frame;
};

// One arrival on the link. Media travels as a sequence number and its payload is looked up in
// history_ on delivery; for a NACK batch seq stays 0 and is not read.
struct LinkEvent {
  bool to_receiver;  // else a NACK batch to the sender
  uint16_t seq = 0;
  std::vector<uint16_t> nacks;
};

// Sender, link and receiver in one object. Its counters and queues are never reset, so an object
// serves a single Run. The clock, jitter estimator and timing are declared ahead of the stages
// that get pointers to them, so they are built earlier and destroyed later.
class Replay : public video_coding::OnReceivedFrameCallback,
               public video_coding::OnCompleteFrameCallback,
               public NackSender,
               public KeyFrameRequestSender {
 public:
  // Copies the config but keeps a reference to the source, which therefore has to outlive this
  // object.
  Replay(const VideoReplayConfig& config, const ReplaySource& source)
      : config_(config),
        source_(source),
        clock_(1000000000),
        rng_(config.seed),
        jitter_(&clock_),
        timing_(&clock_),
        frame_buffer_(1, &clock_, &jitter_, &timing_, nullptr),
        finder_(1, this, &clock_),
        nack_(&clock_, this, this),
        depacketizer_(RtpDepacketizer::Create(kRtpVideoH264)) {
    packet_buffer_ = PacketBuffer::Create(1, &clock_, 512, 65536, this);
    timing_.SetRenderDelay(0);
  }

  VideoReplayReport Run();

  // Receiver side callbacks.
  void OnReceivedFrame(std::unique_ptr<RtpFrameObject> frame) override {
    finder_.ManageFrame(std::move(frame));
  }
  void OnCompleteFrame(std::unique_ptr<RtpFrameObject> frame) override {
    frame_buffer_.InsertFrame(std::move(frame));
  }
  // Counts sequence numbers, not batches: a batch of three adds 3. The batch crosses the link as
  // one event, so it is lost or delayed as a whole.
  void SendNack(const std::vector<uint16_t>& seqs) override {
    report_.nack_requests += static_cast<int>(seqs.size());
    Send(/*to_receiver=*/false, 0, seqs);
  }
  // Requests are counted and go no further: the clip is fixed, so the next key frame comes where
  // the clip has it.
  void RequestKeyFrame() override {
    ++report_.key_frame_requests;
    if (first_key_handed_out_)
      ++report_.key_frame_requests_after_first_key;
  }
  void RequestReferencePictureSelection(uint64_t) override {
    RequestKeyFrame();
  }
  void RequestVbcm(uint64_t) override {}
  bool LtrEnabled() override { return false; }
  void GetLtrRecoveryInfo(LtrRecoveryInfo*) override {}

 private:
  void Send(bool to_receiver, uint16_t seq, std::vector<uint16_t> nacks = {});
  void Deliver(const LinkEvent& event);
  void ReceivePacket(const SentPacket& sent);
  void Pull();

  bool PrepareFrames();

  const VideoReplayConfig config_;
  const ReplaySource& source_;
  // Per frame, the packets sent for it in order.
  std::vector<std::vector<SentPacket>> frame_packets_;
  // Shares its index with frame_packets_ and access_units_: entry i of each belongs to frame i.
  std::vector<uint32_t> frame_timestamps_;
  webrtc::SimulatedClock clock_;
  std::mt19937 rng_;
  // Shared by both directions, so a lost media packet also changes the odds for a NACK batch sent
  // right after it.
  bool last_lost_ = false;
  // Latest arrival time given out so far towards the receiver; the next field is the same for
  // feedback.
  int64_t last_media_at_ = 0;
  int64_t last_feedback_at_ = 0;
  VCMJitterEstimator jitter_;
  VCMTiming timing_;
  FrameBuffer frame_buffer_;
  RtpFrameReferenceFinder finder_;
  NackModule nack_;
  rtc::scoped_refptr<PacketBuffer> packet_buffer_;
  std::unique_ptr<RtpDepacketizer> depacketizer_;
  // Packets already sent, by sequence number. Nothing is removed, but after 65536 packets a number
  // comes round again and the newer packet replaces the older.
  std::map<uint16_t, SentPacket> history_;
  // Events in flight, ordered by arrival time; events with equal times keep the order in which
  // they were sent.
  std::multimap<int64_t, LinkEvent> link_;
  std::vector<Bytes> access_units_;
  std::map<uint32_t, int> frame_of_timestamp_;
  std::vector<int64_t> capture_ms_;
  std::vector<int64_t> hand_outs_;
  std::vector<int64_t> delays_;
  uint32_t last_timestamp_seen_ = 0;
  bool any_timestamp_ = false;
  bool first_key_handed_out_ = false;
  bool units_match_ = true;
  // Keyed by frame index; a frame that never came out has no entry until Run looks it up.
  std::map<int, bool> handed_;
  Decoder decoder_;
  VideoReplayReport report_;
};

void Replay::Send(bool to_receiver, uint16_t seq, std::vector<uint16_t> nacks) {
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  // Losses come in bursts: with loss 0.02 and burst 0.5, a packet after a delivered one is lost in
  // 2 % of cases, one after a lost one in 50 %. A burst of 0 makes the losses independent.
  const bool lost =
      uniform(rng_) <
      (last_lost_ && config_.burst > 0 ? config_.burst : config_.loss);
  last_lost_ = lost;
  if (lost)
    return;
  // Both copies draw their own jitter and reordering below, so they may arrive at different times.
  const int copies = uniform(rng_) < config_.duplicate ? 2 : 1;
  for (int i = 0; i < copies; ++i) {
    const int64_t jitter =
        config_.jitter_ms > 0
            ? std::uniform_int_distribution<int>(0, config_.jitter_ms)(rng_)
            : 0;
    int64_t at =
        clock_.TimeInMilliseconds() + config_.one_way_delay_ms + jitter;
    // Jitter keeps the order of a path unless the packet is picked to
    // overtake.
    int64_t& last = to_receiver ? last_media_at_ : last_feedback_at_;
    // Say now is 1000, the delay 50 and the jitter at most 20. A packet with jitter 18 arrives at
    // 1068; the next, with jitter 3, would arrive at 1053 and is held until 1068 unless it is
    // picked to overtake.
    if (uniform(rng_) >= config_.reorder)
      at = std::max(at, last);
    // An overtaking packet must not pull the mark back, or packets after it could pass the earlier
    // ones without being picked.
    last = std::max(last, at);
    link_.emplace(at, LinkEvent{to_receiver, seq, nacks});
  }
}

void Replay::Deliver(const LinkEvent& event) {
  if (!event.to_receiver) {
    // The retransmitter double: resend what it still holds.
    for (uint16_t seq : event.nacks) {
      // A resend takes the link like any packet, so it may be lost, delayed or doubled again.
      // Numbers never sent are skipped.
      if (history_.count(seq)) {
        ++report_.retransmissions;
        Send(true, seq);
      }
    }
    return;
  }
  auto it = history_.find(event.seq);
  if (it != history_.end())
    ReceivePacket(it->second);
}

void Replay::ReceivePacket(const SentPacket& sent) {
  RtpDepacketizer::ParsedPayload parsed;
  // Parsing works on a copy, so that the packet in history_ stays as it was sent and can be sent
  // again.
  Bytes copy = sent.payload;
  // A payload that cannot be parsed is dropped here, before the timing, the NACK module or the
  // packet buffer learn of it.
  if (!depacketizer_->Parse(&parsed, copy.data(), copy.size()))
    return;
  const int64_t now = clock_.TimeInMilliseconds();
  // Timing hears of a timestamp when it differs from the previous packet's, not once per packet.
  // The flag lets the first packet through even if its timestamp equals the initial 0.
  if (!any_timestamp_ || sent.timestamp != last_timestamp_seen_) {
    timing_.IncomingTimestamp(sent.timestamp, now);
    any_timestamp_ = true;
    last_timestamp_seen_ = sent.timestamp;
  }
  // Annex B for the decoder: what the parameter-set tracker would write.
  Bytes annexb;
  const uint8_t* p = parsed.payload;
  const size_t n = parsed.payload_length;
  const auto& h264 = parsed.type.codecHeader.H264;
  if (h264.packetization_type == kH264StapA) {
    // Byte 0 is the STAP-A header, then each unit follows its 2-byte length. With n = 8 and
    // lengths 2 and 1, i goes 1, 5, 8 and the loop ends.
    for (size_t i = 1; i + 2 <= n;) {
      const size_t len = (p[i] << 8) | p[i + 1];
      // A length that runs past the payload ends the split; the units before it are kept.
      if (i + 2 + len > n)
        break;
      annexb.insert(annexb.end(), kStartCode, kStartCode + 4);
      annexb.insert(annexb.end(), p + i + 2, p + i + 2 + len);
      i += 2 + len;
    }
  } else if (h264.packetization_type == kH264FuA) {
    // The start bit is read from the packet as sent. Later fragments get no start code, so that
    // the pieces join into one NAL unit.
    if (sent.payload.size() > 1 && (sent.payload[1] & 0x80))
      annexb.insert(annexb.end(), kStartCode, kStartCode + 4);
    annexb.insert(annexb.end(), p, p + n);
  } else {
    annexb.insert(annexb.end(), kStartCode, kStartCode + 4);
    annexb.insert(annexb.end(), p, p + n);
  }

  VCMPacket packet;
  packet.payloadType = 96;
  packet.timestamp = sent.timestamp;
  packet.seqNum = sent.seq;
  packet.ssrc = 1;
  packet.markerBit = sent.marker;
  packet.frameType = parsed.frame_type;
  packet.codec = kVideoCodecH264;
  packet.is_first_packet_in_frame = parsed.type.is_first_packet_in_frame;
  packet.video_header = parsed.type;
  packet.video_header.codec = kRtpVideoH264;
  packet.video_header.frame_begin = parsed.frame_begin ? 1 : 0;
  packet.video_header.picture_id = sent.picture_id;
  packet.video_header.ref_picid_delta = sent.ref_delta;
  // Without picture ids there is no temporal layer either, marked by -1; with them the whole
  // stream is layer 0.
  packet.video_header.temporal_id = sent.picture_id == -1 ? -1 : 0;
  packet.receive_time_ms = now;
  packet.ntp_time_ms_ = now;
  // With NACK off the module sees no packets, and Run does not process it.
  if (config_.nack)
    packet.timesNacked = nack_.OnReceivedPacket(packet);
  packet.sizeBytes = annexb.size();
  packet.dataPtr = new uint8_t[annexb.size()];
  std::memcpy(packet.dataPtr, annexb.data(), annexb.size());
  packet_buffer_->InsertPacket(&packet);
  // The pointer is read back from the packet after the insert: had the packet buffer taken the
  // bytes and cleared it, delete[] on null would do nothing.
  delete[] packet.dataPtr;
}

// Takes at most one frame, checks it against what was sent, decodes it and tells the earlier
// stages how far the receiver has got. Without a ready frame it changes no state of its own, and
// Run tries again 5 ms later.
void Replay::Pull() {
  std::unique_ptr<FrameObject> frame;
  const int64_t wait = first_key_handed_out_ ? 1500 : 500;
  if (frame_buffer_.NextFrame(wait, &frame) != FrameBuffer::kFrameReady)
    return;
  const int64_t now = clock_.TimeInMilliseconds();
  ++report_.handed_out;
  if (frame->frame_type == EncodedImage::kKey)
    first_key_handed_out_ = true;
  // The RTP timestamp leads back to the sent frame. A frame with an unknown timestamp still counts
  // as handed out and is decoded, but gets no delay and no comparison.
  auto index = frame_of_timestamp_.find(frame->rtp_timestamp);
  if (index != frame_of_timestamp_.end()) {
    handed_[index->second] = true;
    delays_.push_back(now - capture_ms_[index->second]);
    // Compare NAL units; the SPS is rewritten on receipt (its VUI), so it
    // is compared by type only.
    const Bytes& sent = access_units_[index->second];
    const auto a = H264::FindNalUnits(sent.data(), sent.size());
    const auto b = H264::FindNalUnits(frame->buffer, frame->length);
    // Unequal unit counts are already a mismatch; checking them first also keeps b[i] in range.
    bool same = a.size() == b.size();
    for (size_t i = 0; same && i < a.size(); ++i) {
      // The low five bits of the first NAL byte are the unit type; 7 is the SPS.
      const uint8_t type = sent[a[i].payload_offset] & 0x1F;
      same = type == (frame->buffer[b[i].payload_offset] & 0x1F) &&
             (type == 7 || (a[i].payload_size == b[i].payload_size &&
                            std::memcmp(sent.data() + a[i].payload_offset,
                                        frame->buffer + b[i].payload_offset,
                                        a[i].payload_size) == 0));
    }
    // One differing frame leaves this false for the rest of the run.
    units_match_ = units_match_ && same;
  }
  hand_outs_.push_back(now);
  const size_t before = decoder_.md5s().size();
  // Success needs both an accepted unit and a new picture from it; a unit taken in without output
  // counts as a decode error.
  if (decoder_.Decode(frame->buffer, frame->length) &&
      decoder_.md5s().size() > before) {
    ++report_.decoded_ok;
  } else {
    ++report_.decode_errors;
  }
  // What the decode-result path does once a picture is decoded.
  auto* rtp_frame = static_cast<RtpFrameObject*>(frame.get());
  packet_buffer_->ClearTo(rtp_frame->last_seq_num(), false);
  finder_.ClearTo(rtp_frame->last_seq_num());
  frame_buffer_.OnFrameDecoded();
}

// Splits the elementary stream into access units (one slice per picture:
// a unit ends at its slice) and makes each frame's packets, ours or
// ffmpeg's.
bool Replay::PrepareFrames() {
  const Bytes& es = source_.annexb;
  Bytes au;
  std::vector<bool> keys;
  bool key = false;
  for (const auto& unit : H264::FindNalUnits(es.data(), es.size())) {
    const uint8_t type = es[unit.payload_offset] & 0x1F;
    // Copying from start_offset keeps the start code, so an access unit is itself valid Annex B.
    // SPS, PPS, SEI, IDR, P, P gives three units, the first with four NAL units and marked key.
    // Units after the last slice are left out.
    au.insert(au.end(), es.begin() + unit.start_offset,
              es.begin() + unit.payload_offset + unit.payload_size);
    key = key || type == 5;
    if (type == 1 || type == 5) {
      access_units_.push_back(std::move(au));
      keys.push_back(key);
      // A moved-from vector has no specified content; clear makes it empty for the next unit.
      au.clear();
      key = false;
    }
  }
  if (access_units_.empty()) {
    report_.error = "no access units in the stream";
    return false;
  }
  // Bits per second of clip time: 625000 bytes in 150 frames at 30 fps give 625000 * 8 * 30 / 150
  // / 1000 = 1000. The 64-bit cast comes first so that the product does not overflow an int.
  report_.stream_kbps =
      static_cast<int>(static_cast<int64_t>(es.size()) * 8 * config_.fps /
                       static_cast<int64_t>(access_units_.size()) / 1000);

  if (!source_.rtp.empty()) {
    // ffmpeg's packets: a frame is a run of packets with one timestamp.
    for (const Bytes& p : source_.rtp) {
      // The fixed RTP header has 12 bytes and carries version 2 in its top two bits.
      if (p.size() < 12 || (p[0] >> 6) != 2) {
        report_.error = "not an RTP packet";
        return false;
      }
      // The low four bits count CSRC entries of 4 bytes; an extension adds 4 bytes plus its length
      // in 32-bit words. One CSRC and a two-word extension give 12 + 4 + 4 + 8 = 28.
      size_t header = 12 + 4 * (p[0] & 0x0F);
      if ((p[0] & 0x10) && p.size() >= header + 4)
        header += 4 + 4 * ((p[header + 2] << 8) | p[header + 3]);
      // Also catches an extension length that points beyond the packet, before the payload range
      // is formed.
      if (header >= p.size()) {
        report_.error = "RTP packet without payload";
        return false;
      }
      const uint16_t seq = static_cast<uint16_t>((p[2] << 8) | p[3]);
      const uint32_t timestamp =
          (uint32_t{p[4]} << 24) | (p[5] << 16) | (p[6] << 8) | p[7];
      if (frame_timestamps_.empty() || frame_timestamps_.back() != timestamp) {
        frame_timestamps_.push_back(timestamp);
        frame_packets_.emplace_back();
      }
      frame_packets_.back().push_back(
          SentPacket{seq, timestamp, (p[1] & 0x80) != 0,
                     Bytes(p.begin() + header, p.end()), -1, -1,
                     static_cast<int>(frame_packets_.size() - 1)});
    }
    // Run uses one index for packets, timestamps and access units, so a different count would pair
    // packets with the wrong picture.
    if (frame_packets_.size() != access_units_.size()) {
      report_.error = "ffmpeg sent " + std::to_string(frame_packets_.size()) +
                      " frames of " + std::to_string(access_units_.size());
      return false;
    }
    return true;
  }

  // Runs on across frames, so that a missing number shows as a gap to the receiver also between
  // two frames.
  uint16_t seq = 1000;
  for (size_t i = 0; i < access_units_.size(); ++i) {
    const Bytes& unit_bytes = access_units_[i];
    // RTP video runs at 90 kHz: at 30 fps the step is 3000, so frame 2 gets 96000.
    const uint32_t timestamp =
        static_cast<uint32_t>(90000 + i * (90000 / config_.fps));
    frame_timestamps_.push_back(timestamp);
    frame_packets_.emplace_back();
    Bytes payload;
    RTPFragmentationHeader fragmentation;
    for (const auto& unit :
         H264::FindNalUnits(unit_bytes.data(), unit_bytes.size())) {
      // The units are joined without start codes, and the offset is taken before the append: units
      // of 20, 5 and 900 bytes start at 0, 20 and 25.
      fragmentation.fragmentationOffset.push_back(payload.size());
      fragmentation.fragmentationLength.push_back(unit.payload_size);
      payload.insert(
          payload.end(), unit_bytes.begin() + unit.payload_offset,
          unit_bytes.begin() + unit.payload_offset + unit.payload_size);
    }
    RTPVideoTypeHeader type_header;
    auto packetizer =
        RtpPacketizer::Create(kRtpVideoH264, 1200, 0, &type_header,
                              keys[i] ? kVideoFrameKey : kVideoFrameDelta);
    packetizer->SetPayloadData(payload.data(), payload.size(), &fragmentation);
    RtpPacketToSend packet(nullptr);
    while (packetizer->NextPacket(&packet)) {
      // Picture ids are the frame index in 15 bits, so frame 32768 has id 0 again. The reference
      // delta is 0 for a key frame and 1 for the others, meaning the frame just before.
      frame_packets_.back().push_back(SentPacket{
          seq++, timestamp, packet.Marker(),
          Bytes(packet.payload().begin(), packet.payload().end()),
          static_cast<int16_t>(config_.picture_ids ? (i & 0x7FFF) : -1),
          static_cast<int16_t>(config_.picture_ids ? (keys[i] ? 0 : 1) : -1),
          static_cast<int>(i)});
    }
  }
  return true;
}

// Returns early with report_.error set when there is no decoder or the frames cannot be prepared.
// Otherwise the outcome depends on config and source, since time is simulated and the random
// numbers are seeded.
VideoReplayReport Replay::Run() {
  if (!decoder_.ok()) {
    report_.error = "no H.264 decoder in libavcodec";
    return report_;
  }
  if (!PrepareFrames())
    return report_;

  // The yardstick: the same units decoded in order with no link between.
  Decoder direct;
  for (const Bytes& au : access_units_)
    direct.Decode(au.data(), au.size());
  direct.Flush();

  const int64_t start = clock_.TimeInMilliseconds();
  const int64_t frame_ms = 1000 / config_.fps;
  // The link's round trip without its jitter.
  nack_.UpdateRtt(2 * config_.one_way_delay_ms);
  size_t next_frame = 0;
  // Leaves 3 s after the last frame slot for resends and late frames: 150 frames at 30 fps take
  // 150 * 33 ms, so the run ends 7950 ms after the start.
  const int64_t end =
      start + static_cast<int64_t>(access_units_.size()) * frame_ms + 3000;
  while (clock_.TimeInMilliseconds() < end) {
    const int64_t now = clock_.TimeInMilliseconds();
    // Frames go out on the 5 ms grid: one due at 33 ms is sent at 35. That later time is stored as
    // its capture time, so the grid adds nothing to the measured delay.
    if (next_frame < access_units_.size() &&
        now >= start + static_cast<int64_t>(next_frame) * frame_ms) {
      frame_of_timestamp_[frame_timestamps_[next_frame]] =
          static_cast<int>(next_frame);
      capture_ms_.push_back(now);
      for (const SentPacket& sent : frame_packets_[next_frame]) {
        // Stored before Send, because Deliver finds the packet through history_.
        history_[sent.seq] = sent;
        ++report_.packets_sent;
        Send(true, sent.seq);
      }
      ++next_frame;
      ++report_.frames_sent;
    }
    while (!link_.empty() && link_.begin()->first <= now) {
      // Copied and erased before Deliver, which may add events through Send: otherwise begin()
      // could by then be another event. An added event that is already due is handled in this same
      // loop.
      const LinkEvent event = link_.begin()->second;
      link_.erase(link_.begin());
      Deliver(event);
    }
    if (config_.nack && nack_.TimeUntilNextProcess() == 0)
      nack_.Process();
    Pull();
    clock_.AdvanceTimeMilliseconds(5);
  }
  decoder_.Flush();

  // Compares the full sequences, so a missing, extra or swapped picture is a mismatch as well as a
  // damaged one.
  report_.md5s_match = decoder_.md5s() == direct.md5s();
  for (int i = 0; i < report_.frames_sent; ++i) {
    if (!handed_[i])
      report_.frames_missing.push_back(i);
  }
  // units_match_ covers just the frames that came out, so the count has to agree too.
  report_.access_units_match =
      units_match_ && report_.handed_out == report_.frames_sent;
  for (size_t i = 1; i < hand_outs_.size(); ++i) {
    const int64_t gap = hand_outs_[i] - hand_outs_[i - 1];
    // The classes overlap: a gap of 450 ms adds one to the counts over 200, 300 and 400.
    report_.freezes_over_200 += gap > 200;
    report_.freezes_over_300 += gap > 300;
    report_.freezes_over_400 += gap > 400;
    report_.freezes_over_1000 += gap > 1000;
  }
  if (!delays_.empty()) {
    std::sort(delays_.begin(), delays_.end());
    // Indexes into the sorted delays: of 100 values, p50 is entry 50 and p95 entry 95. Both stay
    // below the size, down to a single value.
    report_.delay_p50_ms = delays_[delays_.size() / 2];
    report_.delay_p95_ms = delays_[delays_.size() * 95 / 100];
  }
  return report_;
}

}  // namespace

// Puts the report on one line, any error first. The figures follow even then, and the two match
// flags print as 1 or 0.
std::string VideoReplayReport::Summary() const {
  std::ostringstream s;
  if (!error.empty())
    s << "error: " << error << "; ";
  s << "stream " << stream_kbps << " kbit/s, sent " << frames_sent
    << " frames in " << packets_sent << " packets, missing "
    << frames_missing.size()
    << (frames_missing.empty() ? ""
                               : " from " + std::to_string(frames_missing[0]))
    << ", handed_out " << handed_out << " decoded " << decoded_ok
    << " decode_errors " << decode_errors << " freezes>300 " << freezes_over_300
    << " (>200 " << freezes_over_200 << ", >400 " << freezes_over_400
    << ", >1000 " << freezes_over_1000 << ") delay p50 " << delay_p50_ms
    << " p95 " << delay_p95_ms << " nacked " << nack_requests << " resent "
    << retransmissions << " key_requests " << key_frame_requests
    << " (after first key " << key_frame_requests_after_first_key
    << ") units_match " << access_units_match << " md5s_match " << md5s_match;
  return s.str();
}

VideoReplayReport RunVideoReceiveReplay(const VideoReplayConfig& config,
                                        const ReplaySource& source) {
  Replay replay(config, source);
  return replay.Run();
}

// Makes the clip itself; if that fails, the report holds the error and its other fields keep their
// defaults.
VideoReplayReport RunVideoReceiveReplay(const VideoReplayConfig& config) {
  ReplaySource source;
  const std::string error = MakeReplayStream(config, &source.annexb);
  if (!error.empty()) {
    VideoReplayReport report;
    report.error = error;
    return report;
  }
  return RunVideoReceiveReplay(config, source);
}

// Returns an empty string on success and the error text otherwise. When ffmpeg fails, annexb is
// left as it was; after that check its content is replaced.
std::string MakeReplayStream(const VideoReplayConfig& config,
                             std::vector<uint8_t>* annexb) {
  ::test::ScopedTempDir dir;
  const std::string path = dir.path() + "/stream.h264";
  const std::string bitrate = std::to_string(config.bitrate_kbps) + "k";
  // One thread and no scene cuts: the same bytes on every run, one
  // slice per picture, key frames only on the fixed interval. Raw H.264
  // output makes x264 repeat the parameter sets ahead of every key frame.
  // Average bitrate without a VBV: a 1 s buffer overshoots the target by
  // 7 % on a clip this short, the average alone stays within 3 %.
  int code = 0;
  std::string err;
  ::test::RunProgram({"ffmpeg",
                      "-hide_banner",
                      "-nostdin",
                      "-loglevel",
                      "error",
                      "-y",
                      "-f",
                      "lavfi",
                      "-i",
                      "testsrc2=size=" + std::to_string(config.width) + "x" +
                          std::to_string(config.height) +
                          ":rate=" + std::to_string(config.fps),
                      "-frames:v",
                      std::to_string(config.frames),
                      "-pix_fmt",
                      "yuv420p",
                      "-c:v",
                      "libx264",
                      "-preset",
                      "veryfast",
                      "-threads",
                      "1",
                      "-b:v",
                      bitrate,
                      "-bf",
                      "0",
                      "-g",
                      std::to_string(config.keyint),
                      "-keyint_min",
                      std::to_string(config.keyint),
                      "-sc_threshold",
                      "0",
                      "-f",
                      "h264",
                      path},
                     &code, &err);
  if (code != 0)
    return "ffmpeg failed to encode the replay stream: " + err;
  const std::string bytes = ::test::ReadFileToString(path);
  annexb->assign(bytes.begin(), bytes.end());
  return annexb->empty() ? "ffmpeg wrote an empty stream" : "";
}

// Returns an empty string on success. Packets are appended and the sequence check below covers the
// whole vector, so the caller should pass it empty.
std::string CaptureFfmpegRtp(const std::vector<uint8_t>& annexb,
                             int fps,
                             std::vector<std::vector<uint8_t>>* packets) {
  ::test::ScopedTempDir dir;
  const std::string path = dir.path() + "/stream.h264";
  if (!::test::WriteStringToFile(path,
                                 std::string(annexb.begin(), annexb.end())))
    return "cannot write " + path;
  // RTP and RTCP each to a socket of ours, so that no send meets a closed
  // port.
  UdpSocket rtp;
  UdpSocket rtcp;
  if (!rtp.ok() || !rtcp.ok())
    return "cannot open UDP sockets on 127.0.0.1";
  // Paced at 5x real time: quick, yet no burst that could overflow the
  // socket's buffer on a loaded machine.
  const std::vector<std::string> argv = {
      "ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-readrate",
      "5", "-f", "h264", "-framerate", std::to_string(fps), "-i", path, "-c",
      "copy",
      // Near the top of the range, so that the sequence numbers wrap to 0
      // early in the clip.
      "-seq", "65500", "-f", "rtp",
      "rtp://127.0.0.1:" + std::to_string(rtp.port()) +
          "?rtcpport=" + std::to_string(rtcp.port()) + "&pkt_size=1200"};
  // posix_spawnp wants a null-terminated array of non-const pointers. They point into argv's
  // strings, which therefore must stay unchanged until the spawn.
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The SDP goes to standard output; neither it nor errors are needed.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A stray inherited pipe would outlive a test that dies.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int spawned =
      posix_spawnp(&pid, "ffmpeg", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, and 0 when the child was started.
  if (spawned != 0)
    return "cannot start ffmpeg";

  // Read until ffmpeg has ended and the sockets are empty; 20 s at most.
  int status = 0;
  bool exited = false;
  const int64_t deadline = rtc::TimeMillis() + 20000;
  while (rtc::TimeMillis() < deadline) {
    pollfd fds[2] = {{rtp.fd(), POLLIN, 0}, {rtcp.fd(), POLLIN, 0}};
    const int ready = poll(fds, 2, 50);
    if (ready > 0) {
      rtp.Drain(packets);
      // Reports are read so that poll does not keep waking for them, then dropped.
      std::vector<std::vector<uint8_t>> reports;
      rtcp.Drain(&reports);
      // While data arrives the child is not checked. Once its end is seen, the loop still needs a
      // quiet 50 ms poll to leave, which picks up datagrams sent just before the exit.
      continue;
    }
    if (exited)
      break;
    // Gives 0 while ffmpeg runs. After a success it is not called again, so the child is reaped
    // once.
    exited = waitpid(pid, &status, WNOHANG) == pid;
  }
  if (!exited) {
    kill(pid, SIGKILL);
    // Waits for the killed child, so that no zombie process stays behind.
    waitpid(pid, &status, 0);
    return "ffmpeg did not finish sending within 20 s";
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "ffmpeg -f rtp failed";
  for (size_t i = 1; i < packets->size(); ++i) {
    const auto seq = [&](size_t k) {
      return static_cast<uint16_t>(((*packets)[k][2] << 8) | (*packets)[k][3]);
    };
    // The cast makes the check follow the wrap: 65535 + 1 becomes 0. Packets out of order fail
    // here as well as lost ones.
    if (static_cast<uint16_t>(seq(i - 1) + 1) != seq(i))
      return "a gap in ffmpeg's sequence numbers at packet " +
             std::to_string(i) + ": loopback dropped a packet";
  }
  return packets->empty() ? "no RTP packets from ffmpeg" : "";
}

}  // namespace testing
}  // namespace webrtc_qos
