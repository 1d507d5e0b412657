/*
 * Groups outgoing media packets, codes them and returns Reed-Solomon parity. A video packet is
 * copied into a request that runs inline or on the worker and joins its temporal layer's group; a
 * finished group's parity goes through output_queue_ to ready_, where the call for the marker
 * packet collects it as RED. Audio packets feed several stages with their own group lengths, and
 * with a worker their parity comes back from a later call. ready_ is guarded by ready_lock_, while
 * the groups and audio outputs have no lock and depend on where the requests run. Payload types
 * have to be set before video parity is collected.
 */
#include "rqse/rtp_rtcp/rs_fec/rsfec_generator.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "base/rtc_base/location.h"
#include "base/rtc_base/logging.h"
#include "base/rtc_base/thread.h"
#include "base/rtc_base/time_utils.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/byte_io.h"

namespace webrtc_qos {

namespace {

constexpr uint32_t kVideoMessage = 1;
constexpr uint32_t kAudioMessage = 2;
constexpr uint32_t kFlushMessage = 3;
// Most packets a layer may hold; a packet that finds this many waiting makes RunVideoPath drop the
// groups.
constexpr size_t kMaxListSize = 30;

// Atomic because the setter can run on one thread while the worker reads it in RunVideoPath.
std::atomic<bool> g_long_term_reference{false};

// The RTP header length of a packet as written: CSRCs and extension block.
size_t RtpHeaderLength(const uint8_t* data, size_t length) {
  // Too short for the fixed header: the whole packet counts as header, so callers copy nothing
  // past its end.
  if (length < 12)
    return length;
  // The low four bits count CSRCs of 4 bytes each. With no CSRC and an extension of two 32-bit
  // words, the result is 12 + 4 + 8 = 24.
  size_t header = 12 + 4u * (data[0] & 0x0F);
  if ((data[0] & 0x10) && header + 4 <= length)
    header += 4 + 4u * ReadBE16(data + header + 2);
  // The extension length comes from the packet and may claim more than is there, hence the limit.
  return std::min(header, length);
}

}  // namespace

// Holds its own copy of the packet and parameters, so the caller's buffer is free again once the
// call returns. It is deleted by the inline path or by OnMessage, whichever runs it.
struct RsfecGenerator::VideoRequest : public rtc::MessageData {
  rtc::scoped_refptr<Packet> packet;
  RsfecVideoHeader video_header;
  uint64_t packets_of_frame = 0;
  RsfecNetworkParams network;
  int frame_type = 0;
};

// Audio counterpart of VideoRequest. The arrays are fixed, so stages must not exceed
// kRsfecMaxAudioStages; the entry point limits it before filling them.
struct RsfecGenerator::AudioRequest : public rtc::MessageData {
  rtc::scoped_refptr<Packet> packet;
  int stages = 0;
  int k[kRsfecMaxAudioStages] = {};
  int m[kRsfecMaxAudioStages] = {};
};

RsfecGenerator::RsfecGenerator(bool own_thread,
                               rtc::Thread* shared_thread,
                               int picture_id_mode,
                               rqse_context* context)
    : codec_(picture_id_mode), context_(context) {
  if (own_thread) {
    own_thread_ = std::make_unique<rtc::Thread>();
    own_thread_->SetName("RQSE_rsfec", this);
    own_thread_->Start();
    worker_ = own_thread_.get();
  } else if (shared_thread) {
    worker_ = shared_thread;
    RTC_LOG(LS_VERBOSE) << "<RQSE> rsfec_worker_thread " << worker_;
  }
}

RsfecGenerator::~RsfecGenerator() {
  if (worker_) {
    // Clear discards requests still queued for this object. OnMessage ignores the flush id; the
    // blocking Send is there to wait until a handler that is already running has returned, since
    // it uses members about to be destroyed.
    worker_->Clear(this);
    worker_->Send(RTC_FROM_HERE, this, kFlushMessage);
  }
  // The owned thread stops before the groups are cleared, as they have no lock of their own.
  if (own_thread_)
    own_thread_->Stop();
  DeletePackets();
}

void RsfecGenerator::SetPayloadTypes(int red_pt, int fec_pt) {
  red_pt_ = red_pt;
  fec_pt_ = fec_pt;
  codec_.SetPayloadTypes(red_pt, fec_pt);
}

bool RsfecGenerator::RegisterRtpHeaderExtension(int type, int id) {
  return codec_.RegisterRtpHeaderExtension(type, id);
}

int32_t RsfecGenerator::DeregisterRtpHeaderExtension(int type) {
  return codec_.DeregisterRtpHeaderExtension(type);
}

void RsfecGenerator::SetFecParamters(int fec_rate,
                                     int max_fec_frames,
                                     int fec_mask_type) {
  RTC_LOG(LS_VERBOSE) << "<RQSE> SetFecParamters "
                      << " fec_rate " << fec_rate << " max_fec_frames "
                      << max_fec_frames << " fec_mask_type " << fec_mask_type;
  fec_rate_ = fec_rate;
  max_fec_frames_ = max_fec_frames;
  fec_mask_type_ = fec_mask_type;
}

void RsfecGenerator::SetLongTermReferenceEnabled(bool enabled) {
  g_long_term_reference = enabled;
}

bool RsfecGenerator::LongTermReferenceEnabled() {
  return g_long_term_reference;
}

// Returns parity packets per media packet. Each upper bound is exclusive, so a loss of exactly
// 0.10f already gives 0.5; ten media packets at 0.12 loss then call for five parity packets.
float RsfecGenerator::FecRatioForLoss(float loss) {
  if (loss < 0.10f)
    return 0.2f;
  if (loss < 0.15f)
    return 0.5f;
  if (loss < 0.4f)
    return 1.0f;
  if (loss < 0.5f)
    return 1.2f;
  return 1.3f;
}

// Estimates how many retransmission rounds fit into 200 ms, each taking the round-trip time plus
// 60 ms, and maps the loss that remains after them to a ratio. With rtt 0 and loss 0.5 there are 3
// rounds, 0.5^4 = 0.0625 remains and the ratio is 0.35.
float RsfecGenerator::GetNackRsfecRedRate(int64_t rtt_ms, float loss_rate) {
  // A negative round-trip time would make the divisor wrap.
  if (rtt_ms < 0)
    rtt_ms = 0;
  const uint64_t divisor = static_cast<uint64_t>(rtt_ms) + 60;
  const uint64_t rounds = 200 / divisor;
  RTC_LOG(LS_VERBOSE) << "<RQSE> adaptnack prediction NackCount " << rounds
                      << " rtt " << rtt_ms;
  // The divisor is at least 60, so rounds is at most 3. It is 0 only when the divisor exceeds 200,
  // and that case returns below.
  const uint64_t u = std::clamp<uint64_t>(rounds, 1, 5);
  // From 141 ms on, not even one round fits, so the ratio follows the raw loss and is at least
  // 1.0.
  if (divisor > 200) {
    const float ratio = loss_rate < 0.4f   ? 1.0f
                        : loss_rate < 0.5f ? 1.2f
                                           : 1.3f;
    RTC_LOG(LS_VERBOSE) << "<RQSE> BDA GetNackRsfecRedRate "
                        << " loss_rate " << loss_rate << " rtt " << rtt_ms
                        << " uiNackCount " << u << " fec_pkt_ratio " << ratio;
    return ratio;
  }
  // The chance that the first sending and all u repeats are lost, treating losses as independent.
  const float x = std::pow(loss_rate, static_cast<float>(u + 1));
  float ratio;
  if (x <= 0.005f)
    ratio = 0.0f;
  else if (x <= 0.02f)
    ratio = 0.2f;
  else if (x <= 0.05f)
    ratio = 0.3f;
  else if (x <= 0.10f)
    ratio = 0.35f;
  else if (x <= 0.15f)
    ratio = 0.4f;
  else if (x <= 0.20f)
    ratio = 0.6f;
  else if (x <= 0.25f)
    ratio = 0.8f;
  else
    ratio = 1.0f;
  RTC_LOG(LS_VERBOSE) << "<RQSE> adaptnack BDA GetNackRsfecRedRate "
                      << " loss_rate " << loss_rate << " rtt " << rtt_ms
                      << " uiNackCount " << u << " fLostRateAfterNack " << x
                      << " fec_pkt_ratio " << ratio;
  return ratio;
}

// Takes one media packet and returns parity only when that packet carries the marker bit; other
// calls return an empty vector. Rejected input also gives an empty vector and leaves the groups
// unchanged.
std::vector<RsfecGenerator::Bytes>
RsfecGenerator::GenerateFecAsyncMaybeWithEncoded(
    const uint8_t* packet,
    size_t payload_size,
    size_t header_size,
    const RsfecVideoHeader& video_header,
    float factor,
    uint64_t packets_of_frame,
    const RsfecNetworkParams& network,
    int frame_type) {
  std::vector<Bytes> result;
  const size_t length = payload_size + header_size;
  // The length limit bounds the memcpy below and keeps the cast to uint16_t from losing bits.
  if (payload_size == 0 || !packet || !worker_ || length > 1500)
    return result;
  const int64_t start = rtc::TimeMillis();
  auto* request = new VideoRequest();
  request->packet = rtc::scoped_refptr<Packet>(new Packet());
  std::memcpy(request->packet->data, packet, length);
  request->packet->length = static_cast<uint16_t>(length);
  request->video_header = video_header;
  request->packets_of_frame = packets_of_frame;
  request->network = network;
  request->frame_type = frame_type;
  const bool inline_path = gray_switches.enable_video_adapt_nack_rs != 0;
  const bool marker = (packet[1] & 0x80) != 0;
  // The inline path codes on the caller's thread, so a group's parity is in ready_ before the
  // marker check below.
  if (inline_path) {
    RunVideoPath(*request);
    delete request;
    request = nullptr;
  } else {
    const int64_t got = rtc::TimeMillis();
    // The message owns the request from here on and OnMessage deletes it, perhaps before Post
    // returns, so it must not be touched again.
    worker_->Post(RTC_FROM_HERE, this, kVideoMessage, request);
    // The frame's last packet waits for the worker to finish the frame's
    // groups. Taken any later, the parity leaves after media of later
    // frames, and a worker that falls behind (its groups code the whole
    // 1.5 x n) keeps falling behind: parity of frames the receiver has
    // given up on, and the last frames of a stream in no group at all.
    if (marker)
      worker_->Invoke<void>(RTC_FROM_HERE, [] {});
    RTC_LOG(LS_VERBOSE) << "<RQSE> GenerateFecAsyncMaybeWithEncoded "
                        << " get " << got - start << " post "
                        << rtc::TimeMillis() - start;
  }
  if (marker)
    result = TakeReady(factor);
  return result;
}

// Moves parity out of ready_ under the lock and builds the RED packets after releasing it, so the
// worker is not held up by the copying.
std::vector<RsfecGenerator::Bytes> RsfecGenerator::TakeReady(float factor) {
  std::list<std::unique_ptr<Packet>> taken;
  {
    std::lock_guard<std::mutex> lock(ready_lock_);
    size_t n = ready_.size();
    if (gray_switches.enable_video_adapt_nack_rs == 0) {
      // Rounds to the nearest count: five waiting packets with factor 0.5 give three. The min
      // stops a factor above 1 from taking more than there are; packets not taken stay queued for
      // the next marker.
      n = std::min(n, static_cast<size_t>(std::floor(n * factor + 0.5f)));
    }
    for (size_t i = 0; i < n; ++i) {
      taken.push_back(std::move(ready_.front()));
      ready_.pop_front();
    }
  }
  std::vector<Bytes> out;
  for (const auto& fec : taken) {
    // The header as written: 24 + 4c bytes with the picture-id extension,
    // 12 without (a stream without that extension registered).
    const size_t header = RtpHeaderLength(fec->data, fec->length);
    // RED adds one byte between the RTP header and the payload.
    Bytes red(fec->length + 1);
    std::memcpy(red.data(), fec->data, header);
    // Replacing the whole byte also clears the marker bit. The FEC payload type moves into the RED
    // byte, whose clear top bit says that no further block follows.
    red[1] = static_cast<uint8_t>(red_pt_ & 0x7F);
    red[header] = static_cast<uint8_t>(fec_pt_ & 0x7F);
    std::memcpy(red.data() + header + 1, fec->data + header,
                fec->length - header);
    out.push_back(std::move(red));
  }
  return out;
}

// Updates the loss estimate, adds the packet to its layer's group and codes the group once it is
// complete. It runs on the worker or inline, and early returns leave the packet unprotected.
void RsfecGenerator::RunVideoPath(const VideoRequest& request) {
  const RsfecVideoHeader& vh = request.video_header;
  if (vh.codec <= kRsfecCodecGeneric)
    return;
  const RsfecNetworkParams& net = request.network;
  // Buckets are 102400 bps wide: 300000 bps falls in bucket 2 and 450000 in bucket 4.
  bitrate_histogram_.Add(net.bitrate_bps / 102400);
  const float uplink =
      (static_cast<float>(net.congestion_loss) + net.background_loss) / 256.0f;
  const float downlink = net.downlink_loss / 256.0f;
  const float rr = std::max(uplink, downlink);
  RTC_LOG(LS_VERBOSE) << "<RQSE> uplink_fraction_loss" << uplink
                      << " downlnk_fraction_loss " << downlink
                      << " rr_fraction_loss  " << rr;
  // With enable_bbr on, a rise in loss counts at once while a fall is averaged in, so protection
  // fades slowly. A drop from 0.25 to 0 at weight 0.03 leaves 0.2425. With it off, the latest
  // value is used as is.
  if (rr > smoothed_loss_ || gray_switches.enable_bbr == 0) {
    smoothed_loss_ = rr;
  } else {
    const float w =
        gray_switches.disable_short_peroid_lossrate_for_fec ? 0.015f : 0.03f;
    smoothed_loss_ = rr * w + smoothed_loss_ * (1.0f - w);
  }
  RTC_LOG(LS_VERBOSE) << "<RQSE> AddRtpPacketAndGenerateFec "
                      << " rr_fraction_loss " << rr << " bitrate_bps "
                      << net.bitrate_bps;
  // Stored as an integer percent.
  if (context_)
    context_->rsfec_loss_percent.exchange(
        static_cast<int32_t>(100 * smoothed_loss_));

  const bool h26x = vh.codec == kRsfecCodecH264 || vh.codec == kRsfecCodecHevc;
  int layer = 0;
  if (vh.codec == kRsfecCodecVp9) {
    // 0xFF stands for no temporal index and maps to layer 0; the modulo keeps the index inside the
    // four lists.
    layer = vh.vp9_temporal_idx == 0xFF ? 0 : vh.vp9_temporal_idx % 4;
  } else if (vh.codec == kRsfecCodecVp8) {
    layer = vh.vp8_temporal_idx == 0xFF ? 0 : vh.vp8_temporal_idx % 4;
  } else if (h26x) {
    // As unsigned, a negative id becomes a large number and is turned away by the tid > 2 test, so
    // layer ends up in 0..2.
    const uint16_t tid = static_cast<uint16_t>(vh.temporal_id);
    if (tid == 3 ||
        (!gray_switches.enable_push_3stream_ && vh.frame_tag == 1) || tid > 2) {
      return;
    }
    // The top layer is protected only while the median bitrate bucket is above 3, which starts at
    // 409600 bps.
    if (tid == 2 && bitrate_histogram_.ValueForProbability(0.5f) <= 3) {
      RTC_LOG(LS_VERBOSE) << "<RQSE> BWE histogram buckets ";
      return;
    }
    layer = tid;
  }
  // Packets of this frame not yet in a coded group. The comparison avoids an unsigned wrap when
  // more were grouped than the frame is said to have.
  uint64_t expected = request.packets_of_frame > protected_in_frame_
                          ? request.packets_of_frame - protected_in_frame_
                          : 0;
  // Large frames are split: 50 packets make groups of 24 and 24, and the marker closes the last
  // group with 2.
  if (h26x && request.packets_of_frame >= 24)
    expected = 24;
  RsForwardErrorCorrection::PacketList& list = layers_[layer];
  if (list.size() >= kMaxListSize) {
    RTC_LOG(LS_VERBOSE) << "<RQSE> AddRtpPacketAndGenerateFec " << list.size()
                        << " >= " << kMaxListSize;
    DeletePackets();
    return;
  }
  // At a loss of 0.5% or less, with the pause bit set or without a context, the packet is not
  // stored. If that holds for a whole frame, its list stays empty and no parity is made.
  if (smoothed_loss_ > 0.005f && context_ &&
      (context_->rsfec_pause.load() & 1) == 0) {
    list.push_back(request.packet);
  }
  const bool marker = (request.packet->data[1] & 0x80) != 0;
  // The marker closes the group with whatever it holds, as packets skipped above would otherwise
  // keep it waiting for a count it cannot reach.
  if (marker && !list.empty())
    expected = list.size();
  if (expected == 0 || list.size() < expected)
    return;
  RsForwardErrorCorrection::PacketList group;
  // Swapping empties the layer before coding, so the next packet starts a new group.
  group.swap(list);
  const size_t n = group.size();
  protected_in_frame_ = marker ? 0 : protected_in_frame_ + n;
  if (!h26x)
    return;

  const float loss = smoothed_loss_;
  float ratio = FecRatioForLoss(loss);
  RTC_LOG(LS_VERBOSE) << "<RQSE> adaptnack rr_fraction_loss " << loss
                      << " old fec_pkt_ratio " << ratio;
  int64_t rtt = net.rtt_ms;
  if (gray_switches.enable_video_adapt_nack_rs) {
    // A downlink round-trip time above 100000 ms is treated as absent.
    const int64_t downlink_rtt =
        net.downlink_rtt_ms > 100000 ? 0 : net.downlink_rtt_ms;
    if (!gray_switches.disable_short_peroid_lossrate_for_fec)
      rtt += downlink_rtt;
    const float p = GetNackRsfecRedRate(rtt, loss);
    const float needed = std::max(2 * loss, p);
    // Retransmission may lower the table ratio by at most 0.2. At loss 0.12 and rtt 40 the table
    // says 0.5 and needed is 0.24, so 0.3 is used; when the gap is 0.2 or less, needed itself
    // applies, even if it is higher.
    ratio = ratio - needed > 0.2f ? ratio - 0.2f : needed;
    RTC_LOG(LS_VERBOSE) << "<RQSE> adaptnack new fec_pkt_ratio " << ratio;
  }
  // Key frames get at least one parity packet per media packet, and so do delta frames with
  // ref_pic_delta 0 while long-term references are on.
  if (request.frame_type == kRsfecKeyFrame ||
      (request.frame_type == kRsfecDeltaFrame && vh.ref_pic_delta == 0 &&
       g_long_term_reference)) {
    ratio = std::max(ratio, 1.0f);
  }
  // The product is truncated, so three packets at ratio 0.2 would give 0 without the lower limit
  // of 1.
  const int count = std::max(1, static_cast<int>(ratio * n));
  std::vector<Packet*> fec;
  // The codec is asked for 1.5 x n parity packets whatever the ratio, and count goes along as the
  // number to send: ten media packets at ratio 0.2 ask for 15 and send 2.
  codec_.GetNumberOfFecPackets(group, static_cast<int>(n * 1.5), &fec,
                               RSFEC_VIDEO_ENCODING_REQUEST, count);
  // Twice the loss can push count above 1.5 x n, so the loop also stops at the packets there are.
  for (int i = 0; i < count && i < static_cast<int>(fec.size()); ++i) {
    auto copy = std::make_unique<Packet>();
    std::memcpy(copy->data, fec[i]->data, fec[i]->length);
    copy->length = fec[i]->length;
    output_queue_.push_back(std::move(copy));
  }
  RTC_LOG(LS_VERBOSE) << "<RQSE> AddRtpPacketAndGenerateFec row_process"
                      << " tid = " << vh.temporal_id
                      << " pkts_n_this_f = " << request.packets_of_frame
                      << " media_pkts_n = " << n << " fec_packets_n = " << count
                      << " fec_rate = " << fec_rate_ << " rr_fraction_loss "
                      << rr << " rr_fraction_loss_avg " << loss
                      << " downlink_rtt " << net.downlink_rtt_ms << " rtt "
                      << rtt;
  if (!output_queue_.empty()) {
    // Splicing moves list nodes without copying packets, which keeps the lock short and leaves
    // output_queue_ empty.
    std::lock_guard<std::mutex> lock(ready_lock_);
    ready_.splice(ready_.end(), output_queue_);
  }
}

// Appends finished audio parity to outputs, one vector per stage. Without a worker this includes
// parity completed by this very packet; with one, only parity from earlier packets.
void RsfecGenerator::GenerateAudioFecMaybeWithEncoded(
    std::vector<Bytes>* outputs,
    const int* k,
    const int* m,
    int stages,
    const uint8_t* packet,
    size_t length,
    int payload_type) {
  if (!outputs || stages <= 0 || !packet || length == 0 || length > 1500 ||
      payload_type == 0) {
    return;
  }
  auto* request = new AudioRequest();
  request->packet = rtc::scoped_refptr<Packet>(new Packet());
  std::memcpy(request->packet->data, packet, length);
  request->packet->length = static_cast<uint16_t>(length);
  request->stages = std::min(stages, kRsfecMaxAudioStages);
  for (int i = 0; i < request->stages; ++i) {
    // Defaults are groups of 4, 8, 12 and so on, with as much parity as media.
    request->k[i] = k ? k[i] : 4 * (i + 1);
    request->m[i] = m ? m[i] : request->k[i];
  }
  if (!worker_) {
    RunAudioPath(*request);
    delete request;
    CollectAudio(outputs, payload_type);
    return;
  }
  // Collecting on the worker keeps audio_outputs_ on one thread and runs after the audio requests
  // queued before it. Invoke blocks, so the captured references stay valid. Posting comes second,
  // which keeps the caller from waiting for this packet to be coded.
  worker_->Invoke<void>(RTC_FROM_HERE,
                        [&] { CollectAudio(outputs, payload_type); });
  worker_->Post(RTC_FROM_HERE, this, kAudioMessage, request);
}

// Every packet joins each of the request's stages, and a stage is coded and emptied when it
// reaches its own k. After 12 packets, stages of 4, 8 and 12 have coded three, one and one groups,
// and the second still holds four packets.
void RsfecGenerator::RunAudioPath(const AudioRequest& request) {
  for (int i = 0; i < request.stages; ++i) {
    RsForwardErrorCorrection::PacketList& stage = audio_stages_[i];
    stage.push_back(request.packet);
    if (static_cast<int>(stage.size()) < request.k[i])
      continue;
    std::vector<Packet*> fec;
    codec_.GetNumberOfFecPackets(stage, request.m[i], &fec,
                                 RSFEC_AUDIO_ENCODING_REQUEST, 0);
    RTC_LOG(LS_VERBOSE) << "<RQSE> AddAudioPacketAndGenerateFec i " << i
                        << " audio_fec_pipeline_stages_n_ " << request.stages
                        << " audio_n_k_params " << request.k[i]
                        << " audio_media_pkts_n " << stage.size()
                        << " audio_fec_pkts_n " << fec.size();
    for (Packet* f : fec) {
      // The codec hands out plain pointers that this class does not own, so the bytes are copied
      // into packets that it does.
      auto copy = std::make_unique<Packet>();
      std::memcpy(copy->data, f->data, f->length);
      copy->length = f->length;
      audio_outputs_[i].push_back(std::move(copy));
    }
    stage.clear();
  }
}

void RsfecGenerator::CollectAudio(std::vector<Bytes>* outputs,
                                  int payload_type) {
  for (int i = 0; i < kRsfecMaxAudioStages; ++i) {
    for (auto& fec : audio_outputs_[i]) {
      Bytes bytes(fec->data, fec->data + fec->length);
      // The marker bit is kept and only the payload type is replaced.
      bytes[1] =
          static_cast<uint8_t>((bytes[1] & 0x80) | (payload_type & 0x7F));
      const size_t header = RtpHeaderLength(fec->data, fec->length);
      if (header + 4 <= bytes.size()) {
        const uint16_t seq = ReadBE16(&bytes[2]);
        const uint16_t base = ReadBE16(&bytes[header + 2]);
        // The base sequence number is sent as its distance from the packet's own number, modulo
        // 65536: 0 and 500 give 65036. The size check above keeps the two-byte access inside the
        // packet.
        WriteBE16(&bytes[header + 2], static_cast<uint16_t>(seq - base));
      }
      outputs[i].push_back(std::move(bytes));
    }
    // Without this, the next call would deliver the same parity again.
    audio_outputs_[i].clear();
  }
}

void RsfecGenerator::OnMessage(rtc::Message* msg) {
  if (msg->message_id == kVideoMessage) {
    // The unique_ptr takes the request over and frees it on return; pdata is nulled so that the
    // message keeps no pointer to it.
    std::unique_ptr<VideoRequest> request(
        static_cast<VideoRequest*>(msg->pdata));
    msg->pdata = nullptr;
    RunVideoPath(*request);
  } else if (msg->message_id == kAudioMessage) {
    std::unique_ptr<AudioRequest> request(
        static_cast<AudioRequest*>(msg->pdata));
    msg->pdata = nullptr;
    RunAudioPath(*request);
  }
}

// Drops media still waiting in the video layers and audio stages. Parity that is already made, in
// ready_ or audio_outputs_, stays.
void RsfecGenerator::DeletePackets() {
  for (int layer = 0; layer < 4; ++layer) {
    if (layers_[layer].empty())
      continue;
    RTC_LOG(LS_VERBOSE) << "<RQSE> DeletePackets tl " << layer << " "
                        << layers_[layer].size() << " media_packets purged";
    layers_[layer].clear();
  }
  for (auto& stage : audio_stages_)
    stage.clear();
}

}  // namespace webrtc_qos
