/*
 * Runs a sender against a simulated link in steps of 50 ms: apply any capacity change, produce one
 * synthetic frame, then let the driver serve the modules over that time. In the full loop, packets
 * pass from the pacer over the forward link to the receiver, whose RTCP returns over the reverse
 * path and moves the target that sizes the next frame. The fixed-rate loop has no such return.
 * Links, modules and callbacks must be wired before the driver starts, and the driver stopped
 * before they go away.
 */
#include "rqse/testing/send_side_loop.h"

#include "rqse/gray_config.h"
#include "rqse/rtp_rtcp/rtp_format.h"
#include "rqse/rtp_rtcp/rtp_header_extensions.h"
#include "rqse/rtp_rtcp/rtp_packet.h"

namespace webrtc_qos::testing {

// The members initialise in the order of their declaration, and that order matters: state_ saves
// the switches, enable_bbr_ then turns BBR on, and transport_ is built with it on. Destruction
// runs backwards, so the transport is gone before state_ restores the switches, and context_
// outlives them both.
LoopStack::LoopStack(webrtc::Clock* clock)
    : clock_(clock),
      state_(&context_),
      enable_bbr_(SetBbr()),
      transport_(std::make_unique<RtpTransportControllerSend>(
          clock_,
          nullptr,
          SendSideCongestionControllerBbr::kStartBps,
          SendSideCongestionControllerBbr::kCreationMinBps,
          SendSideCongestionControllerBbr::kCreationMaxBps,
          &context_,
          4)),
      receiver_router_(&context_),
      proxy_(clock_, &receiver_router_),
      receive_statistics_(ReceiveStatistics::Create(clock_)) {
  cc_ = transport_->GetCongestionController();
  map_.RegisterByType(kLoopTransportSeqId,
                      kRtpExtensionTransportSequenceNumber);
}

// Without a sender, Connect never ran and nothing was registered. Otherwise the registrations must
// be undone here: the modules and the observer are destroyed before the routers and the
// controller, which would be left with dangling pointers.
LoopStack::~LoopStack() {
  if (!sender_)
    return;
  cc_->DeRegisterNetworkObserver();
  transport_->GetPacketRouter()->RemoveSendRtpModule(sender_.get());
  receiver_router_.RemoveReceiveRtpModule(receiver_.get());
}

// Call this once, before modules() is used: until then sender_ and receiver_ are null.
void LoopStack::Connect(Transport* sender_out, Transport* receiver_out) {
  RtpRtcp::Configuration send;
  send.clock = clock_;
  send.outgoing_transport = sender_out;
  send.paced_sender = transport_->GetPacketSender();
  send.transport_sequence_number_allocator = transport_->GetPacketRouter();
  send.transport_feedback_callback = transport_->GetTransportFeedbackObserver();
  send.retransmission_rate_limiter = cc_->GetRetransmissionRateLimiter();
  send.link_status = &context_;
  send.mode = 0;
  sender_ = CreateRtpRtcp(send);
  sender_->SetSSRC(kLoopSenderSsrc);
  sender_->SetRemoteSSRC(kLoopReceiverSsrc);
  sender_->SetRTCPStatus(RtcpMode::kCompound);
  sender_->SetRtpClockRate(kLoopPayload, 90000);
  sender_->RegisterVideoSendPayload(kLoopPayload, "generic");
  sender_->RegisterSendRtpHeaderExtension(kRtpExtensionTransportSequenceNumber,
                                          kLoopTransportSeqId);
  sender_->SetStorePacketsStatus(true, 600);
  // Padding goes out on RTX: on the media stream it may only follow a
  // frame's last packet, which caps it far below what the pacer asks.
  sender_->SetRtxSsrc(kLoopRtxSsrc);
  sender_->SetRtxSendPayloadType(kLoopRtxPayload, kLoopPayload);
  sender_->SetRtxSendStatus(3);
  sender_->SetSendingStatus(true);
  sender_->SetSendingMediaStatus(true);
  transport_->GetPacketRouter()->AddSendRtpModule(sender_.get());

  RtpRtcp::Configuration receive;
  receive.receiver_only = true;
  receive.clock = clock_;
  receive.receive_statistics = receive_statistics_.get();
  receive.outgoing_transport = receiver_out;
  receive.link_status = &context_;
  receive.mode = 0;
  receiver_ = CreateRtpRtcp(receive);
  receiver_->SetSSRC(kLoopReceiverSsrc);
  receiver_->SetRemoteSSRC(kLoopSenderSsrc);
  receiver_->SetRTCPStatus(RtcpMode::kCompound);
  receiver_router_.AddReceiveRtpModule(receiver_.get());

  cc_->RegisterNetworkObserver(&observer_);
  cc_->SetBweBitrates(50000, 1000000, 2000000);
  cc_->SetSendBitrateLimits(50000, 2000000);
  context_.g_is_network_ok = true;
}

void LoopStack::OnSent(const PacketOptions& options, int64_t now_ms) {
  SentPacketNotice n;
  n.rtp_sequence_number = options.sequence_number;
  n.ssrc = options.ssrc;
  n.packet_id = options.packet_id;
  n.send_time_ms = now_ms;
  cc_->OnSentPacket(n);
}

bool LoopStack::OnReceivedRtp(const uint8_t* data,
                              size_t size,
                              int64_t now_ms,
                              RTPHeader* header) {
  RtpPacketReceived packet(&map_, now_ms);
  // A packet that fails to parse reaches neither the statistics nor the proxy, and `header` is
  // left untouched.
  if (!packet.Parse(data, size))
    return false;
  RTPHeader parsed;
  packet.GetHeader(&parsed);
  receive_statistics_->IncomingPacket(parsed, size, false);
  proxy_.IncomingPacket(now_ms, packet.payload_size() + packet.padding_size(),
                        parsed);
  if (header)
    *header = parsed;
  return true;
}

void LoopStack::SendFrame(int64_t capture_ms) {
  const bool key = frame_index_ % 40 == 0;
  // At a target of 1000000 the unit is 250000 / 43 = 5813 bytes, so a key frame has 23252 and 40
  // frames about 250000, which is 2 s at the target. Before the first target arrives it is 0, and
  // the 100-byte floor applies.
  std::vector<uint8_t> frame(
      SyntheticFrameBytes(frame_index_, observer_.target_bps.load()), 0x3C);
  RTPVideoHeader header;
  header.codec = kRtpVideoGeneric;
  // One frame at 20 a second is 50 ms, or 4500 ticks of the 90 kHz clock.
  timestamp_ += 4500;
  ++frame_index_;
  sender_->SendOutgoingData(key ? kVideoFrameKey : kVideoFrameDelta,
                            kLoopPayload, timestamp_, capture_ms, frame.data(),
                            frame.size(), nullptr, &header, nullptr);
}

SendSideLoop::SendSideLoop(LinkConfig link)
    : clock_(100000),
      driver_(&clock_, "RQSE_ModuleProc"),
      forward_(clock_.clock(), link),
      pacer_meter_(clock_.clock(), &forward_),
      reverse_(clock_.clock(), link.one_way_ms),
      stack_(clock_.clock()),
      steps_(link.steps) {
  pacer_meter_.set_pacer(stack_.controller()->GetPacer());
  stack_.Connect(&forward_, &reverse_);
  // The link gives this notice before it decides on loss or a full queue, so dropped packets count
  // as sent too, and the controller can learn of the loss through feedback alone.
  forward_.set_sent_notice([this](const PacketOptions& o, size_t) {
    stack_.OnSent(o, clock_.TimeMs());
  });
  forward_.set_deliver([this](const LoopDatagram& d, bool rtcp) {
    if (rtcp)
      stack_.receiver()->IncomingRtcpPacket(d.data(), d.size());
    else
      stack_.OnReceivedRtp(d.data(), d.size(), clock_.TimeMs());
  });
  reverse_.set_deliver([this](const LoopDatagram& d) {
    stack_.sender()->IncomingRtcpPacket(d.data(), d.size());
  });
  // The pacer is served through pacer_meter_, which must have its pacer by now; registering the
  // pacer as well would have it processed outside the recorded passes.
  for (Module* m : modules())
    driver_.RegisterModule(m, RTC_FROM_HERE);
  driver_.Start();
}

SendSideLoop::~SendSideLoop() {
  driver_.Stop();
  for (Module* m : modules())
    driver_.DeRegisterModule(m);
}

void SendSideLoop::RunForMs(int64_t ms) {
  for (int64_t t = 0; t < ms; t += 50) {
    const int64_t now = clock_.TimeMs() - start_ms_;
    // Steps match on equality and `now` moves by 50, so a step's time must be a multiple of 50 ms
    // from the start to take effect.
    for (const auto& [at, bps] : steps_) {
      if (at == now)
        forward_.set_capacity(bps);
    }
    reverse_.set_blackout(now >= blackout_from_ms_ && now < blackout_to_ms_);
    stack_.SendFrame(clock_.TimeMs());
    driver_.RunForMs(50);
    // Taken in every second step, after the driver has run: with now = 50 the sample describes,
    // and is stamped, 100 ms.
    if (now % 100 == 50) {
      SendSideCongestionControllerBbr* cc = stack_.controller();
      LoopSample sample{now + 50, stack_.observer().target_bps.load(),
                        forward_.capacity_bps()};
      sample.window_bytes = cc->GetPacer()->congestion_window_bytes();
      uint32_t estimate = 0;
      if (cc->AvailableBandwidth(&estimate))
        sample.estimate_bps = estimate;
      sample.min_rtt_ms = stack_.observer().last_probing_interval_ms / 8;
      samples_.push_back(sample);
    }
  }
}

FixedRateLoop::FixedRateLoop(LinkConfig link, int64_t rate_bps)
    : clock_(100000),
      driver_(&clock_, "RQSE_ModuleProc"),
      forward_(clock_.clock(), link),
      sender_(clock_.clock(), &forward_, rate_bps),
      rate_bps_(rate_bps),
      steps_(link.steps) {
  // The link calls the sent notice without checking it, and an empty std::function would throw, so
  // a sender with no use for it still has to set one.
  forward_.set_sent_notice([](const PacketOptions&, size_t) {});
  forward_.set_deliver([this](const LoopDatagram& d, bool) {
    delivered_bytes_ += static_cast<int64_t>(d.size());
  });
  driver_.RegisterModule(&forward_, RTC_FROM_HERE);
  driver_.RegisterModule(&sender_, RTC_FROM_HERE);
  driver_.Start();
}

FixedRateLoop::~FixedRateLoop() {
  driver_.Stop();
  driver_.DeRegisterModule(&sender_);
  driver_.DeRegisterModule(&forward_);
}

void FixedRateLoop::RunForMs(int64_t ms) {
  for (int64_t t = 0; t < ms; t += 50) {
    const int64_t now = clock_.TimeMs() - start_ms_;
    for (const auto& [at, bps] : steps_) {
      if (at == now)
        forward_.set_capacity(bps);
    }
    sender_.Enqueue(SyntheticFrameBytes(frame_index_++, rate_bps_));
    driver_.RunForMs(50);
  }
}

void FixedRateLoop::Sender::Enqueue(size_t frame_bytes) {
  constexpr size_t kMaxPacket = 1200;
  // Rounds up, and the last packet takes the rest: 3000 bytes become 1200, 1200 and 600.
  const size_t packets = (frame_bytes + kMaxPacket - 1) / kMaxPacket;
  for (size_t i = 0; i < packets; ++i) {
    queue_.push_back(std::min(kMaxPacket, frame_bytes - i * kMaxPacket));
  }
}

void FixedRateLoop::Sender::Process() {
  constexpr int64_t kIntervalMs = 5;
  constexpr size_t kFillerBytes = 1200;
  const int64_t now = clock_->TimeInMilliseconds();
  next_ms_ = now + kIntervalMs;
  // Bits per second times milliseconds over 8000 gives bytes: 1000000 over 5 ms adds 625. The
  // first pass has no earlier time to measure from, so it adds nothing and sends nothing.
  if (last_ms_ >= 0)
    budget_bytes_ += rate_bps_ * (now - last_ms_) / 8000;
  last_ms_ = now;
  // A packet leaves whenever the budget is above zero and may take it below: 625 - 1200 leaves
  // -575, and the next 625 brings it to 50, enough for another. The debt carries over, which keeps
  // the average at the rate.
  while (budget_bytes_ > 0) {
    size_t bytes = kFillerBytes;
    if (!queue_.empty()) {
      bytes = queue_.front();
      queue_.pop_front();
    }
    buffer_.assign(bytes, 0x3C);
    PacketOptions options;
    options.packet_id = static_cast<int32_t>(packet_id_++ & 0xFFFF);
    link_->SendRtp(buffer_.data(), buffer_.size(), options);
    budget_bytes_ -= static_cast<int64_t>(bytes);
  }
}

}  // namespace webrtc_qos::testing
