// The send path's trace events, read back through a recording tracer: the
// media step events and their ends, the paced-send span, the per-packet
// instants and the NACK scope, with their arguments.
#include <mutex>
#include <string>
#include <vector>

#include "base/rtc_base/rate_limiter.h"
#include "base/rtc_base/trace_event.h"
#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/rtp_sender.h"
#include "rqse/rtp_rtcp/rtp_sender_audio.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "rqse/testing/send_path_fakes.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::test_rtp_send_trace {

// One traced event, flattened into owned strings, so it stays readable after the send path has
// released the names and argument text it passed to the tracer.
struct RecordedEvent {
  char phase;
  std::string category;
  std::string name;
  unsigned long long id;
  std::string args;  // "name=value" joined by ","
};

// Guards g_trace_events, which RecordTrace appends to and Named reads, whatever thread the sender
// traces from.
std::mutex g_trace_mutex;
std::vector<RecordedEvent> g_trace_events;
// Both flags hold 1, since SendTrace returns early on a zero flag. RecordTrace tells them apart by
// address, not by value, so they have to remain two separate objects.
const unsigned char kTraceOn = 1;
const unsigned char kTraceOnRtp = 1;

// Every name other than "webrtc" maps to the RTP flag, so an event under a third category would be
// recorded as an RTP one.
const unsigned char* TraceCategory(const char* name) {
  // Distinct flags, so an event's category can be told from its flag.
  return std::string(name) == "webrtc" ? &kTraceOn : &kTraceOnRtp;
}

// Receives what SendTrace passes to AddTraceEvent. The flag pointer from TraceCategory comes back
// as category_enabled and is turned into the category name again; the final flags argument is
// ignored.
void RecordTrace(char phase,
                 const unsigned char* category_enabled,
                 const char* name,
                 unsigned long long id,
                 int num_args,
                 const char** arg_names,
                 const unsigned char* arg_types,
                 const unsigned long long* arg_values,
                 unsigned char) {
  std::string args;
  for (int i = 0; i < num_args; ++i) {
    args += std::string(i ? "," : "") + arg_names[i] + "=";
    // Type 6 means the 64-bit value is really a C string pointer, so it is cast back and copied
    // now. The other type SendTrace produces is a signed integer, where -1 must print as -1 and
    // not as a huge unsigned number.
    if (arg_types[i] == 6) {
      args +=
          reinterpret_cast<const char*>(static_cast<uintptr_t>(arg_values[i]));
    } else {
      args += std::to_string(static_cast<long long>(arg_values[i]));
    }
  }
  std::lock_guard<std::mutex> lock(g_trace_mutex);
  g_trace_events.push_back({phase,
                            category_enabled == &kTraceOn
                                ? "webrtc"
                                : "disabled-by-default-webrtc_rtp",
                            name, id, args});
}

// Installs the recording tracer for one test's scope. It clears the events when it starts, not
// when it ends, so a test that reads g_trace_events without it has to clear them itself.
class ScopedRecordingTracer {
 public:
  ScopedRecordingTracer() {
    std::lock_guard<std::mutex> lock(g_trace_mutex);
    g_trace_events.clear();
    webrtc::SetupEventTracer(&TraceCategory, &RecordTrace);
  }
  ~ScopedRecordingTracer() { webrtc::SetupEventTracer(nullptr, nullptr); }
  // Events named `name`, as "phase category id args" lines.
  std::vector<std::string> Named(const std::string& name) const {
    std::lock_guard<std::mutex> lock(g_trace_mutex);
    std::vector<std::string> lines;
    for (const auto& e : g_trace_events) {
      if (e.name == name) {
        // An event without arguments yields a line ending in a space after the id; the expected
        // strings below include that space.
        lines.push_back(std::string(1, e.phase) + " " + e.category + " " +
                        std::to_string(e.id) + " " + e.args);
      }
    }
    return lines;
  }
};

