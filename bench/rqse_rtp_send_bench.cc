// The RTP send path beside references: the packet history's put + fetch at
// 600 and 9600 slots, in order and out of order, beside an unordered_map
// keyed by sequence number; the media padding walk at 9600 slots; and one
// paced packet (SendToNetwork, then TimeToSendPacket writing it to a
// transport) beside building and writing the same bytes with GStreamer's
// RTP buffer; SendVideo of a 100 kB key frame (plain, RED + RS-FEC) beside
// rtph264pay packetizing the same access unit; and IncomingRtpPacket per
// H.264 packet beside rtph264depay on the same packets.
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/rate_limiter.h"
#include "base/system_wrappers/clock.h"
#include "benchmark/benchmark.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/rtp_packet_history.h"
#include "rqse/rtp_rtcp/rtp_receiver.h"
#include "rqse/rtp_rtcp/rtp_sender.h"
#include "rqse/rtp_rtcp/rtp_sender_video.h"
#include "rqse/rtp_rtcp/rtp_utility.h"

namespace {

// Turns the console log off once per process: the lambda runs on the first call, and later calls
// only test the static's guard. Callers run it before they build a history or a sender, so logging
// from those objects does not land in the timings.
void QuietSendPathLogs() {
  static const bool once = [] {
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
    return true;
  }();
  (void)once;
}

// Makes a packet with the given number, SSRC 1 and a 1100 byte payload whose bytes are not filled
// in here. The ring and the map benchmark both build one inside the timed loop, so this allocation
// is part of both results.
std::unique_ptr<webrtc_qos::RtpPacketToSend> HistoryBenchPacket(uint16_t seq) {
  auto packet = std::make_unique<webrtc_qos::RtpPacketToSend>();
  packet->SetSequenceNumber(seq);
  packet->SetSsrc(1);
  packet->SetPayloadSize(1100);
  return packet;
}

// Fetch order: in order, or a stride that jumps around the ring.
uint16_t FetchNumber(uint16_t base, int i, int slots, bool out_of_order) {
  // With 600 slots the stride gives offsets 0, 119, 238, since 7919 % 600 is 119. In order, the
  // offset counts up and starts again at 0 after slots - 1. The cast below wraps the sum at 16
  // bits: base 65530 with offset 10 gives 4.
  const int offset = out_of_order ? (i * 7919) % slots : i % slots;
  return static_cast<uint16_t>(base + offset);
}

// One iteration puts a packet into a history that is already full and fetches one of the newest
// slots numbers. range(0) is the slot count and range(1) picks the fetch order.
void BM_HistoryPutFetch_Ours(benchmark::State& state) {
  QuietSendPathLogs();
  const int slots = static_cast<int>(state.range(0));
  const bool out_of_order = state.range(1) != 0;
  // The history is given pointers to the clock and the context, so both are declared before it and
  // destroyed after it. The clock is not advanced in this benchmark.
  webrtc::SimulatedClock clock(1000000);
  webrtc_qos::rqse_context context;
  context.max_resend_age_ms = 1 << 30;
  webrtc_qos::RtpPacketHistory history(&clock, &context);
  history.SetStorePacketsStatus(true, static_cast<uint16_t>(slots));
  // The fill uses numbers 0 to slots - 1 and leaves seq at slots, so the first timed put already
  // meets a full history.
  uint16_t seq = 0;
  for (int i = 0; i < slots; ++i)
    history.PutRtpPacket(HistoryBenchPacket(seq++), 1, true);
  int i = 0;
  for (auto _ : state) {
    history.PutRtpPacket(HistoryBenchPacket(seq), 1, true);
    // The window starts at seq - slots + 1 and ends at the number just put: with 600 slots the
    // first pass puts 600 and picks from 1 to 600. Base and offset both move on, so in-order
    // fetches go 1, 3, 5 until the offset wraps. seq is raised after the fetch because the window
    // is worked out from it.
    auto packet = history.GetPacketAndSetSendTime(
        FetchNumber(static_cast<uint16_t>(seq - slots + 1), i++, slots,
                    out_of_order),
        0, false, false);
    benchmark::DoNotOptimize(packet);
    ++seq;
  }
  state.SetItemsProcessed(state.iterations());
}

// Same fill, window and fetch order as BM_HistoryPutFetch_Ours, so that the two differ in the
// container and not in the numbers asked for.
void BM_HistoryPutFetch_UnorderedMap(benchmark::State& state) {
  const int slots = static_cast<int>(state.range(0));
  const bool out_of_order = state.range(1) != 0;
  std::unordered_map<uint16_t, std::shared_ptr<webrtc_qos::RtpPacketToSend>>
      map;
  uint16_t seq = 0;
  for (int i = 0; i < slots; ++i, ++seq)
    map[seq] = HistoryBenchPacket(seq);
  int i = 0;
  for (auto _ : state) {
    // Dropping the oldest number before the insert holds the map at slots entries: with 600 slots
    // the first pass removes 0 and adds 600. Without it the map would grow until all 65536 numbers
    // were present.
    map.erase(static_cast<uint16_t>(seq - slots));
    map[seq] = HistoryBenchPacket(seq);
    auto it = map.find(FetchNumber(static_cast<uint16_t>(seq - slots + 1), i++,
                                   slots, out_of_order));
    // A hit is copied into a new packet object instead of sharing the stored one. A miss gives a
    // null pointer, so end() is not dereferenced.
    auto copy =
        it == map.end()
            ? nullptr
            : std::make_unique<webrtc_qos::RtpPacketToSend>(*it->second);
    benchmark::DoNotOptimize(copy);
    ++seq;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HistoryMediaPadding9600_Ours(benchmark::State& state) {
  QuietSendPathLogs();
  webrtc::SimulatedClock clock(1000000);
  webrtc_qos::rqse_context context;
  webrtc_qos::RtpPacketHistory history(&clock, &context);
  history.SetStorePacketsStatus(true, 9600);
  // Each packet is fetched once right after it is put. The refill in the loop does the same, so
  // the first timed call starts from the state that later calls see. 9600 numbers fit in 16 bits
  // without a duplicate.
  for (int i = 0; i < 9600; ++i) {
    history.PutRtpPacket(HistoryBenchPacket(static_cast<uint16_t>(i)), 1, true);
    history.GetPacketAndSetSendTime(static_cast<uint16_t>(i), 0, false, false);
  }
  for (auto _ : state) {
    std::vector<uint16_t> list;
    // Each packet offered up to ten times: a fresh history per batch keeps
    // the walk the same length.
    history.GetBestMediaPaddingSN(&list, 1 << 30, 100);
    benchmark::DoNotOptimize(list.data());
    // The timer stays stopped for all 9600 puts and fetches of the refill, which leaves the single
    // GetBestMediaPaddingSN call and the list's growth as the measured work.
    state.PauseTiming();
    history.SetStorePacketsStatus(true, 9600);
    for (int i = 0; i < 9600; ++i) {
      history.PutRtpPacket(HistoryBenchPacket(static_cast<uint16_t>(i)), 1,
                           true);
      history.GetPacketAndSetSendTime(static_cast<uint16_t>(i), 0, false,
                                      false);
    }
    state.ResumeTiming();
  }
}

void BM_HistoryMediaPadding9600_UnorderedMap(benchmark::State& state) {
  // The same candidate rule over a map: ten passes over every entry.
  struct Entry {
    int pad_media_cnt = 0;
    size_t payload = 1100;
  };
  std::unordered_map<uint16_t, Entry> map;
  for (int i = 0; i < 9600; ++i)
    map[static_cast<uint16_t>(i)] = Entry();
  for (auto _ : state) {
    std::vector<uint16_t> list;
    // Round r takes the entries whose count is below r and raises that count. Counts start at 0,
    // so each round appends all 9600 numbers and the list ends with 96000.
    for (int round = 1; round <= 10; ++round) {
      for (auto& [seq, entry] : map) {
        if (entry.pad_media_cnt < round) {
          ++entry.pad_media_cnt;
          list.push_back(seq);
        }
      }
    }
    benchmark::DoNotOptimize(list.data());
    state.PauseTiming();
    // After ten rounds every count is 10. Without this reset the next iteration would find no
    // candidate and would time passes that append nothing.
    for (auto& [seq, entry] : map)
      entry.pad_media_cnt = 0;
    state.ResumeTiming();
  }
}

// A pacer that takes no action: both InsertPacket overloads are empty, so a packet handed to the
// sender waits until the benchmark calls TimeToSendPacket itself. That keeps queueing and
// scheduling out of the per-packet time.
class NullPacer : public webrtc_qos::RtpPacketSender {
 public:
  void InsertPacket(int32_t, uint32_t, uint16_t, int64_t, uint64_t, bool)
      override {}
  void InsertPacket(int32_t,
                    uint32_t,
                    uint16_t,
                    int64_t,
                    uint64_t,
                    bool,
                    int64_t,
                    int32_t,
                    const webrtc_qos::PacedPacketLayer*,
                    bool,
                    bool) override {}
  void CleanPacedAllVideoBuffer() override {}
  void SetDropTemporalLayer(bool, int32_t) override {}
  // Zero from all of these reports an idle pacer, with no backlog and no waiting time.
  int64_t AudioRetransQueueDrainMs() override { return 0; }
  int64_t VideoRetransQueueDrainMs() override { return 0; }
  int64_t ScreenRetransQueueDrainMs() override { return 0; }
  int64_t AudioQueueDrainMs() override { return 0; }
  int64_t AudioQueueWaitMs() override { return 0; }
  int64_t VideoQueueDrainMs() override { return 0; }
  int64_t VideoQueueWaitMs() override { return 0; }
  int64_t ScreenQueueDrainMs() override { return 0; }
  int64_t ScreenQueueWaitMs() override { return 0; }
  void LastCleanTimeMs(int64_t* out) override { *out = -1; }
};

// Receives the paced benchmark's packets and reads one byte of each, as the GStreamer benchmark
// does with its finished buffer.
class ByteSink : public webrtc_qos::Transport {
 public:
  bool SendRtp(const uint8_t* packet,
               size_t length,
               const webrtc_qos::PacketOptions&) override {
    // An RTP packet has at least its 12 byte header, so length - 1 is a valid index. The sum is
    // unsigned and may wrap; its value is not used as a result.
    sum_ += packet[length - 1];
    return true;
  }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }

 private:
  uint32_t sum_ = 0;
};

// Each iteration allocates a packet, fills and numbers it, hands it over with SendToNetwork and
// then plays the pacer's part by calling TimeToSendPacket for the same number.
void BM_PacedSendPerPacket_Ours(benchmark::State& state) {
  QuietSendPathLogs();
  webrtc::SimulatedClock clock(1000000);
  webrtc_qos::rqse_context context;
  webrtc::RateLimiter limiter(&clock, 1000);
  NullPacer pacer;
  ByteSink sink;
  // The configuration holds plain pointers. Clock, limiter, pacer, sink and context are declared
  // before the sender, so they are still alive when it is destroyed.
  webrtc_qos::RTPSender::Configuration config;
  config.clock = &clock;
  config.outgoing_transport = &sink;
  config.paced_sender = &pacer;
  config.retransmission_rate_limiter = &limiter;
  config.link_status = &context;
  webrtc_qos::RTPSender sender(config);
  sender.SetSSRC(0x11223344);
  sender.RegisterRtpHeaderExtension(webrtc_qos::kRtpExtensionAbsoluteSendTime,
                                    3);
  std::vector<uint8_t> media(1100, 0x5A);
  clock.AdvanceTimeMilliseconds(1);
  for (auto _ : state) {
    auto packet = sender.AllocatePacket();
    packet->SetPayloadType(96);
    packet->SetTimestamp(90000);
    packet->set_capture_time_ms(clock.TimeInMilliseconds());
    // SetPayloadSize returns the address to write the payload to, so the size has to be set before
    // the bytes can be copied.
    std::memcpy(packet->SetPayloadSize(media.size()), media.data(),
                media.size());
    sender.AssignSequenceNumber(packet.get());
    // The number is read now because the next call moves the packet away, and TimeToSendPacket is
    // given the SSRC and number instead of the packet.
    const uint16_t seq = packet->SequenceNumber();
    sender.SendToNetwork(std::move(packet), 1, 3);
    sender.TimeToSendPacket(0x11223344, seq, 0, false,
                            webrtc_qos::PacingInfo());
  }
  state.SetItemsProcessed(state.iterations());
}

// Builds a packet with the same payload type, timestamp, SSRC and extension id as
// BM_PacedSendPerPacket_Ours, then reads its last byte. gst_init may be called again by other
// benchmarks: once the library is set up, further calls do nothing.
void BM_PacedSendPerPacket_GstRtpBuffer(benchmark::State& state) {
  gst_init(nullptr, nullptr);
  std::vector<uint8_t> media(1100, 0x5A);
  uint16_t seq = 0;
  uint32_t sum = 0;
  for (auto _ : state) {
    GstBuffer* buffer = gst_rtp_buffer_new_allocate(media.size() + 4, 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(buffer, GST_MAP_WRITE, &rtp);
    gst_rtp_buffer_set_payload_type(&rtp, 96);
    gst_rtp_buffer_set_seq(&rtp, seq++);
    gst_rtp_buffer_set_timestamp(&rtp, 90000);
    gst_rtp_buffer_set_ssrc(&rtp, 0x11223344);
    // The 24 bit value goes out high byte first: 0x040000 >> 16 is 4, so the bytes are 4, 0, 0.
    // Together with the one byte that holds id and length they fill one 32 bit word.
    const uint32_t abs_send_time = 0x040000;
    uint8_t value[3] = {static_cast<uint8_t>(abs_send_time >> 16), 0, 0};
    gst_rtp_buffer_add_extension_onebyte_header(&rtp, 3, value, 3);
    std::memcpy(gst_rtp_buffer_get_payload(&rtp), media.data(), media.size());
    gst_rtp_buffer_unmap(&rtp);
    // The RTP mapping is released before this one is taken. Mapping the whole buffer gives header,
    // extension and payload as one contiguous block, so the last index is the last payload byte.
    GstMapInfo info;
    gst_buffer_map(buffer, &info, GST_MAP_READ);
    sum += info.data[info.size - 1];
    gst_buffer_unmap(buffer, &info);
    gst_buffer_unref(buffer);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

// Keeps every packet, so a receiver benchmark can replay them.
class KeepingSink : public webrtc_qos::Transport {
 public:
  bool SendRtp(const uint8_t* packet,
               size_t length,
               const webrtc_qos::PacketOptions&) override {
    // With keep off the packet is only acknowledged, so memory does not grow while a send
    // benchmark runs. With keep on the bytes are copied, so the stored packet does not depend on
    // the sender's buffer after the call.
    if (keep)
      packets.emplace_back(packet, packet + length);
    return true;
  }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
  bool keep = false;
  std::vector<std::vector<uint8_t>> packets;
};

// One 100 kB IDR access unit (about 90 packets), plain or RED + RS-FEC.
// Without reported loss the RS-FEC generator takes the packets but builds
// no FEC: this measures RED and the generator's intake.
void SendVideoKeyFrame(benchmark::State& state, bool protect) {
  QuietSendPathLogs();
  webrtc::SimulatedClock clock(1000000);
  webrtc_qos::rqse_context context;
  webrtc::RateLimiter limiter(&clock, 1000);
  KeepingSink sink;
  webrtc_qos::RTPSender::Configuration config;
  config.clock = &clock;
  config.outgoing_transport = &sink;
  config.retransmission_rate_limiter = &limiter;
  config.link_status = &context;
  webrtc_qos::RTPSender sender(config);
  sender.SetSSRC(0x11223344);
  sender.SetMaxRtpPacketSize(1200);
  sender.RegisterRtpHeaderExtension(webrtc_qos::kRtpExtensionPictureId, 12);
  sender.RegisterPayload("H264", 96, 90000, 0, 0);
  if (protect) {
    sender.SetRsfecConfig(125, 126);
    webrtc_qos::FecProtectionParams params;
    params.fec_rate = 50;
    sender.SetFecParameters(params, params);
  }
  std::vector<uint8_t> nal(100000, 0x42);
  // An H.264 NAL header: the low five bits of 0x65 are 5, an IDR slice, and the two bits above
  // them give nal_ref_idc 3. No start code comes before it, because the fragmentation header
  // states where the unit begins and how long it is.
  nal[0] = 0x65;
  webrtc_qos::RTPFragmentationHeader fragmentation;
  fragmentation.fragmentationOffset = {0};
  fragmentation.fragmentationLength = {nal.size()};
  webrtc_qos::RTPVideoHeader header;
  header.codec = webrtc_qos::kRtpVideoH264;
  uint32_t timestamp = 0;
  for (auto _ : state) {
    // 3000 ticks of the 90 kHz clock are 33.3 ms, one frame at 30 per second. The simulated clock
    // moves 33 ms after each send, so capture time and timestamp advance at nearly the same rate.
    sender.SendOutgoingData(webrtc_qos::kVideoFrameKey, 96, timestamp += 3000,
                            clock.TimeInMilliseconds(), nal.data(), nal.size(),
                            &fragmentation, &header, nullptr);
    clock.AdvanceTimeMilliseconds(33);
  }
  // Counts the NAL unit's bytes, without RTP headers or RED overhead, so the plain, protected and
  // rtph264pay rates share one base.
  state.SetBytesProcessed(state.iterations() * nal.size());
}

void BM_SendVideo100kKeyFramePlain_Ours(benchmark::State& state) {
  SendVideoKeyFrame(state, false);
}
void BM_SendVideo100kKeyFrameRedRsfec_Ours(benchmark::State& state) {
  SendVideoKeyFrame(state, true);
}

class DiscardData : public webrtc_qos::RtpData {
 public:
  int32_t OnReceivedPayloadData(const uint8_t* payload,
                                size_t size,
                                const webrtc_qos::WebRtcRTPHeader*) override {
    // Reads the first payload byte, and an empty payload is accepted without touching the pointer.
    sum_ += size > 0 ? payload[0] : 0;
    return 0;
  }

 private:
  uint32_t sum_ = 0;
};

// Packets of one 100 kB key frame from our sender.
std::vector<std::vector<uint8_t>> KeyFramePackets() {
  QuietSendPathLogs();
  webrtc::SimulatedClock clock(1000000);
  webrtc_qos::rqse_context context;
  webrtc::RateLimiter limiter(&clock, 1000);
  KeepingSink sink;
  // Must be set before the send: with keep off the sink reports success but stores nothing, and
  // the function would return an empty list.
  sink.keep = true;
  webrtc_qos::RTPSender::Configuration config;
  config.clock = &clock;
  config.outgoing_transport = &sink;
  config.retransmission_rate_limiter = &limiter;
  config.link_status = &context;
  webrtc_qos::RTPSender sender(config);
  sender.SetSSRC(1);
  sender.SetMaxRtpPacketSize(1200);
  sender.RegisterPayload("H264", 96, 90000, 0, 0);
  std::vector<uint8_t> nal(100000, 0x42);
  nal[0] = 0x65;
  webrtc_qos::RTPFragmentationHeader fragmentation;
  fragmentation.fragmentationOffset = {0};
  fragmentation.fragmentationLength = {nal.size()};
  webrtc_qos::RTPVideoHeader header;
  header.codec = webrtc_qos::kRtpVideoH264;
  // The clock starts at 1000000 microseconds, so capture time 1000 is its current time in
  // milliseconds. The packets are taken from the sink right after this call, which relies on the
  // sender delivering them before it returns.
  sender.SendOutgoingData(webrtc_qos::kVideoFrameKey, 96, 3000, 1000,
                          nal.data(), nal.size(), &fragmentation, &header,
                          nullptr);
  // packets is a member of a local object, so a plain return would copy every packet; std::move
  // hands the storage over.
  return std::move(sink.packets);
}

// Times header parsing plus IncomingRtpPacket, one packet per iteration. The frame is sent and
// collected before the loop, so the sender's work is not included.
void BM_IncomingRtpPacketH264_Ours(benchmark::State& state) {
  const std::vector<std::vector<uint8_t>> packets = KeyFramePackets();
  webrtc::SimulatedClock clock(1000000);
  webrtc_qos::RTPPayloadRegistry registry;
  DiscardData data;
  auto receiver = webrtc_qos::RtpReceiver::CreateVideoReceiver(
      &clock, &data, nullptr, &registry);
  // Name and payload type repeat what KeyFramePackets registers with the sender. Change them
  // together, or the receiver is set up for a type that the packets do not carry.
  webrtc_qos::VideoCodec codec;
  codec.codecType = webrtc_qos::kVideoCodecH264;
  std::strncpy(codec.plName, "H264", sizeof(codec.plName) - 1);
  codec.plType = 96;
  receiver->RegisterReceivePayload(codec);
  size_t i = 0;
  for (auto _ : state) {
    // The modulo starts again at the first packet after the last, with the headers unchanged. It
    // needs at least one packet in the list.
    const auto& p = packets[i++ % packets.size()];
    webrtc_qos::RTPHeader header;
    webrtc_qos::RtpUtility::RtpHeaderParser(p.data(), p.size(), 0)
        .Parse(&header, nullptr);
    // headerLength from the parser marks where the payload begins: a 1200 byte packet with a 12
    // byte header leaves 1188 bytes starting at p[12].
    receiver->IncomingRtpPacket(header, p.data() + header.headerLength,
                                p.size() - header.headerLength, {}, true);
  }
  state.SetItemsProcessed(state.iterations());
}

// GStreamer's rtph264pay packetizing the same 100 kB access unit (Annex B,
// one IDR NAL unit), appsrc -> rtph264pay -> appsink in one pipeline; an
// iteration pushes the unit and pulls every packet up to the marker.
void BM_SendVideo100kKeyFrame_Rtph264pay(benchmark::State& state) {
  gst_init(nullptr, nullptr);
  GError* error = nullptr;
  // mtu=1200 matches the sender's SetMaxRtpPacketSize. alignment=au declares one whole access unit
  // per buffer, config-interval=0 inserts no parameter sets, and sync=false lets appsink hand
  // packets out without waiting for their presentation time.
  GstElement* pipeline = gst_parse_launch(
      "appsrc name=in format=time "
      "caps=\"video/x-h264,stream-format=byte-stream,alignment=au,"
      "framerate=30/1\" ! rtph264pay pt=96 mtu=1200 config-interval=0 ! "
      "appsink name=out sync=false",
      &error);
  // gst_parse_launch can return an element and still set the error, so either condition ends the
  // benchmark.
  if (!pipeline || error) {
    state.SkipWithError("rtph264pay missing (gstreamer1.0-plugins-good)");
    if (error)
      g_error_free(error);
    return;
  }
  GstElement* in = gst_bin_get_by_name(GST_BIN(pipeline), "in");
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  // The four start code bytes put the NAL header at index 4. The filler 0x42 cannot form another
  // start code, so the payloader sees a single NAL unit.
  std::vector<uint8_t> au = {0, 0, 0, 1};
  au.resize(4 + 100000, 0x42);
  au[4] = 0x65;
  GstClockTime pts = 0;
  size_t packets = 0;
  for (auto _ : state) {
    GstBuffer* buffer = gst_buffer_new_memdup(au.data(), au.size());
    GST_BUFFER_PTS(buffer) = pts;
    pts += GST_SECOND / 30;
    GstFlowReturn flow = GST_FLOW_OK;
    // The push-buffer signal does not take over the caller's reference, unlike
    // gst_app_src_push_buffer, so the buffer is released right after it.
    g_signal_emit_by_name(in, "push-buffer", buffer, &flow);
    gst_buffer_unref(buffer);
    // The marker bit is set on the last packet of an access unit, so pulling up to it drains one
    // frame before the next is pushed. A pull waits up to five seconds and gives null when nothing
    // arrives.
    for (bool marker = false; !marker;) {
      GstSample* sample = nullptr;
      g_signal_emit_by_name(out, "try-pull-sample",
                            static_cast<guint64>(5 * GST_SECOND), &sample);
      if (!sample) {
        state.SkipWithError("rtph264pay gave no packet");
        break;
      }
      GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
      // The buffer belongs to the sample, so the marker is read and the mapping released before
      // the sample is dropped.
      gst_rtp_buffer_map(gst_sample_get_buffer(sample), GST_MAP_READ, &rtp);
      marker = gst_rtp_buffer_get_marker(&rtp);
      gst_rtp_buffer_unmap(&rtp);
      gst_sample_unref(sample);
      ++packets;
    }
  }
  // An average over the run: 9000 packets in 100 iterations would show as 90.
  state.counters["packets_per_frame"] =
      static_cast<double>(packets) / state.iterations();
  state.SetBytesProcessed(state.iterations() * 100000);
  // Elements have to be back in the NULL state before their last reference goes.
  // gst_bin_get_by_name returned references of its own, so in and out are released as well as the
  // pipeline.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(in);
  gst_object_unref(out);
  gst_object_unref(pipeline);
}

// A chain function owns the buffer it is given, so it must be released here or each output would
// leak. Returning GST_FLOW_OK lets the push at the other end succeed.
GstFlowReturn DropDepayloaded(GstPad*, GstObject*, GstBuffer* buffer) {
  gst_buffer_unref(buffer);
  return GST_FLOW_OK;
}

// rtph264depay over our sender's packets, pushed into its sink pad on this
// thread (as IncomingRtpPacket is called), per packet.
void BM_IncomingRtpPacketH264_Rtph264depay(benchmark::State& state) {
  gst_init(nullptr, nullptr);
  GstElement* depay = gst_element_factory_make("rtph264depay", nullptr);
  if (!depay) {
    state.SkipWithError("rtph264depay missing (gstreamer1.0-plugins-good)");
    return;
  }
  // The factory returns a floating reference. No bin takes the element, so the function claims it
  // here and gives it up at the end.
  gst_object_ref_sink(depay);
  // Two loose pads act as the depayloader's neighbours: src feeds it and sink takes what it
  // produces.
  GstPad* src = gst_pad_new("src", GST_PAD_SRC);
  GstPad* sink = gst_pad_new("sink", GST_PAD_SINK);
  gst_pad_set_chain_function(sink, DropDepayloaded);
  GstPad* depay_sink = gst_element_get_static_pad(depay, "sink");
  GstPad* depay_src = gst_element_get_static_pad(depay, "src");
  gst_pad_link(src, depay_sink);
  gst_pad_link(depay_src, sink);
  // An inactive pad refuses data. These two belong to no element, so they are activated by hand;
  // the depayloader activates its own pads when its state changes below.
  gst_pad_set_active(src, TRUE);
  gst_pad_set_active(sink, TRUE);
  gst_element_set_state(depay, GST_STATE_PLAYING);
  // Stream start, caps and segment have to arrive in this order and before the first buffer.
  // gst_pad_push_event takes over each event, while the caps keep a reference of ours that is
  // dropped separately.
  gst_pad_push_event(src, gst_event_new_stream_start("rtp"));
  GstCaps* caps = gst_caps_from_string(
      "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,"
      "payload=96");
  gst_pad_push_event(src, gst_event_new_caps(caps));
  gst_caps_unref(caps);
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  gst_pad_push_event(src, gst_event_new_segment(&segment));
  const std::vector<std::vector<uint8_t>> packets = KeyFramePackets();
  // The frame's packets again and again: each round gets the next
  // timestamp and sequence numbers, as a stream would.
  std::vector<GstBuffer*> buffers;
  for (const auto& p : packets)
    buffers.push_back(gst_buffer_new_memdup(p.data(), p.size()));
  size_t i = 0;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  for (auto _ : state) {
    // A new round is a new frame: the first round has timestamp 0, the second 3000, and all
    // packets of a round share one value.
    if (i == buffers.size()) {
      i = 0;
      timestamp += 3000;
    }
    // Working on a copy leaves the stored buffer usable in the next round. seq runs on across
    // rounds and wraps from 65535 to 0, as RTP numbering does.
    GstBuffer* b = gst_buffer_copy(buffers[i++]);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(b, GST_MAP_WRITE, &rtp);
    gst_rtp_buffer_set_seq(&rtp, seq++);
    gst_rtp_buffer_set_timestamp(&rtp, timestamp);
    gst_rtp_buffer_unmap(&rtp);
    // The push takes over the buffer whether it succeeds or not, so b must not be released or used
    // after it.
    if (gst_pad_push(src, b) != GST_FLOW_OK) {
      state.SkipWithError("rtph264depay refused a packet");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  for (GstBuffer* b : buffers)
    gst_buffer_unref(b);
  // The element is stopped before its pads are unlinked. Both static pads were returned with their
  // own references, which are dropped here too.
  gst_element_set_state(depay, GST_STATE_NULL);
  gst_pad_unlink(src, depay_sink);
  gst_pad_unlink(depay_src, sink);
  gst_object_unref(depay_sink);
  gst_object_unref(depay_src);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(depay);
}

}  // namespace

BENCHMARK(BM_SendVideo100kKeyFramePlain_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendVideo100kKeyFrameRedRsfec_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendVideo100kKeyFrame_Rtph264pay)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IncomingRtpPacketH264_Ours);
BENCHMARK(BM_IncomingRtpPacketH264_Rtph264depay);
// The first number is the slot count, the second the fetch order: 0 in order, 1 by stride.
// BM_HistoryPutFetch_UnorderedMap takes the same four pairs so that results can be compared row by
// row.
BENCHMARK(BM_HistoryPutFetch_Ours)
    ->Args({600, 0})
    ->Args({600, 1})
    ->Args({9600, 0})
    ->Args({9600, 1});
BENCHMARK(BM_HistoryPutFetch_UnorderedMap)
    ->Args({600, 0})
    ->Args({600, 1})
    ->Args({9600, 0})
    ->Args({9600, 1});
BENCHMARK(BM_HistoryMediaPadding9600_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HistoryMediaPadding9600_UnorderedMap)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PacedSendPerPacket_Ours);
BENCHMARK(BM_PacedSendPerPacket_GstRtpBuffer);
