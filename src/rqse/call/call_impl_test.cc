/*
 * Drives CallImpl through its public interface and checks what comes out at its edges: process
 * threads, streams, the network observer, statistics and log lines. CallFixture wires one call to
 * a real transport controller, a factory of test streams and recording process threads; a test
 * then delivers packets or control calls and reads what those recorders hold. Two things are
 * process-wide, the gray switches and the map of module names, so a change left behind reaches
 * later tests. Streams made through a call are given back to it before its fixture goes. The last
 * test feeds the call with RTP that ffmpeg sends over a loopback socket.
 */
#include "rqse/call/call_impl.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/rtc_base/task_queue.h"
#include "base/system_wrappers/clock.h"
#include "base/system_wrappers/rw_lock_wrapper.h"
#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "rqse/call/audio_receive_stream.h"
#include "rqse/call/audio_receive_stream_impl.h"
#include "rqse/call/audio_send_stream.h"
#include "rqse/call/audio_send_stream_impl.h"
#include "rqse/call/rtp_transport_controller_send.h"
#include "rqse/congestion_controller/bbr/network_types.h"
#include "rqse/gray_config.h"
#include "rqse/neteq/neteq_impl.h"
#include "rqse/remote_bitrate_estimator/remote_estimator_proxy.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/rs_fec/rsfec_math.h"
#include "rqse/rtp_rtcp/rtp_extension_uris.h"
#include "rqse/rtp_rtcp/rtp_header_extensions.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/testing/neteq_test_decoder.h"
#include "rqse/utility/process_thread.h"
#include "rqse/video/call_stats.h"
#include "rqse/video/video_receive_stream.h"
#include "rqse/video/video_send_stream.h"
#include "testing/peer_check.h"
#include "testing/simulated_clock.h"
#include "testing/subprocess.h"

namespace webrtc_qos::test_call_impl {

// What the recording process threads saw, in order, across threads.
struct ThreadJournal {
  // Guards events while recorders may still run. The start and stop test reads the list without
  // it, since by then Stop has returned and these recorders have no thread of their own.
  std::mutex mu;
  std::vector<std::string> events;
  // Module thread and pacer thread share this one list, so the position of an entry gives the
  // order across both, which separate lists could not show.
  void Add(std::string e) {
    std::lock_guard<std::mutex> l(mu);
    events.push_back(std::move(e));
  }
};

// A process thread that runs nothing and records what it is asked to do.
class RecordingProcessThread : public ProcessThread {
 public:
  // The journal is borrowed and must outlive the thread object; in CallFixture it is declared
  // before the call, so it is destroyed after it.
  RecordingProcessThread(ThreadJournal* journal, std::string name)
      : journal_(journal), name_(std::move(name)) {}
  void Start() override { journal_->Add(name_ + " Start"); }
  void Stop() override { journal_->Add(name_ + " Stop"); }
  void WakeUp(Module*) override {}
  // The task is destroyed unrun when the parameter goes out of scope, so nothing posted to this
  // thread can be waited for.
  void PostTask(std::unique_ptr<rtc::QueuedTask>) override {}
  // The entry carries the function and the file and line of the location as well as the module,
  // for example "RQSE_ModuleProcessThread Register stats Start call.cc:1067". Expected strings
  // therefore pin the location the call passes in, not just the order.
  void RegisterModule(Module* module, const rtc::Location& from) override {
    journal_->Add(name_ + " Register " + Describe(module) + " " +
                  from.function_name() + " " + from.file_and_line());
  }
  void DeRegisterModule(Module* module) override {
    journal_->Add(name_ + " DeRegister " + Describe(module));
  }
  // Tests name the modules they know.
  static std::map<const Module*, std::string>& names() {
    // One map for the whole process, keyed by address and without a lock. CallFixture fills it
    // before Start and clears it at its end, so an address reused by a later call cannot carry an
    // old name. Two live fixtures would share it, and the first to end would clear the names of
    // both.
    static std::map<const Module*, std::string> n;
    return n;
  }