// An RTPSender with its fakes. Members are destroyed in reverse order, so sender, declared last,
// goes first, while the clock, context, transport and pacer it was given still exist.
struct TracedSender {
  explicit TracedSender(bool audio, bool paced)
      : clock(1000), state(&context), limiter(clock.clock(), 1000) {
    RTPSender::Configuration config;
    config.audio = audio;
    config.clock = clock.clock();
    config.outgoing_transport = &transport;
    // A null pacer makes SendToPacerOrNetwork take the direct route, so packets reach the
    // transport within the send call.
    config.paced_sender = paced ? &pacer : nullptr;
    config.retransmission_rate_limiter = &limiter;
    config.link_status = &context;
    sender = std::make_unique<RTPSender>(config);
    sender->SetSSRC(0x5151);
    sender->SetSequenceNumber(100);
    sender->SetMaxRtpPacketSize(1200);
    // The pacing decision ORs this switch with the packet's priority; at 0 that term depends on
    // the priority alone.
    gray_switches.enable_audio_bw_adpt = 0;
    context.duv_mode = 2;
    clock.AdvanceMs(1);
  }

  rtc::ScopedSimulatedClock clock;
  rqse_context context;
  testing::ScopedRqseState state;
  webrtc::RateLimiter limiter;
  testing::CaptureTransport transport;
  testing::RecordingPacer pacer;
  std::unique_ptr<RTPSender> sender;
};

TEST(RtpSendTraceTest, AudioFrameAndTelephoneEvent) {
  ScopedRecordingTracer tracer;
  TracedSender s(/*audio=*/true, /*paced=*/false);
  ASSERT_EQ(0, s.sender->RegisterPayload("opus", 111, 48000, 2, 0));
  ASSERT_EQ(0, s.sender->RegisterPayload("telephone-event", 101, 8000, 1, 0));
  std::vector<uint8_t> frame(40, 0x5A);
  ASSERT_TRUE(s.sender->SendOutgoingData(
      kAudioFrameSpeech, 111, 960, s.clock.TimeMs(), frame.data(), frame.size(),
      nullptr, nullptr, nullptr));
  // Audio steps are identified by the RTP timestamp, 960 here, whereas video uses the capture
  // time. Sequence number 100 is the one the fixture forced.
  EXPECT_EQ(
      std::vector<std::string>({"T webrtc 960 step=Send,type=audio_speech",
                                "F webrtc 960 timestamp=960,seqnum=100"}),
      tracer.Named("Audio"));
  // The sent value repeats the size on success; it would be -1 if the transport refused the
  // packet.
  EXPECT_EQ(std::vector<std::string>(
                {"I disabled-by-default-webrtc_rtp 0 size=" +
                 std::to_string(s.transport.sent()[0].bytes.size()) + ",sent=" +
                 std::to_string(s.transport.sent()[0].bytes.size())}),
            tracer.Named("RTPSender::SendPacketToNetwork"));

  // The event's packets go out with the frames after it is queued, at the
  // event clock's rate (frames 160 ticks apart at 8000 Hz).
  ASSERT_EQ(0, s.sender->SendTelephoneEvent(4, 40, 10));
  for (uint32_t ts : {8000u, 8160u, 8320u}) {
    s.clock.AdvanceMs(20);
    ASSERT_TRUE(s.sender->SendOutgoingData(
        kAudioFrameSpeech, 111, ts, s.clock.TimeMs(), frame.data(),
        frame.size(), nullptr, nullptr, nullptr));
  }
  // The speech packet used number 100, so the first event packet takes 101 and the timestamp of
  // the first frame after queueing, 8000.
  const auto events = tracer.Named("Audio::SendTelephoneEvent");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ("I disabled-by-default-webrtc_rtp 0 timestamp=8000,seqnum=101",
            events[0]);
}

