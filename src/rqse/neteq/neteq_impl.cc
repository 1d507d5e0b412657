/*
 * Turns an irregular stream of RTP packets into steady 10 ms blocks of audio. InsertPacket splits
 * each packet into frames, converts their timestamps to the internal scale and queues them in
 * packet_buffer_. GetAudio then picks one playout operation per call, decodes what it needs, runs
 * the operation into algorithm_buffer_, appends that to sync_buffer_ and reads one block from
 * there. Both hold lock_ for their whole run and share the stream state, such as ssrc_,
 * first_packet_ and new_codec_. A new SSRC, or the first packet after FlushBuffers, restarts that
 * state. NoteNewestPacket hands its values over through newest_ instead of the lock.
 */
#include "rqse/neteq/neteq_impl.h"

#include <string.h>

#include <algorithm>
#include <sstream>
#include <utility>

#include "base/audio/signal_processing.h"
#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "rqse/gray_config.h"
#include "rqse/neteq/audio_decoder.h"
#include "rqse/neteq/audio_multi_vector.h"
#include "rqse/neteq/audio_packet_tracking.h"
#include "rqse/neteq/background_noise.h"
#include "rqse/neteq/buffer_level_filter.h"
#include "rqse/neteq/check_payload_types.h"
#include "rqse/neteq/comfort_noise.h"
#include "rqse/neteq/decoder_database.h"
#include "rqse/neteq/delay_manager.h"
#include "rqse/neteq/delay_peak_detector.h"
#include "rqse/neteq/dtmf_tone_generator.h"
#include "rqse/neteq/expand.h"
#include "rqse/neteq/merge.h"
#include "rqse/neteq/nack_tracker.h"
#include "rqse/neteq/neteq_audio_frame.h"
#include "rqse/neteq/normal.h"
#include "rqse/neteq/packet_buffer.h"
#include "rqse/neteq/post_decode_vad.h"
#include "rqse/neteq/red_payload_splitter.h"
#include "rqse/neteq/sync_buffer.h"
#include "rqse/neteq/tick_timer.h"
#include "rqse/neteq/time_stretch.h"
#include "rqse/neteq/timestamp_scaler.h"
#include "rqse/rtp_rtcp/audio_delay_statistics.h"