 private:
  static std::string Describe(const Module* m) {
    // An unnamed module is still journaled, as "?", so a comparison of the full list notices an
    // unexpected registration instead of losing it.
    auto it = names().find(m);
    return it == names().end() ? "?" : it->second;
  }
  ThreadJournal* journal_;
  std::string name_;
};

// What a sink keeps of one packet. The fields are copied because the packet is passed by reference
// and belongs to the delivery.
struct Delivered {
  uint32_t ssrc;
  uint16_t seq;
  int64_t arrival_ms;
};

// A receive stream that is its own demuxer sink, as the factory contract asks: it registers for
// its SSRC on construction and leaves on destruction. In between it records packets and counts
// RTCP.
class TestAudioReceiveStream : public AudioReceiveStream,
                               public RtpPacketSinkInterface {
 public:
  // The demuxer is not owned and has to outlive the stream, because the destructor calls back into
  // it.
  TestAudioReceiveStream(RtpDemuxer* demuxer, uint32_t ssrc)
      : demuxer_(demuxer) {
    demuxer_->AddSink(ssrc, this);
  }
  // The sink leaves the demuxer in the destructor body, while the mutex and the packet list still
  // exist; members are destroyed only after the body.
  ~TestAudioReceiveStream() override { demuxer_->RemoveSink(this); }
  int GetAudioFrameWithInfo(webrtc::AudioFrame*, bool*) override { return 0; }
  // Deliveries hold the receive lock shared, so two of them can be in here at once; the mutex
  // keeps the list whole.
  void OnRtpPacket(const RtpPacketReceived& p) override {
    std::lock_guard<std::mutex> l(mu);
    packets.push_back({p.Ssrc(), p.SequenceNumber(), p.arrival_time_ms()});
  }
  // The answer decides the status of the call's DeliverRtcp when no other stream accepts the
  // packet: false leads to 2, true to 0.
  bool DeliverRtcp(const uint8_t*, size_t) override {
    ++rtcp;
    return accept_rtcp;
  }
  // The field starts at -7, a value the tests do not signal, so finding the channel's state there
  // proves that creation handed it to the stream.
  void SignalNetworkState(int32_t state) override { network_state = state; }

  std::mutex mu;
  std::vector<Delivered> packets;
  std::atomic<int> rtcp{0};
  bool accept_rtcp = false;
  // The call signals from whichever thread changes the state and from the
  // thread that creates the stream.
  std::atomic<int32_t> network_state{-7};

 private:
  RtpDemuxer* demuxer_;
};

// The video counterpart. Registration is split from construction so that a test can build streams
// in advance, compare their addresses and queue them in the factory before any SSRC is known.
class TestVideoReceiveStream : public VideoReceiveStream,
                               public RtpPacketSinkInterface {
 public:
  TestVideoReceiveStream() = default;
  // Called once, by the factory, as it hands the stream out. From here on the demuxer holds a
  // pointer to this object.
  void Attach(RtpDemuxer* demuxer, uint32_t ssrc) {
    demuxer_ = demuxer;
    demuxer_->AddSink(ssrc, this);
  }
  ~TestVideoReceiveStream() override {
    // Null when the stream was prepared but never handed out; it then has no sink to remove.
    if (demuxer_)
      demuxer_->RemoveSink(this);
  }
  void Start() override {}
  void OnDecodeResult(const VideoDecodeResult&) override {}
  void OnRtpPacket(const RtpPacketReceived& p) override {
    // No lock here, unlike the audio stream: the tests deliver video packets from a single thread
    // and read the list on that same thread.
    packets.push_back({p.Ssrc(), p.SequenceNumber(), p.arrival_time_ms()});
  }
  // A null audio stream counts too. Both a cleared stream and an untouched one have a null sync,
  // and the counter is what tells them apart.
  void SetSyncChannel(AudioReceiveStream* audio) override {
    sync = audio;
    ++sync_calls;
  }
  bool DeliverRtcp(const uint8_t*, size_t) override {
    ++rtcp;
    return false;
  }
  std::vector<Delivered> packets;
  AudioReceiveStream* sync = nullptr;
  int sync_calls = 0;
  int rtcp = 0;

 private:
  RtpDemuxer* demuxer_ = nullptr;
};

// A send stream that sends nothing. It counts the RTCP and the acknowledged packets routed to it,
// which is all the delivery tests look at.
class TestVideoSendStream : public VideoSendStream {
 public:
  void Start() override {}
  void SetSuspended(bool) override {}
  void Reconfigure(const rqse_pub_stream&) override {}
  void GetStats(VideoSendStreamStats*, bool) override {}
  bool onEncodedFrame(const EncodedImage&,
                      const CodecSpecificHeader&,
                      const void*,
                      const void*) override {
    return false;
  }
  bool DeliverRtcp(const uint8_t*, size_t) override {
    ++rtcp;
    return false;
  }
  // Adds the number of entries rather than the number of calls, so giving two streams lists of
  // different length shows up a mix-up between them.
  void OnPacketArrive(const std::vector<ReceivedMediaEntry>& p) override {
    arrived += p.size();
  }
  int rtcp = 0;
  size_t arrived = 0;
};

class TestAudioSendStream : public AudioSendStream {
 public:
  void Start() override {}
  void SetSuspended(bool) override {}
  void GetStats(AudioSendStreamStats*, bool) override {}
  AudioDynamicControl* dynamic_control() override { return nullptr; }
  bool SendAudioData(const rqse_audio_frame&) override { return false; }
  void OnSendTime(int64_t) override {}
  // The zero returned here does not count as accepted: with this stream registered and no other
  // stream accepting, DeliverRtcp still answers 2.
  int32_t IncomingRtcpPacket(const uint8_t*, size_t) override {
    ++rtcp;
    return 0;
  }
  void OnPacketArrive(const std::vector<ReceivedMediaEntry>& p) override {
    arrived += p.size();
  }
  int rtcp = 0;
  size_t arrived = 0;
};

// Hands out test streams, or null for audio when a flag is set, which makes the call build its own
// audio stream. The flags are read at each creation, so a test sets them after building the
// fixture and before creating the stream.
class TestStreamFactory : public CallStreamFactory {
 public:
  std::unique_ptr<AudioSendStream> CreateAudioSendStream(
      const AudioSendStreamConfig&) override {
    if (real_audio_send)
      return nullptr;  // the call builds its own
    return std::make_unique<TestAudioSendStream>();
  }
  bool real_audio_send = false;
  std::unique_ptr<AudioReceiveStream> CreateAudioReceiveStream(
      RtpDemuxer* demuxer,
      PacketRouter*,
      const AudioReceiveStreamConfig& config) override {
    if (real_audio_receive)
      return nullptr;  // the call builds its own
    return std::make_unique<TestAudioReceiveStream>(demuxer, config.ssrc);
  }
  bool real_audio_receive = false;
  std::unique_ptr<VideoSendStream> CreateVideoSendStream(
      const VideoSendStreamConfig&,
      rtc::Thread*,
      RtpTransportControllerSend*) override {
    return std::make_unique<TestVideoSendStream>();
  }
  // Takes a prepared stream from the front of the queue if there is one, otherwise a new one. Both
  // are attached here, because the constructor does not register them.
  std::unique_ptr<VideoReceiveStream> CreateVideoReceiveStream(
      RtpDemuxer* demuxer,
      int32_t,
      PacketRouter*,
      VideoReceiveStreamConfig config,
      ProcessThread*,
      CallStats*) override {
    std::unique_ptr<TestVideoReceiveStream> s;
    if (!next_video.empty()) {
      // The pointer is moved out before the emptied slot is erased, so the queue gives up
      // ownership and the next prepared stream moves to the front.
      s = std::move(next_video.front());
      next_video.erase(next_video.begin());
    } else {
      s = std::make_unique<TestVideoReceiveStream>();
    }
    s->Attach(demuxer, config.ssrc);
    return s;
  }
  // Handed out first, in order (lets a test fix the set order by address).
  std::vector<std::unique_ptr<TestVideoReceiveStream>> next_video;
};

// Stores each network report and wakes the test that waits for it. Reports come from the worker
// queue and are read on the test's thread, hence the mutex around all the fields.
class RecordingNetworkObserver : public NetworkEstimateObserver {
 public:
  void OnNetworkChanged(uint32_t target,
                        uint8_t fraction,
                        uint8_t second,
                        bool flag,
                        int64_t rtt,
                        int64_t further) override {
    std::lock_guard<std::mutex> l(mu);
    // Current is null outside a task queue. The flag tells that the latest report ran on some
    // queue, not which one, and each report overwrites it.
    on_worker_queue = rtc::TaskQueue::Current() != nullptr;
    calls.push_back({target, fraction, second, flag, rtt, further});
    cv.notify_all();
  }
  struct Values {
    uint32_t target;
    uint8_t fraction, second;
    bool flag;
    int64_t rtt, further;
  };
  // Waits until the total number of reports reaches n, not for n further ones; reports that came
  // before the wait count as well. Gives false after 20 seconds, so a missing report fails the
  // test instead of hanging it.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(20),
                       [&] { return calls.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Values> calls;
  bool on_worker_queue = false;
};

// A call on recording process threads, the real transport controller and
// test streams.
class CallFixture {
 public:
  // Builds the call from the inside out: context and configuration, the transport, the
  // dependencies, then the call. With real_threads set, make_process_thread stays empty and the
  // call falls back to its production threads.
  explicit CallFixture(int32_t pacer_mode = 0, bool real_threads = false) {
    config.context = &context;
    config.pacer_mode = pacer_mode;
    // Kept as a member as well as handed to the call, because tests read the controller from it
    // and can build a second call on the same transport.
    transport = std::make_shared<RtpTransportControllerSend>(
        webrtc::Clock::GetRealTimeClock(), nullptr, 1000000, 50000, 5000000,
        &context, 4);
    observer = std::make_shared<RecordingNetworkObserver>();
    CallImpl::Dependencies deps;
    deps.transport = transport;
    deps.network_observer = observer;
    // The call keeps this pointer without owning the factory, so the factory has to stay in place
    // until the call is gone.
    deps.stream_factory = &streams;
    deps.audio_decoder_factory =
        std::make_shared<testing_neteq::PcmTestDecoderFactory>();
    if (!real_threads) {
      // The lambda holds the fixture's address for the journal, so a fixture must not be copied or
      // moved once it is built.
      deps.make_process_thread = [this](const char* name) {
        return std::make_unique<RecordingProcessThread>(&journal, name);
      };
    }
    call = CallImpl::Create(config, std::move(deps));
    auto& n = RecordingProcessThread::names();
    // The names can only be set after Create, since the call makes these modules, and have to be
    // set before Start registers them. Each key converts to the Module base pointer, the same
    // address RegisterModule receives.
    n[call->call_stats()] = "stats";
    n[call->remote_estimator_proxy()] = "proxy";
    // Null unless the enable_bbr switch is 1; the controller and its pacer then get no names.
    if (auto* cc = transport->GetCongestionController()) {
      n[cc] = "controller";
      n[cc->GetPacer()] = "pacer";
    }
  }
  // The body runs before the members are destroyed, so modules the call deregisters during its own
  // destruction appear as "?". Tests that look for names compare them before the fixture ends.
  ~CallFixture() {
    auto& n = RecordingProcessThread::names();
    n.clear();
  }