TEST(RtpSendTraceTest, PacedVideoPacketAndNack) {
  ScopedRecordingTracer tracer;
  TracedSender s(/*audio=*/false, /*paced=*/true);
  ASSERT_EQ(0, s.sender->RegisterPayload("H264", 96, 90000, 0, 0));
  std::vector<uint8_t> nal(500, 0x42);
  // An H.264 NAL header of type 5 (0x65 & 0x1F), an IDR slice, which matches the key frame type
  // passed below.
  nal[0] = 0x65;
  RTPFragmentationHeader fragmentation;
  fragmentation.fragmentationOffset = {0};
  fragmentation.fragmentationLength = {nal.size()};
  RTPVideoHeader header;
  header.codec = kRtpVideoH264;
  const int64_t capture_ms = s.clock.TimeMs();
  ASSERT_TRUE(s.sender->SendOutgoingData(kVideoFrameKey, 96, 3000, capture_ms,
                                         nal.data(), nal.size(), &fragmentation,
                                         &header, nullptr));
  // The sender opens PacedSend with the capture time shifted by clock_delta_ms_. Expecting the
  // unshifted value works because the simulated clock drives both time sources, leaving a shift of
  // 0.
  const std::string id = std::to_string(capture_ms);
  EXPECT_EQ(
      std::vector<std::string>({"T webrtc " + id + " step=Send,type=video_key",
                                "F webrtc " + id + " timestamp=3000"}),
      tracer.Named("Video"));
  // Frame-aware sending (the BBR default) traces under the RED name.
  const auto red_named = tracer.Named("Video::PacketRed");
  ASSERT_FALSE(red_named.empty());
  EXPECT_EQ("I disabled-by-default-webrtc_rtp 0 timestamp=3000,seqnum=100",
            red_named[0]);
  // Queued at the pacer: the span opens at the capture time.
  EXPECT_EQ(std::vector<std::string>({"S disabled-by-default-webrtc_rtp " + id +
                                      " capture_time_ms=" + id}),
            tracer.Named("PacedSend"));
  // The frame's packets leave the pacer: the span ends with the marker.
  for (const auto& queued : s.pacer.inserted()) {
    ASSERT_TRUE(s.sender->TimeToSendPacket(0x5151, queued.sequence_number,
                                           capture_ms, false, {}));
  }
  const auto sent = s.transport.sent();
  ASSERT_FALSE(sent.empty());
  // The top bit of the second RTP byte is the marker, so the last packet out is the one that
  // closes the span.
  EXPECT_EQ(0x80, sent.back().bytes[1] & 0x80);
  EXPECT_EQ("F disabled-by-default-webrtc_rtp " + id + " ",
            tracer.Named("PacedSend").back());
  // One opening and one end, however many packets the frame was split into.
  EXPECT_EQ(2u, tracer.Named("PacedSend").size());
  const auto prepared = tracer.Named("PrepareAndSendPacket");
  ASSERT_EQ(sent.size(), prepared.size());
  EXPECT_EQ("I disabled-by-default-webrtc_rtp 0 timestamp=3000,seqnum=100",
            prepared[0]);

  // num_seqnum is the length of the list, so 7 counts although numbering in this test began at
  // 100.
  s.sender->OnReceivedNACK({100, 7}, 30);
  EXPECT_EQ(std::vector<std::string>(
                {"B disabled-by-default-webrtc_rtp 0 num_seqnum=2,avg_rtt=30",
                 "E disabled-by-default-webrtc_rtp 0 "}),
            tracer.Named("RTPSender::OnReceivedNACK"));
}

TEST(RtpSendTraceTest, NothingIsTracedWithoutATracer) {
  TracedSender s(/*audio=*/true, /*paced=*/false);
  ASSERT_EQ(0, s.sender->RegisterPayload("opus", 111, 48000, 2, 0));
  std::vector<uint8_t> frame(40, 0x5A);
  {
    // Earlier tests may have left events behind. The inner scope releases the mutex before
    // sending, because RecordTrace would take it again on this thread if a tracer were still
    // installed.
    std::lock_guard<std::mutex> lock(g_trace_mutex);
    g_trace_events.clear();
  }
  ASSERT_TRUE(s.sender->SendOutgoingData(
      kAudioFrameSpeech, 111, 960, s.clock.TimeMs(), frame.data(), frame.size(),
      nullptr, nullptr, nullptr));
  std::lock_guard<std::mutex> lock(g_trace_mutex);
  EXPECT_TRUE(g_trace_events.empty());
}

}  // namespace webrtc_qos::test_rtp_send_trace
