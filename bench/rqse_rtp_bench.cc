// The media stack's RTP packet layer beside references: parsing a packet
// with its extensions beside copying its bytes, sharing a packet beside a
// deep copy, the legacy header parser beside GStreamer's RTP buffer map,
// and packetizing 1080p30 H.264 beside libavformat's RTP muxer writing
// into a null AVIOContext (same access units). Depacketizing is measured
// per packet, payload alone and whole packets beside GStreamer's
// rtph264depay fed the same packets.
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "base/rtc_base/logging.h"
#include "base/testing/h264_fixtures.h"
#include "benchmark/benchmark.h"
#include "rqse/common_video/h264/h264_bitstream_parser.h"
#include "rqse/rtp_rtcp/rtp_format_h264.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/rtp_rtcp/rtp_utility.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The logger is silenced once per process, so that log output does not end up in the timings.
void QuietRqseLogs() {
  static const bool once = [] {
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
    return true;
  }();
  (void)once;
}

// The ids chosen here are the ones written into the test packet, so every parser of that packet
// needs this same map. The GStreamer lookup below names id 3 directly and has to follow any
// change.
webrtc_qos::RtpHeaderExtensionMap ThreeExtensions() {
  webrtc_qos::RtpHeaderExtensionMap map;
  map.RegisterByType(1, webrtc_qos::kRtpExtensionAudioLevel);
  map.RegisterByType(3, webrtc_qos::kRtpExtensionTransportSequenceNumber);
  map.RegisterByType(5, webrtc_qos::kRtpExtensionAbsoluteSendTime);
  return map;
}

// 1200 bytes with three one-byte extensions.
Bytes PacketWithThreeExtensions() {
  const auto map = ThreeExtensions();
  webrtc_qos::RtpPacketToSend packet(&map);
  packet.SetPayloadType(96);
  packet.SetSequenceNumber(4321);
  packet.SetTimestamp(90000);
  packet.SetSsrc(0x11223344);
  packet.SetExtension<webrtc_qos::AudioLevel>(true, 42);
  packet.SetExtension<webrtc_qos::TransportSequenceNumber>(uint16_t{7});
  packet.SetExtension<webrtc_qos::AbsoluteSendTime>(0x123456u);
  // Allocated after the extensions are set, because headers_size must be final by then. With a
  // 12-byte fixed header, 4 bytes of extension header and 9 bytes of extensions padded to 12, the
  // headers take 28 bytes and the payload 1172.
  uint8_t* payload = packet.AllocatePayload(1200 - packet.headers_size());
  for (size_t i = 0; i < packet.payload_size(); ++i)
    payload[i] = static_cast<uint8_t>(i);
  return Bytes(packet.data(), packet.data() + packet.size());
}