  rqse_context context;
  CallConfig config;
  ThreadJournal journal;
  TestStreamFactory streams;
  std::shared_ptr<RtpTransportControllerSend> transport;
  std::shared_ptr<RecordingNetworkObserver> observer;
  // Declared last and so destroyed first, while the context, the journal and the stream factory it
  // points into still exist. Keep it at the end.
  std::unique_ptr<CallImpl> call;
};

// Compares the whole journal with an exact list, once for pacer mode 0 and once for mode 2. A step
// that is added, dropped or moved in Start or Stop fails here.
TEST(CallImplTest, StartAndStopRunTheirStepsInOrder) {
  for (int32_t pacer_mode : {0, 2}) {
    SCOPED_TRACE(pacer_mode);
    // Declared before the fixture so that it is still capturing when the call is destroyed at the
    // end of the loop body.
    tavo_test::ScopedLogCapture log;
    CallFixture f(pacer_mode);
    f.call->Start();
    EXPECT_TRUE(f.call->started());
    f.call->Stop();
    EXPECT_FALSE(f.call->started());
    std::vector<std::string> expected = {
        "RQSE_ModuleProcessThread Start",
        "RQSE_ModuleProcessThread Register stats Start call.cc:1067",
        "RQSE_ModuleProcessThread Register controller Start call.cc:1070",
        "RQSE_ModuleProcessThread Register proxy Start call.cc:1071",
    };
    // Mode 2 leaves out both pacer steps of Start. The steps of Stop below are the same in either
    // mode, including the stop and deregistration of a pacer that was not started.
    if (pacer_mode != 2) {
      expected.push_back("RQSE_PacerThread Register pacer Start call.cc:1073");
      expected.push_back("RQSE_PacerThread Start");
    }
    // Both threads stop before the first module is deregistered; the reverse order would let a
    // thread process a module that is on its way out.
    for (const char* e :
         {"RQSE_PacerThread Stop", "RQSE_ModuleProcessThread Stop",
          "RQSE_PacerThread DeRegister pacer",
          "RQSE_ModuleProcessThread DeRegister controller",
          "RQSE_ModuleProcessThread DeRegister proxy",
          "RQSE_ModuleProcessThread DeRegister stats"}) {
      expected.push_back(e);
    }
    EXPECT_EQ(expected, f.journal.events);
    EXPECT_TRUE(log.Contains("call do start. "));
    EXPECT_TRUE(log.Contains("call do stopping "));
    EXPECT_TRUE(log.Contains("call do reset. "));
    // Destroyed by hand, since the line it logs has to be checked inside this scope.
    f.call.reset();
    EXPECT_TRUE(log.Contains("CallInstance Destroy."));
  }
}

// Reads the name of each thread of this process from /proc, so it works on Linux only. It gives an
// empty set when the directory cannot be opened, and an empty name for a thread that ends between
// the listing and the read.
std::set<std::string> ThreadNames() {
  std::set<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (!dir)
    return names;
  while (dirent* e = readdir(dir)) {
    // Skips the "." and ".." entries; the others are thread ids.
    if (e->d_name[0] == '.')
      continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  closedir(dir);
  return names;
}

TEST(CallImplTest, StartedCallRunsItsNamedThreads) {
  CallFixture f(0, /*real_threads=*/true);
  f.call->Start();
  // Linux keeps 15 characters of a thread name, so RQSE_ModuleProcessThread reads back as
  // RQSE_ModuleProc. A renamed thread needs its first 15 characters here.
  const std::set<std::string> wanted = {"RQSE_ModuleProc", "RQSE_PacerThrea",
                                        "RQSE_fec_thread", "rqse_call_worke"};
  // A new thread names itself once it runs: wait for it, never for a time.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::set<std::string> missing = wanted;
  while (!missing.empty() && std::chrono::steady_clock::now() < deadline) {
    const std::set<std::string> names = ThreadNames();
    // A name once seen is struck off for good, so the threads need not all be visible in the same
    // listing. erase returns the next iterator, which keeps the loop valid.
    for (auto it = missing.begin(); it != missing.end();)
      it = names.count(*it) ? missing.erase(it) : std::next(it);
    if (!missing.empty())
      std::this_thread::yield();
  }
  // The streamed message is evaluated only on failure, so begin is not dereferenced when the set
  // is empty.
  EXPECT_TRUE(missing.empty()) << *missing.begin();
  // Destroyed while running: the call stops its threads before its modules
  // go (ASan would see a module processed after its destruction).
  f.call.reset();
}

TEST(CallImplTest, StartWithoutControllerSkipsItsStepsWithAnError) {
  // Set before the fixture is built, because its constructor already asks the transport for the
  // controller. The inner block destroys the call while the switch is still 0.
  gray_switches.enable_bbr = 0;
  {
    tavo_test::ScopedLogCapture log;
    CallFixture f;
    f.call->Start();
    f.call->Stop();
    // The search is case-sensitive: "pacer" matches the module's name but not the thread name
    // RQSE_PacerThread, whose own Start and Stop entries are allowed.
    for (const std::string& e : f.journal.events) {
      EXPECT_EQ(std::string::npos, e.find("controller")) << e;
      EXPECT_EQ(std::string::npos, e.find("pacer")) << e;
    }
    EXPECT_TRUE(log.Contains("call start without a congestion controller"));
    // The other steps still run.
    EXPECT_NE(f.journal.events.end(),
              std::find(f.journal.events.begin(), f.journal.events.end(),
                        "RQSE_ModuleProcessThread Register proxy Start "
                        "call.cc:1071"));
  }
  // The switch is process-wide, and later tests need a controller. A fatal assertion in the block
  // above would return before this line and leave it at 0.
  gray_switches.enable_bbr = 1;
}

// Asks one transport object under three switch values, which shows that the switch is read at each
// call and not kept from construction. Exactly 1 turns the parts on, so 2 counts as off; the
// packet router does not depend on it.
TEST(CallImplTest, TransportControllerAnswersOnlyWithBbrEnabled) {
  rqse_context context;
  RtpTransportControllerSend t(webrtc::Clock::GetRealTimeClock(), nullptr,
                               1000000, 50000, 5000000, &context, 4);
  for (int32_t value : {1, 0, 2}) {
    SCOPED_TRACE(value);
    gray_switches.enable_bbr = value;
    EXPECT_NE(nullptr, t.GetPacketRouter());
    EXPECT_EQ(value == 1, t.GetCongestionController() != nullptr);
    EXPECT_EQ(value == 1, t.GetTransportFeedbackObserver() != nullptr);
    EXPECT_EQ(value == 1, t.GetPacketSender() != nullptr);
  }
  gray_switches.enable_bbr = 1;
}

TEST(CallImplTest, NoLockMeansNoCall) {
  rqse_context context;
  CallConfig config;
  config.context = &context;
  // Counts the locks asked for. The lambda holds a reference to it, which is fine because Create
  // runs within this scope.
  int made = 0;
  CallImpl::Dependencies deps;
  deps.transport = std::make_shared<RtpTransportControllerSend>(
      webrtc::Clock::GetRealTimeClock(), nullptr, 1000000, 50000, 5000000,
      &context, 4);
  // The second lock (the send lock) cannot be made.
  deps.make_rw_lock = [&made]() -> webrtc::RWLockWrapper* {
    // The first request gets a real lock and later ones get null, so Create has to give up after
    // one lock already exists.
    return made++ == 0 ? webrtc::RWLockWrapper::CreateRWLock() : nullptr;
  };
  EXPECT_EQ(nullptr, CallImpl::Create(config, std::move(deps)));
}

TEST(CallImplTest, GivesBackOnlyTheFieldTableReferenceItTook) {
  // The tables are counted for the whole process, so the checks mean something only if nobody
  // holds a reference at the start. Fatal, because what follows would otherwise measure someone
  // else's reference.
  ASSERT_FALSE(rsfec_gf_ready()) << "another owner holds the tables";
  {
    // Takes a reference; duv mode 2 set later must not keep it.
    CallFixture f;
    // Construction took the reference under the context's initial mode. Whether to give it back
    // must follow from that, not from the mode read at destruction.
    EXPECT_TRUE(rsfec_gf_ready());
    f.context.duv_mode = 2;
  }
  EXPECT_FALSE(rsfec_gf_ready());
  {
    // Takes none; a later duv mode 0 must not give one back.
    CallFixture a;
    // Changed after this call took its reference, so it still holds one. That is the reference the
    // second call must leave alone.
    a.context.duv_mode = 2;
    rqse_context plain;
    plain.duv_mode = 2;
    CallConfig config;
    config.context = &plain;
    CallImpl::Dependencies deps;
    deps.transport = a.transport;
    deps.make_process_thread = [](const char* name) {
      return ProcessThread::Create(name);
    };
    // Built under mode 2, this call takes no reference. Its mode then becomes 0 before it is
    // destroyed; deciding by the mode at that point would drop the count to zero while the first
    // call still needs the tables.
    auto b = CallImpl::Create(config, std::move(deps));
    plain.duv_mode = 0;
    b.reset();
    EXPECT_TRUE(rsfec_gf_ready());  // a's reference is still there
    // Multiplies through the tables to show that they are still usable, not merely flagged as
    // ready.
    EXPECT_EQ(rsfec_gf_mul(3, 7), rsfec_gf_mul(7, 3));
  }
  EXPECT_FALSE(rsfec_gf_ready());
}

// A medium counts as up when its state is 0 and it has a stream; the aggregate is 0 when either
// medium is up. In the last row audio is up without a stream and video has a stream but is down,
// which gives 1.
TEST(CallImplTest, AggregateNetworkStateFollowsStreamsAndStates) {
  struct Case {
    bool audio_receive, video_send;
    int32_t audio_state, video_state;
    int32_t aggregate;
  };
  const Case kCases[] = {
      {false, false, 0, 0, 1},  // no streams: down
      {true, false, 0, 1, 0},   // audio receive only, audio up
      {true, true, 0, 1, 0},    // video down but audio up
      {true, true, 1, 1, 1},    // both down
      {false, true, 0, 1, 1},   // audio up, but no audio stream
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.audio_receive << c.video_send
                                      << c.audio_state << c.video_state);
    CallFixture f;
    // Media 1 is audio and 2 is video. The states are signalled before a stream exists, so
    // creation itself must pass the state on and work out the aggregate again.
    f.call->SignalChannelNetworkState(1, c.audio_state);
    f.call->SignalChannelNetworkState(2, c.video_state);
    AudioReceiveStream* a = nullptr;
    VideoSendStream* v = nullptr;
    if (c.audio_receive) {
      AudioReceiveStreamConfig ac;
      ac.ssrc = 1;
      a = f.call->CreateAudioReceiveStream(ac);
      EXPECT_EQ(c.audio_state,
                static_cast<TestAudioReceiveStream*>(a)->network_state.load());
    }
    if (c.video_send) {
      VideoSendStreamConfig vc;
      vc.ssrc = 2;
      v = f.call->CreateVideoSendStream(vc);
    }
    EXPECT_EQ(c.aggregate, f.call->aggregate_network_state());
    if (a)
      f.call->DestroyAudioReceiveStream(a);
    if (v)
      f.call->DestroyVideoSendStream(v);
    // With the last stream gone the aggregate falls back to 1, whatever the channel states say.
    EXPECT_EQ(1, f.call->aggregate_network_state());
  }
}

TEST(CallImplTest, NetworkIsOkOnlyWithAllSixFlags) {
  CallFixture f;
  tavo_test::ScopedLogCapture log;
  EXPECT_TRUE(f.call->IsNetworkOk());
  EXPECT_TRUE(
      log.Contains("IsNetworkOk. ret=1 small 1 large 1 super 1 "
                   "screen 1 networl 1 downlink 1"));
  // Pointers let the loop lower one flag at a time and raise it again, so each refusal comes from
  // that flag alone.
  RelaxedAtomic<bool>* flags[] = {
      &f.context.is_small_ok,     &f.context.is_large_ok,
      &f.context.is_super_ok,     &f.context.is_screen_ok,
      &f.context.g_is_network_ok, &f.context.is_downlink_ok};
  for (RelaxedAtomic<bool>* flag : flags) {
    *flag = false;
    EXPECT_FALSE(f.call->IsNetworkOk());
    *flag = true;
  }
  // This configuration is left without a context, so there are no flags to consult, and the call
  // answers that the network is ok.
  CallConfig no_record;
  CallImpl::Dependencies deps;
  deps.transport = f.transport;
  auto bare = CallImpl::Create(no_record, std::move(deps));
  EXPECT_TRUE(bare->IsNetworkOk());
}

// The group's first audio stream is the one its video streams are paired with. The test follows
// the pairing through creation of further streams and through destruction of the paired one.
TEST(CallImplTest, SyncGroupsPairTheFirstAudioStream) {
  CallFixture f;
  tavo_test::ScopedLogCapture log;
  AudioReceiveStreamConfig ac;
  ac.sync_group = "g";
  ac.ssrc = 1;
  AudioReceiveStream* a1 = f.call->CreateAudioReceiveStream(ac);
  ac.ssrc = 2;
  AudioReceiveStream* a2 = f.call->CreateAudioReceiveStream(ac);
  ac.ssrc = 3;
  AudioReceiveStream* a3 = f.call->CreateAudioReceiveStream(ac);
  // Later creations find the group already mapped: a1 stays, no warning.
  EXPECT_EQ(a1, f.call->sync_mapping()["g"]);
  EXPECT_FALSE(log.Contains("more than one audio stream"));

  // Kinds 1-3 are paired, other kinds cleared; "halden_video_camera" ends
  // the walk, so a stream after it in set order is left alone.
  struct V {
    const char* name;
    int32_t kind;
  };
  std::vector<TestVideoReceiveStream*> video;
  for (const V& v : {V{"cam", 1}, V{"other", 7}}) {
    VideoReceiveStreamConfig vc;
    // The list grows by one per turn, so the two streams get SSRCs 10 and 11.
    vc.ssrc = 10 + static_cast<uint32_t>(video.size());
    vc.sync_group = "g";
    vc.track_name = v.name;
    vc.stream_type = v.kind;
    video.push_back(static_cast<TestVideoReceiveStream*>(
        f.call->CreateVideoReceiveStream(vc)));
  }
  EXPECT_EQ(a1, video[0]->sync);
  EXPECT_EQ(nullptr, video[1]->sync);
  // A null sync alone could mean that the walk never came here; the count shows that the stream
  // was visited and cleared.
  EXPECT_GE(video[1]->sync_calls, 1);
  EXPECT_TRUE(
      log.Contains("Attempting to sync more than one audio/video pair "
                   "within the same sync group."));

  // Destroying the paired audio stream walks the group again: two match,
  // the first in set order is kept and the walk warns.
  f.call->DestroyAudioReceiveStream(a1);
  // The registry is a set of pointers, ordered by address, so the lower of the two addresses is
  // the one the walk meets first.
  AudioReceiveStream* first = std::min(a2, a3);
  EXPECT_EQ(first, f.call->sync_mapping()["g"]);
  EXPECT_EQ(first, video[0]->sync);
  EXPECT_TRUE(log.Contains(
      "Attempting to sync more than one audio stream within the same sync "
      "group. This is not supported in the current implementation."));

  for (auto* v : video)
    f.call->DestroyVideoReceiveStream(v);
  f.call->DestroyAudioReceiveStream(a2);
  f.call->DestroyAudioReceiveStream(a3);
}

TEST(CallImplTest, TheCameraTrackEndsTheVideoWalk) {
  CallFixture f;
  // The walk goes in set order, which is address order: the camera gets the
  // lower address so that the other stream comes after it.
  auto p = std::make_unique<TestVideoReceiveStream>();
  // The registry holds base pointers, while these are pointers to the derived type. Conversion
  // adds the same offset to both, so their order is unchanged.
  auto q = std::make_unique<TestVideoReceiveStream>();
  if (q.get() < p.get())
    std::swap(p, q);
  // Ownership passes to the factory and then to the call; these plain pointers stay valid until
  // the streams are destroyed through the call below.
  TestVideoReceiveStream* camera = p.get();
  TestVideoReceiveStream* after = q.get();
  f.streams.next_video.push_back(std::move(p));
  f.streams.next_video.push_back(std::move(q));
  for (const char* name : {"halden_video_camera", "after"}) {
    VideoReceiveStreamConfig vc;
    // The first letter keeps the SSRCs apart: "h" is 104 and gives 124, "a" is 97 and gives 117.
    vc.ssrc = 20 + static_cast<uint32_t>(name[0]);
    vc.sync_group = "s";
    vc.track_name = name;
    vc.stream_type = 1;
    f.call->CreateVideoReceiveStream(vc);
  }
  // Taken before the audio stream exists, because creating the video streams may already have
  // walked the group. Only calls after this point matter.
  const int after_calls = after->sync_calls;

  AudioReceiveStreamConfig ac;
  ac.sync_group = "s";
  ac.ssrc = 1;
  AudioReceiveStream* a1 = f.call->CreateAudioReceiveStream(ac);
  EXPECT_EQ(a1, camera->sync);
  EXPECT_EQ(after_calls, after->sync_calls);  // the walk ended at the camera

  f.call->DestroyVideoReceiveStream(camera);
  f.call->DestroyVideoReceiveStream(after);
  f.call->DestroyAudioReceiveStream(a1);
}

TEST(CallImplDeathTest, DestroyingAnUnknownVideoSendStreamStops) {
  // In this style the child process runs the test binary afresh instead of going on from a fork,
  // which matters because the call starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        CallFixture f;
        TestVideoSendStream stranger;
        f.call->DestroyVideoSendStream(&stranger);
      },
      "Check failed: send_stream_impl != nullptr");
}

