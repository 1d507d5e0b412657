/*
 * Picks how the next block of audio is produced from what is buffered, which packet comes next and
 * what was done last. ChooseOperation updates the comfort-noise state, measures the buffer and
 * feeds the level filter, and then hands the decision to the subclass picked by Create. The normal
 * variant splits on where the next packet stands against the sync buffer's end: absent, comfort
 * noise, due now, stale or later. The fax variant decides without expand, merge or time
 * stretching. Packet size, stretched samples and the expand count come from the owner between
 * calls, and later decisions rest on them.
 */
#include "rqse/neteq/decision_logic.h"

#include <algorithm>
#include <limits>

#include "base/rtc_base/logging.h"
#include "rqse/gray_config.h"
#include "rqse/neteq/buffer_level_filter.h"
#include "rqse/neteq/decoder_database.h"
#include "rqse/neteq/delay_manager.h"
#include "rqse/neteq/expand.h"
#include "rqse/neteq/packet_buffer.h"
#include "rqse/neteq/sync_buffer.h"

namespace webrtc_qos {
namespace {

// Counted in ticks: at 10 ms each, the ordinary accelerate and preemptive-expand limits are not
// consulted for 60 ms after construction or PartialReset.
constexpr uint64_t kStartCountdownTicks = 6;
// Pause of 50 ms restarted after a stretch that took effect, so the filtered level can follow the
// change before the limits apply again.
constexpr uint64_t kStretchCountdownTicks = 5;
// The run has to exceed this, so it takes 101 expands in a row to force a decoder reset.
constexpr int kMaxExpandRun = 100;
// Start-up fast play: armed within the first 120 ms, gated for 10 s, fast
// accelerate held back for 12 s.
constexpr int64_t kFastPlayArmMs = 120;
constexpr int64_t kFastPlayGateMs = 10000;
// Between 10 s and 12 s plain accelerate runs without the gate's pauses; from 12 s on a very full
// buffer gets fast accelerate again.
constexpr int64_t kFastPlayHoldMs = 12000;

}  // namespace

std::unique_ptr<DecisionLogic> DecisionLogic::Create(
    int fs_hz,
    size_t output_size_samples,
    int playout_mode,
    const DecoderDatabase* decoder_database,
    const PacketBuffer& packet_buffer,
    const DelayManager* delay_manager,
    BufferLevelFilter* buffer_level_filter,
    const TickTimer* tick_timer) {
  switch (playout_mode) {
    case kPlayoutOn:
    case kPlayoutStreaming:
      // Plain new, because the inherited constructors stay protected as in the base: this member
      // function can call them, std::make_unique could not.
      return std::unique_ptr<DecisionLogic>(new DecisionLogicNormal(
          fs_hz, output_size_samples, playout_mode, decoder_database,
          packet_buffer, delay_manager, buffer_level_filter, tick_timer));
    case kPlayoutOff:
    case kPlayoutFax:
      return std::unique_ptr<DecisionLogic>(new DecisionLogicFax(
          fs_hz, output_size_samples, playout_mode, decoder_database,
          packet_buffer, delay_manager, buffer_level_filter, tick_timer));
    default:
      return nullptr;
  }
}

// The tick timer is dereferenced during construction, so it must not be null. The other
// collaborators are just stored and have to outlive this object.
DecisionLogic::DecisionLogic(int fs_hz,
                             size_t output_size_samples,
                             int playout_mode,
                             const DecoderDatabase* decoder_database,
                             const PacketBuffer& packet_buffer,
                             const DelayManager* delay_manager,
                             BufferLevelFilter* buffer_level_filter,
                             const TickTimer* tick_timer)
    : decoder_database_(decoder_database),
      packet_buffer_(packet_buffer),
      delay_manager_(delay_manager),
      buffer_level_filter_(buffer_level_filter),
      tick_timer_(tick_timer),
      timescale_countdown_(tick_timer->GetNewCountdown(kStartCountdownTicks)),
      playout_mode_(playout_mode) {
  SetSampleRate(fs_hz, output_size_samples);
}

DecisionLogic::~DecisionLogic() = default;
DecisionLogicNormal::~DecisionLogicNormal() = default;
DecisionLogicFax::~DecisionLogicFax() = default;

// 8000 Hz gives a multiplier of 1 and 48000 Hz gives 6. The division is integral, so a rate below
// 8000 gives 0.
void DecisionLogic::SetSampleRate(int fs_hz, size_t output_size_samples) {
  fs_mult_ = fs_hz / 8000;
  output_size_samples_ = output_size_samples;
}

// Forgets packet size and pending stretch but keeps the comfort-noise state, the expand run and
// the fast-play history. Until set_packet_samples is called again, the filter is fed a buffer of
// zero packets.
void DecisionLogic::PartialReset() {
  packet_samples_ = 0;
  stretched_samples_ = 0;
  stretch_pending_ = false;
  timescale_countdown_ = tick_timer_->GetNewCountdown(kStartCountdownTicks);
  last_buffer_size_samples_ = 0;
}

// Widens the tick count before multiplying, so the product is formed in 64 bits. 12 ticks of 10 ms
// give 120.
int64_t DecisionLogic::NowMs() const {
  return static_cast<int64_t>(tick_timer_->ticks()) *
         tick_timer_->ms_per_tick();
}

// ChooseOperation does not call this: the owner reports the operation. Anything but kExpand, kDtmf
// included, ends the run.
void DecisionLogic::CountExpand(PlayoutOperation operation) {
  if (operation == PlayoutOperation::kExpand)
    ++expand_run_;
  else
    expand_run_ = 0;
}

// The comfort-noise state is only switched on here; going back to kCngOff is left to
// set_cng_state. The level filter must be updated before the variant decides, since the variant
// reads the filtered level, the countdown and the last buffer size.
PlayoutOperation DecisionLogic::ChooseOperation(const SyncBuffer& sync_buffer,
                                                const Expand& expand,
                                                size_t decoder_frame_length,
                                                const Packet* next_packet,
                                                int prev_mode,
                                                bool play_dtmf,
                                                size_t generated_noise_samples,
                                                bool* reset_decoder) {
  if (prev_mode == kModeComfortNoise)
    cng_state_ = kCngRfc3389On;
  else if (prev_mode == kModeCodecInternalCng)
    cng_state_ = kCngInternalOn;

  const size_t future = sync_buffer.FutureLength();
  const size_t overlap = expand.OverlapLength();
  // Samples held back for the overlap do not count as playable. The comparison keeps the unsigned
  // subtraction from wrapping when the future is shorter than the overlap. With 485 future samples
  // and an overlap of 5, 480 count.
  const size_t cur_size_samples =
      (future > overlap ? future - overlap : 0) +
      packet_buffer_.SampleCount(decoder_frame_length);

  // A requested stretch counts only if the last operation really was one that succeeded or met low
  // energy. After a failed stretch or any other mode the stretched samples must not correct the
  // level.
  stretch_pending_ =
      stretch_pending_ && (prev_mode == kModeAccelerateSuccess ||
                           prev_mode == kModeAccelerateLowEnergy ||
                           prev_mode == kModePreemptiveExpandSuccess ||
                           prev_mode == kModePreemptiveExpandLowEnergy);
  FilterBufferLevel(cur_size_samples, prev_mode);

  return ChooseVariantOperation(sync_buffer, expand, decoder_frame_length,
                                next_packet, prev_mode, play_dtmf,
                                generated_noise_samples, reset_decoder);
}

void DecisionLogic::FilterBufferLevel(size_t buffer_size_samples,
                                      int prev_mode) {
  // Comfort noise freezes the filter and last_buffer_size_samples_ at their last values, so
  // neither follows the buffer while noise plays.
  if (prev_mode == kModeComfortNoise || prev_mode == kModeCodecInternalCng)
    return;
  buffer_level_filter_->SetTargetLevel(delay_manager_->BaseTargetLevel());
  // Whole packets, rounded down: 480 samples in packets of 80 are 6. The zero check covers the
  // time before a packet size is known.
  const size_t buffer_size_packets =
      packet_samples_ > 0 ? buffer_size_samples / packet_samples_ : 0;
  int time_stretched_samples = 0;
  if (stretch_pending_) {
    time_stretched_samples = stretched_samples_;
    // Restarted on each stretch that counted, so back-to-back stretches keep the countdown from
    // finishing.
    timescale_countdown_ = tick_timer_->GetNewCountdown(kStretchCountdownTicks);
  }
  last_buffer_size_samples_ = static_cast<int>(
      std::min<size_t>(buffer_size_samples, std::numeric_limits<int>::max()));
  buffer_level_filter_->Update(buffer_size_packets, time_stretched_samples,
                               packet_samples_);
  // Cleared once used, so the same stretched samples are not applied to the level twice.
  stretch_pending_ = false;
}

// The order of the tests matters: a comfort-noise packet is handled before the long-expand reset,
// and that reset comes before any timestamp comparison, so it fires whether the packet is early,
// late or due.
PlayoutOperation DecisionLogicNormal::ChooseVariantOperation(
    const SyncBuffer& sync_buffer,
    const Expand& expand,
    size_t decoder_frame_length,
    const Packet* next_packet,
    int prev_mode,
    bool play_dtmf,
    size_t generated_noise_samples,
    bool* reset_decoder) {
  // After an error a waiting packet gives kUndefined whatever its timestamp; with nothing to
  // decode, concealment fills the block.
  if (prev_mode == kModeError) {
    return next_packet ? PlayoutOperation::kUndefined
                       : PlayoutOperation::kExpand;
  }
  if (!next_packet)
    return DecideNoPacket(play_dtmf);

  const uint32_t target_timestamp = sync_buffer.end_timestamp();
  const uint32_t available_timestamp = next_packet->timestamp;

  if (decoder_database_->IsComfortNoise(next_packet->payload_type)) {
    return CngOperation(prev_mode, target_timestamp, available_timestamp,
                        generated_noise_samples);
  }
  if (expand_run_ > kMaxExpandRun) {
    *reset_decoder = true;
    return PlayoutOperation::kNormal;
  }
  if (available_timestamp == target_timestamp)
    return DecideExpectedPacket(prev_mode, play_dtmf);

  // Older than the playout point by less than 5 s: stale, start over.
  // Anything further back is taken as a wrapped future timestamp.
  if (PacketBuffer::IsObsolete(available_timestamp, target_timestamp,
                               static_cast<uint32_t>(40000 * fs_mult_))) {
    return PlayoutOperation::kUndefined;
  }
  const PlayoutOperation op = DecideLaterPacket(
      sync_buffer, expand, decoder_frame_length, prev_mode, target_timestamp,
      available_timestamp, play_dtmf, generated_noise_samples);
  RTC_LOG(LS_VERBOSE) << "neteq check pkt.seq=" << next_packet->sequence_number
                      << " if obsolete, ava.time=" << available_timestamp
                      << ", tgt.time=" << target_timestamp << ", interl="
                      << static_cast<uint32_t>(available_timestamp -
                                               target_timestamp)
                      << ", op=" << static_cast<int>(op);
  return op;
}

// Decides whether a waiting comfort-noise packet is due or the current noise goes on. A packet too
// far ahead adds to noise_skip_samples_, which grows over successive calls until a packet is taken
// and it returns to zero.
PlayoutOperation DecisionLogicNormal::CngOperation(
    int prev_mode,
    uint32_t target_timestamp,
    uint32_t available_timestamp,
    size_t generated_noise_samples) {
  // Wrapping 32-bit subtraction read as signed: negative means the packet still lies ahead of the
  // noise produced so far, also across a timestamp wrap.
  int32_t timestamp_diff = static_cast<int32_t>(
      static_cast<uint32_t>(generated_noise_samples + target_timestamp) -
      available_timestamp);
  // The target level is in packets scaled by 256: 1024 with 80-sample packets gives 1024 * 80 >> 8
  // = 320 samples.
  const int32_t optimal_level_samples = static_cast<int32_t>(
      (static_cast<int64_t>(delay_manager_->TargetLevelQ8()) *
       static_cast<int64_t>(packet_samples_)) >>
      8);
  const int64_t excess_waiting_time_samples =
      -static_cast<int64_t>(timestamp_diff) - optimal_level_samples;
  // With an optimal level of 320, a packet 600 samples ahead has an excess of 280. That is over
  // 160, so 280 samples are skipped and the distance becomes -320. A packet 450 ahead has an
  // excess of 130 and is left alone.
  if (excess_waiting_time_samples > optimal_level_samples / 2) {
    // The waiting time is longer than needed: skip some noise to cut it.
    noise_skip_samples_ += static_cast<size_t>(excess_waiting_time_samples);
    timestamp_diff = static_cast<int32_t>(
        std::clamp<int64_t>(-static_cast<int64_t>(optimal_level_samples),
                            std::numeric_limits<int32_t>::min(),
                            std::numeric_limits<int32_t>::max()));
  }
  // Waiting is possible only while noise is already playing. After any other mode the packet is
  // taken at once, even if early.
  if (timestamp_diff < 0 && prev_mode == kModeComfortNoise)
    return PlayoutOperation::kComfortNoiseNoPacket;
  noise_skip_samples_ = 0;
  return PlayoutOperation::kComfortNoise;
}

// A comfort-noise period continues through missing packets and takes precedence over DTMF;
// concealment is the last resort.
PlayoutOperation DecisionLogicNormal::DecideNoPacket(bool play_dtmf) {
  if (cng_state_ == kCngRfc3389On)
    return PlayoutOperation::kComfortNoiseNoPacket;
  if (cng_state_ == kCngInternalOn)
    return PlayoutOperation::kCodecInternalCng;
  return play_dtmf ? PlayoutOperation::kDtmf : PlayoutOperation::kExpand;
}

// Plays the packet that is due, or stretches time when the filtered level is out of range. The
// early returns bypass the fast-play gate and leave its counters unchanged; only a result that
// falls through is gated.
PlayoutOperation DecisionLogicNormal::DecideExpectedPacket(int prev_mode,
                                                           bool play_dtmf) {
  const int64_t now = NowMs();
  // The fast-play windows start at the first packet found exactly due, not at construction.
  if (!first_decision_time_ms_)
    first_decision_time_ms_ = now;
  const int64_t first = *first_decision_time_ms_;
  const int64_t buffer_ms = static_cast<int64_t>(last_buffer_size_samples_) *
                            1000 / (8000 * std::max(fs_mult_, 1));

  // At 8 kHz, 2408 samples are 301 ms and arm the flag. 300 ms leaves it as it was, and 299 ms
  // clears it at any time.
  if (gray_switches.enable_fix_gop_cache_fast_play_bug && buffer_ms >= 301 &&
      now < first + kFastPlayArmMs) {
    fast_play_ = true;
  } else if (buffer_ms <= 299) {
    fast_play_ = false;
  }

  PlayoutOperation result = PlayoutOperation::kNormal;
  // No stretching right after an expand or while DTMF plays.
  if (prev_mode != kModeExpand && !play_dtmf) {
    int low_limit = 0, high_limit = 0;
    delay_manager_->BufferLimits(&low_limit, &high_limit);
    // Four times the high limit skips the countdown. While fast play holds, the step is softened
    // to plain accelerate and goes on to the gate.
    if (buffer_level_filter_->FilteredLevel() >= 4 * high_limit) {
      if (!fast_play_ || now >= first + kFastPlayHoldMs)
        return PlayoutOperation::kFastAccelerate;
      result = PlayoutOperation::kAccelerate;
    }
    // Once the countdown is over, the ordinary limits decide and return directly, even when the
    // gate would hold an accelerate back.
    if (!timescale_countdown_ || timescale_countdown_->Finished()) {
      const int level = buffer_level_filter_->FilteredLevel();
      if (level >= high_limit)
        return PlayoutOperation::kAccelerate;
      if (level < low_limit)
        return PlayoutOperation::kPreemptiveExpand;
    }
  }

  if (fast_play_ && buffer_ms >= 301 && now < first + kFastPlayGateMs) {
    // Three accelerate decisions through, then four held back.
    if (hold_run_ == 4)
      accelerate_blocked_ = false;
    // With accelerate wanted each time, calls 1 to 3 pass; call 4 finds a run of 3 and blocks.
    // Calls 4 to 7 play normally, and call 8 finds a hold run of 4 and lets accelerate through
    // again.
    if (accelerate_run_ == 3)
      accelerate_blocked_ = true;
    if (result == PlayoutOperation::kAccelerate && accelerate_blocked_)
      result = PlayoutOperation::kNormal;
    if (result == PlayoutOperation::kAccelerate) {
      ++accelerate_run_;
      hold_run_ = 0;
    } else {
      ++hold_run_;
      accelerate_run_ = 0;
    }
  }
  return result;
}

// The packet due is missing but a later one is here: keep filling the gap, or jump ahead to the
// later packet.
PlayoutOperation DecisionLogicNormal::DecideLaterPacket(
    const SyncBuffer& sync_buffer,
    const Expand& expand,
    size_t decoder_frame_length,
    int prev_mode,
    uint32_t target_timestamp,
    uint32_t available_timestamp,
    bool play_dtmf,
    size_t generated_noise_samples) {
  const int target_level_q8 = delay_manager_->TargetLevelQ8();
  if (prev_mode == kModeExpand) {
    // Unsigned: a wrapped timestamp still gives the forward distance.
    const uint32_t leap = available_timestamp - target_timestamp;
    const uint64_t block = output_size_samples_;
    // Keep concealing while the expands made have not yet covered the gap. With 80-sample blocks
    // and a gap of 240, a run of 2 goes on (240 > 160), while a run of 3 goes to merge.
    if (leap < 100 * block && expand_run_ < 10 &&
        leap > static_cast<uint64_t>(expand_run_) * block &&
        buffer_level_filter_->FilteredLevel() <= target_level_q8) {
      return play_dtmf ? PlayoutOperation::kDtmf : PlayoutOperation::kExpand;
    }
  }
  if (prev_mode == kModeComfortNoise || prev_mode == kModeCodecInternalCng) {
    const int begin = gray_switches.dtx_delay_opt_begin_target_level;
    const int not_cng_times = gray_switches.dtx_delay_opt_not_cng_times;
    // Leaving comfort noise early takes more than this many optimal levels in the buffer; the
    // switches can replace the 4 once the target level is high enough.
    int times = 4;
    if (not_cng_times >= 1 && (target_level_q8 >> 8) >= begin)
      times = not_cng_times;
    RTC_LOG(LS_VERBOSE) << "final times:" << times
                        << " tl:" << (target_level_q8 >> 8)
                        << " dtx_delay_opt_begin_target_level:" << begin
                        << " dtx_delay_opt_not_cng_times:" << not_cng_times;
    if (static_cast<uint32_t>(generated_noise_samples + target_timestamp) >=
        available_timestamp) {
      return PlayoutOperation::kNormal;
    }
    const size_t future = sync_buffer.FutureLength();
    const size_t overlap = expand.OverlapLength();
    const size_t cur_size_samples =
        (future > overlap ? future - overlap : 0) +
        packet_buffer_.PacketCount() * decoder_frame_length;
    // Negative targets are raised to 0 first, as the unsigned cast would make them huge.
    const uint64_t optimal =
        (static_cast<uint64_t>(std::max(target_level_q8, 0)) *
         packet_samples_) >>
        8;
    // With an optimal level of 320, 360 buffered samples end the noise when times is 1, but with 4
    // it takes more than 1280.
    if (cur_size_samples > static_cast<uint64_t>(times) * optimal)
      return PlayoutOperation::kNormal;
    return prev_mode == kModeComfortNoise
               ? PlayoutOperation::kComfortNoiseNoPacket
               : PlayoutOperation::kCodecInternalCng;
  }
  if (prev_mode == kModeExpand)
    return PlayoutOperation::kMerge;
  return play_dtmf ? PlayoutOperation::kDtmf : PlayoutOperation::kExpand;
}

// Looks at neither the previous mode, the expand run nor the filtered level, and leaves
// reset_decoder untouched.
PlayoutOperation DecisionLogicFax::ChooseVariantOperation(
    const SyncBuffer& sync_buffer,
    const Expand& expand,
    size_t decoder_frame_length,
    const Packet* next_packet,
    int prev_mode,
    bool play_dtmf,
    size_t generated_noise_samples,
    bool* reset_decoder) {
  const uint32_t target_timestamp = sync_buffer.end_timestamp();
  // Picks the filler when no packet can be played. A running comfort-noise state wins over the
  // playout mode; Create builds this class just for the two modes tested here.
  auto cng_or = [this](PlayoutOperation off, PlayoutOperation fax) {
    if (cng_state_ == kCngRfc3389On)
      return PlayoutOperation::kComfortNoiseNoPacket;
    if (cng_state_ == kCngInternalOn)
      return PlayoutOperation::kCodecInternalCng;
    if (playout_mode_ == kPlayoutOff)
      return off;
    if (playout_mode_ == kPlayoutFax)
      return fax;
    return PlayoutOperation::kUndefined;
  };
  if (next_packet) {
    const uint32_t available_timestamp = next_packet->timestamp;
    // Zero or more means the noise generated has reached the packet. For a target of 100000 and 80
    // noise samples, a packet at 100080 gives 0 and plays, while one at 100160 gives -80 and
    // waits.
    const int32_t diff = static_cast<int32_t>(
        static_cast<uint32_t>(target_timestamp + generated_noise_samples) -
        available_timestamp);
    if (decoder_database_->IsComfortNoise(next_packet->payload_type)) {
      return diff >= 0 ? PlayoutOperation::kComfortNoise
                       : PlayoutOperation::kComfortNoiseNoPacket;
    }
    if (available_timestamp == target_timestamp || diff >= 0)
      return PlayoutOperation::kNormal;
    // A packet waits further ahead, so the variants that also advance the timestamp are used.
    return cng_or(PlayoutOperation::kAlternativeConcealmentIncreaseTimestamp,
                  PlayoutOperation::kAudioRepetitionIncreaseTimestamp);
  }
  return cng_or(PlayoutOperation::kAlternativeConcealment,
                PlayoutOperation::kAudioRepetition);
}

}  // namespace webrtc_qos