void BM_RtpParseAndGetHeader(benchmark::State& state) {
  QuietRqseLogs();
  const Bytes bytes = PacketWithThreeExtensions();
  const auto map = ThreeExtensions();
  // The packet and the header are reused by all iterations, so their construction stays out of the
  // figure.
  webrtc_qos::RtpPacketReceived packet(&map);
  webrtc_qos::RTPHeader header;
  for (auto _ : state) {
    // The result of Parse is kept in use, so the call cannot be dropped as having no effect.
    benchmark::DoNotOptimize(packet.Parse(bytes.data(), bytes.size()));
    packet.GetHeader(&header);
    benchmark::DoNotOptimize(header);
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_RtpParseAndGetHeader);

// The reference: only copying the same 1200 bytes.
void BM_RtpMemcpy1200(benchmark::State& state) {
  const Bytes bytes = PacketWithThreeExtensions();
  Bytes target(bytes.size());
  for (auto _ : state) {
    std::memcpy(target.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(target.data());
    // Without this the compiler could see that the same bytes are copied over and over and drop
    // the repeats.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_RtpMemcpy1200);

void BM_RtpPacketSharedCopy(benchmark::State& state) {
  const auto map = ThreeExtensions();
  const Bytes bytes = PacketWithThreeExtensions();
  webrtc_qos::RtpPacketToSend original(&map);
  // Parsed once, ahead of the loop; the iterations only copy from this packet.
  original.Parse(bytes.data(), bytes.size());
  for (auto _ : state) {
    webrtc_qos::RtpPacketToSend copy = original;
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_RtpPacketSharedCopy);

// A copy that is then written: the bytes are copied.
void BM_RtpPacketDeepCopy(benchmark::State& state) {
  const auto map = ThreeExtensions();
  const Bytes bytes = PacketWithThreeExtensions();
  webrtc_qos::RtpPacketToSend original(&map);
  original.Parse(bytes.data(), bytes.size());
  for (auto _ : state) {
    webrtc_qos::RtpPacketToSend copy = original;
    // The write is what forces the copy to get bytes of its own. The time above
    // BM_RtpPacketSharedCopy is therefore the price of that separation, plus setting one field.
    copy.SetSequenceNumber(1);
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_RtpPacketDeepCopy);

void BM_LegacyRtpHeaderParse(benchmark::State& state) {
  QuietRqseLogs();
  const Bytes bytes = PacketWithThreeExtensions();
  const auto map = ThreeExtensions();
  webrtc_qos::RTPHeader header;
  for (auto _ : state) {
    // The parser is made inside the loop, directly on the packet's bytes, so its construction is
    // part of the measured cost.
    webrtc_qos::RtpUtility::RtpHeaderParser parser(bytes.data(), bytes.size(),
                                                   4);
    benchmark::DoNotOptimize(parser.Parse(&header, &map));
    benchmark::DoNotOptimize(header);
  }
}
BENCHMARK(BM_LegacyRtpHeaderParse);

// GStreamer's reference: map the buffer and look one one-byte extension up.
void BM_GstRtpBufferMapAndExtension(benchmark::State& state) {
  gst_init(nullptr, nullptr);
  const Bytes bytes = PacketWithThreeExtensions();
  // The buffer owns a copy of the bytes and is mapped anew in each iteration, so the header
  // validation done by the map is measured every time.
  GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
  for (auto _ : state) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
      state.SkipWithError("gst_rtp_buffer_map failed");
      // Leaves the loop without returning, so that the buffer is still released below.
      break;
    }
    gpointer data = nullptr;
    guint size = 0;
    // Id 3 is the transport sequence number registered in ThreeExtensions, and 0 asks for its
    // first occurrence.
    benchmark::DoNotOptimize(
        gst_rtp_buffer_get_extension_onebyte_header(&rtp, 3, 0, &data, &size));
    benchmark::DoNotOptimize(gst_rtp_buffer_get_seq(&rtp));
    gst_rtp_buffer_unmap(&rtp);
  }
  gst_buffer_unref(buffer);
}
BENCHMARK(BM_GstRtpBufferMapAndExtension);

// One second of 1080p30 from libx264, as Annex B access units.
const std::vector<Bytes>& AccessUnits1080p30() {
  static const std::vector<Bytes> units = [] {
    tavo_test::X264Settings settings;
    settings.width = 1920;
    settings.height = 1080;
    settings.frames = 30;
    settings.qp = 26;
    settings.preset = "veryfast";
    // Without B-frames the decoding order is the display order, which lets the muxer benchmark
    // give each frame equal pts and dts.
    settings.bframes = 0;
    const auto stream = tavo_test::EncodeX264(settings);
    std::vector<Bytes> out;
    for (size_t f = 0; f < stream.frames.size(); ++f) {
      Bytes au;
      // The encoder's headers go in front of the first access unit only; the others hold just
      // their own NAL units.
      if (f == 0) {
        for (const auto& h : stream.headers)
          au.insert(au.end(), h.bytes.begin(), h.bytes.end());
      }
      for (const auto& n : stream.frames[f].nals)
        au.insert(au.end(), n.bytes.begin(), n.bytes.end());
      out.push_back(std::move(au));
    }
    return out;
  }();
  return units;
}

void BM_H264Packetize1080p30(benchmark::State& state) {
  QuietRqseLogs();
  const auto& units = AccessUnits1080p30();
  // Finding the NAL units is done here once per access unit, so the loop below times the
  // packetizer alone.
  std::vector<webrtc_qos::RTPFragmentationHeader> fragmentation(units.size());
  for (size_t f = 0; f < units.size(); ++f) {
    for (const auto& u :
         webrtc_qos::H264::FindNalUnits(units[f].data(), units[f].size())) {
      fragmentation[f].fragmentationOffset.push_back(u.payload_offset);
      fragmentation[f].fragmentationLength.push_back(u.payload_size);
    }
  }
  size_t packets = 0;
  // One packet object is filled again and again. The null map means that it carries no header
  // extensions.
  webrtc_qos::RtpPacketToSend packet(nullptr);
  for (auto _ : state) {
    for (size_t f = 0; f < units.size(); ++f) {
      // Each access unit gets its own packetizer, and NextPacket then returns false once that unit
      // has been used up.
      webrtc_qos::RtpPacketizerH264 packetizer(
          1200, 0, webrtc_qos::H264PacketizationMode::NonInterleaved);
      packetizer.SetPayloadData(units[f].data(), units[f].size(),
                                &fragmentation[f]);
      while (packetizer.NextPacket(&packet))
        ++packets;
    }
  }
  // `packets` grows over all iterations, so the division gives the number for one pass over the
  // second of video.
  state.counters["packets_per_run"] =
      static_cast<double>(packets) / state.iterations();
}
BENCHMARK(BM_H264Packetize1080p30)->Unit(benchmark::kMillisecond);

// Claims that all bytes were written. A smaller or negative value would look like an output error
// to the muxer.
int DiscardPacket(void*, uint8_t*, int size) {
  return size;
}

// libavformat's RTP muxer over the same access units, into a null sink.
void BM_AvformatRtpMux1080p30(benchmark::State& state) {
  const auto& units = AccessUnits1080p30();
  av_log_set_level(AV_LOG_QUIET);
  const AVOutputFormat* rtp = av_guess_format("rtp", nullptr, nullptr);
  for (auto _ : state) {
    // The whole context is built and torn down in each iteration, so the figure includes the
    // muxer's set-up as well as its packetizing.
    AVFormatContext* ctx = nullptr;
    avformat_alloc_output_context2(&ctx, rtp, nullptr, nullptr);
    AVStream* stream = avformat_new_stream(ctx, nullptr);
    stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    stream->codecpar->codec_id = AV_CODEC_ID_H264;
    stream->codecpar->width = 1920;
    stream->codecpar->height = 1080;
    stream->time_base = {1, 90000};
    const int kBufferSize = 1200;
    auto* io_buffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
    // The 1 opens the context for writing, so only the write callback is supplied.
    ctx->pb = avio_alloc_context(io_buffer, kBufferSize, 1, nullptr, nullptr,
                                 DiscardPacket, nullptr);
    // The muxer limits its packets to this size, so it splits the access units into pieces of at
    // most 1200 bytes including the RTP header.
    ctx->pb->max_packet_size = kBufferSize;
    ctx->packet_size = kBufferSize;
    if (avformat_write_header(ctx, nullptr) < 0) {
      state.SkipWithError("avformat_write_header failed");
      break;
    }
    AVPacket* pkt = av_packet_alloc();
    for (size_t f = 0; f < units.size(); ++f) {
      // The packet only borrows the access unit: its buffer reference stays null, so
      // av_packet_free does not try to free the vector's memory. The cast is there because the
      // field is not const, and muxing only reads the data.
      pkt->data = const_cast<uint8_t*>(units[f].data());
      pkt->size = static_cast<int>(units[f].size());
      // At 30 frames a second one frame lasts 90000 / 30 = 3000 ticks, so the last of the 30
      // frames gets 87000.
      pkt->pts = pkt->dts = static_cast<int64_t>(f) * 3000;
      pkt->stream_index = 0;
      av_write_frame(ctx, pkt);
    }
    av_write_trailer(ctx);
    av_packet_free(&pkt);
    // The I/O buffer is freed through the context, which may have replaced the one passed in. It
    // must go first, as avio_context_free does not free it and the pointer would be lost. The
    // format context leaves a caller's pb alone, so both steps are needed.
    av_freep(&ctx->pb->buffer);
    avio_context_free(&ctx->pb);
    avformat_free_context(ctx);
  }
}
BENCHMARK(BM_AvformatRtpMux1080p30)->Unit(benchmark::kMillisecond);

void BM_H264DepacketizePerPacket(benchmark::State& state) {
  QuietRqseLogs();
  const auto& units = AccessUnits1080p30();
  // The payloads are prepared before the loop and leave out the RTP headers, so only the
  // depacketizer is timed.
  std::vector<Bytes> payloads;
  webrtc_qos::RtpPacketToSend packet(nullptr);
  for (const Bytes& au : units) {
    webrtc_qos::RTPFragmentationHeader fragmentation;
    for (const auto& u : webrtc_qos::H264::FindNalUnits(au.data(), au.size())) {
      fragmentation.fragmentationOffset.push_back(u.payload_offset);
      fragmentation.fragmentationLength.push_back(u.payload_size);
    }
    webrtc_qos::RtpPacketizerH264 packetizer(
        1200, 0, webrtc_qos::H264PacketizationMode::NonInterleaved);
    packetizer.SetPayloadData(au.data(), au.size(), &fragmentation);
    while (packetizer.NextPacket(&packet))
      payloads.emplace_back(packet.payload().begin(), packet.payload().end());
  }
  webrtc_qos::RtpDepacketizerH264 depacketizer;
  webrtc_qos::RtpDepacketizer::ParsedPayload parsed;
  size_t i = 0;
  for (auto _ : state) {
    const Bytes& p = payloads[i];
    benchmark::DoNotOptimize(depacketizer.Parse(&parsed, p.data(), p.size()));
    // One payload per iteration, going back to the first after the last. The time is thus an
    // average over the stream's mix of packets, not the cost of one kind.
    i = i + 1 == payloads.size() ? 0 : i + 1;
  }
}
BENCHMARK(BM_H264DepacketizePerPacket);

// The whole RTP packets of the 1080p30 second, numbered on from 1.
const std::vector<Bytes>& RtpPackets1080p30() {
  static const std::vector<Bytes> packets = [] {
    std::vector<Bytes> out;
    webrtc_qos::RtpPacketToSend packet(nullptr);
    packet.SetPayloadType(96);
    packet.SetSsrc(0x11223344);
    // Lives outside the frame loop, so the numbering runs on without a gap from one access unit to
    // the next.
    uint16_t seq = 1;
    const auto& units = AccessUnits1080p30();
    for (size_t f = 0; f < units.size(); ++f) {
      const Bytes& au = units[f];
      webrtc_qos::RTPFragmentationHeader fragmentation;
      for (const auto& u :
           webrtc_qos::H264::FindNalUnits(au.data(), au.size())) {
        fragmentation.fragmentationOffset.push_back(u.payload_offset);
        fragmentation.fragmentationLength.push_back(u.payload_size);
      }
      webrtc_qos::RtpPacketizerH264 packetizer(
          1200, 0, webrtc_qos::H264PacketizationMode::NonInterleaved);
      packetizer.SetPayloadData(au.data(), au.size(), &fragmentation);
      // All packets of one access unit share a timestamp, which moves on by 3000 ticks a frame:
      // 3000 for the first and 90000 for the thirtieth.
      packet.SetTimestamp(static_cast<uint32_t>(3000 * (f + 1)));
      while (packetizer.NextPacket(&packet)) {
        packet.SetSequenceNumber(seq++);
        out.emplace_back(packet.data(), packet.data() + packet.size());
      }
    }
    return out;
  }();
  return packets;
}

// Seconds per packet, from the packets one iteration handles.
benchmark::Counter PerPacket(size_t packets) {
  return benchmark::Counter(static_cast<double>(packets),
                            benchmark::Counter::kIsIterationInvariantRate |
                                benchmark::Counter::kInvert);
}

// Ours over the whole packets: the packet model's parse, then the
// depacketizer over the payload (one second of 1080p30 an iteration).
void BM_H264ParseAndDepacketizeSecond(benchmark::State& state) {
  QuietRqseLogs();
  const auto& packets = RtpPackets1080p30();
  webrtc_qos::RtpPacketReceived packet;
  webrtc_qos::RtpDepacketizerH264 depacketizer;
  webrtc_qos::RtpDepacketizer::ParsedPayload parsed;
  size_t payload_bytes = 0;
  for (auto _ : state) {
    for (const Bytes& p : packets) {
      if (!packet.Parse(p.data(), p.size())) {
        state.SkipWithError("packet refused");
        return;
      }
      // Taken from the packet just parsed and used up before the next Parse replaces the packet's
      // content.
      const auto payload = packet.payload();
      benchmark::DoNotOptimize(
          depacketizer.Parse(&parsed, payload.data(), payload.size()));
      payload_bytes += parsed.payload_length;
    }
  }
  state.counters["per_packet"] = PerPacket(packets.size());
  // NAL bytes handed over in a run (no start codes; FU-A headers dropped).
  state.counters["out_bytes_per_run"] =
      static_cast<double>(payload_bytes) / state.iterations();
}
BENCHMARK(BM_H264ParseAndDepacketizeSecond)->Unit(benchmark::kMicrosecond);

// Global because the pad's chain function receives no pointer to the benchmark's locals.
size_t g_depay_bytes = 0;

GstFlowReturn DiscardBuffer(GstPad*, GstObject*, GstBuffer* buffer) {
  g_depay_bytes += gst_buffer_get_size(buffer);
  // A chain function owns the buffer it is given, so it has to release it or each pushed packet
  // would leak its output.
  gst_buffer_unref(buffer);
  return GST_FLOW_OK;
}

// Downstream asks for NAL units in byte-stream form: the nearest to what
// our depacketizer hands over (no access units assembled).
gboolean AnswerNalCaps(GstPad* pad, GstObject* parent, GstQuery* query) {
  if (GST_QUERY_TYPE(query) == GST_QUERY_CAPS) {
    GstCaps* caps = gst_caps_from_string(
        "video/x-h264,stream-format=byte-stream,alignment=nal");
    gst_query_set_caps_result(query, caps);
    // The query result holds its own reference to the caps, so the one made here is given back.
    gst_caps_unref(caps);
    return TRUE;
  }
  return gst_pad_query_default(pad, parent, query);
}

// GStreamer's rtph264depay over the same packets, pushed straight into its
// sink pad (its chain function runs on this thread) and discarded after.
void BM_GstRtpH264DepaySecond(benchmark::State& state) {
  gst_init(nullptr, nullptr);
  GstElement* depay = gst_element_factory_make("rtph264depay", nullptr);
  if (!depay) {
    state.SkipWithError("rtph264depay missing (gstreamer1.0-plugins-good)");
    return;
  }
  // A new element has a floating reference. Taking it over makes this function the owner, matched
  // by the last unref below.
  gst_object_ref_sink(depay);
  GstPad* src = gst_pad_new("src", GST_PAD_SRC);
  GstPad* sink = gst_pad_new("sink", GST_PAD_SINK);
  // Both functions are installed before the pads are linked and events flow, so the depayloader's
  // first caps query already gets the NAL answer.
  gst_pad_set_chain_function(sink, DiscardBuffer);
  gst_pad_set_query_function(sink, AnswerNalCaps);
  GstPad* depay_sink = gst_element_get_static_pad(depay, "sink");
  GstPad* depay_src = gst_element_get_static_pad(depay, "src");
  gst_pad_link(src, depay_sink);
  gst_pad_link(depay_src, sink);
  // These two pads belong to no element whose state change would activate them, so it is done by
  // hand.
  gst_pad_set_active(src, TRUE);
  gst_pad_set_active(sink, TRUE);
  gst_element_set_state(depay, GST_STATE_PLAYING);
  // Stream start, caps and segment must reach the element in this order and before the first
  // buffer.
  gst_pad_push_event(src, gst_event_new_stream_start("rtp"));
  // The payload type and clock rate match the packets from RtpPackets1080p30, which carry type 96
  // and 90 kHz timestamps.
  GstCaps* caps = gst_caps_from_string(
      "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,"
      "payload=96");
  gst_pad_push_event(src, gst_event_new_caps(caps));
  gst_caps_unref(caps);
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  gst_pad_push_event(src, gst_event_new_segment(&segment));

  const auto& packets = RtpPackets1080p30();
  // The packets are wrapped in buffers ahead of the loop, so the copying is not measured.
  std::vector<GstBuffer*> buffers;
  for (const Bytes& p : packets)
    buffers.push_back(gst_buffer_new_memdup(p.data(), p.size()));
  // The library may call this function several times with different iteration counts, and the
  // global would otherwise still hold the bytes of an earlier call.
  g_depay_bytes = 0;
  for (auto _ : state) {
    for (GstBuffer* b : buffers) {
      // A push gives away one reference whatever its result. The extra one taken here keeps the
      // buffer alive for the next iteration and for the release below.
      if (gst_pad_push(src, gst_buffer_ref(b)) != GST_FLOW_OK) {
        state.SkipWithError("rtph264depay refused a packet");
        break;
      }
    }
  }
  state.counters["per_packet"] = PerPacket(packets.size());
  // NAL bytes handed downstream in a run, start codes included.
  state.counters["out_bytes_per_run"] =
      static_cast<double>(g_depay_bytes) / state.iterations();
  for (GstBuffer* b : buffers)
    gst_buffer_unref(b);
  // The element must be back in the NULL state before its last reference goes.
  gst_element_set_state(depay, GST_STATE_NULL);
  gst_pad_unlink(src, depay_sink);
  gst_pad_unlink(depay_src, sink);
  // gst_element_get_static_pad returned a new reference for each of these pads, so they are
  // released separately from the element.
  gst_object_unref(depay_sink);
  gst_object_unref(depay_src);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(depay);
}
BENCHMARK(BM_GstRtpH264DepaySecond)->Unit(benchmark::kMicrosecond);

}  // namespace