namespace webrtc_qos {
namespace neteq_impl_internal {

// Sits just above the sequence number (bits 32 to 47) and the timestamp (bits 0 to 31) packed into
// newest_. Without it, sequence 0 with timestamp 0 would look the same as nothing noted yet.
constexpr uint64_t kNewestKnownBit = uint64_t{1} << 48;

const char* NetEqBoolText(bool v, bool leading_blank) {
  if (!v)
    return "false";
  return leading_blank ? " true" : "true";
}

// All four rates are multiples of 8000, so the fs / 8000 in the constructor is exact: 1, 2, 4 or
// 6.
bool IsSupportedRate(int fs_hz) {
  return fs_hz == 8000 || fs_hz == 16000 || fs_hz == 32000 || fs_hz == 48000;
}

}  // namespace neteq_impl_internal

using neteq_impl_internal::kNewestKnownBit;

// max_delay_ms and stream_mode are also read by the constructor but do not appear in this text.
std::string NetEq::Config::ToText() const {
  std::ostringstream s;
  s << "sample_rate_hz=" << sample_rate_hz
    << ", channel_count=" << channel_count << ", enable_post_decode_vad="
    << neteq_impl_internal::NetEqBoolText(enable_post_decode_vad, false)
    << ", max_packets_in_buffer=" << max_packets_in_buffer
    << ", background_noise_mode=" << background_noise_mode
    << ", playout_mode=" << playout_mode << ", enable_fast_accelerate="
    << neteq_impl_internal::NetEqBoolText(enable_fast_accelerate, true)
    << ", enable_muted_state="
    << neteq_impl_internal::NetEqBoolText(enable_muted_state, true);
  return s.str();
}

std::unique_ptr<NetEq> NetEq::Create(
    const Config& config,
    std::shared_ptr<AudioDecoderFactory> decoder_factory) {
  return std::make_unique<NetEqImpl>(config, std::move(decoder_factory));
}

// The peak detector, delay manager and packet buffer receive raw pointers to tick_timer_, and the
// delay manager one to the peak detector. Members are initialised in the order the class declares
// them, not in the order listed here, so the pointed-to members must be declared first.
NetEqImpl::NetEqImpl(const Config& config,
                     std::shared_ptr<AudioDecoderFactory> decoder_factory)
    : tick_timer_(std::make_unique<TickTimer>(10)),
      buffer_level_filter_(std::make_unique<BufferLevelFilter>()),
      decoder_database_(
          std::make_unique<DecoderDatabase>(std::move(decoder_factory))),
      delay_peak_detector_(
          std::make_unique<DelayPeakDetector>(tick_timer_.get())),
      delay_manager_(
          std::make_unique<DelayManager>(config.max_packets_in_buffer,
                                         delay_peak_detector_.get(),
                                         tick_timer_.get())),
      dtmf_buffer_(std::make_unique<DtmfBuffer>(config.sample_rate_hz)),
      dtmf_tone_generator_(std::make_unique<DtmfToneGenerator>()),
      packet_buffer_(
          std::make_unique<PacketBuffer>(config.max_packets_in_buffer,
                                         tick_timer_.get())),
      red_payload_splitter_(std::make_unique<RedPayloadSplitter>()),
      timestamp_scaler_(std::make_unique<TimestampScaler>(*decoder_database_)),
      post_decode_vad_(std::make_unique<PostDecodeVad>()),
      accelerate_factory_(std::make_unique<AccelerateFactory>()),
      preemptive_expand_factory_(std::make_unique<PreemptiveExpandFactory>()),
      expand_factory_(std::make_unique<ExpandFactory>()),
      decoded_buffer_(new int16_t[kMaxFrameSize]()),
      background_noise_mode_(config.background_noise_mode),
      playout_mode_(config.playout_mode),
      enable_fast_accelerate_(config.enable_fast_accelerate),
      enable_muted_state_(config.enable_muted_state),
      stream_mode_(config.stream_mode) {
  RTC_LOG(LS_INFO) << "NetEq config: " << config.ToText();
  int fs = config.sample_rate_hz;
  if (!neteq_impl_internal::IsSupportedRate(fs)) {
    RTC_LOG(LS_ERROR) << "Sample rate " << fs << " Hz not supported. "
                      << "Changing to 8000 Hz.";
    fs = 8000;
  }
  delay_manager_->SetMaxDelayMs(config.max_delay_ms);
  // Holds only until the first GetAudio, which sets the mode again from stream_mode_ on each call.
  delay_manager_->SetStreamingMode(playout_mode_ == kPlayoutStreaming);
  // The sizes below follow from the rate. At 16000 Hz fs_mult_ is 2, so an output block is 160
  // samples (10 ms) and the frame length assumed at the start is 480 samples (30 ms).
  fs_hz_ = fs;
  fs_mult_ = fs / 8000;
  last_output_sample_rate_hz_ = fs;
  output_size_samples_ = static_cast<size_t>(80 * fs_mult_);
  decoder_frame_length_ = static_cast<size_t>(240 * fs_mult_);
  SplInit();
  // A zero or negative channel count falls back to mono, which also keeps the cast to size_t from
  // producing a huge number.
  const size_t channels =
      config.channel_count > 0 ? static_cast<size_t>(config.channel_count) : 1;
  // sync_buffer_, algorithm_buffer_ and expand_ are not built in the initialiser list, yet
  // InsertPacketInternal and GetAudioInternal use them without a null check, so they must exist
  // once the constructor ends.
  SetSampleRateAndChannels(fs, channels);
  if (config.enable_post_decode_vad)
    post_decode_vad_->Enable();
}

NetEqImpl::~NetEqImpl() = default;

// Handles stall detection and level statistics, then leaves the real work to InsertPacketInternal.
// Its detailed error codes are reduced to 0 or -1 here.
int NetEqImpl::InsertPacket(const RTPHeader& header,
                            const uint8_t* payload,
                            size_t length,
                            uint32_t receive_timestamp,
                            const NetEqPacketInfo& info) {
  std::lock_guard<std::mutex> lock(lock_);
  const int64_t now = rtc::TimeMillis();
  if (input_observer_) {
    input_observer_->OnInsert(now, header, payload, length, receive_timestamp,
                              info);
  }
  // Detects that playout has stopped pulling audio. A last_get_audio_ms_ of 0 means GetAudio has
  // not run yet, so packets that arrive before playout starts do not count as a stall.
  // saved_max_packets_ keeps the normal capacity and, being non-zero, also marks that the stalled
  // capacity is in force, so it is saved once per stall and not overwritten with kStalledCapacity.
  if (last_get_audio_ms_ != 0 && now - last_get_audio_ms_ > kStallTimeoutMs) {
    if (saved_max_packets_ == 0) {
      int current = 0, capacity = 0;
      packet_buffer_->Stats(&current, &capacity);
      saved_max_packets_ = capacity;
      packet_buffer_->SetCapacity(kStalledCapacity);
      RTC_LOG(LS_WARNING) << "last GetAudio timeout. ssrc:" << ssrc_;
    }
  } else if (saved_max_packets_ != 0) {
    // The normal capacity returns with the first packet inserted after GetAudio has resumed, not
    // in GetAudio itself.
    packet_buffer_->SetCapacity(static_cast<size_t>(saved_max_packets_));
    saved_max_packets_ = 0;
    RTC_LOG(LS_WARNING) << "last GetAudio reovered. ssrc:" << ssrc_;
  }
  // tracking_ is created in InsertPacketInternal when a stream starts, so it can still be null for
  // the first packet.
  if (tracking_)
    tracking_->Track(header, info.ranking_gap);
  // A packet without the extension counts as 255. A negative minimum means no value yet: the first
  // packet sets it, and after that only a lower level replaces it, so 255 followed by 40 leaves
  // 40.
  const int16_t level = header.extension.hasAudioRankingLevel
                            ? header.extension.audioRankingLevel
                            : 255;
  if (stats_.min_audio_level < 0 || stats_.min_audio_level > level)
    stats_.min_audio_level = level;
  const int result =
      InsertPacketInternal(header, payload, length, receive_timestamp, info);
  // parsed_list_ is a member, and an error return can leave frames in it. Clearing it on every
  // outcome keeps those frames from being queued together with the next packet.
  parsed_list_.clear();
  return result == kNoError ? 0 : -1;
}

// Runs with lock_ already held by InsertPacket. The order is: reset on a new stream, split RED,
// take out DTMF events, split the rest into frames, queue them, then adapt the rate and feed the
// delay manager. An error return keeps the changes made up to that point, including a stream
// reset.
int NetEqImpl::InsertPacketInternal(const RTPHeader& header,
                                    const uint8_t* payload,
                                    size_t length,
                                    uint32_t receive_timestamp,
                                    const NetEqPacketInfo& info) {
  // Refused before the SSRC is looked at, so an empty packet cannot start a new stream or flush
  // the buffers.
  if (length == 0 || payload == nullptr) {
    RTC_LOG(LS_ERROR) << "InsertPacketInternal"
                      << ": "
                      << "payload is empty";
    return kInvalidPointer;
  }
  RTC_LOG(LS_VERBOSE) << "rqse neteq NetEQPackets recv pkt.seq="
                      << header.sequenceNumber
                      << ", pkt.timestamp=" << header.timestamp
                      << ", has.buf.size=" << packet_buffer_->PacketCount();
  // A list, because one RED packet can turn into several. The payload bytes are copied, so the
  // caller's buffer is not needed after the call.
  PacketList packet_list;
  {
    Packet packet;
    packet.timestamp = header.timestamp;
    packet.sequence_number = header.sequenceNumber;
    packet.payload_type = header.payloadType;
    packet.payload.assign(payload, payload + length);
    packet_list.push_back(std::move(packet));
  }
  // The scaler has to be reset before the first ToInternal call of the new stream, otherwise the
  // new timestamps would be converted relative to the old stream.
  bool update = first_packet_ || header.ssrc != ssrc_;
  if (update)
    timestamp_scaler_->Reset();
  const bool is_red = decoder_database_->IsRed(header.payloadType);
  // Conversion depends on the payload type, and a RED packet still carries the type of its wrapper
  // here. Its blocks are converted after the split, each with its own type.
  if (!is_red) {
    for (Packet& p : packet_list)
      p.timestamp = timestamp_scaler_->ToInternal(p.timestamp, p.payload_type);
  }
  uint32_t main_timestamp = packet_list.front().timestamp;
  uint16_t main_sequence_number = packet_list.front().sequence_number;
  uint8_t main_payload_type = packet_list.front().payload_type;

  const int64_t now = rtc::TimeMillis();
  if (info.arrival_time_ms != 0) {
    AudioDelayStatistics::Instance().AddDownlinkDelay(
        static_cast<int32_t>(now - info.arrival_time_ms), header.ssrc);
  }

  // Starts a new stream. AdvanceEndTimestamp needs the distance from the old timestamp_, so it
  // must run before timestamp_ is overwritten: with timestamp_ at 1000 and a new packet at 5000
  // the end moves by 4000. The subtraction is unsigned and therefore also works across a timestamp
  // wrap.
  if (update) {
    rtcp_stats_.Init(header.sequenceNumber);
    packet_buffer_->Flush();
    dtmf_buffer_->Flush();
    ssrc_ = header.ssrc;
    sync_buffer_->AdvanceEndTimestamp(main_timestamp - timestamp_);
    timestamp_ = main_timestamp;
    tracking_ = std::make_shared<AudioPacketTracking>(ssrc_);
  }
  rtcp_stats_.Update(header.sequenceNumber, header.timestamp,
                     receive_timestamp);
  // On a new stream the tracker forgets the old sequence numbers before it sees the new one. It is
  // fed the header timestamp as received, not the converted one.
  if (nack_enabled_) {
    if (update)
      nack_->Reset();
    nack_->UpdateLastReceivedPacket(header.sequenceNumber, header.timestamp);
    delay_manager_->SetArqLagMs(nack_->tar_lag());
  }

  if (is_red) {
    if (!red_payload_splitter_->SplitRed(&packet_list))
      return kRedundancySplitError;
    red_payload_splitter_->FilterRedPayloadTypes(&packet_list,
                                                 *decoder_database_);
  }
  // This outcome drops the packet as a whole, including any other blocks that were split out of
  // it.
  if (CheckPayloadTypes(packet_list, *decoder_database_) ==
      DecoderDatabase::kDecoderNotFound) {
    return kUnknownRtpPayloadType;
  }
  if (is_red) {
    // Having nothing left after the split and filter counts as success. The return also protects
    // the front() calls below, which are undefined on an empty list.
    if (packet_list.empty())
      return kNoError;
    for (Packet& p : packet_list)
      p.timestamp = timestamp_scaler_->ToInternal(p.timestamp, p.payload_type);
    // The main values read earlier described the RED wrapper. From here on they describe the first
    // block left in the list.
    main_timestamp = packet_list.front().timestamp;
    main_sequence_number = packet_list.front().sequence_number;
    main_payload_type = packet_list.front().payload_type;
  }

  // Moves DTMF events into dtmf_buffer_ and removes them from the list, so only audio and comfort
  // noise go on. The loop header has no increment because erase already returns the next element.
  for (auto it = packet_list.begin(); it != packet_list.end();) {
    if (!decoder_database_->IsDtmf(it->payload_type)) {
      ++it;
      continue;
    }
    DtmfEvent event;
    if (DtmfBuffer::ParseEvent(it->timestamp, it->payload.data(),
                               it->payload.size(), &event) != DtmfBuffer::kOK) {
      return kDtmfParsingError;
    }
    if (dtmf_buffer_->InsertEvent(event) != DtmfBuffer::kOK)
      return kDtmfInsertError;
    it = packet_list.erase(it);
  }

  // Must come before the loop below, which moves the payload out of the packet and would leave the
  // decoder nothing to inspect.
  if (!packet_list.empty() &&
      !decoder_database_->IsComfortNoise(main_payload_type)) {
    if (AudioDecoder* decoder =
            decoder_database_->GetDecoder(main_payload_type)) {
      const Packet& first = packet_list.front();
      decoder->OnIncomingPacket(first.payload.data(), first.payload.size(),
                                first.sequence_number, first.timestamp,
                                receive_timestamp);
    }
  }

  // Each round takes the front packet off the list, which is what ends the loop: comfort noise
  // moves over whole, a packet that yields no frames is dropped, and any other is replaced by its
  // frames.
  while (!packet_list.empty()) {
    Packet& p = packet_list.front();
    const DecoderDatabase::DecoderInfo* dinfo =
        decoder_database_->GetDecoderInfo(p.payload_type);
    if (!dinfo) {
      RTC_LOG(LS_WARNING) << "SplitAudio unknown payload type";
      return kUnknownRtpPayloadType;
    }
    if (dinfo->IsComfortNoise()) {
      parsed_list_.splice(parsed_list_.end(), packet_list, packet_list.begin());
      continue;
    }
    AudioDecoder* decoder = dinfo->GetDecoder();
    std::vector<AudioDecoder::FrameRecord> frames;
    if (decoder)
      frames = decoder->MakeFrames(std::move(p.payload), p.timestamp, ssrc_);
    if (frames.empty()) {
      packet_list.pop_front();
      continue;
    }
    // Copied out first, because the first frame overwrites p and its node then moves to
    // parsed_list_. All frames of one packet share these values: a packet with sequence number 7
    // and three frames gives three entries numbered 7, told apart by their own timestamp and
    // codec_level.
    const uint16_t seq = p.sequence_number;
    const uint8_t pt = p.payload_type;
    const int red_level = p.priority.red_level;
    bool first = true;
    for (AudioDecoder::FrameRecord& r : frames) {
      Packet out;
      out.sequence_number = seq;
      out.payload_type = pt;
      out.timestamp = r.timestamp;
      out.priority.codec_level = r.priority;
      out.priority.red_level = red_level;
      out.frame = std::move(r.frame);
      if (first) {
        // The first frame reuses the packet's list node.
        p = std::move(out);
        parsed_list_.splice(parsed_list_.end(), packet_list,
                            packet_list.begin());
        first = false;
      } else {
        parsed_list_.push_back(std::move(out));
      }
    }
  }

  // Counted before the insert so that the delay code further down can tell whether the buffer
  // really grew.
  const size_t before = packet_buffer_->PacketCount();
  const int r = packet_buffer_->InsertPackets(&parsed_list_, *decoder_database_,
                                              &current_rtp_payload_type_,
                                              &current_cng_rtp_payload_type_);
  // A flush discarded what was buffered, so decoding restarts as with a new codec, and update
  // makes the block below check rate and channels again.
  if (r == PacketBuffer::kFlushed) {
    new_codec_ = true;
    update = true;
  } else if (r != PacketBuffer::kOK) {
    return kOtherError;
  }
  // Reached only after a successful insert. If the first packet fails earlier, first_packet_ stays
  // true and the next packet goes through the stream reset again.
  if (first_packet_) {
    first_packet_ = false;
    new_codec_ = true;
  }

  // Decides whether this packet should be kept out of the delay estimate because the newest packet
  // known lies unusually far ahead in time for the number of packets between them. newest_ is
  // loaded once, so its sequence number and timestamp belong together.
  bool skip = false;
  const uint64_t newest = newest_.load();
  if (gray_switches.enable_dtx_and_vad && (newest & kNewestKnownBit) != 0) {
    const uint32_t newest_ts = static_cast<uint32_t>(newest);
    const uint16_t newest_seq = static_cast<uint16_t>(newest >> 32);
    if (!IsNewerTimestamp(newest_ts, main_timestamp)) {
      skip = false;
    } else {
      // The cast to 16 bits handles wrap: newest 2 and this packet 65534 give a gap of 4. Equal
      // sequence numbers are handled separately, which also avoids dividing by zero.
      const uint16_t seq_gap =
          static_cast<uint16_t>(newest_seq - main_sequence_number);
      if (seq_gap == 0) {
        skip = true;
      } else {
        const uint32_t ts_gap = newest_ts - main_timestamp;
        const uint32_t frequency =
            static_cast<uint32_t>(std::max(header.payload_type_frequency, 0));
        // The limit is 1/25 of a second, or 40 ms of RTP clock per packet. At 48000 Hz that is
        // 1920: a timestamp gap of 9600 over 2 packets is 4800 per packet, so the packet is
        // skipped, while 1920 over 2 packets is 960 and is not. With a frequency of 0 the limit is
        // 0, and any whole per-packet gap above that skips.
        skip = (ts_gap / seq_gap) > (frequency / 25);
      }
    }
  }

  // Matches the output format to the packet that is now first in the buffer. A rate of 0 or one
  // that is not supported leaves the current format in place, and comfort noise or a missing
  // decoder counts as mono.
  if (update && !packet_buffer_->Empty()) {
    const Packet* front = packet_buffer_->PeekFront();
    const DecoderDatabase::DecoderInfo* finfo =
        decoder_database_->GetDecoderInfo(front->payload_type);
    size_t channels = 1;
    if (finfo && !finfo->IsComfortNoise()) {
      AudioDecoder* d = finfo->GetDecoder();
      channels = d ? d->OutputChannels() : 1;
    }
    const int rate = PayloadTypeSampleRate(front->payload_type);
    if (channels > 0 && neteq_impl_internal::IsSupportedRate(rate) &&
        (rate != fs_hz_ || channels != algorithm_buffer_->Channels())) {
      SetSampleRateAndChannels(rate, channels);
    }
    if (nack_enabled_)
      nack_->SetSampleRate(fs_hz_);
  }

  delay_manager_->NoteLastDecodedKind(
      decoder_database_->IsComfortNoise(main_payload_type) ||
      decoder_database_->IsDtmf(main_payload_type));

  if (delay_manager_->LastPacketKind() == 0) {
    const size_t after = packet_buffer_->PacketCount();
    // A packet the buffer already held (a resend that crossed its original,
    // a copy the network made) adds nothing to it and says nothing about
    // the link's delay.
    const bool added = after > before;
    // Turns the growth of the buffer into a packet duration. Two frames of 960 samples at 48000 Hz
    // are 1920 samples, reported as 40 ms. After a flush the count may be lower than before, which
    // also counts as nothing added.
    if (added) {
      const size_t samples = (after - before) * decoder_frame_length_;
      if (samples != decision_logic_->packet_samples()) {
        decision_logic_->set_packet_samples(samples);
        delay_manager_->SetPacketAudioLength(
            static_cast<int>(samples * 1000 / static_cast<size_t>(fs_hz_)));
      }
    }
    // The signed difference keeps packets older than timestamp_ out and survives a wrap: 5 minus
    // 0xFFFFFFF0 is 21, so that packet is newer. With new_codec_ set, as after a first packet or a
    // flush, arrival times are not measured either.
    if (added && static_cast<int32_t>(main_timestamp - timestamp_) >= 0 &&
        !new_codec_ && !skip) {
      delay_manager_->OnPacketArrival(main_sequence_number, main_timestamp,
                                      fs_hz_);
    }
  } else if (delay_manager_->LastPacketKind() == -1) {
    // A kind of -1 lasts for one packet. That packet is not measured itself; it restarts the
    // arrival timer, and setting 0 lets later ones be measured.
    delay_manager_->SetLastPacketKind(0);
    delay_manager_->RestartArrivalTimer();
  }

  RTC_LOG(LS_VERBOSE)
      << "NetEQPackets IN buf.len=" << packet_buffer_->PacketCount()
      << ", ssrc=" << ssrc_ << ", new_seq=" << main_sequence_number
      << ", targetLevel=" << (delay_manager_->TargetLevelQ8() >> 8)
      << ", baseLevel=" << delay_manager_->BaseTargetLevel()
      << ", basebuf=" << (buffer_level_filter_->FilteredLevel() >> 8)
      << ", maxpeakiat=" << delay_peak_detector_->MaxPeakHeight()
      << ", peakfound=" << delay_peak_detector_->HasPeak()
      << ", cur_iat=" << delay_manager_->cur_iat()
      << ", cumu_iat=" << (delay_manager_->cumu_iat() >> 8)
      << ", max_cumu_iat=" << (delay_manager_->max_cumu_iat() >> 8)
      << ", last_op=" << static_cast<int>(last_operation_)
      << ", expandcum=" << decision_logic_->expand_run()
      << ", should_skip=" << skip << ", timestamp=" << header.timestamp
      << ", newst_ts_=" << static_cast<uint32_t>(newest)
      << ", newst_sn_=" << static_cast<uint16_t>(newest >> 32)
      << ", payload_type_frequency=" << header.payload_type_frequency;
  return kNoError;
}

// Tries the sources in order: the DTMF clock rate, the decoder's output rate, then the comfort
// noise rate. The result is 0 when none applies, which IsSupportedRate rejects. It takes no lock
// because its callers already hold lock_, and a std::mutex must not be locked twice by one thread.
int NetEqImpl::PayloadTypeSampleRate(uint8_t payload_type) const {
  const DecoderDatabase::DecoderInfo* info =
      decoder_database_->GetDecoderInfo(payload_type);
  if (!info)
    return 0;
  if (info->IsDtmf())
    return info->audio_format().clockrate_hz;
  if (AudioDecoder* d = info->GetDecoder())
    return d->OutputSampleRate();
  return info->cng_info().value_or(0);
}

// Produces one block and labels it with speech type and voice activity. muted may be null. On
// failure it returns -1 before the labels are set, so the frame's labels are then not valid for
// this block.
int NetEqImpl::GetAudio(AudioFrame* frame, bool* muted) {
  std::lock_guard<std::mutex> lock(lock_);
  last_get_audio_ms_ = rtc::TimeMillis();
  if (input_observer_)
    input_observer_->OnGetAudio(last_get_audio_ms_);
  delay_manager_->SetStreamingMode(stream_mode_ && stream_mode_->load() != 0);
  bool muted_out = false;
  const int r = GetAudioInternal(frame, &muted_out);
  if (muted)
    *muted = muted_out;
  if (r != kNoError) {
    RTC_LOG(LS_WARNING) << "GetAudioInternal failed";
    return -1;
  }
  switch (GetOutputType()) {
    case 0:
      frame->speech_type_ = AudioFrame::kNormalSpeech;
      frame->vad_activity_ = AudioFrame::kVadActive;
      break;
    // Concealed audio has no voice decision of its own, so it inherits the one stored from the
    // previous block.
    case 1:
      frame->speech_type_ = AudioFrame::kPLC;
      frame->vad_activity_ =
          static_cast<AudioFrame::VADActivity>(last_vad_activity_);
      break;
    case 2:
      frame->speech_type_ = AudioFrame::kCNG;
      frame->vad_activity_ = AudioFrame::kVadPassive;
      break;
    case 3:
      frame->speech_type_ = AudioFrame::kPLCCNG;
      frame->vad_activity_ = AudioFrame::kVadPassive;
      break;
    default:
      frame->speech_type_ = AudioFrame::kNormalSpeech;
      frame->vad_activity_ = AudioFrame::kVadPassive;
      break;
  }
  // Voice activity is reported only while the detector runs. Otherwise the value chosen in the
  // switch is replaced by kVadUnknown, which is also what a following concealed block would
  // inherit.
  if (post_decode_vad_->running()) {
    last_vad_activity_ = frame->vad_activity_;
    if (frame->vad_activity_ == AudioFrame::kVadActive)
      ++stats_.active_output_count;
  } else {
    frame->vad_activity_ = AudioFrame::kVadUnknown;
    last_vad_activity_ = AudioFrame::kVadUnknown;
  }
  last_output_sample_rate_hz_ = frame->sample_rate_hz_;
  return 0;
}

// The codes are consumed by the switch in GetAudio: 0 normal speech, 1 concealment, 2 comfort
// noise, 3 concealment whose first channel has faded fully out, 4 decoded audio that the running
// detector finds inactive. The playout mode is checked first, so the detector matters only for the
// remaining modes.
int NetEqImpl::GetOutputType() const {
  if (last_mode_ == kModeComfortNoise || last_mode_ == kModeCodecInternalCng)
    return 2;
  if (last_mode_ == kModeExpand)
    return expand_->MuteFactor(0) == 0 ? 3 : 1;
  if (post_decode_vad_->running() && !post_decode_vad_->active_speech())
    return 4;
  return 0;
}

// Produces one block with lock_ held by GetAudio. The steps depend on each other: the chosen
// operation decides what is decoded, its output passes through sync_buffer_, and the timestamps at
// the end are read from the position that leaves behind.
int NetEqImpl::GetAudioInternal(AudioFrame* frame, bool* muted) {
  PlayoutOperation operation = PlayoutOperation::kUndefined;
  *muted = false;
  // Cleared, and the clock moved on, before the muted shortcut, so a muted block also counts as
  // elapsed time and reports no decoded timestamps.
  last_decoded_timestamps_.clear();
  tick_timer_->Increment();
  stats_.AdvanceTime(output_size_samples_, fs_hz_);

  // Once expansion has faded out and no packet waits, the block is silent and decoding is skipped.
  // Playout time still advances by one block, so timestamps stay continuous when audio returns.
  if (enable_muted_state_ && expand_->IsMuted() && packet_buffer_->Empty()) {
    playout_timestamp_ += static_cast<uint32_t>(output_size_samples_);
    frame->sample_rate_hz_ = fs_hz_;
    frame->samples_per_channel_ = output_size_samples_;
    frame->ssrc_ = ssrc_;
    frame->timestamp_ =
        first_packet_ ? 0
                      : timestamp_scaler_->ToExternal(playout_timestamp_) -
                            static_cast<uint32_t>(output_size_samples_);
    frame->num_channels_ = sync_buffer_->Channels();
    stats_.AddExpandedNoise(output_size_samples_);
    // The frame itself says muted too, so a caller that reuses frames and
    // reads the data hears silence rather than the previous block.
    frame->muted_ = true;
    *muted = true;
    return kNoError;
  }

  PacketList packet_list;
  DtmfEvent dtmf_event;
  bool play_dtmf = false;
  int r =
      ChooseNextOperation(&operation, &packet_list, &dtmf_event, &play_dtmf);
  if (r != kNoError) {
    last_mode_ = kModeError;
    return r;
  }
  // Taken before decoding, which can remove packets from the list. The comparison below uses it to
  // see whether any packet was consumed.
  const size_t list_size_before = packet_list.size();
  const uint16_t first_seq =
      packet_list.empty() ? 0 : packet_list.front().sequence_number;
  int length = 0;
  int speech_type = AudioDecoder::kSpeech;
  const int decode_code =
      DecodeForOperation(&packet_list, &operation, &length, &speech_type);
  const bool decode_flag = last_decode_flag_ > 0;

  // Evaluated after decoding, because DecodeForOperation receives both the operation and the list
  // by pointer and may change them. A packet still in the list during comfort noise is one that
  // RunComfortNoise will use.
  const bool sid =
      operation == PlayoutOperation::kComfortNoise && !packet_list.empty();
  post_decode_vad_->Update(decoded_buffer_.get(), static_cast<size_t>(length),
                           speech_type, sid, fs_hz_);
  stats_.max_vad_level =
      std::max(stats_.max_vad_level, post_decode_vad_->max_vad_level());
  stats_.active_speech_count += post_decode_vad_->active_speech() ? 1 : 0;
  // Starts timing generated noise anew when a noise packet was used. The stopwatch is dropped at
  // the end of this method once the mode is neither expand nor a comfort noise mode.
  if (sid || (speech_type == AudioDecoder::kComfortNoise &&
              packet_list.size() < list_size_before)) {
    generated_noise_stopwatch_ = tick_timer_->GetNewStopwatch();
  }

  algorithm_buffer_->Clear();
  int return_value = kNoError;
  switch (operation) {
    case PlayoutOperation::kNormal:
      RunNormal(decoded_buffer_.get(), static_cast<size_t>(length), speech_type,
                play_dtmf);
      break;
    case PlayoutOperation::kMerge:
      RunMerge(decoded_buffer_.get(), static_cast<size_t>(length), speech_type,
               play_dtmf);
      break;
    case PlayoutOperation::kExpand:
      return_value = RunExpand(play_dtmf);
      break;
    case PlayoutOperation::kAccelerate:
    case PlayoutOperation::kFastAccelerate:
      // A fast accelerate request runs as a normal accelerate when enable_fast_accelerate_ is off.
      return_value =
          RunAccelerate(decoded_buffer_.get(), static_cast<size_t>(length),
                        speech_type, play_dtmf,
                        operation == PlayoutOperation::kFastAccelerate &&
                            enable_fast_accelerate_);
      break;
    case PlayoutOperation::kPreemptiveExpand:
      return_value = RunPreemptiveExpand(decoded_buffer_.get(),
                                         static_cast<size_t>(length),
                                         speech_type, play_dtmf);
      break;
    case PlayoutOperation::kComfortNoise:
    case PlayoutOperation::kComfortNoiseNoPacket:
      return_value = RunComfortNoise(&packet_list, play_dtmf);
      break;
    case PlayoutOperation::kCodecInternalCng:
      normal_->Process(decoded_buffer_.get(), static_cast<size_t>(length),
                       last_mode_, mute_factor_array_.get(),
                       algorithm_buffer_.get());
      last_mode_ = kModeCodecInternalCng;
      expand_->Reset();
      break;
    case PlayoutOperation::kDtmf:
      // Gets play_dtmf by pointer, so it can change whether the tone is also mixed over the
      // finished frame further down.
      return_value = RunDtmf(dtmf_event, &play_dtmf);
      break;
    case PlayoutOperation::kAlternativeConcealment:
      RunAlternativeConcealment(false);
      break;
    case PlayoutOperation::kAlternativeConcealmentIncreaseTimestamp:
      RunAlternativeConcealment(true);
      break;
    // Differs from plain repetition only by moving the end timestamp one block on, then falls
    // through to repeat the last output_size_samples_ samples held in sync_buffer_.
    case PlayoutOperation::kAudioRepetitionIncreaseTimestamp:
      sync_buffer_->AdvanceEndTimestamp(
          static_cast<uint32_t>(output_size_samples_));
      [[fallthrough]];
    case PlayoutOperation::kAudioRepetition:
      algorithm_buffer_->AppendFrom(
          *sync_buffer_, sync_buffer_->Size() - output_size_samples_);
      expand_->Reset();
      break;
    case PlayoutOperation::kUndefined:
      RTC_LOG(LS_ERROR) << "Invalid operation kUndefined.";
      last_mode_ = kModeError;
      return kInvalidOperation;
  }
  // Recorded even when the operation failed. A negative result then leaves before anything is
  // appended to sync_buffer_.
  last_operation_ = operation;
  if (return_value < 0)
    return return_value;
  if (last_mode_ != kModeComfortNoise)
    comfort_noise_->Reset();

  const size_t algorithm_length = algorithm_buffer_->Size();
  sync_buffer_->Append(*algorithm_buffer_);

  const size_t channels = sync_buffer_->Channels();
  size_t n = output_size_samples_;
  // The frame's limit counts samples over all channels, so it is divided by the channel count to
  // get whole samples per channel.
  if (n * channels > AudioFrame::kMaxDataSizeSamples) {
    RTC_LOG(LS_WARNING) << "Output array is too short. "
                        << AudioFrame::kMaxDataSizeSamples << " < "
                        << output_size_samples_ << " * " << channels;
    n = AudioFrame::kMaxDataSizeSamples / channels;
  }
  sync_buffer_->ReadNextAudio(n, frame);
  frame->decode_flag_ = decode_flag;
  RTC_LOG(LS_VERBOSE) << "NetEQPackets OUT packetNum=" << list_size_before
                      << ", packet_seq=" << first_seq
                      << ", operation=" << static_cast<int>(operation)
                      << ", decodedLen=" << length
                      << ", algorithmLen=" << algorithm_length
                      << ", syncBufLen=" << sync_buffer_->FutureLength()
                      << ", filteredBuflevel="
                      << buffer_level_filter_->FilteredLevel();

  // Gathers peak levels for the log while noise is played and does not alter the audio. A block
  // counts as abnormal when the decoded or processed signal is not all zero.
  if (operation == PlayoutOperation::kComfortNoise ||
      operation == PlayoutOperation::kComfortNoiseNoPacket ||
      operation == PlayoutOperation::kCodecInternalCng) {
    const uint32_t decode_peak =
        length > 0 ? static_cast<uint32_t>(SplMaxAbsValueW16(
                         decoded_buffer_.get(), static_cast<size_t>(length)))
                   : 0;
    uint32_t algorithm_peak = 0;
    if (algorithm_length > 0) {
      const size_t need = algorithm_length * algorithm_buffer_->Channels();
      peak_scratch_.EnsureCapacityWithHeadroom(std::max(need, kMaxFrameSize),
                                               true);
      peak_scratch_.SetSize(need);
      algorithm_buffer_->ReadInterleaved(algorithm_length,
                                         peak_scratch_.data());
      algorithm_peak = static_cast<uint32_t>(
          SplMaxAbsValueW16(peak_scratch_.data(), algorithm_length));
    }
    const size_t play_len = frame->num_channels_ * frame->samples_per_channel_;
    const uint32_t play_peak =
        frame->muted_ || play_len == 0
            ? 0
            : static_cast<uint32_t>(SplMaxAbsValueW16(frame->data_, play_len));
    if (decode_peak != 0 || algorithm_peak != 0)
      ++abnormal_count_;
    decode_peak_ = std::max(decode_peak_, decode_peak);
    algorithm_peak_ = std::max(algorithm_peak_, algorithm_peak);
    play_peak_ = std::max(play_peak_, play_peak);
    // 250 noise blocks of 10 ms make 2.5 seconds of noise. The peaks and counters restart after
    // each such span, whether or not a line was logged.
    if (++peak_report_count_ >= 250) {
      if (abnormal_count_ != 0) {
        RTC_LOG(LS_INFO) << "CNG energy  ssrc: " << ssrc_
                         << " abnormal_cnt: " << abnormal_count_
                         << " decode_energy: " << decode_peak_
                         << "  decode_len: " << length
                         << " algorithm_energy: " << algorithm_peak_
                         << " algorithm_length: " << algorithm_length
                         << " play_energy: " << play_peak_
                         << " play_len: " << play_len;
      }
      peak_report_count_ = 0;
      decode_peak_ = algorithm_peak_ = play_peak_ = 0;
      abnormal_count_ = 0;
    }
  }

  stats_.last_mode = static_cast<int16_t>(last_mode_);
  frame->sample_rate_hz_ = fs_hz_;
  // Keeps at least OverlapLength samples ahead of the read position by stepping back over samples
  // already played. With 3 samples left, an overlap of 5 and next_index at 100, the index becomes
  // 98.
  if (sync_buffer_->FutureLength() < expand_->OverlapLength()) {
    sync_buffer_->SetNextIndex(sync_buffer_->next_index() +
                               sync_buffer_->FutureLength() -
                               expand_->OverlapLength());
  }
  // A block of the wrong size is muted and reported as an error before tones are mixed or playout
  // time is updated.
  if (frame->samples_per_channel_ != output_size_samples_) {
    RTC_LOG(LS_ERROR) << "audio_frame->samples_per_channel_ ("
                      << frame->samples_per_channel_
                      << ") != output_size_samples_ (" << output_size_samples_
                      << ")";
    frame->muted_ = true;
    return kSampleUnderrun;
  }
  // The samples of a muted frame may be left over from earlier use, so they are zeroed and the
  // flag is cleared before the tone is mixed in. Otherwise the tone would be added to old audio or
  // stay muted.
  if (play_dtmf) {
    if (frame->muted_) {
      std::fill(std::begin(frame->data_), std::end(frame->data_), 0);
      frame->muted_ = false;
    }
    const int dtmf_code =
        OverdubDtmf(dtmf_event, frame->num_channels_, frame->data_);
    if (dtmf_code < 0)
      return_value = dtmf_code;
  }
  // In other modes, such as expand, the noise estimate stays as it was.
  if (last_mode_ == kModeNormal || last_mode_ == kModeAccelerateFail ||
      last_mode_ == kModePreemptiveExpandFail ||
      last_mode_ == kModeComfortNoise || last_mode_ == kModeCodecInternalCng) {
    background_noise_->Update(*sync_buffer_, *post_decode_vad_);
  }
  if (operation == PlayoutOperation::kDtmf)
    sync_buffer_->SetDtmfIndex(sync_buffer_->Size());

  // Expanded audio does not come from received samples, so playout time simply grows by one block.
  // Otherwise it is the end timestamp minus what is still unplayed: 10000 minus 400 gives 9600.
  // The signed comparison lets it move only forward, so a current value of 9700 would stay.
  if (last_mode_ == kModeExpand) {
    playout_timestamp_ += static_cast<uint32_t>(output_size_samples_);
  } else {
    const uint32_t t = sync_buffer_->end_timestamp() -
                       static_cast<uint32_t>(sync_buffer_->FutureLength());
    if (static_cast<int32_t>(t - playout_timestamp_) > 0)
      playout_timestamp_ = t;
  }
  // playout_timestamp_ marks the end of the block, while the frame carries its start. Where no
  // scaling applies, 1600 with a block of 160 samples gives 1440.
  frame->timestamp_ =
      first_packet_ ? 0
                    : timestamp_scaler_->ToExternal(playout_timestamp_) -
                          static_cast<uint32_t>(frame->samples_per_channel_);
  frame->ssrc_ = ssrc_;
  if (last_mode_ != kModeExpand && last_mode_ != kModeComfortNoise &&
      last_mode_ != kModeCodecInternalCng) {
    generated_noise_stopwatch_.reset();
  }
  // A decoding error takes precedence over the operation's result. The frame has been filled and
  // the buffers have moved on by then, although GetAudio reports failure.
  return decode_code != kNoError ? decode_code : return_value;
}

void NetEqImpl::NoteEmptyPacket(const RTPHeader& header) {
  std::lock_guard<std::mutex> lock(lock_);
  if (input_observer_)
    input_observer_->OnEmptyPacket(rtc::TimeMillis(), header);
  delay_manager_->CountEmptyPacket();
}

// Only the pointer is kept, so the observer must outlive its use here. Null switches observation
// off.
void NetEqImpl::SetInputObserverForTesting(NetEqInputObserver* observer) {
  std::lock_guard<std::mutex> lock(lock_);
  input_observer_ = observer;
}

void NetEqImpl::SetCodecs(const std::map<int, SdpAudioFormat>& codecs) {
  std::lock_guard<std::mutex> lock(lock_);
  // Buffered packets are dropped for each payload type that SetCodecs returns, so they are not
  // decoded under the new mapping.
  for (int pt : decoder_database_->SetCodecs(codecs))
    packet_buffer_->DiscardPayloadType(static_cast<uint8_t>(pt));
}

int NetEqImpl::RegisterPayloadType(int decoder_type,
                                   const std::string& name,
                                   uint8_t payload_type) {
  std::lock_guard<std::mutex> lock(lock_);
  RTC_LOG(LS_VERBOSE) << "RegisterPayloadType "
                      << static_cast<int>(payload_type) << " " << decoder_type;
  return decoder_database_->RegisterPayload(payload_type, decoder_type, name) ==
                 DecoderDatabase::kOK
             ? 0
             : -1;
}

int NetEqImpl::RegisterExternalDecoder(AudioDecoder* decoder,
                                       int decoder_type,
                                       const std::string& name,
                                       uint8_t payload_type) {
  std::lock_guard<std::mutex> lock(lock_);
  RTC_LOG(LS_VERBOSE) << "RegisterExternalDecoder "
                      << static_cast<int>(payload_type) << " " << decoder_type;
  if (!decoder) {
    RTC_LOG(LS_ERROR) << "Cannot register external decoder with NULL pointer";
    return -1;
  }
  return decoder_database_->InsertExternal(payload_type, decoder_type, name,
                                           decoder) == DecoderDatabase::kOK
             ? 0
             : -1;
}

bool NetEqImpl::RegisterPayloadType(int payload_type,
                                    const SdpAudioFormat& format) {
  RTC_LOG(LS_VERBOSE) << "NetEqImpl::RegisterPayloadType: payload type "
                      << payload_type << ", codec " << format.name << "/"
                      << format.clockrate_hz << "/" << format.num_channels;
  std::lock_guard<std::mutex> lock(lock_);
  return decoder_database_->RegisterPayloadFormat(payload_type, format) ==
         DecoderDatabase::kOK;
}

int NetEqImpl::RemovePayloadType(uint8_t payload_type) {
  std::lock_guard<std::mutex> lock(lock_);
  const int r = decoder_database_->Remove(payload_type);
  // A payload type that was not registered counts as removed, and its buffered packets are
  // discarded all the same.
  if (r != DecoderDatabase::kOK && r != DecoderDatabase::kDecoderNotFound)
    return -1;
  packet_buffer_->DiscardPayloadType(payload_type);
  return 0;
}

void NetEqImpl::RemoveAllPayloadTypes() {
  std::lock_guard<std::mutex> lock(lock_);
  decoder_database_->RemoveAll();
}

bool NetEqImpl::SetMinimumDelay(int delay_ms) {
  std::lock_guard<std::mutex> lock(lock_);
  // Accepts 0 to 9999 ms. A value within that range can still be refused by the delay manager,
  // whose answer is passed on.
  if (delay_ms < 0 || delay_ms > 9999)
    return false;
  return delay_manager_->SetMinDelayMs(delay_ms);
}

bool NetEqImpl::AcceptDelayMs(int /*delay_ms*/) {
  std::lock_guard<std::mutex> lock(lock_);
  return true;
}

bool NetEqImpl::SetMaximumDelay(int delay_ms) {
  std::lock_guard<std::mutex> lock(lock_);
  if (delay_ms < 0 || delay_ms > 9999)
    return false;
  return delay_manager_->SetMaxDelayMs(delay_ms);
}

int NetEqImpl::RequiredDelayMs() const {
  std::lock_guard<std::mutex> lock(lock_);
  return delay_manager_->RequiredDelayMs();
}

// The target level counts packets in Q8, that is in 1/256 of a packet. With 960 samples per packet
// at 48000 Hz, a level of 640 (2.5 packets) gives 2400 samples, or 50 ms. Multiplying before the
// shift keeps the fraction.
int NetEqImpl::TargetBufferDelayMs() const {
  std::lock_guard<std::mutex> lock(lock_);
  return static_cast<int>(
      ((decoder_frame_length_ *
        static_cast<size_t>(delay_manager_->TargetLevelQ8())) >>
       8) /
      static_cast<size_t>(fs_hz_ / 1000));
}

// Adds the samples waiting in packets to the decoded ones not yet played. At 16000 Hz, 1920 plus
// 320 samples are 2240, or 140 ms.
int NetEqImpl::CurrentDelayMs() const {
  std::lock_guard<std::mutex> lock(lock_);
  if (fs_hz_ == 0)
    return 0;
  return static_cast<int>((packet_buffer_->SampleCount(decoder_frame_length_) +
                           sync_buffer_->FutureLength()) /
                          static_cast<size_t>(fs_hz_ / 1000));
}

// Like CurrentDelayMs, but with the smoothed Q8 packet level in place of the actual packet count.
// At 48000 Hz, a level of 512 with 960-sample packets is 1920 samples; with 480 unplayed ones that
// makes 50 ms.
int NetEqImpl::FilteredCurrentDelayMs() const {
  std::lock_guard<std::mutex> lock(lock_);
  return static_cast<int>(
      (sync_buffer_->FutureLength() +
       ((decoder_frame_length_ *
         static_cast<size_t>(buffer_level_filter_->FilteredLevel())) >>
        8)) /
      static_cast<size_t>(fs_hz_ / 1000));
}

void NetEqImpl::SetPlayoutMode(int mode) {
  std::lock_guard<std::mutex> lock(lock_);
  // The decision logic is rebuilt only on a real change, so setting the same mode again keeps its
  // state.
  if (mode != playout_mode_) {
    playout_mode_ = mode;
    CreateDecisionLogic();
  }
}

int NetEqImpl::GetPlayoutMode() const {
  std::lock_guard<std::mutex> lock(lock_);
  return playout_mode_;
}

// stats must not be null here, unlike in the two RTCP getters. The logged expand rate is in Q14,
// so 8192 prints as 0.5.
int NetEqImpl::GetNetworkStatistics(NetworkStatistics* stats) {
  std::lock_guard<std::mutex> lock(lock_);
  stats->stream_id = ssrc_;
  const size_t buffered = packet_buffer_->SampleCount(decoder_frame_length_) +
                          sync_buffer_->FutureLength();
  stats_.TakeNetworkStatistics(fs_hz_, buffered, decoder_frame_length_,
                               nack_enabled_ ? nack_->tar_lag() : 0,
                               *delay_manager_,
                               decision_logic_->packet_samples(), stats);
  RTC_LOG(LS_VERBOSE) << "#neteq ser " << stats->speech_expand_rate / 16384.0
                      << " target_ms " << stats->preferred_buffer_size_ms
                      << " current_real_ms  " << stats->current_buffer_size_ms;
  return 0;
}

void NetEqImpl::GetRtcpStatistics(NetEqRtcpStatistics* stats) {
  std::lock_guard<std::mutex> lock(lock_);
  if (stats)
    rtcp_stats_.GetStatistics(false, stats);
}

void NetEqImpl::GetRtcpStatisticsNoReset(NetEqRtcpStatistics* stats) {
  std::lock_guard<std::mutex> lock(lock_);
  // Passing true instead of false is the only difference from GetRtcpStatistics.
  if (stats)
    rtcp_stats_.GetStatistics(true, stats);
}

void NetEqImpl::EnableVad() {
  std::lock_guard<std::mutex> lock(lock_);
  post_decode_vad_->Enable();
}

void NetEqImpl::DisableVad() {
  std::lock_guard<std::mutex> lock(lock_);
  post_decode_vad_->Disable();
}

// No value is given before the first packet or during comfort noise. Otherwise the result is the
// end of the last block, whereas the frame's own timestamp_ marks its start.
std::optional<uint32_t> NetEqImpl::GetPlayoutTimestamp() const {
  std::lock_guard<std::mutex> lock(lock_);
  if (first_packet_ || last_mode_ == kModeComfortNoise ||
      last_mode_ == kModeCodecInternalCng) {
    return std::nullopt;
  }
  return timestamp_scaler_->ToExternal(playout_timestamp_);
}

// The rate of the last block delivered successfully. It can differ from fs_hz() when a packet
// inserted since then has changed the format.
int NetEqImpl::LastOutputSampleRateHz() const {
  std::lock_guard<std::mutex> lock(lock_);
  return last_output_sample_rate_hz_;
}

std::optional<CodecRecord> NetEqImpl::GetDecoderCodec(
    uint8_t payload_type) const {
  std::lock_guard<std::mutex> lock(lock_);
  const DecoderDatabase::DecoderInfo* info =
      decoder_database_->GetDecoderInfo(payload_type);
  if (!info)
    return std::nullopt;
  CodecRecord c;
  c.pltype = payload_type;
  const std::string& name = info->audio_format().name;
  // Cuts a long codec name so that the terminating zero still fits into plname.
  const size_t n = std::min(name.size(), sizeof(c.plname) - 1);
  memcpy(c.plname, name.data(), n);
  c.plname[n] = '\0';
  // RED is reported with a fixed 8000 rather than looked up, and an entry without a decoder is
  // reported as mono.
  c.plfreq = info->IsRed() ? 8000 : PayloadTypeSampleRate(payload_type);
  AudioDecoder* d = info->GetDecoder();
  c.channels = d ? d->OutputChannels() : 1;
  return c;
}

std::optional<SdpAudioFormat> NetEqImpl::GetDecoderFormat(
    int payload_type) const {
  std::lock_guard<std::mutex> lock(lock_);
  // Checked before the cast to uint8_t, which would otherwise map 300 to 44 and return another
  // type's format.
  if (payload_type < 0 || payload_type > 127)
    return std::nullopt;
  const DecoderDatabase::DecoderInfo* info =
      decoder_database_->GetDecoderInfo(static_cast<uint8_t>(payload_type));
  if (!info)
    return std::nullopt;
  return info->audio_format();
}

// Drops all buffered audio but steps the read index back, so that the overlap expand_ needs still
// lies ahead of it. Setting first_packet_ makes the next packet start the stream afresh even when
// its SSRC is unchanged.
void NetEqImpl::FlushBuffers() {
  std::lock_guard<std::mutex> lock(lock_);
  RTC_LOG(LS_VERBOSE) << "FlushBuffers";
  packet_buffer_->Flush();
  sync_buffer_->Flush();
  sync_buffer_->SetNextIndex(sync_buffer_->next_index() -
                             expand_->OverlapLength());
  first_packet_ = true;
}

void NetEqImpl::PacketBufferStatistics(int* current_num_packets,
                                       int* max_num_packets) const {
  std::lock_guard<std::mutex> lock(lock_);
  packet_buffer_->Stats(current_num_packets, max_num_packets);
}

// Calling this again while enabled changes only the list size and keeps the tracked packets.
void NetEqImpl::EnableNack(size_t max_nack_list_size) {
  std::lock_guard<std::mutex> lock(lock_);
  if (!nack_enabled_) {
    nack_ = NackTracker::Create(2);
    nack_enabled_ = true;
    nack_->SetSampleRate(fs_hz_);
  }
  nack_->SetMaxListSize(max_nack_list_size);
}

// nack_enabled_ and nack_ must change together, because other methods check only the flag before
// they use the pointer.
void NetEqImpl::DisableNack() {
  std::lock_guard<std::mutex> lock(lock_);
  nack_.reset();
  nack_enabled_ = false;
}

std::vector<uint16_t> NetEqImpl::GetNackList(int64_t round_trip_time_ms) {
  std::lock_guard<std::mutex> lock(lock_);
  if (!nack_enabled_)
    return {};
  return nack_->TakeRequestList(round_trip_time_ms);
}

std::vector<uint32_t> NetEqImpl::LastDecodedTimestamps() const {
  std::lock_guard<std::mutex> lock(lock_);
  return last_decoded_timestamps_;
}

int NetEqImpl::SyncBufferSizeMs() const {
  std::lock_guard<std::mutex> lock(lock_);
  return static_cast<int>(sync_buffer_->FutureLength() /
                          static_cast<size_t>(fs_hz_ / 1000));
}

// Remembers the newest packet seen, for the skip decision in InsertPacketInternal. Both values go
// into one word, so a reader cannot pair the sequence number of one packet with the timestamp of
// another. The load and the store are separate steps, so the check for a newer timestamp holds
// with one calling thread at a time.
void NetEqImpl::NoteNewestPacket(uint16_t sequence_number,
                                 uint32_t rtp_timestamp) {
  RTC_LOG(LS_VERBOSE) << "neteq newsn:" << sequence_number
                      << " newTS:" << rtp_timestamp;
  const uint64_t old = newest_.load();
  const uint32_t old_ts = static_cast<uint32_t>(old);
  // The first packet is accepted without a comparison, since there is no earlier timestamp to
  // compare with. After that, equal or older timestamps are ignored.
  if ((old & kNewestKnownBit) != 0 && !IsNewerTimestamp(rtp_timestamp, old_ts))
    return;
  RTC_LOG(LS_VERBOSE) << "neteq change new[" << sequence_number << ":"
                      << rtp_timestamp << "]"
                      << " old[" << static_cast<uint16_t>(old >> 32) << ":"
                      << old_ts << "]";
  newest_.store(kNewestKnownBit |
                (static_cast<uint64_t>(sequence_number) << 32) | rtp_timestamp);
}

int NetEqImpl::TakeMaxGapMs() {
  return delay_manager_ ? delay_manager_->TakeMaxGapMs() : 0;
}

int NetEqImpl::fs_hz() const {
  std::lock_guard<std::mutex> lock(lock_);
  return fs_hz_;
}

size_t NetEqImpl::output_size_samples() const {
  std::lock_guard<std::mutex> lock(lock_);
  return output_size_samples_;
}

int NetEqImpl::last_mode() const {
  std::lock_guard<std::mutex> lock(lock_);
  return last_mode_;
}

PlayoutOperation NetEqImpl::last_operation() const {
  std::lock_guard<std::mutex> lock(lock_);
  return last_operation_;
}

}  // namespace webrtc_qos
