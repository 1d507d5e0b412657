/*
 * Drives the adapters against a mock call and checks what reaches the registered functions, on
 * which thread and in what form. Recorder's static functions get the recorder as user pointer and
 * copy what they are given into lists. Deliveries may be posted, so the tests flush the worker
 * queue before reading those lists, and choose with Started whether an event raised off the queue
 * is posted or dropped.
 */
#include "rqse/rqse_callback.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "rqse/rqse_handle.h"
#include "rqse/testing/qos_bridge_fakes.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::test_rqse_callback {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

// What the registered functions saw.
struct Recorder {
  struct Notify {
    notify_event_type kind;
    uint32_t ssrc;
    uint8_t need_ack;
    std::string msid;
    int32_t scc, rcc, count;
    // Kept apart from infos, because an empty vector looks the same whether the array was null or
    // had no entries.
    bool null_array;
    std::vector<notify_stream_info> infos;
    bool on_queue;
  };
  std::vector<Notify> notifies;
  std::vector<network_event_t> events;
  std::vector<rqse_packet_info> rtp;
  std::vector<std::vector<uint8_t>> rtcp;
  rtc::TaskQueue* queue = nullptr;

  static void OnNotify(void* user,
                       notify_event_type kind,
                       uint32_t ssrc,
                       uint8_t need_ack,
                       notify_event_info info) {
    auto* r = static_cast<Recorder*>(user);
    Notify n{kind, ssrc, need_ack, {}, 0, 0, 0, true, {}, false};
    // Sampled inside the callback, the only place where the delivering thread can be seen.
    n.on_queue = r->queue && r->queue->IsCurrent();
    if (kind == NOTIFY_MODIFY_CODEC) {
      n.msid = info.modify_codec.msid;
      n.scc = info.modify_codec.scc;
      n.rcc = info.modify_codec.rcc;
    } else {
      n.count = info.upstream.stream_info_count;
      n.null_array = info.upstream.stream_infos == nullptr;
      // The entries are copied now because the array is freed with the closure once the callback
      // has returned.
      for (int i = 0; i < n.count; ++i)
        n.infos.push_back(info.upstream.stream_infos[i]);
    }
    r->notifies.push_back(n);
  }
  static void OnEvent(void* user, uint32_t, const network_event_t* e) {
    static_cast<Recorder*>(user)->events.push_back(*e);
  }
  static void OnRtp(void* user,
                    const uint8_t*,
                    size_t,
                    const rqse_packet_info* info,
                    int32_t) {
    static_cast<Recorder*>(user)->rtp.push_back(*info);
  }
  static void OnRtcp(void* user, const uint8_t* data, size_t length) {
    static_cast<Recorder*>(user)->rtcp.emplace_back(data, data + length);
  }
};

class RqseCallbackTest : public ::testing::Test {
 protected:
  RqseCallbackTest() {
    handle_.call = &call_;
    recorder_.queue = call_.worker_queue();
  }
  void Started(bool on) { ON_CALL(call_, started()).WillByDefault(Return(on)); }

  // Declared before handle_, so it is destroyed after the handle that points to it.
  NiceMock<testing::MockCall> call_;
  rqse_handle_s handle_;
  Recorder recorder_;
};

