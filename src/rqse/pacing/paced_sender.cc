/*
 * Queues packets and releases them in timed passes, so that sending follows a byte budget and, if
 * set, a congestion window. InsertPacket files a packet, the rate setters adjust the budgets, and
 * Process refills those for the time gone by, serves the queues through the packet sender and
 * fills up with padding. The enable_bbr switch picks between one common queue and six queues by
 * kind. One lock guards the state; it is released while the packet sender runs, so state can
 * change mid-pass. Clean and layer-drop requests are noted and carried out by a later pass.
 */
#include "rqse/pacing/paced_sender.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <sstream>

#include "base/rtc_base/logging.h"
#include "base/system_wrappers/clock.h"
#include "rqse/gray_config.h"
#include "rqse/pacing/alr_detector.h"
#include "rqse/pacing/bitrate_prober.h"
#include "rqse/pacing/interval_budget.h"
#include "rqse/rqse_context.h"

namespace webrtc_qos {

namespace {
constexpr int64_t kMinPassIntervalMs = 5;
// A pass refills the budgets for at most 100 ms, however late it comes, so a stall is not followed
// by an equally long burst.
constexpr int64_t kMaxIntervalMs = 100;
constexpr int64_t kHugeIntervalLogUs = 1000001;
constexpr int64_t kHugeIntervalMs = 101;
}  // namespace

PacedSender::PacedSender(webrtc::Clock* clock,
                         PacketSender* packet_sender,
                         void* handle,
                         rqse_context* link_status)
    : clock_(clock),
      packet_sender_(packet_sender),
      alr_detector_(std::make_unique<AlrDetector>()),
      media_budget_(std::make_unique<IntervalBudget>(0)),
      min_pacing_budget_(std::make_unique<IntervalBudget>(100)),
      padding_budget_(std::make_unique<IntervalBudget>(0)),
      prober_(std::make_unique<BitrateProber>()),
      time_last_update_us_(clock->TimeInMicroseconds()),
      last_clean_time_ms_(clock->TimeInMilliseconds()),
      link_status_(link_status) {
  const int64_t now_ms = clock_->TimeInMilliseconds();
  packets_ = std::make_unique<paced_sender::PacketQueue>(now_ms);
  audio_retrans_packets_ = std::make_unique<paced_sender::PacketQueue>(now_ms);
  audio_packets_ = std::make_unique<paced_sender::PacketQueue>(now_ms);
  video_retrans_packets_ = std::make_unique<paced_sender::PacketQueue>(now_ms);
  video_packets_ = std::make_unique<paced_sender::PacketQueue>(now_ms);
  screen_retrans_packets_ = std::make_unique<paced_sender::PacketQueue>(now_ms);
  screen_packets_ = std::make_unique<paced_sender::PacketQueue>(now_ms);
  // Of the three budgets only the minimum pacing one starts with a rate, 100 kbit/s, so this
  // refill for one 5 ms pass gives bytes to that budget alone: 100 * 5 / 8 is 62.
  IncreaseBudgets(kMinPassIntervalMs);
}

PacedSender::~PacedSender() = default;

// Read afresh from the global switch at each call, so the mode can change while the pacer runs.
// Process reads it once and keeps that value for its own branches.
bool PacedSender::BbrMode() const {
  return gray_switches.enable_bbr.load() != 0;
}

// A null link status counts as a bad network, and HaveScreen likewise answers false, so the boosts
// that depend on them stay off.
bool PacedSender::NetworkOk() const {
  return link_status_ && link_status_->g_is_network_ok.load();
}

bool PacedSender::HaveScreen() const {
  return link_status_ && link_status_->g_rqse_is_pub_stream_have_screen.load();
}

// Leaves out packets_, which the BBR pass serves as well, so the callers test that queue
// separately.
bool PacedSender::KindQueuesEmpty() const {
  return audio_retrans_packets_->Empty() && audio_packets_->Empty() &&
         video_retrans_packets_->Empty() && video_packets_->Empty() &&
         screen_retrans_packets_->Empty() && screen_packets_->Empty();
}

uint64_t PacedSender::KindQueuesBytes() const {
  return audio_retrans_packets_->SizeInBytes() + audio_packets_->SizeInBytes() +
         video_retrans_packets_->SizeInBytes() + video_packets_->SizeInBytes() +
         screen_retrans_packets_->SizeInBytes() +
         screen_packets_->SizeInBytes();
}

void PacedSender::AddProbeCluster(int32_t bitrate_bps) {
  rtc::CritScope lock(&lock_);
  prober_->CreateCluster(bitrate_bps, clock_->TimeInMilliseconds());
}

// A rate of 0 is logged but still applied: the pacing rate becomes 0, which is why
// ExpectedQueueTimeMs tests for it before dividing.
void PacedSender::SetEstimatedBitrate(uint32_t bitrate_bps) {
  if (bitrate_bps == 0)
    RTC_LOG(LS_ERROR) << "PacedSender is not designed to handle 0 bitrate.";
  rtc::CritScope lock(&lock_);
  estimated_bitrate_bps_ = bitrate_bps;
  // This call switches padding off and SetPacingRates can turn it on again, so the order of the
  // two calls decides.
  padding_budget_->set_target_rate_kbps(0);
  uint32_t kbps = bitrate_bps / 1000;
  // A screen share on a good network gets up to three times the estimate, but the boost ends at 3
  // Mbit/s: 500 kbit/s becomes 1500, 2 Mbit/s becomes 3000, and 4 Mbit/s stays 4000. The pacing
  // factor is applied after that.
  if (NetworkOk() && HaveScreen() && !BbrMode()) {
    const uint32_t tripled = 3 * bitrate_bps;  // wraps as the sender did
    kbps = std::max(bitrate_bps, std::min(tripled, 3000000u)) / 1000;
  }
  pacing_bitrate_kbps_ =
      static_cast<uint32_t>(static_cast<float>(kbps) * pacing_factor_);
  RTC_LOG(LS_VERBOSE) << "[CC][PACER]"
                      << "SetEstimatedBitrate  pacing_bitrate_kbps_ "
                      << pacing_bitrate_kbps_ << " g_is_network_ok "
                      << NetworkOk() << " g_rqse_is_pub_stream_have_screen "
                      << HaveScreen() << " estimated_bitrate_bps_ "
                      << bitrate_bps;
  // The detector measures usage against the plain estimate, without the screen boost or the pacing
  // factor. SetPacingRates does not update it.
  alr_detector_->SetEstimate(static_cast<int32_t>(bitrate_bps));
}

void PacedSender::SetPacingRates(uint32_t pacing_rate_bps,
                                 uint32_t padding_rate_bps) {
  rtc::CritScope lock(&lock_);
  const bool bbr = BbrMode();
  // A pacing rate of 0 leaves the current one in force, while the padding rate at the end is set
  // either way.
  if (pacing_rate_bps != 0) {
    estimated_bitrate_bps_ = pacing_rate_bps;
    uint32_t threshold = 0;
    uint32_t modified = 0;
    if (!bbr) {
      pacing_bitrate_kbps_ = static_cast<uint32_t>(
          static_cast<float>(pacing_rate_bps / 1000) * pacing_factor_);
    } else if (!NetworkOk()) {
      pacing_bitrate_kbps_ = pacing_rate_bps / 1000;
    } else if (HaveScreen()) {
      threshold = std::min(3 * pacing_rate_bps, 3000000u);
      // Both values are in bits per second here, and the division by 1000 comes last. The larger
      // of the two is taken so that the 3 Mbit/s ceiling does not cut a rate already above it.
      modified = std::max(pacing_rate_bps, threshold);
      pacing_bitrate_kbps_ = static_cast<uint32_t>(
          static_cast<float>(modified) * pacing_factor_ / 1000.0f);
    } else {
      pacing_bitrate_kbps_ = pacing_rate_bps / 1000;
      // While the network is good the pacer runs ahead of the controller.
      if (pace_gain_ >= 1.0) {
        // With 1000 kbit/s from the controller this paces at 2000, or at 3000 with the switch on;
        // a gain below 1 keeps 1000, so a lowered gain is not undone by the boost.
        pacing_bitrate_kbps_ *=
            gray_switches.enable_dropframebpsx2_when_net_ok.load() ? 3 : 2;
      }
    }
    if (bbr) {
      RTC_LOG(LS_VERBOSE) << "[CC][PACER]"
                          << "BBRBW SetPacingRates  g_is_network_ok "
                          << NetworkOk() << " g_rqse_is_pub_stream_have_screen "
                          << HaveScreen() << " pace_gain " << pace_gain_
                          << " pacing_bitrate_kbps_ " << pacing_bitrate_kbps_
                          << " pacing_rate_bps " << pacing_rate_bps
                          << " padding_rate_bps " << padding_rate_bps
                          << " estimated_bitrate_bps_ "
                          << estimated_bitrate_bps_
                          << " max_pace_bps_threshold " << threshold
                          << " estimated_bitrate_bps_modify " << modified
                          << " max_padding_bitrate_kbps_ " << 0
                          << " max_bandwidth_kbps_ " << max_bandwidth_kbps_;
    }
  }
  RTC_LOG(LS_VERBOSE) << "[CC][PACER]"
                      << "BBRBW SetPacingRates pacing_rate_bps "
                      << pacing_rate_bps << " padding_rate_bps "
                      << padding_rate_bps << " pacing_bitrate_kbps_ "
                      << pacing_bitrate_kbps_ << " pacing_factor_ "
                      << pacing_factor_ << " handle " << this;
  // Whole kilobits only: a padding rate below 1000 bit/s becomes 0 and asks for nothing.
  padding_budget_->set_target_rate_kbps(
      static_cast<int32_t>(padding_rate_bps / 1000));
}

// A window of -1 means no limit and is stored unscaled, since Congested tests for exactly that
// value. In BBR mode a screen share on a good network lifts the limit as well; otherwise the
// switch widens the window by half, so 20,000 bytes become 30,000. Without BBR the pacing factor
// scales it.
void PacedSender::SetCongestionWindow(int64_t congestion_window_bytes) {
  rtc::CritScope lock(&lock_);
  if (congestion_window_bytes == -1) {
    congestion_window_bytes_ = -1;
  } else if (BbrMode()) {
    if (NetworkOk() && HaveScreen()) {
      congestion_window_bytes_ = -1;
    } else if (gray_switches.enable_dropframebpsx2_when_net_ok.load()) {
      congestion_window_bytes_ = static_cast<int64_t>(
          static_cast<double>(congestion_window_bytes) * 1.5);
    } else {
      congestion_window_bytes_ = congestion_window_bytes;
    }
  } else {
    congestion_window_bytes_ = static_cast<int64_t>(
        static_cast<double>(congestion_window_bytes) * pacing_factor_);
  }
  RTC_LOG(LS_VERBOSE) << "SetCongestionWindow"
                      << ": "
                      << "[CC][PACER]"
                      << " congestion_window_bytes " << congestion_window_bytes_
                      << " pacing_factor_ " << pacing_factor_;
}

void PacedSender::SetOutstandingBytes(int64_t outstanding_bytes) {
  rtc::CritScope lock(&lock_);
  // The caller's figure replaces the pacer's own count, which UseBudgets raises and Process
  // drains; below 0 it is taken as 0.
  outstanding_bytes_ = std::max<int64_t>(outstanding_bytes, 0);
  RTC_LOG(LS_VERBOSE) << " send_pkt_data_in_flight_ outstanding_bytes "
                      << outstanding_bytes_;
}

void PacedSender::SetInFlightDrainRate(uint32_t bitrate_bps) {
  rtc::CritScope lock(&lock_);
  in_flight_drain_bps_ = bitrate_bps;
}

void PacedSender::SetMinPacingBitrate(uint32_t bitrate_bps) {
  rtc::CritScope lock(&lock_);
  // The floor of 100 kbit/s keeps the minimum pacing budget refilling even if 0 is passed. In BBR
  // mode Process also uses this rate as the lower limit of the media rate while packets wait.
  min_pacing_rate_kbps_ = std::max<uint32_t>(bitrate_bps / 1000, 100);
  min_pacing_budget_->set_target_rate_kbps(
      static_cast<int32_t>(min_pacing_rate_kbps_));
}

void PacedSender::SetMaxBandwidthKbps(uint32_t kbps) {
  rtc::CritScope lock(&lock_);
  // Zero is ignored, so DrainMs goes on with the last known bandwidth.
  if (kbps != 0)
    max_bandwidth_kbps_ = kbps;
}

void PacedSender::SetPaceGain(double gain) {
  rtc::CritScope lock(&lock_);
  // Takes effect on the pacing rate at the next SetPacingRates and on the in-flight drain at the
  // next pass. In both places a gain of 1 or more is one of the conditions for the boost.
  pace_gain_ = gain;
}

void PacedSender::ResetSendState() {
  // The clean comes first because it asks for a key frame, and the lines below take that demand
  // back. Each call locks on its own, so a pass may run in between and already mark streams as
  // waiting; clearing the map undoes that too.
  CleanPacedAllVideoBuffer();
  SetOutstandingBytes(0);
  rtc::CritScope lock(&lock_);
  // A new session's stream starts with a key frame of its own.
  clean_awaits_key_ = false;
  awaiting_key_since_ms_.clear();
  in_flight_drain_bps_ = kDefaultInFlightDrainBps;
}

// Tells whether the bytes in flight have reached the window. With the switch on, an unspent
// minimum pacing budget overrides the window, so that sending at the minimum rate goes on even
// when the window is full. ProcessBbr calls this with the lock already held, so the lock has to be
// re-entrant.
bool PacedSender::Congested() {
  rtc::CritScope lock(&lock_);
  if (congestion_window_bytes_ == -1)
    return false;
  if (min_pacing_budget_->bytes_remaining() > 0 &&
      gray_switches.enable_low_bw_for_min_pacing.load()) {
    return false;
  }
  RTC_LOG(LS_VERBOSE) << "paced sender congested outstanding_bytes:"
                      << outstanding_bytes_ << " bytes "
                      << "congestion_window_bytes:" << congestion_window_bytes_
                      << " bytes ";
  const bool congested = outstanding_bytes_ >= congestion_window_bytes_;
  if (congested) {
    RTC_LOG(LS_VERBOSE) << "[CC][PACER]"
                        << "Congested() paced sender congested "
                           "outstanding_bytes:"
                        << outstanding_bytes_ << " bytes "
                        << "congestion_window_bytes:"
                        << congestion_window_bytes_ << " bytes ";
  }
  return congested;
}

// The short form files into the single queue whatever the kind of packet. The prober hears of the
// packet first, since its size may start a probe. A negative capture time is replaced by the
// current time.
void PacedSender::InsertPacket(int32_t priority,
                               uint32_t ssrc,
                               uint16_t sequence_number,
                               int64_t capture_time_ms,
                               uint64_t bytes,
                               bool retransmission) {
  rtc::CritScope lock(&lock_);
  if (retransmission)
    RTC_LOG(LS_VERBOSE) << "#arq_res pace_send sn " << sequence_number;
  const int64_t now_ms = clock_->TimeInMilliseconds();
  prober_->OnPacketQueued(bytes);
  if (capture_time_ms < 0)
    capture_time_ms = now_ms;
  // The counter numbers packets across both forms of InsertPacket, which lets a clean tell older
  // packets from later ones.
  packets_->Push(paced_sender::Packet(priority, ssrc, sequence_number,
                                      capture_time_ms, now_ms, bytes,
                                      retransmission, packet_counter_++));
}

// Files a packet by kind and by whether it is a retransmission. Fresh video of a stream that a
// clean interrupted is held to the key-frame rule first, and a video or screen retransmission may
// be discarded if its queues report it as dropped. Whatever passes gets the next order number and
// is pushed; nothing is sent here.
void PacedSender::InsertPacket(int32_t priority,
                               uint32_t ssrc,
                               uint16_t sequence_number,
                               int64_t capture_time_ms,
                               uint64_t bytes,
                               bool retransmission,
                               int64_t resend_no,
                               int32_t frame_type,
                               const PacedPacketLayer* layer,
                               bool is_screen,
                               bool marker) {
  rtc::CritScope lock(&lock_);
  const int64_t now_ms = clock_->TimeInMilliseconds();
  const int32_t tid = layer ? layer->tid : -1;
  const bool ltr = layer && layer->is_ltr_recovery;
  RTC_LOG(LS_VERBOSE) << " insert frame_type:" << frame_type
                      << " sn:" << sequence_number << " tid:" << tid
                      << " is ltr recorecy:" << ltr
                      << " isretrans:" << retransmission;
  RTC_LOG(LS_VERBOSE) << " InsertPacket new bytes " << bytes
                      << " sequence_number " << sequence_number
                      << " capture_time_ms " << capture_time_ms << " diff "
                      << now_ms - capture_time_ms << " ssrc " << ssrc
                      << " priority " << priority << " frame_type "
                      << frame_type << " retransmission " << retransmission
                      << " is_screen " << is_screen << " handle " << this;
  if (retransmission)
    RTC_LOG(LS_VERBOSE) << "#arq_res pace_send sn " << sequence_number;
  if (!retransmission && !is_screen && (frame_type == 3 || frame_type == 4)) {
    auto waiting = awaiting_key_since_ms_.find(ssrc);
    if (waiting != awaiting_key_since_ms_.end()) {
      // Type 4 is the delta frame: it may refer to frames the clean removed, so it is dropped
      // until a type 3 frame comes. After kAwaitKeyLimitMs a delta is let through too, which keeps
      // a stream from staying mute when no key frame arrives. Either way the wait for this stream
      // ends.
      if (frame_type == 4 && now_ms - waiting->second < kAwaitKeyLimitMs) {
        RTC_LOG(LS_VERBOSE)
            << " delta frame after a clean dropped sn:" << sequence_number
            << " ssrc " << ssrc;
        return;
      }
      awaiting_key_since_ms_.erase(waiting);
    }
  }
  // An existing entry is kept, so the map holds the first capture time of each stream;
  // SendQueuedPacket compares against it to log the first frame.
  first_capture_times_.emplace(ssrc, capture_time_ms);
  prober_->OnPacketQueued(bytes);
  if (capture_time_ms < 0)
    capture_time_ms = now_ms;

  const bool drop_test = gray_switches.key_and_ltr_clean_param.load() > 0 ||
                         gray_switches.enable_pace_sender_drop_t.load();
  // Asks the retransmission queue and then the fresh queue whether this packet fell to a drop,
  // since resending part of a dropped frame would waste budget. With both switches off nothing is
  // asked. Fresh packets and audio are not put to this test.
  auto was_dropped = [&](paced_sender::PacketQueue* a,
                         paced_sender::PacketQueue* b) {
    return drop_test &&
           (a->WasDropped(frame_type, ssrc, sequence_number, bytes, now_ms) ||
            b->WasDropped(frame_type, ssrc, sequence_number, bytes, now_ms));
  };
  paced_sender::PacketQueue* queue = nullptr;
  bool flag = false;
  if (is_screen && !retransmission) {
    queue = screen_packets_.get();
  } else if (is_screen) {
    if (was_dropped(screen_retrans_packets_.get(), screen_packets_.get()))
      return;
    queue = screen_retrans_packets_.get();
    flag = true;
  } else if (frame_type == 3 || frame_type == 4) {
    if (!retransmission) {
      queue = video_packets_.get();
    } else {
      if (was_dropped(video_retrans_packets_.get(), video_packets_.get()))
        return;
      queue = video_retrans_packets_.get();
      flag = true;
    }
  } else if (frame_type == 1 || frame_type == 2) {
    queue =
        retransmission ? audio_retrans_packets_.get() : audio_packets_.get();
    flag = retransmission;
  } else {
    RTC_LOG(LS_ERROR) << " PacedSender::InsertPacket error "
                      << " frame_type " << frame_type << " retransmission "
                      << retransmission << " resend_no " << resend_no;
    // An unknown type is discarded before it takes an order number, so packet_counter_ counts
    // queued packets only.
    return;
  }
  paced_sender::Packet packet(priority, ssrc, sequence_number, capture_time_ms,
                              now_ms, bytes, flag, packet_counter_++);
  packet.marker = marker;
  packet.resend_no = resend_no;
  packet.frame_type = frame_type;
  packet.tid = tid;
  packet.is_ltr_recovery = ltr;
  queue->Push(packet);
}

// Only leaves a request, since records may be removed by the Process thread alone; a pointer it
// has popped could otherwise go stale while the lock is released. The order limit is the number
// the next packet will get, which separates packets queued before this call from later ones.
// ProcessBbr carries the request out; the single-queue pass does not look at it.
void PacedSender::CleanPacedAllVideoBuffer() {
  rtc::CritScope lock(&lock_);
  clean_all_request_ = true;
  clean_before_order_ = packet_counter_;
  clean_awaits_key_ = true;
}

void PacedSender::SetDropTemporalLayer(bool is_screen, int32_t tid) {
  rtc::CritScope lock(&lock_);
  int index;
  // The slots follow kLayers in ApplyPendingLayerDrops: layers 1, 2 and 0 take slots 0, 1 and 2,
  // and the two places must change together. Other layer numbers are ignored, and repeating a
  // request before it is carried out changes nothing.
  switch (tid) {
    case 1:
      index = 0;
      break;
    case 2:
      index = 1;
      break;
    case 0:
      index = 2;
      break;
    default:
      return;
  }
  layer_drop_requests_[is_screen ? 1 : 0][index] = true;
}

// Kilobits per second are bits per millisecond, so 12,500 bytes at 1000 kbit/s take 100 ms. A
// result of 0 can mean a nearly empty queue, a missing bandwidth figure or the single-queue mode.
int64_t PacedSender::DrainMs(const paced_sender::PacketQueue& queue) const {
  if (!BbrMode() || max_bandwidth_kbps_ == 0)
    return 0;
  return static_cast<int64_t>(queue.SizeInBytes() * 8 / max_bandwidth_kbps_);
}

int64_t PacedSender::WaitMs(const paced_sender::PacketQueue& queue) const {
  if (queue.Empty())
    return 0;
  // At least 1 for a queue that holds something, so 0 always means empty, even if the packet was
  // queued in this very millisecond.
  return std::max<int64_t>(
      1, clock_->TimeInMilliseconds() - queue.OldestEnqueueTimeMs());
}

int64_t PacedSender::AudioRetransQueueDrainMs() {
  rtc::CritScope lock(&lock_);
  return DrainMs(*audio_retrans_packets_);
}
int64_t PacedSender::VideoRetransQueueDrainMs() {
  rtc::CritScope lock(&lock_);
  return DrainMs(*video_retrans_packets_);
}
int64_t PacedSender::ScreenRetransQueueDrainMs() {
  rtc::CritScope lock(&lock_);
  return DrainMs(*screen_retrans_packets_);
}
int64_t PacedSender::AudioQueueDrainMs() {
  rtc::CritScope lock(&lock_);
  return DrainMs(*audio_packets_);
}
int64_t PacedSender::VideoQueueDrainMs() {
  rtc::CritScope lock(&lock_);
  return DrainMs(*video_packets_);
}
int64_t PacedSender::ScreenQueueDrainMs() {
  rtc::CritScope lock(&lock_);
  return DrainMs(*screen_packets_);
}
int64_t PacedSender::AudioQueueWaitMs() {
  rtc::CritScope lock(&lock_);
  return WaitMs(*audio_packets_);
}
int64_t PacedSender::VideoQueueWaitMs() {
  rtc::CritScope lock(&lock_);
  return WaitMs(*video_packets_);
}
int64_t PacedSender::ScreenQueueWaitMs() {
  rtc::CritScope lock(&lock_);
  return WaitMs(*screen_packets_);
}

void PacedSender::LastCleanTimeMs(int64_t* out) {
  rtc::CritScope lock(&lock_);
  *out = last_clean_time_ms_;
}

int64_t PacedSender::OldestQueueWaitMs() {
  rtc::CritScope lock(&lock_);
  const int64_t now_ms = clock_->TimeInMilliseconds();
  if (BbrMode()) {
    // Here -1 marks that no packet was found yet, so the minimum is not pulled down by a starting
    // value. Unlike WaitMs, a packet queued just now gives 0, the same as empty queues. The single
    // queue is not looked at in this mode.
    int64_t oldest = -1;
    for (const auto* q :
         {audio_retrans_packets_.get(), audio_packets_.get(),
          video_retrans_packets_.get(), video_packets_.get(),
          screen_retrans_packets_.get(), screen_packets_.get()}) {
      if (q->Empty())
        continue;
      const int64_t t = q->OldestEnqueueTimeMs();
      oldest = oldest < 0 ? t : std::min(oldest, t);
    }
    return oldest < 0 ? 0 : now_ms - oldest;
  }
  if (packets_->Empty() || packets_->OldestEnqueueTimeMs() == 0)
    return 0;
  return now_ms - packets_->OldestEnqueueTimeMs();
}

size_t PacedSender::QueuedPacketCount() {
  rtc::CritScope lock(&lock_);
  if (!BbrMode())
    return packets_->SizeInPackets();
  // The single queue is served in this mode too (after the screen queue).
  return audio_retrans_packets_->SizeInPackets() +
         audio_packets_->SizeInPackets() +
         video_retrans_packets_->SizeInPackets() +
         video_packets_->SizeInPackets() +
         screen_retrans_packets_->SizeInPackets() +
         screen_packets_->SizeInPackets() + packets_->SizeInPackets();
}

int64_t PacedSender::PaddingBytesSent() {
  rtc::CritScope lock(&lock_);
  return padding_bytes_total_;
}

int64_t PacedSender::AppLimitedPasses() {
  rtc::CritScope lock(&lock_);
  return app_limited_passes_;
}

int64_t PacedSender::FirstSendTimeMs() {
  rtc::CritScope lock(&lock_);
  return first_sent_packet_ms_;
}

int64_t PacedSender::ExpectedQueueTimeMs() {
  rtc::CritScope lock(&lock_);
  if (pacing_bitrate_kbps_ == 0) {
    RTC_LOG(LS_INFO) << "[CC][PACER]"
                     << " PacedSender::ExpectedQueueTimeMs "
                        "pacing_bitrate_kbps_ = 0";
    return 0;
  }
  uint64_t bytes = packets_->SizeInBytes();
  if (BbrMode()) {
    // In BBR mode the estimate covers the audio and video queues, and the screen queues are not
    // part of it. At 1000 kbit/s, 50,000 queued bytes give 400 ms.
    bytes =
        audio_packets_->SizeInBytes() + audio_retrans_packets_->SizeInBytes() +
        video_packets_->SizeInBytes() + video_retrans_packets_->SizeInBytes();
  }
  return static_cast<int64_t>(bytes * 8 / pacing_bitrate_kbps_);
}

std::optional<int64_t> PacedSender::AlrStartTimeMs() {
  rtc::CritScope lock(&lock_);
  return alr_detector_->AlrStartTimeMs();
}

uint32_t PacedSender::pacing_bitrate_kbps() {
  rtc::CritScope lock(&lock_);
  return pacing_bitrate_kbps_;
}

int32_t PacedSender::padding_target_kbps() {
  rtc::CritScope lock(&lock_);
  return padding_budget_->target_rate_kbps();
}

int64_t PacedSender::congestion_window_bytes() {
  rtc::CritScope lock(&lock_);
  return congestion_window_bytes_;
}

int64_t PacedSender::outstanding_bytes() {
  rtc::CritScope lock(&lock_);
  return outstanding_bytes_;
}

void PacedSender::ProcessThreadAttached(ProcessThread* process_thread) {
  RTC_LOG(LS_INFO) << "ProcessThreadAttached 0x" << process_thread;
  rtc::CritScope lock(&lock_);
  process_thread_ = process_thread;
}

// A due probe is sent at once, but not after a pass that failed to send one: then the ordinary 5
// ms rhythm applies, which keeps the thread from spinning on a refused packet. An answer of -1
// from the prober takes the same path.
int64_t PacedSender::TimeUntilNextProcess() {
  rtc::CritScope lock(&lock_);
  if (prober_->IsActive()) {
    const int32_t t = prober_->MsUntilNextProbe(clock_->TimeInMilliseconds());
    if (t > 0)
      return t;
    if (t == 0 && !probing_send_failure_)
      return 0;
  }
  // Rounded to the nearest millisecond: after 2.6 ms it counts 3 and asks for 2 more, and once 5
  // ms have passed the answer is 0.
  const int64_t elapsed_ms =
      (clock_->TimeInMicroseconds() - time_last_update_us_ + 500) / 1000;
  return std::max<int64_t>(kMinPassIntervalMs - elapsed_ms, 0);
}

void PacedSender::IncreaseBudgets(int64_t delta_time_ms) {
  media_budget_->IncreaseBudget(delta_time_ms);
  RTC_LOG(LS_VERBOSE) << " send_rate "
                      << " media_budget_->IncreaseBudget "
                      << " handle " << this;
  padding_budget_->IncreaseBudget(delta_time_ms);
  RTC_LOG(LS_VERBOSE) << " send_rate "
                      << " padding_budget_->IncreaseBudget "
                      << " handle " << this;
  min_pacing_budget_->IncreaseBudget(delta_time_ms);
  RTC_LOG(LS_VERBOSE) << " send_rate "
                      << " min_pacing_budget_->IncreaseBudget "
                      << " handle " << this;
}

// Charged bytes are drawn from all three budgets, so media uses up the padding allowance and
// padding is asked for only where media leaves room. They also count as in flight, which Congested
// sees within the same pass.
void PacedSender::UseBudgets(uint64_t bytes) {
  outstanding_bytes_ += static_cast<int64_t>(bytes);
  media_budget_->UseBudget(bytes);
  RTC_LOG(LS_VERBOSE) << " send_rate "
                      << " media_budget_->UseBudget "
                      << " bytes_sent " << bytes;
  padding_budget_->UseBudget(bytes);
  RTC_LOG(LS_VERBOSE) << " send_rate "
                      << " padding_budget_->UseBudget "
                      << " bytes_sent " << bytes;
  min_pacing_budget_->UseBudget(bytes);
  RTC_LOG(LS_VERBOSE) << " send_rate "
                      << " min_pacing_budget_->UseBudget "
                      << " bytes_sent " << bytes;
}

// One pass in a fixed order: take the drained bytes off the in-flight count, refill the budgets
// for the time gone by, send, then report to the prober and, unless the media budget ran dry in
// BBR mode, to the ALR detector. Sending tests the budget and, in BBR mode, the window, so both
// must be up to date by then.
void PacedSender::Process() {
  rtc::CritScope lock(&lock_);
  const int64_t now_us = clock_->TimeInMicroseconds();
  const int64_t elapsed_us = now_us - time_last_update_us_;
  const int64_t elapsed_ms = (elapsed_us + 500) / 1000;
  time_last_update_us_ = now_us;

  // Without this drain the in-flight count would only grow between two calls of
  // SetOutstandingBytes. At 1 Mbit/s, 10 ms drain 10,000 bits, that is 1250 bytes, or 2500 with
  // the doubling for a good network.
  double drain = in_flight_drain_bps_ * (elapsed_ms / 1000.0);
  if (NetworkOk() && pace_gain_ >= 1.0)
    drain *= 2;
  // Clamped at 0: an idle spell must not bank credit against the window.
  outstanding_bytes_ = std::max<int64_t>(
      0, outstanding_bytes_ - static_cast<int64_t>(drain * 0.125));

  longest_interval_ms_ = std::max(longest_interval_ms_, elapsed_ms);
  // Gives at most one warning in about a second, carrying the longest gap of that period.
  if (now_us - huge_interval_log_time_us_ >= kHugeIntervalLogUs) {
    if (longest_interval_ms_ >= kHugeIntervalMs) {
      RTC_LOG(LS_WARNING) << "[CC][PACER]"
                          << "PacedSender::Process huge interval: "
                          << longest_interval_ms_ << " ms!";
    }
    huge_interval_log_time_us_ = now_us;
    longest_interval_ms_ = 0;
  }

  const bool bbr = BbrMode();
  // Below half a millisecond the rounded time is 0, so there would be nothing to refill.
  if (elapsed_us >= 500) {
    int64_t target = pacing_bitrate_kbps_;
    const int64_t now_ms = clock_->TimeInMilliseconds();
    if (bbr) {
      if (KindQueuesBytes() + packets_->SizeInBytes() > 0) {
        for (auto* q : {audio_retrans_packets_.get(), audio_packets_.get(),
                        video_retrans_packets_.get(), video_packets_.get(),
                        screen_retrans_packets_.get(), screen_packets_.get(),
                        packets_.get()}) {
          q->AdvanceQueueTime(now_ms);
        }
        target = std::max<int64_t>(target, min_pacing_rate_kbps_);
      }
    } else if (packets_->SizeInBytes() > 0) {
      packets_->AdvanceQueueTime(now_ms);
      // The rate rises so that the queue can empty within its time limit: with 100,000 bytes
      // queued and 500 ms left, 800,000 / 500 asks for 1600 kbit/s. The floor of 1 ms prevents a
      // division by zero once the average wait has reached the limit.
      const int64_t time_left = std::max<int64_t>(
          1, queue_time_limit_ms_ - packets_->AverageQueueTimeMs());
      const int64_t needed =
          static_cast<int64_t>(packets_->SizeInBytes() * 8) / time_left;
      target = std::max(target, needed);
    }
    // The rate goes in before the refill, since it sets both the refill size and the cap.
    media_budget_->set_target_rate_kbps(static_cast<int32_t>(
        std::min<int64_t>(target, std::numeric_limits<int32_t>::max())));
    RTC_LOG(LS_VERBOSE) << " media_budget_ set_target_rate_kbps " << target
                        << " handle " << this;
    IncreaseBudgets(std::min(elapsed_ms, kMaxIntervalMs));
  }

  // A pass later than the budget's cap with packets waiting: the thread was
  // held past what the budget makes up for, and what the next round
  // measures is the sender, as after a pass that ran out of packets. A
  // shorter delay is left be: the budget catches it up, and on a host that
  // is merely busy most passes come tens of milliseconds late.
  if (bbr && elapsed_ms > kMaxIntervalMs &&
      !(KindQueuesEmpty() && packets_->Empty())) {
    ++app_limited_passes_;
  }

  // Taken once for the whole pass: AddProbeCluster can run while the lock is released, and the
  // packets of one pass should carry the same cluster info.
  const bool is_probing = prober_->IsActive();
  PacingInfo pacing_info;
  int32_t probe_size = 0;
  if (is_probing) {
    pacing_info = prober_->CurrentPacingInfo();
    probe_size = prober_->MinProbeBytes();
  }
  uint64_t bytes_sent = 0;
  if (bbr) {
    if (ProcessBbr(pacing_info, is_probing, probe_size, &bytes_sent)) {
      // The media budget ran dry: no padding and no ALR update. The probe
      // bytes still count: uncounted, the cluster would never complete and
      // MsUntilNextProbe would keep answering 0, spinning this thread.
      if (is_probing && bytes_sent > 0) {
        probing_send_failure_ = false;
        prober_->OnProbeSent(clock_->TimeInMilliseconds(), bytes_sent);
      }
      return;
    }
  } else {
    ProcessSingleQueue(pacing_info, is_probing, probe_size, &bytes_sent);
  }

  if (is_probing) {
    // A probe pass that sent nothing makes TimeUntilNextProcess fall back to the 5 ms rhythm. The
    // prober is not told of it, as it would count a probe that did not leave.
    probing_send_failure_ = bytes_sent == 0;
    if (bytes_sent > 0)
      prober_->OnProbeSent(clock_->TimeInMilliseconds(), bytes_sent);
  }
  alr_detector_->OnSent(bytes_sent, now_us / 1000);
}

// Serves the queues in order of priority, each for as long as it can be served, and starts over
// while rounds still send something, since packets may arrive during the unlocked sends. Returns
// true only when the media budget ran dry. A full window, a round without a send or empty queues
// return false, the last after a try at padding.
bool PacedSender::ProcessBbr(const PacingInfo& pacing_info,
                             bool is_probing,
                             int32_t probe_size,
                             uint64_t* bytes_sent) {
  // Retransmissions go before fresh packets of their kind, and audio goes before video and video
  // before screen.
  paced_sender::PacketQueue* const order[] = {
      audio_retrans_packets_.get(), audio_packets_.get(),
      video_retrans_packets_.get(), video_packets_.get(),
      screen_retrans_packets_.get(), screen_packets_.get(),
      // Packets of the six-argument form, should a sender use it in this
      // mode, go last rather than wait for ever.
      packets_.get()};
  while (true) {
    if (KindQueuesEmpty() && packets_->Empty())
      break;  // to padding
    if (Congested())
      return false;  // bookkeeping, no padding
    if (clean_all_request_) {
      clean_all_request_ = false;
      last_clean_time_ms_ = clock_->TimeInMilliseconds();
      RTC_LOG(LS_INFO) << "[CC][PACER]"
                       << " PacedSender::CleanPacedAllVideoBuffer Before"
                       << " videoretrans " << VideoRetransQueueDrainMs()
                       << " audioretrans " << AudioRetransQueueDrainMs()
                       << " audio " << AudioQueueDrainMs() << " video "
                       << VideoQueueDrainMs() << " screen "
                       << ScreenQueueDrainMs() << " screen "
                       << ScreenRetransQueueDrainMs();
      // Fresh audio and the single queue are left out of the clean. Fresh video has its own loop
      // below, because its result gives the streams that have to wait for a key frame.
      for (paced_sender::PacketQueue* queue :
           {audio_retrans_packets_.get(), video_retrans_packets_.get(),
            screen_packets_.get(), screen_retrans_packets_.get()}) {
        queue->DropEnqueuedBefore(clean_before_order_);
      }
      for (uint32_t ssrc :
           video_packets_->DropEnqueuedBefore(clean_before_order_)) {
        if (clean_awaits_key_)
          awaiting_key_since_ms_[ssrc] = last_clean_time_ms_;
      }
      clean_awaits_key_ = false;
    }
    // Runs in each round, so a request made while the lock was released takes effect before the
    // next round sends.
    ApplyPendingLayerDrops(clock_->TimeInMicroseconds() / 1000);
    if (media_budget_->bytes_remaining() == 0)
      return true;
    const uint64_t sent_before = *bytes_sent;
    for (paced_sender::PacketQueue* queue : order) {
      // Tested before every service: the router runs with the lock
      // released, so the queue may have changed meanwhile.
      while (!queue->Empty() && !Congested()) {
        // False means that the head was refused or that the probe has its bytes; the turn passes
        // to the next queue.
        if (!ServeQueue(queue, pacing_info, bytes_sent, is_probing,
                        probe_size)) {
          break;
        }
        if (media_budget_->bytes_remaining() == 0)
          return true;
      }
    }
    // A round that sent nothing (every head refused) would repeat without
    // end: the pass ends and the thread sleeps until the next one.
    if (*bytes_sent == sent_before)
      return false;
  }
  // No padding before a first packet was queued, nor into a full window.
  if (packet_counter_ == 0 || Congested())
    return false;
  padding_needed_sum_ += padding_budget_->bytes_remaining();
  RTC_LOG(LS_VERBOSE) << " send_rate "
                      << " padding_needed_sum_ " << padding_needed_sum_
                      << " padding_needed "
                      << padding_budget_->bytes_remaining() << " handle "
                      << this;
  // The need adds up over passes until it exceeds the threshold, so that padding goes out in
  // larger pieces instead of a few bytes each time. The sender may deliver less than asked; the
  // sum is cleared all the same.
  if (padding_needed_sum_ > kBbrPaddingThreshold) {
    *bytes_sent += SendPadding(padding_needed_sum_, pacing_info);
    RTC_LOG(LS_VERBOSE) << "BBRBW  PacedSender::Process"
                        << " padding_needed " << padding_needed_sum_;
    padding_needed_sum_ = 0;
  }
  // Only a pass that still leaves budget unused after padding says the
  // sender, not the pacing rate, was the limit. While padding is asked for,
  // its budget runs at the controller's rate; the media budget may run at a
  // multiple of it while the network is good, and what that leaves unused
  // says nothing about the path's samples.
  const IntervalBudget& asked = padding_budget_->target_rate_kbps() > 0
                                    ? *padding_budget_
                                    : *media_budget_;
  if (KindQueuesEmpty() && packets_->Empty() &&
      media_budget_->bytes_remaining() > kBbrPaddingThreshold &&
      asked.bytes_remaining() > kBbrPaddingThreshold) {
    ++app_limited_passes_;
  }
  return false;
}

void PacedSender::ProcessSingleQueue(const PacingInfo& pacing_info,
                                     bool is_probing,
                                     int32_t probe_size,
                                     uint64_t* bytes_sent) {
  while (!packets_->Empty()) {
    if (!ServeQueue(packets_.get(), pacing_info, bytes_sent, is_probing,
                    probe_size)) {
      // A refusal with packets left ends the pass without padding. If a probe got its bytes just
      // as the queue ran empty, the loop ends and the padding step follows.
      if (!packets_->Empty())
        return;
    }
  }
  if (packet_counter_ == 0)
    return;
  int32_t need;
  if (is_probing) {
    // A probe is filled up to its size: with 2500 bytes wanted and 1200 sent, 1300 are added to
    // the need. This does not look at the padding budget, so a probe can be filled while the
    // padding rate is 0.
    need = static_cast<int32_t>(probe_size - static_cast<int64_t>(*bytes_sent));
  } else {
    need = padding_budget_->bytes_remaining();
  }
  padding_needed_sum_ += need;
  if (padding_needed_sum_ > kPaddingThreshold) {
    *bytes_sent += SendPadding(padding_needed_sum_, pacing_info);
    padding_needed_sum_ = 0;
  }
}

// Takes the head packet through pop, send and finish; a refused one is requeued, so it is not
// lost. The result is false after a refusal, but also after a successful send that lifts a probe
// past its size. The two differ in whether the bytes sent have grown, which ProcessBbr uses to
// detect a round without progress.
bool PacedSender::ServeQueue(paced_sender::PacketQueue* queue,
                             const PacingInfo& pacing_info,
                             uint64_t* bytes_sent,
                             bool is_probing,
                             int32_t probe_size) {
  if (queue->Empty())
    return true;
  paced_sender::Packet* packet = queue->PopTop();
  if (!SendQueuedPacket(packet, pacing_info)) {
    queue->Requeue(packet);
    return false;
  }
  if (first_sent_packet_ms_ == -1)
    first_sent_packet_ms_ = clock_->TimeInMilliseconds();
  *bytes_sent += packet->bytes;
  // The size is read above because the record is handed back to the queue here and must not be
  // used afterwards.
  queue->FinishPop(packet);
  return !(is_probing && *bytes_sent > static_cast<uint64_t>(probe_size));
}

// Returns false if the budget forbids the send or the packet sender refuses it, and then nothing
// has been charged. The lock must be held exactly once on entry, as Leave gives back a single
// level; it is held again on return.
bool PacedSender::SendQueuedPacket(paced_sender::Packet* packet,
                                   const PacingInfo& pacing_info) {
  // An empty media budget stops ordinary packets only. Probe packets pass this test, since a probe
  // has to leave at its own bitrate, which may lie above the pacing rate; what they use can push
  // the balance into debt.
  if (media_budget_->bytes_remaining() == 0 &&
      pacing_info.cluster_id == PacingInfo::kNotAProbe) {
    return false;
  }
  const int64_t now_ms = clock_->TimeInMilliseconds();
  if (packet->frame_type == 3 &&
      first_capture_times_[packet->ssrc] == packet->capture_time_ms) {
    RTC_LOG(LS_INFO) << "[CC][PACER]"
                     << " [first_frame] FIRST_FRAME : pacer_consume:"
                     << now_ms - packet->enqueue_time_ms
                     << " total(cap->net):" << now_ms - packet->capture_time_ms
                     << " cap_ms:" << packet->capture_time_ms
                     << " ssrc:" << packet->ssrc
                     << " sn:" << packet->sequence_number
                     << " pkt_len: " << packet->bytes;
  }
  const uint32_t ssrc = packet->ssrc;
  const uint16_t sequence_number = packet->sequence_number;
  const int64_t capture_time_ms = packet->capture_time_ms;
  const bool retransmission = packet->retransmission;
  // The router may call back into the pacer (a retransmission, a rate); the
  // popped record stays valid since only this thread removes records.
  lock_.Leave();
  const bool sent = packet_sender_->TimeToSendPacket(
      ssrc, sequence_number, capture_time_ms, retransmission, pacing_info);
  lock_.Enter();
  if (!sent)
    return false;
  // Packets of priority 0 are charged only with the switch on. Otherwise they use no budget and do
  // not count as in flight, though ServeQueue still adds them to the bytes of the pass.
  if (gray_switches.enable_audio_bw_adpt.load() || packet->priority != 0) {
    UseBudgets(packet->bytes);
    RTC_LOG(LS_VERBOSE) << "after Send mediea pkt " << packet->bytes << " byte"
                        << " outstanding_bytes_  " << outstanding_bytes_
                        << " byte ";
  }
  return true;
}

// Called with the lock held, which is given up during the callback as in SendQueuedPacket. The
// amount sent, not the amount asked for, is charged, returned and added to the running total.
uint64_t PacedSender::SendPadding(uint64_t bytes,
                                  const PacingInfo& pacing_info) {
  lock_.Leave();
  const uint64_t sent = packet_sender_->TimeToSendPadding(bytes, pacing_info);
  lock_.Enter();
  if (sent > 0) {
    UseBudgets(sent);
    RTC_LOG(LS_VERBOSE) << "PacedSender::SendPadding byte " << sent;
  }
  RTC_LOG(LS_VERBOSE) << " send_rate "
                      << " padding bytes_sent " << sent << " padding_needed "
                      << bytes << " handle " << this;
  padding_bytes_total_ += static_cast<int64_t>(sent);
  return sent;
}

void PacedSender::ApplyPendingLayerDrops(int64_t now_ms) {
  static constexpr int32_t kLayers[3] = {1, 2, 0};
  paced_sender::PacketQueue* const media[2] = {video_packets_.get(),
                                               screen_packets_.get()};
  paced_sender::PacketQueue* const retrans[2] = {video_retrans_packets_.get(),
                                                 screen_retrans_packets_.get()};
  // Each flag is cleared as its drop is carried out, so a request works once. Fresh and
  // retransmitted packets of a layer are dropped together, otherwise resends would bring back
  // parts of dropped frames.
  for (int kind = 0; kind < 2; ++kind) {
    for (int i = 0; i < 3; ++i) {
      if (!layer_drop_requests_[kind][i])
        continue;
      layer_drop_requests_[kind][i] = false;
      media[kind]->DropTemporalLayer(kLayers[i], now_ms);
      retrans[kind]->DropTemporalLayer(kLayers[i], now_ms);
    }
  }
}

// Takes a snapshot and resets the traffic counters behind it, so each call covers the time since
// the previous one, and a second caller would take away part of the first one's figures. Queued
// sizes, waits and rates are current values and are not reset. The helpers called below lock
// again, which needs the re-entrant lock.
PacerStats PacedSender::GetPacerStats() {
  rtc::CritScope lock(&lock_);
  PacerStats s;
  auto take = [](paced_sender::PacketQueue* q, int64_t* queued, int64_t* in,
                 int64_t* out) {
    paced_sender::PacketQueueCounters& c = q->mutable_counters();
    *queued = static_cast<int64_t>(q->SizeInBytes());
    *in = static_cast<int64_t>(c.bytes_in);
    *out = static_cast<int64_t>(c.bytes_out);
    c.bytes_in = 0;
    c.bytes_out = 0;
  };
  s.oldest_wait_ms = OldestQueueWaitMs();
  s.audio_wait_ms = AudioQueueWaitMs();
  s.audio_drain_ms = AudioQueueDrainMs();
  take(audio_packets_.get(), &s.audio_queued, &s.audio_in, &s.audio_out);
  s.audio_retrans_drain_ms = AudioRetransQueueDrainMs();
  take(audio_retrans_packets_.get(), &s.audio_retrans_queued,
       &s.audio_retrans_in, &s.audio_retrans_out);
  s.video_wait_ms = VideoQueueWaitMs();
  s.video_drain_ms = VideoQueueDrainMs();
  {
    // The byte counters stay for take below; only the frame counters are cleared here.
    paced_sender::PacketQueueCounters& c = video_packets_->mutable_counters();
    s.video_key_frames_in = static_cast<int64_t>(c.key_frames_in);
    s.video_layer_frames_in =
        static_cast<int64_t>(c.l0_frames_in + c.upper_frames_in);
    s.video_key_frames_out = static_cast<int64_t>(c.key_frames_out);
    s.video_layer_frames_out =
        static_cast<int64_t>(c.l0_frames_out + c.upper_frames_out);
    c.key_frames_in = c.l0_frames_in = c.upper_frames_in = 0;
    c.key_frames_out = c.l0_frames_out = c.upper_frames_out = 0;
  }
  take(video_packets_.get(), &s.video_queued, &s.video_in, &s.video_out);
  s.video_retrans_drain_ms = VideoRetransQueueDrainMs();
  take(video_retrans_packets_.get(), &s.video_retrans_queued,
       &s.video_retrans_in, &s.video_retrans_out);
  s.screen_wait_ms = ScreenQueueWaitMs();
  s.screen_drain_ms = ScreenQueueDrainMs();
  {
    paced_sender::PacketQueueCounters& c = screen_packets_->mutable_counters();
    s.screen_key_bytes_in = static_cast<int64_t>(c.key_bytes_in);
    s.screen_key_frames_in = static_cast<int64_t>(c.key_frames_in);
    s.screen_l0_bytes_in = static_cast<int64_t>(c.l0_bytes_in);
    s.screen_l0_frames_in = static_cast<int64_t>(c.l0_frames_in);
    s.screen_upper_bytes_in = static_cast<int64_t>(c.upper_bytes_in);
    s.screen_upper_frames_in = static_cast<int64_t>(c.upper_frames_in);
    s.screen_key_bytes_out = static_cast<int64_t>(c.key_bytes_out);
    s.screen_key_frames_out = static_cast<int64_t>(c.key_frames_out);
    s.screen_l0_bytes_out = static_cast<int64_t>(c.l0_bytes_out);
    s.screen_l0_frames_out = static_cast<int64_t>(c.l0_frames_out);
    s.screen_upper_bytes_out = static_cast<int64_t>(c.upper_bytes_out);
    s.screen_upper_frames_out = static_cast<int64_t>(c.upper_frames_out);
    // The whole counter struct is reset in one step, so the two byte totals are saved and put back
    // for take, which would otherwise report 0.
    const uint64_t bytes_in = c.bytes_in;
    const uint64_t bytes_out = c.bytes_out;
    c = paced_sender::PacketQueueCounters();
    c.bytes_in = bytes_in;
    c.bytes_out = bytes_out;
  }
  take(screen_packets_.get(), &s.screen_queued, &s.screen_in, &s.screen_out);
  s.screen_retrans_drain_ms = ScreenRetransQueueDrainMs();
  take(screen_retrans_packets_.get(), &s.screen_retrans_queued,
       &s.screen_retrans_in, &s.screen_retrans_out);
  // The running total is kept, as PaddingBytesSent returns it; only the difference since the last
  // snapshot is reported.
  s.padding_bytes = padding_bytes_total_ - padding_bytes_at_snapshot_;
  padding_bytes_at_snapshot_ = padding_bytes_total_;
  s.pacing_kbps = pacing_bitrate_kbps_;
  s.window_bytes = congestion_window_bytes_;
  s.in_flight_bytes = outstanding_bytes_;
  // Has to follow the take calls, which fill in the terms. Packets of the single queue are not
  // included.
  s.sent_bytes = s.padding_bytes + s.audio_out + s.audio_retrans_out +
                 s.video_out + s.video_retrans_out + s.screen_out +
                 s.screen_retrans_out;
  return s;
}

// Dividing bytes by 125 gives kilobits, so the traffic fields in kbps are rates only if a snapshot
// covers one second: 125,000 bytes print as 1000. The ti and to fields cover fresh packets, tri
// and tro cover retransmissions, and send_kbps takes in both kinds of sent packets and padding.
std::string PacedSender::FormatPacerStats(const PacerStats& s) {
  std::ostringstream o;
  o << "stats::"
    << " ai_bytes:" << s.audio_in << " ao_bytes:" << s.audio_out
    << " ab_bytes:" << s.audio_queued
    << " vi_fps:" << s.video_key_frames_in + s.video_layer_frames_in
    << " vi_bytes:" << s.video_in
    << " vo_fps:" << s.video_key_frames_out + s.video_layer_frames_out
    << " vo_bytes:" << s.video_out << " vb_bytes:" << s.video_queued
    << " si_fps:"
    << s.screen_l0_frames_in + s.screen_key_frames_in + s.screen_upper_frames_in
    << " si_bytes:" << s.screen_in << " so_fps:"
    << s.screen_l0_frames_out + s.screen_key_frames_out +
           s.screen_upper_frames_out
    << " so_bytes:" << s.screen_out << " sb_bytes:" << s.screen_queued
    << " sb_frames:" << s.screen_queued_frames
    << " pd_bytes:" << s.padding_bytes << " cw_bytes:" << s.window_bytes
    << " infly_bytes:" << s.in_flight_bytes
    << " ti_kbps:" << (s.video_in + s.audio_in + s.screen_in) / 125
    << " to_kbps:" << (s.video_out + s.audio_out + s.screen_out) / 125
    << " tri_kbps:"
    << (s.audio_retrans_in + s.video_retrans_in + s.screen_retrans_in) / 125
    << " tro_kbps:"
    << (s.audio_retrans_out + s.video_retrans_out + s.screen_retrans_out) / 125
    << " pr_kbps:" << s.pacing_kbps << " pdelay_ms:" << s.oldest_wait_ms
    << " pbuffer_kbps:"
    << (s.audio_queued + s.audio_retrans_queued + s.video_queued +
        s.video_retrans_queued + s.screen_queued + s.screen_retrans_queued) /
           125
    << " send_kbps:" << s.sent_bytes / 125 << ";";
  const std::string text = o.str();
  RTC_LOG(LS_INFO) << "[CC][PACER]" << text;
  return text;
}

}  // namespace webrtc_qos