// An RTP packet in the stack's header mode, with the transport-wide number
// at extension id 5 when `twcc` is set.
std::vector<uint8_t> RtpBytes(uint32_t ssrc, uint16_t seq, int twcc = -1) {
  // Builds a packet whose extension map gives the transport-wide number the id 5. The receiving
  // stream has to be configured with the same id, or the number is not found.
  RtpHeaderExtensionMap map;
  map.RegisterByType(5, kRtpExtensionTransportSequenceNumber);
  RtpPacketToSend p(&map, 4);
  p.SetPayloadType(111);
  p.SetSsrc(ssrc);
  p.SetSequenceNumber(seq);
  // The extension is written before the payload is sized, because it lies ahead of the payload in
  // an RTP packet. A negative value leaves it out.
  if (twcc >= 0)
    p.SetExtension<TransportSequenceNumber>(static_cast<uint16_t>(twcc));
  p.AllocatePayload(20);
  return std::vector<uint8_t>(p.data(), p.data() + p.size());
}

const std::vector<std::pair<std::string, int32_t>> kTwccExtension = {
    {kTransportSequenceNumberUri, 5}};

// Status, delivery to the sink and the bandwidth feed are checked apart, because they vary
// independently. Media type 3, for example, is refused with 1 and misses the sink, yet its packet
// still feeds the estimator; just_media delivers without feeding, and for_bwe feeds without
// delivering.
TEST(CallDeliveryTest, DeliverRtpStatusesAndBandwidthFeed) {
  struct Case {
    const char* name;
    bool known;
    int32_t media;
    bool for_bwe, just_media;
    int twcc;  // -1: none
    int32_t status;
    bool reaches_sink;
    bool feeds_proxy;
    const char* line;  // "" when none expected
  };
  const Case kCases[] = {
      {"audio", true, 1, false, false, 7, 0, true, true, ""},
      {"media type 0", true, 0, false, false, 7, 1, false, true, ""},
      {"media type 3", true, 3, false, false, 7, 1, false, true, ""},
      {"just media", true, 1, false, true, 7, 0, true, false, "just media: 1"},
      {"just bwe, known", true, 1, true, false, 7, 0, false, true,
       "just bwe: 1"},
      {"just bwe, unknown", false, 1, true, false, 7, 0, false, true, ""},
      {"unknown", false, 1, false, false, 7, 1, false, false,
       "rqse rtp rcv.config find failed, pkt="},
      {"no twcc", true, 1, false, false, -1, 0, true, false,
       "send-side bwe missing twcc-seq ssrc=77"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Installed before the fixture so that the call reads simulated time from its construction on.
    rtc::ScopedSimulatedClock clock(50000);
    CallFixture f;
    TestAudioReceiveStream* stream = nullptr;
    if (c.known) {
      AudioReceiveStreamConfig ac;
      ac.ssrc = 77;
      ac.extensions = kTwccExtension;
      stream = static_cast<TestAudioReceiveStream*>(
          f.call->CreateAudioReceiveStream(ac));
    }
    // Starts after the stream is created, so a line found below comes from the delivery or from
    // GetStats.
    tavo_test::ScopedLogCapture log;
    const auto bytes = RtpBytes(77, 9, c.twcc);
    EXPECT_EQ(c.status, f.call->DeliverRtp(c.media, bytes.data(), bytes.size(),
                                           -1, c.for_bwe, c.just_media));
    if (stream)
      EXPECT_EQ(c.reaches_sink ? 1u : 0u, stream->packets.size());
    Call::Stats stats;
    f.call->GetStats(&stats);
    // The received packet count in the statistics serves as the sign that the packet reached the
    // estimator proxy. Without a transport-wide number it stays at zero, even though the sink gets
    // the packet.
    EXPECT_EQ(c.feeds_proxy, stats.recv_packets > 0) << stats.recv_packets;
    if (*c.line)
      EXPECT_TRUE(log.Contains(c.line)) << log.All();
    if (stream)
      f.call->DestroyAudioReceiveStream(stream);
  }
}

TEST(CallDeliveryTest, BadPacketsAreRefusedWithTheirLine) {
  CallFixture f;
  tavo_test::ScopedLogCapture log;
  const uint8_t short_packet[] = {0x80, 0x6f, 0x00};
  EXPECT_EQ(2, f.call->DeliverRtp(1, short_packet, sizeof(short_packet), -1,
                                  false, false));
  // The line gives the length and the bytes in hex: three bytes, 80 6f 00.
  EXPECT_TRUE(log.Contains("rqse parse pkt=3:806f00 failed ."));
  EXPECT_EQ(2, f.call->DeliverRtp(1, nullptr, 0, -1, false, false));
  EXPECT_EQ(2, f.call->DeliverRtcp(0, nullptr, 0));
  EXPECT_EQ(2, f.call->DeliverRtcp(0, short_packet, sizeof(short_packet)));
}

TEST(CallDeliveryTest, ArrivalTimeRoundsThePacketTime) {
  rtc::ScopedSimulatedClock clock(70000);
  CallFixture f;
  AudioReceiveStreamConfig ac;
  ac.ssrc = 5;
  auto* s = static_cast<TestAudioReceiveStream*>(
      f.call->CreateAudioReceiveStream(ac));
  const auto bytes = RtpBytes(5, 1);
  // 1499 microseconds round down to 1 ms and 1500 round up to 2 ms. -1 means no packet time, and
  // the clock's 70000 ms is used instead. The packet is the same each time, and repeats still
  // reach the sink.
  for (int64_t us : {int64_t{1499}, int64_t{1500}, int64_t{-1}})
    f.call->DeliverRtp(1, bytes.data(), bytes.size(), us, false, false);
  ASSERT_EQ(3u, s->packets.size());
  EXPECT_EQ(1, s->packets[0].arrival_ms);
  EXPECT_EQ(2, s->packets[1].arrival_ms);
  EXPECT_EQ(70000, s->packets[2].arrival_ms);
  f.call->DestroyAudioReceiveStream(s);
}

// Media type 1 reaches the audio streams, 2 the video streams and 0 both, in the send and the
// receive direction. The test puts one stream of each sort in the call and compares the counters.
TEST(CallDeliveryTest, RtcpGoesOnlyToItsMediaKind) {
  CallFixture f;
  AudioReceiveStreamConfig ac;
  ac.ssrc = 1;
  auto* ar = static_cast<TestAudioReceiveStream*>(
      f.call->CreateAudioReceiveStream(ac));
  VideoReceiveStreamConfig vc;
  vc.ssrc = 2;
  auto* vr = static_cast<TestVideoReceiveStream*>(
      f.call->CreateVideoReceiveStream(vc));
  VideoSendStreamConfig vsc;
  vsc.ssrc = 3;
  auto* vs =
      static_cast<TestVideoSendStream*>(f.call->CreateVideoSendStream(vsc));
  AudioSendStreamConfig asc;
  asc.ssrc = 4;
  auto* as =
      static_cast<TestAudioSendStream*>(f.call->CreateAudioSendStream(asc));
  // A receiver report without report blocks: 0x80 is version 2 with count 0, 201 is the type, and
  // length 1 means two 32-bit words, the eight bytes here. The sender's SSRC is 1.
  const uint8_t rtcp[8] = {0x80, 201, 0, 1, 0, 0, 0, 1};

  EXPECT_EQ(2, f.call->DeliverRtcp(1, rtcp, sizeof(rtcp)));  // none accepts
  EXPECT_EQ(0, vr->rtcp);
  EXPECT_EQ(0, vs->rtcp);
  EXPECT_EQ(1, ar->rtcp.load());
  EXPECT_EQ(1, as->rtcp);
  ar->accept_rtcp = true;
  EXPECT_EQ(0, f.call->DeliverRtcp(0, rtcp, sizeof(rtcp)));
  // The audio stream accepted this packet, and the video streams were still given it: one
  // acceptance settles the status but does not end the round.
  EXPECT_EQ(1, vr->rtcp);
  EXPECT_EQ(1, vs->rtcp);
  EXPECT_EQ(2, f.call->DeliverRtcp(2, rtcp, sizeof(rtcp)));
  EXPECT_EQ(2, ar->rtcp.load());  // type 2 never reached audio

  f.call->DestroyAudioReceiveStream(ar);
  f.call->DestroyVideoReceiveStream(vr);
  f.call->DestroyVideoSendStream(vs);
  f.call->DestroyAudioSendStream(as);
}

TEST(CallDeliveryTest, AcknowledgedPacketsGoToTheirSendStream) {
  CallFixture f;
  VideoSendStreamConfig vsc;
  vsc.ssrc = 3;
  auto* vs =
      static_cast<TestVideoSendStream*>(f.call->CreateVideoSendStream(vsc));
  AudioSendStreamConfig asc;
  asc.ssrc = 4;
  auto* as =
      static_cast<TestAudioSendStream*>(f.call->CreateAudioSendStream(asc));
  // Keyed by the SSRC of the send stream. The lists differ in length, so a list sent to the wrong
  // stream would give a wrong count; the entries keep their default contents.
  std::map<uint32_t, std::vector<ReceivedMediaEntry>> arrived;
  arrived[3].resize(2);
  arrived[4].resize(5);
  arrived[99].resize(1);  // nobody's: ignored
  f.call->OnPacketsArrived(arrived);
  EXPECT_EQ(2u, vs->arrived);
  EXPECT_EQ(5u, as->arrived);
  f.call->DestroyVideoSendStream(vs);
  f.call->DestroyAudioSendStream(as);
}

// The maximum depends on the engine mode: 16 and 17 share one value, 18 and 19 another, and 1 and
// 24 a third. It is read from the log line that creating the stream produces.
TEST(CallDeliveryTest, AudioSendStreamSetsTheControllersAudioMaximum) {
  struct Case {
    uint8_t mode;
    const char* line;
  };
  const Case kCases[] = {{16, "audio_max_bps 212400"},
                         {17, "audio_max_bps 212400"},
                         {18, "audio_max_bps 300000"},
                         {19, "audio_max_bps 300000"},
                         {1, "audio_max_bps 165400"},
                         {24, "audio_max_bps 165400"}};  // 24 counts as 1
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    CallFixture f;
    // The built-in stream is needed here, as the test stream is handed no configuration that it
    // would act on.
    f.streams.real_audio_send = true;
    f.call->Start();  // the controller exists from here
    // Starts after the call has started, so lines logged by Start cannot satisfy the check.
    tavo_test::ScopedLogCapture log;
    AudioSendStreamConfig asc;
    asc.ssrc = 4;
    asc.payload_name = "opus";
    asc.pt = 111;
    asc.spl_rt = 48000;
    asc.chn_cnt = 2;
    asc.engine_mode = c.mode;
    AudioSendStream* as = f.call->CreateAudioSendStream(asc);
    EXPECT_TRUE(log.Contains(c.line)) << log.All();
    f.call->DestroyAudioSendStream(as);
    f.call->Stop();
  }
}