TEST_F(RqseCallbackTest, DeliveryFollowsTheWorkerQueue) {
  NotifyCallbackImpl notify(&handle_);
  notify.Scc("cam", 1, 5);  // no callback registered: nothing
  notify.SetCallback(&Recorder::OnNotify, &recorder_);

  Started(false);
  notify.Scc("cam", 1, 5);  // before start, off the queue: dropped
  RealSnReport report;
  report.entries.push_back({7, (100u << 16) | 120});
  notify.RealSn("cam", 0, 6, report);  // dropped; its array is freed (LSan)
  // Flushing gives a wrongly posted notification the chance to arrive before the list is checked
  // for being empty.
  call_.Flush();
  EXPECT_TRUE(recorder_.notifies.empty());

  // On the queue: delivered before the raising call returns.
  size_t seen_inside = 0;
  // The call still counts as not started here, which shows that being on the queue is enough for
  // delivery.
  call_.RunOnQueue([&] {
    notify.Rcc("cam", 0, 5);
    notify.RealSn("cam", 0, 6, report);  // array freed once it returned
    // Counted inside the task, so a delivery that came only after it could not make up the
    // expected 2.
    seen_inside = recorder_.notifies.size();
  });
  EXPECT_EQ(seen_inside, 2u);

  Started(true);
  notify.RealSn("cam", 1, 6, report);  // posted, array freed after the run
  call_.Flush();
  ASSERT_EQ(recorder_.notifies.size(), 3u);
  // Entries 0 and 1 came from inside the queue task, entry 2 from the posted report.
  const Recorder::Notify& rcc = recorder_.notifies[0];
  EXPECT_EQ(rcc.kind, NOTIFY_MODIFY_CODEC);
  EXPECT_EQ(rcc.scc, 0);
  EXPECT_EQ(rcc.rcc, 1);
  const Recorder::Notify& sn = recorder_.notifies[2];
  EXPECT_TRUE(sn.on_queue);
  EXPECT_EQ(sn.kind, NOTIFY_UPSTREAM_INFO);
  ASSERT_EQ(sn.count, 1);
  EXPECT_EQ(sn.infos[0].ssrc, 6u);
  EXPECT_EQ(sn.infos[0].begin_real_sn, 100);
  EXPECT_EQ(sn.infos[0].end_real_sn, 120);
  EXPECT_EQ(sn.infos[0].recv_real_sn_cnt, 7);
}

TEST_F(RqseCallbackTest, NotifyRecords) {
  Started(true);
  NotifyCallbackImpl notify(&handle_);
  notify.SetCallback(&Recorder::OnNotify, &recorder_);
  // One character more than the msid field holds beside its terminator, so 127 of the 128 arrive.
  const std::string long_label(128, 'x');
  tavo_test::ScopedLogCapture log;
  notify.Scc(long_label, 1, 5);
  // The report is a temporary that is gone before the flush, so the posted closure must not refer
  // to it.
  notify.RealSn("cam", 0, 6, RealSnReport{});  // an empty list
  call_.Flush();
  ASSERT_EQ(recorder_.notifies.size(), 2u);
  EXPECT_EQ(recorder_.notifies[0].msid, std::string(127, 'x'));
  EXPECT_EQ(recorder_.notifies[0].scc, 1);
  EXPECT_EQ(recorder_.notifies[0].need_ack, 1);
  EXPECT_TRUE(
      log.Contains("<RQSE> notify callback scc ssrc=5 notify_need_ack="))
      << log.All();
  EXPECT_EQ(recorder_.notifies[1].kind, NOTIFY_UPSTREAM_INFO);
  EXPECT_TRUE(recorder_.notifies[1].null_array);
  EXPECT_EQ(recorder_.notifies[1].count, 0);

  // Without a handle nothing is delivered.
  NotifyCallbackImpl orphan(nullptr);
  orphan.SetCallback(&Recorder::OnNotify, &recorder_);
  orphan.Scc("cam", 0, 1);
  call_.Flush();
  EXPECT_EQ(recorder_.notifies.size(), 2u);
}

TEST_F(RqseCallbackTest, StatisticEvents) {
  Started(true);
  StatEventCallbackImpl stats(&handle_);
  stats.SetCallback(&Recorder::OnEvent, &recorder_);
  tavo_test::ScopedLogCapture log;
  // 2^33 + 5 would shrink to 5 if a step on the way kept it in 32 bits.
  const int64_t kLate = (int64_t{1} << 33) + 5;  // past 32 bits
  stats.OnFirstPacketPubVideo(11, 1);
  stats.OnFirstPacketSubVideo(12, kLate, kLate + 1, 2);
  stats.OnFirstKeyPacketSubVideo(13, 3, 4, 3);
  stats.OnFirstFramePubVideo(14, 4);
  stats.OnFirstFrameSubVideo(15, 5);
  stats.OnFirstPacketPubAudio(16, 6);
  stats.OnFirstFrameSubAudio(17, 7);
  stats.OnFirstFramePubAudio(18, 8);
  stats.OnFirstPacketSubAudio(19, kLate, 9);
  stats.OnValueEvent9(900, 10);
  stats.OnValueEvent10(1000, 11);
  call_.Flush();
  // Listed in the order of the calls above; each call uses the next ssrc from 1 on, so index i
  // pairs with ssrc i + 1.
  const uint32_t kTypes[] = {1, 2, 3, 0, 4, 5, 8, 6, 7, 9, 10};
  ASSERT_EQ(recorder_.events.size(), std::size(kTypes));
  for (size_t i = 0; i < std::size(kTypes); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recorder_.events[i].event_type, kTypes[i]);
    EXPECT_EQ(recorder_.events[i].ssrc, i + 1);
  }
  EXPECT_EQ(recorder_.events[1].time_ms, kLate);
  EXPECT_EQ(recorder_.events[1].key_time_ms, kLate + 1);
  // Index 8 carries a time but no key time; index 0 carries neither, and its null pointer arrives
  // as 0.
  EXPECT_EQ(recorder_.events[8].time_ms, kLate);
  EXPECT_EQ(recorder_.events[0].time_ms, 0);
  EXPECT_EQ(recorder_.events[9].value, 900u);
  EXPECT_EQ(recorder_.events[10].time_cost_ms, 0u);
  EXPECT_TRUE(log.Contains(
      "<RQSE> [first_frame] first packet sub video time_cost_ms=12 time_ms=" +
      std::to_string(kLate) + " key_time_ms=" + std::to_string(kLate + 1) +
      " ssrc=2"))
      << log.All();
  // With null time pointers the ssrc follows the cost directly, with no time fields between them.
  EXPECT_TRUE(log.Contains(
      "<RQSE> [first_frame] first frame pub audio time_cost_ms=18 ssrc=8"));
}

TEST_F(RqseCallbackTest, TransportReportsOnlyWhatItHandsOn) {
  // Fixes rtc::TimeMillis() at 7000, which makes the send time expected in OnSentPacket below
  // exact.
  rtc::ScopedSimulatedClock clock(7000);
  TransportImp transport(&handle_);
  const uint8_t bytes[12] = {0x80};
  PacketOptions options;
  options.packet_id = 42;
  options.sequence_number = 300;
  options.ssrc = 1234;
  options.marker = 1;
  // No callback: nothing sent, nothing reported to the estimate.
  EXPECT_CALL(call_, OnSentPacket(_, _, _, _)).Times(0);
  EXPECT_FALSE(transport.SendRtp(bytes, sizeof(bytes), options));
  ::testing::Mock::VerifyAndClearExpectations(&call_);

  transport.SetRtpCallback(&Recorder::OnRtp, &recorder_);
  transport.SetRtcpCallback(&Recorder::OnRtcp, &recorder_);
  // Set after the earlier expectation of no calls was verified and cleared, so the two do not
  // conflict.
  EXPECT_CALL(call_, OnSentPacket(300, 1234u, 42, 7000));
  EXPECT_TRUE(transport.SendRtp(bytes, sizeof(bytes), options));
  ASSERT_EQ(recorder_.rtp.size(), 1u);
  EXPECT_EQ(recorder_.rtp[0].packet_id, 42);
  EXPECT_EQ(recorder_.rtp[0].marker, 1);
  EXPECT_EQ(recorder_.rtp[0].sequence_number, 300);

  EXPECT_TRUE(transport.SendRtcp(bytes, 4));
  // A null packet also returns true but is not handed on, so just one RTCP entry is recorded.
  EXPECT_TRUE(transport.SendRtcp(nullptr, 4));
  ASSERT_EQ(recorder_.rtcp.size(), 1u);
  EXPECT_EQ(recorder_.rtcp[0].size(), 4u);

  TransportImp orphan(nullptr);
  // The callback is registered here, so the false result comes from the null handle alone.
  orphan.SetRtpCallback(&Recorder::OnRtp, &recorder_);
  EXPECT_FALSE(orphan.SendRtp(bytes, sizeof(bytes), options));
}

}  // namespace webrtc_qos::test_rqse_callback