// Returns once everything posted to `queue` before has run.
bool FlushQueue(rtc::TaskQueue* queue) {
  // Posts a marker task and waits for it; a task queue runs its tasks one by one in posting order,
  // so earlier ones are finished when the marker runs. Must not be called from the queue itself,
  // where the marker could not run during the wait.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  queue->PostTask([&] {
    std::lock_guard<std::mutex> l(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> l(mu);
  // The predicate covers a marker that ran before the wait began. False after 20 seconds means
  // that the queue is stuck.
  return cv.wait_for(l, std::chrono::seconds(20), [&] { return done; });
}

TEST(CallDeliveryTest, RtcpTheAudioSendModuleParsesCountsAsDelivered) {
  rtc::ScopedSimulatedClock clock(100000);
  CallFixture f;
  f.streams.real_audio_send = true;
  AudioSendStreamConfig asc;
  asc.ssrc = 4;
  asc.payload_name = "opus";
  asc.pt = 111;
  asc.spl_rt = 48000;
  asc.chn_cnt = 2;
  AudioSendStream* as = f.call->CreateAudioSendStream(asc);
  // Makes sure that the call built its own stream; with the test stream the statuses below would
  // say nothing about the real parser.
  ASSERT_NE(nullptr, dynamic_cast<AudioSendStreamImpl*>(as));
  const uint8_t receiver_report[8] = {0x80, 201, 0, 1, 0, 0, 0, 9};
  EXPECT_EQ(0, f.call->DeliverRtcp(1, receiver_report, 8));
  // The version bits of the first byte are 0 where RTCP requires 2, so parsing fails and the
  // status is 2.
  const uint8_t not_rtcp[8] = {0x00, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(2, f.call->DeliverRtcp(1, not_rtcp, 8));
  f.call->DestroyAudioSendStream(as);
}

// With no stream offered the call builds its own audio receive stream: it
// takes media and retransmissions through the audio demuxer, runs on the
// module process thread and goes with all its SSRCs.
TEST(CallDeliveryTest, BuiltInAudioReceiveStream) {
  rtc::ScopedSimulatedClock clock(100000);
  CallFixture f;
  f.streams.real_audio_receive = true;
  AudioReceiveStreamConfig ac;
  ac.ssrc = 0x1234;
  ac.pt = 96;
  ac.spl_rt = 16000;
  ac.chn_cnt = 1;
  ac.decoder_name = "pcm";
  ac.rtx_ssrc = 0x4321;
  // Type 110 on the retransmission SSRC carries media of type 96.
  ac.rtx_payload_types[110] = 96;
  AudioReceiveStream* a = f.call->CreateAudioReceiveStream(ac);
  auto* impl = dynamic_cast<AudioReceiveStreamImpl*>(a);
  ASSERT_NE(nullptr, impl);
  ASSERT_NE(nullptr, a->syncable());
  // The module exists only once the stream does, so it is named here; the deregistration looked
  // for at the end is journaled as "audio".
  RecordingProcessThread::names()[a->module()] = "audio";
  // Media 0x1234 #2 (type 96, timestamp 1), then the retransmission of the
  // lost #1 (timestamp 0) on 0x4321 (type 110, #9): both reach the jitter
  // buffer.
  uint8_t media[14] = {0x80, 96, 0, 2, 0, 0, 0, 1, 0, 0, 0x12, 0x34, 1, 2};
  // The two bytes after the 12-byte header hold the original sequence number, 0 1. The packet is
  // therefore restored as number 1 of SSRC 0x1234 with type 96 and payload 1 2.
  uint8_t rtx[16] = {0x80, 110, 0, 9, 0, 0, 0, 0, 0, 0, 0x43, 0x21, 0, 1, 1, 2};
  int buffered = 0, capacity = 0;
  EXPECT_EQ(0, f.call->DeliverRtp(1, media, sizeof(media), -1, false, true));
  EXPECT_EQ(0, f.call->DeliverRtp(1, rtx, sizeof(rtx), -1, false, true));
  impl->acm_receiver()->neteq()->PacketBufferStatistics(&buffered, &capacity);
  EXPECT_EQ(2, buffered);
  f.call->DestroyAudioReceiveStream(a);
  // The retransmission SSRC has to go along with the media SSRC; the same packet is now unknown
  // and gets 1.
  EXPECT_EQ(1, f.call->DeliverRtp(1, rtx, sizeof(rtx), -1, false, true));
  std::lock_guard<std::mutex> l(f.journal.mu);
  EXPECT_NE(f.journal.events.end(),
            std::find(f.journal.events.begin(), f.journal.events.end(),
                      "RQSE_ModuleProcessThread DeRegister audio"));
}

TEST(CallDeliveryTest, NetworkChangesRunOnTheWorkerQueueWhileRunning) {
  CallFixture f;
  // Before Start: ignored.
  f.call->OnNetworkChanged(1000000, 1, 2, true, 30, 40);
  f.call->Start();
  // Start's bitrates may make the controller report once already.
  ASSERT_TRUE(FlushQueue(f.call->worker_queue()));
  size_t n = 0;
  {
    // Takes the number of reports so far as the base for the counts below. The call ignored before
    // Start carried 40 as its last value, so no report may show it.
    std::lock_guard<std::mutex> l(f.observer->mu);
    n = f.observer->calls.size();
    for (const auto& c : f.observer->calls)
      EXPECT_NE(40, c.further);
  }
  struct Step {
    uint32_t bps;
    int64_t interval_ms;
  };
  // The proxy's send interval grows as the bitrate falls: 50 ms at 1000000 bps, 109 ms at 100000
  // and 250 ms at 40000.
  const Step kSteps[] = {{1000000, 50}, {100000, 109}, {40000, 250}};
  for (const Step& s : kSteps) {
    f.call->OnNetworkChanged(s.bps, 3, 4, true, 60, 70);
    // n is raised first, so this waits for the report of this very step.
    ASSERT_TRUE(f.observer->WaitFor(++n));
    // The observer may be told before the rest of the task has run. Flushing makes sure that the
    // interval and the context's bitrate are set before they are read.
    ASSERT_TRUE(FlushQueue(f.call->worker_queue()));
    EXPECT_EQ(s.interval_ms,
              f.call->remote_estimator_proxy()->send_interval_ms());
    EXPECT_EQ(s.bps, f.context.target_bitrate_bps.load());
  }
  {
    std::lock_guard<std::mutex> l(f.observer->mu);
    // Exactly n reports: a step that was reported twice would pass the waits above but not this.
    ASSERT_EQ(n, f.observer->calls.size());
    const auto& v = f.observer->calls.back();
    EXPECT_EQ(40000u, v.target);
    EXPECT_EQ(3, v.fraction);
    EXPECT_EQ(4, v.second);
    EXPECT_TRUE(v.flag);
    EXPECT_EQ(60, v.rtt);
    EXPECT_EQ(70, v.further);
    EXPECT_TRUE(f.observer->on_worker_queue);
  }
  f.call->Stop();
  f.call->OnNetworkChanged(5, 0, 0, false, 0, 0);
  // Were a report posted after Stop, it would have run by the time this returns, so the unchanged
  // count below is conclusive.
  ASSERT_TRUE(FlushQueue(f.call->worker_queue()));
  std::lock_guard<std::mutex> l(f.observer->mu);
  EXPECT_EQ(n, f.observer->calls.size());
}

TEST(CallDeliveryTest, PaddingRateNeedsHalfASecondAndKeepsTheOlderReference) {
  rtc::ScopedSimulatedClock clock(100000);
  CallFixture f;
  Call::Stats s;
  f.call->GetStats(&s);  // records the time only
  EXPECT_EQ(0u, s.padding_bps);
  // 255 is the loss rate's starting value in the call, kept until feedback replaces it.
  EXPECT_EQ(255, s.send_loss_rate);
  clock.AdvanceMs(300);
  f.call->GetStats(&s);
  EXPECT_EQ(0u, s.padding_bps);
  // Now at exactly 500 ms. No rate is worked out yet, so the interval has to be longer than that.
  clock.AdvanceMs(200);  // 500 ms after the reference: still too early
  tavo_test::ScopedLogCapture log;
  f.call->GetStats(&s);
  EXPECT_FALSE(log.Contains("delta_ts"));
  // The logged 501 is counted from the first call at 100000 ms. Had the early call at 300 ms moved
  // the reference, the difference would be 201 and still be too short.
  clock.AdvanceMs(1);  // 501 ms after the first reference, not the second
  f.call->GetStats(&s);
  EXPECT_TRUE(log.Contains("delta_bytes : 0 delta_ts : 501")) << log.All();
}

// Streams come and go on one thread while packets and RTCP arrive on two
// others: a destroyed stream's sink is never called (ASan would see it), and
// every delivery answers delivered or unknown.
TEST(CallConcurrencyTest, StreamsComeAndGoWhileDeliveriesRun) {
  CallFixture f;
  std::atomic<bool> done{false};
  std::atomic<int> bad_status{0};
  const auto rtp = RtpBytes(42, 1, 3);
  const uint8_t rtcp[8] = {0x80, 201, 0, 1, 0, 0, 0, 1};
  std::thread deliver([&] {
    while (!done.load()) {
      const int32_t st =
          f.call->DeliverRtp(1, rtp.data(), rtp.size(), -1, false, false);
      // The stream may or may not exist at the moment of delivery, so 0 and 1 are both right. 2
      // would mean that a good packet was refused.
      if (st != 0 && st != 1)
        ++bad_status;
    }
  });
  std::thread control([&] {
    int32_t state = 0;
    while (!done.load()) {
      f.call->DeliverRtcp(0, rtcp, sizeof(rtcp));
      // Four turns cover both media and both values: (1, 0), (2, 0), (1, 2), (2, 2). The aggregate
      // is thus worked out again while the streams change.
      f.call->SignalChannelNetworkState(1 + (state & 1), state & 2);
      ++state;
    }
  });
  for (int round = 0; round < 1000; ++round) {
    AudioReceiveStreamConfig ac;
    ac.ssrc = 42;
    ac.sync_group = "g";
    AudioReceiveStream* a = f.call->CreateAudioReceiveStream(ac);
    VideoReceiveStreamConfig vc;
    vc.ssrc = 43;
    vc.sync_group = "g";
    VideoReceiveStream* v = f.call->CreateVideoReceiveStream(vc);
    // The audio stream goes while the video stream of its group is still there, so the pairing has
    // to be undone under load in each round.
    f.call->DestroyAudioReceiveStream(a);
    f.call->DestroyVideoReceiveStream(v);
  }
  // Set before the joins, as both threads loop until they see it.
  done = true;
  deliver.join();
  control.join();
  EXPECT_EQ(0, bad_status.load());
}

// A UDP socket on 127.0.0.1 at a port of the system's choice.
class LoopbackUdp {
 public:
  // Port 0 in the zeroed address lets the system choose a port; getsockname then fills in the one
  // chosen. Address and port travel in network byte order, hence htonl and ntohs.
  LoopbackUdp() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackUdp() { close(fd_); }
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// ffmpeg as the sender: its RTP comes over loopback UDP into a shim that
// hands each datagram to DeliverRtp as it arrives. Every packet must reach
// its SSRC's sink, in the order it was sent.
TEST(CallPeerTest, FfmpegRtpReachesItsSinkInOrder) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"ffmpeg"}));
  struct Case {
    const char* name;
    int32_t media;
    uint32_t ssrc;
    std::vector<std::string> encode;
  };
  const Case kCases[] = {
      {"opus",
       1,
       0x0a0d10,
       {"-f", "lavfi", "-i", "sine=frequency=1000:duration=0.4", "-c:a",
        "libopus"}},
      // Key frames of several packets each.
      {"h264",
       2,
       0x0b1de0,
       {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=0.4",
        "-c:v", "libx264", "-preset", "ultrafast", "-g", "5"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CallFixture f;
    TestAudioReceiveStream* audio = nullptr;
    VideoReceiveStream* video = nullptr;
    if (c.media == 1) {
      AudioReceiveStreamConfig ac;
      ac.ssrc = c.ssrc;
      audio = static_cast<TestAudioReceiveStream*>(
          f.call->CreateAudioReceiveStream(ac));
    } else {
      VideoReceiveStreamConfig vc;
      vc.ssrc = c.ssrc;
      video = f.call->CreateVideoReceiveStream(vc);
    }
    // The second socket gives ffmpeg's RTCP a port of its own, so it does not mix with the media.
    // Nothing reads from it.
    LoopbackUdp rtp, rtcp;
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error"};
    argv.insert(argv.end(), c.encode.begin(), c.encode.end());
    // The SSRC is passed in decimal and has to match the one the stream registered for, or the
    // packets would be unknown to the call.
    for (const std::string& a :
         {std::string("-f"), std::string("rtp"), std::string("-ssrc"),
          std::to_string(c.ssrc),
          "rtp://127.0.0.1:" + std::to_string(rtp.port()) +
              "?rtcpport=" + std::to_string(rtcp.port())})
      argv.push_back(a);
    std::string err;
    int code = -1;
    // Runs ffmpeg beside the loop below, which has to empty the socket while packets come in. The
    // other thread writes code and err, so they are read only after get.
    auto sender = std::async(std::launch::async, [&] {
      return ::test::RunProgram(argv, &code, &err);
    });
    // The shim: until ffmpeg has ended and its socket is drained.
    std::vector<uint16_t> sent;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{rtp.fd(), POLLIN, 0};
      // Asked before poll, not after. If ffmpeg had ended by now, everything it sent is already in
      // the socket, and an empty poll means there is nothing left; asked afterwards, packets that
      // came in between could be missed.
      const bool done =
          sender.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      // Once ffmpeg has ended, the poll does not wait; until then it sleeps at most 50 ms before
      // looking again.
      if (poll(&p, 1, done ? 0 : 50) <= 0) {
        if (done)
          break;
        continue;
      }
      uint8_t buf[2048];
      const ssize_t n = recv(rtp.fd(), buf, sizeof(buf), 0);
      // Shorter than the fixed RTP header, so there is no sequence number and SSRC to compare.
      if (n < 12)
        continue;
      // The sequence number is in bytes 2 and 3, high byte first: 0x01 0x02 gives 258.
      sent.push_back(static_cast<uint16_t>((buf[2] << 8) | buf[3]));
      EXPECT_EQ(0, f.call->DeliverRtp(c.media, buf, static_cast<size_t>(n), -1,
                                      false, false));
    }
    // Waits for ffmpeg to end even when the loop stopped at its deadline, and makes its exit code
    // and error text safe to read.
    sender.get();
    EXPECT_EQ(0, code) << err;
    // Without a lower bound, a sender that produced nothing would pass the comparison of two empty
    // lists.
    ASSERT_GE(sent.size(), 10u);
    // Sinks run on the delivering thread: this one.
    const std::vector<Delivered>& sunk =
        audio ? audio->packets
              : static_cast<TestVideoReceiveStream*>(video)->packets;
    // Fatal, because the loop indexes both lists by the same number.
    ASSERT_EQ(sent.size(), sunk.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(c.ssrc, sunk[i].ssrc);
      EXPECT_EQ(sent[i], sunk[i].seq) << i;
      // The addition is done in int, and the cast brings 65536 back to 0, so a sequence that wraps
      // after 65535 still passes.
      if (i > 0)  // nothing lost on loopback
        EXPECT_EQ(static_cast<uint16_t>(sent[i - 1] + 1), sent[i]) << i;
    }
    if (audio)
      f.call->DestroyAudioReceiveStream(audio);
    if (video)
      f.call->DestroyVideoReceiveStream(video);
  }
}

}  // namespace webrtc_qos::test_call_impl
