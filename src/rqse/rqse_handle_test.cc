/*
 * Drives the engine handle through its rqse_ functions and checks what reaches the call beneath.
 * Most tests run against a recording call: the fixture installs a recording factory, creates a
 * handle from it, and then feeds in stream lists, estimates, packets, frames and notifications
 * under a simulated clock. The results are read from the fake streams, the handle's fields, its
 * context and the captured log. The last three tests use the real call factory instead, with real
 * threads and real waits. In both kinds the factory has to be installed before the handle is
 * created, and the handle destroyed before the factory is withdrawn.
 */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/rtc_base/event.h"
#include "base/testing/log_capture.h"
#include "core/buffer.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "rqse/call/call.h"
#include "rqse/call/call_factory.h"
#include "rqse/rqse.h"
#include "rqse/rqse_handle.h"
#include "rqse/rtp_rtcp/kolt_subscription_list.h"
#include "rqse/testing/audio_decode_callbacks.h"
#include "rqse/testing/neteq_test_decoder.h"
#include "rqse/testing/qos_bridge_fakes.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::test_rqse_handle {

using ::testing::_;

// The msid decides the stream type the engine gives a video record, so tests choose it with care.
// A min_bw left at 0 asks the engine for its own floor, which the tests see as 16000 for audio and
// 20000 for video.
rqse_pub_stream Pub(uint32_t ssrc,
                    bool audio,
                    const char* msid,
                    uint32_t def_bw,
                    uint32_t min_bw = 0) {
  // Zeroing the record first keeps the fields not set below at 0 instead of stack contents, and
  // snprintf ends the names within their arrays.
  rqse_pub_stream r{};
  r.ssrc = ssrc;
  r.is_audio = audio;
  std::snprintf(r.msid, sizeof(r.msid), "%s", msid);
  std::snprintf(r.codec, sizeof(r.codec), "%s", audio ? "opus" : "H264");
  r.def_bw = def_bw;
  r.min_bw = min_bw;
  r.W = 640;
  r.H = 360;
  r.fps = 15;
  return r;
}

// Tests that need a payload type, codec or sample rate set them on the returned record; here they
// stay 0.
rqse_sub_stream Sub(uint32_t ssrc, bool audio) {
  rqse_sub_stream r{};
  r.ssrc = ssrc;
  r.is_audio = audio;
  std::snprintf(r.msid, sizeof(r.msid), "%s", audio ? "halden_audio" : "cam");
  return r;
}

// Counts matching lines, not matches: a line that holds the text twice adds one. Tests use it
// where a message must be thinned, which a plain Contains cannot show.
size_t Count(const tavo_test::ScopedLogCapture& log, const std::string& text) {
  size_t n = 0;
  for (const std::string& l : log.lines)
    n += l.find(text) != std::string::npos;
  return n;
}

// Gives each test a new handle on a recording call. The handle is released in TearDown and not by
// a member's destructor, so the clock, the saved state and the factory are still alive while the
// engine shuts down.
class RqseHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: rqse_create takes its call from the installed factory and returns null
    // when there is none.
    rqse_set_call_factory(&factory_);
    handle_ = rqse_create();
    // A fatal failure here makes gtest skip the test body, so tests may use the handle unchecked.
    // TearDown still runs, and rqse_destroy accepts null.
    ASSERT_NE(handle_, nullptr);
    call_ = factory_.last_call;
  }
  void TearDown() override {
    rqse_destroy(handle_);
    rqse_set_call_factory(nullptr);
  }

  // Takes the list by value, so the minimums the engine writes back land in the copy; a test that
  // checks them calls rqse_update_pub_streams itself. The op values used in these tests are 0 to
  // sync to the list, 1 to add, 2 to delete, 3 to suspend, 4 to resume and 5 to update.
  void Add(std::vector<rqse_pub_stream> records, int32_t op = 1) {
    rqse_update_pub_streams(handle_, records.data(),
                            static_cast<int16_t>(records.size()), op);
  }
  testing::FakeVideoSendStream& Video(uint32_t ssrc) {
    // The at() call throws for an unknown SSRC, so a stream that was not created fails the test
    // instead of adding an empty entry.
    return *call_->video_send.at(ssrc);
  }
  // The allocator's share of the stream `ssrc` in the last pass.
  uint32_t Share(uint32_t ssrc) {
    // Only the first result_count entries belong to the last pass; anything behind them may be
    // left from an earlier one.
    for (int i = 0; i < handle_->result_count; ++i) {
      if (handle_->results[i].carried == ssrc)
        return handle_->results[i].out_stream_bps;
    }
    // A stream without an entry and a stream given nothing both read as 0, so a check for 0 does
    // not tell the two apart.
    return 0;
  }
  // Estimates arrive as the call's congestion controller reports them.
  void Estimate(uint32_t bps, uint8_t loss256, int64_t rtt) {
    // Loss is in 1/256, so 26 is about 10 percent and 192 is 0.75. Tests read the shares right
    // after this returns, with no wait.
    factory_.last_config.network_observer->OnNetworkChanged(bps, loss256, 0,
                                                            false, rtt, 0);
  }

  // Declared first, so it is constructed before the other members and destroyed after them.
  rtc::ScopedSimulatedClock clock_{100000};
  testing::ScopedRqseState state_;
  testing::RecordingCallFactory factory_;
  rqse_handle_s* handle_ = nullptr;
  // Borrowed from the handle, which owns the call: not to be used after rqse_destroy.
  testing::RecordingCall* call_ = nullptr;
};

// Does without the fixture because it needs a creation that fails, and because it checks the
// destruction itself.
TEST(RqseHandleCreateTest, NeedsAFactoryAndOwnsTheCallItMakes) {
  rqse_set_call_factory(nullptr);
  {
    tavo_test::ScopedLogCapture log;
    EXPECT_EQ(rqse_create(), nullptr);
    EXPECT_TRUE(log.Contains("<RQSE> rqse_create: no call factory"));
  }
  testing::RecordingCallFactory factory;
  // The hook sets the expectations while the call is being made. Set after rqse_create had
  // returned, they could come too late to see Start.
  factory.on_create = [](testing::RecordingCall& call) {
    EXPECT_CALL(call, Start());
    EXPECT_CALL(call, Stop());
  };
  rqse_set_call_factory(&factory);
  rqse_handle_s* h = rqse_create();
  ASSERT_NE(h, nullptr);
  // The call is given the address of the context inside the handle, so the context must stay where
  // it is for the handle's whole life.
  EXPECT_EQ(factory.last_config.context, &h->context);
  EXPECT_EQ(factory.last_config.mode, 4);
  EXPECT_EQ(factory.last_config.start_bitrate_bps, 1000000);
  EXPECT_EQ(h->context.owner.load(), h);
  // Four remote profiles, one for each video layer, and the local downlink profile are asked of
  // the factory by name.
  for (const char* name : {"remote_small", "remote_large", "remote_super",
                           "remote_screen", "local_downlink"})
    EXPECT_EQ(factory.profiles.count(name), 1u) << name;
  // Streams left at the end go with the handle (LSan would see them).
  std::vector<rqse_pub_stream> pub = {Pub(1, true, "halden_audio", 64000),
                                      Pub(2, false, "cam", 500000)};
  rqse_update_pub_streams(h, pub.data(), 2, 1);
  std::vector<rqse_sub_stream> sub = {Sub(7, true), Sub(8, false)};
  rqse_update_sub_streams(h, sub.data(), 2, 1);
  // One stream of each kind is still alive, so rqse_destroy has to hand each of the four back to
  // the call exactly once.
  EXPECT_CALL(*factory.last_call, DestroyAudioSendStream(_));
  EXPECT_CALL(*factory.last_call, DestroyVideoSendStream(_));
  EXPECT_CALL(*factory.last_call, DestroyAudioReceiveStream(_));
  EXPECT_CALL(*factory.last_call, DestroyVideoReceiveStream(_));
  rqse_destroy(h);
  rqse_set_call_factory(nullptr);

  // A null handle: every entry returns at once.
  rqse_destroy(nullptr);
  rqse_update_pub_streams(nullptr, pub.data(), 2, 1);
  int32_t delay = 0;
  EXPECT_FALSE(rqse_get_playout_delay(nullptr, &delay));
  rqse_status(nullptr, nullptr);
  on_network_changed_process(nullptr);
  // With no handle the answer is -1, the same value that later stands for no camera chosen.
  EXPECT_EQ(update_pub_by_max_profile(nullptr, nullptr, 0), -1);
}

TEST_F(RqseHandleTest, AddsOnceClampsMinimumsAndSyncsDeletes) {
  // One signal for each stream added: media type 1 for the audio stream, type 2 for the two video
  // streams. The counts cover the whole test, so a signal from the repeated list below would break
  // them.
  EXPECT_CALL(*call_, SignalChannelNetworkState(1, 0));
  EXPECT_CALL(*call_, SignalChannelNetworkState(2, 0)).Times(2);
  std::vector<rqse_pub_stream> records = {
      Pub(10, true, "halden_audio", 64000, 0),
      Pub(20, false, "halden_video_camera_large", 500000, 0),
      Pub(30, false, "halden_video_camera_small", 500000, 900000)};
  // Passes the test's own array instead of using Add, since the corrected minimums are to be read
  // from it.
  rqse_update_pub_streams(handle_, records.data(), 3, 1);
  EXPECT_EQ(call_->audio_send.size(), 1u);
  EXPECT_EQ(call_->video_send.size(), 2u);
  // The rule is written back into the caller's records.
  EXPECT_EQ(records[0].min_bw, 16000u);
  // A minimum of 0 becomes the floor of 20000, while one above the default rate is cut to it:
  // 900000 against a default of 500000 gives 500000.
  EXPECT_EQ(records[1].min_bw, 20000u);
  EXPECT_EQ(records[2].min_bw, 500000u);
  EXPECT_EQ(Video(20).starts, 1);
  // The type comes from the track name: the camera's large layer is 2 and its small layer is 1.
  EXPECT_EQ(Video(20).config.stream_type, 2);
  EXPECT_EQ(Video(30).config.stream_type, 1);
  EXPECT_EQ(handle_->context.main_audio_ssrc.load(), 10u);
  // The router's targeted padding prefers the audio stream.
  EXPECT_EQ(handle_->context.first_padding_ssrc.load(), 10u);
  // Only one padding target is filled at this point; the second stays 0 although two video streams
  // exist.
  EXPECT_EQ(handle_->context.second_padding_ssrc.load(), 0u);
  // The large stream's 500000 bps reaches its profile as 500, and exactly once, as the one-element
  // list shows.
  EXPECT_EQ(factory_.profiles["remote_large"]->thresholds,
            std::vector<int32_t>{500});

  // The same list again adds nothing.
  EXPECT_CALL(*call_, CreateAudioSendStream(_)).Times(0);
  // From here to the end of the test no stream may be created, so the suspend, resume and sync
  // calls below are held to this as well.
  EXPECT_CALL(*call_, CreateVideoSendStream(_)).Times(0);
  rqse_update_pub_streams(handle_, records.data(), 3, 1);

  // Suspending two video streams suspends the first in list order.
  std::vector<rqse_pub_stream> two = {records[2], records[1]};
  rqse_update_pub_streams(handle_, two.data(), 2, 3);
  EXPECT_TRUE(Video(30).suspended);
  EXPECT_FALSE(Video(20).suspended);
  {
    // The publication map has its own mutex, which must be held for the read. The block lets it go
    // before the next engine call, which may need it and could not take it twice.
    std::lock_guard<std::mutex> lock(handle_->context.video_map_mutex);
    EXPECT_TRUE(handle_->context.send_video_map[30].excluded);
  }
  // Resuming is given the same two records, although only the first had been suspended.
  rqse_update_pub_streams(handle_, two.data(), 2, 4);
  EXPECT_FALSE(Video(30).suspended);

  // Deleting an unknown SSRC does nothing; a sync with no list deletes all
  // and resets the call.
  std::vector<rqse_pub_stream> unknown = {Pub(99, false, "cam", 1)};
  // The count has to stay at 2: a delete goes by SSRC and leaves the other streams alone.
  rqse_update_pub_streams(handle_, unknown.data(), 1, 2);
  EXPECT_EQ(call_->video_send.size(), 2u);
  // Only the sync that empties the publication is expected to reset the call, and to do so once.
  EXPECT_CALL(*call_, Reset());
  tavo_test::ScopedLogCapture log;
  rqse_update_pub_streams(handle_, nullptr, 0, 0);
  EXPECT_TRUE(call_->audio_send.empty());
  EXPECT_TRUE(call_->video_send.empty());
  // The SSRCs kept for padding and main audio return to 0, so nothing goes on pointing at a stream
  // that is gone.
  EXPECT_EQ(handle_->context.main_audio_ssrc.load(), 0u);
  EXPECT_EQ(handle_->context.first_padding_ssrc.load(), 0u);
  EXPECT_TRUE(log.Contains("<RQSE> rqse_streams nothing to print."));
  EXPECT_TRUE(log.Contains("<RQSE> del video pub ssrc == 20"));
}

TEST_F(RqseHandleTest, RefusesASecondAudioStreamAndSkipsProfilesOfTypeZero) {
  tavo_test::ScopedLogCapture log;
  // Both audio records come in one list, so the limit has to hold within a single update and not
  // just between updates.
  Add({Pub(10, true, "halden_audio", 64000), Pub(11, true, "a2", 64000)});
  EXPECT_EQ(call_->audio_send.size(), 1u);
  EXPECT_EQ(call_->audio_send.count(10), 1u);
  EXPECT_TRUE(log.Contains("<RQSE> refuse a second audio pub stream, ssrc:11"));

  // A video record named like the audio track has no profile to update.
  Add({Pub(40, false, "halden_audio", 800000)});
  // Fatal, because Video(40) below would throw if the stream had not been made.
  ASSERT_EQ(call_->video_send.count(40), 1u);
  // The record says video, yet the name matches the audio track, and the name decides: type 0.
  EXPECT_EQ(Video(40).config.stream_type, 0);
  std::vector<rqse_pub_stream> upd = {Pub(40, false, "halden_audio", 900000)};
  rqse_update_pub_streams(handle_, upd.data(), 1, 5);
  // The update still reaches the stream itself; only the profile step is left out, and the loop
  // below finds no threshold in any profile.
  EXPECT_EQ(Video(40).reconfigures, 1);
  for (auto& [name, profile] : factory_.profiles)
    EXPECT_TRUE(profile->thresholds.empty()) << name;
}

TEST_F(RqseHandleTest, ScreenIsAlwaysPushedAndPaddedOn) {
  // The camera asks for more than the screen, 800000 against 600000, so a preference for the
  // screen cannot come from its rate.
  Add({Pub(50, false, "halden_video_camera_super", 800000),
       Pub(60, false, "halden_video_screen_share", 600000, 100000)});
  EXPECT_EQ(Video(60).config.stream_type, 4);
  EXPECT_TRUE(Video(60).config.screen);
  EXPECT_EQ(handle_->context.padding_prefer_ssrc_v.load(), 60u);
  // No estimate has arrived yet. Adding the streams is enough to set this flag and the totals
  // checked below.
  EXPECT_TRUE(handle_->context.g_rqse_is_pub_stream_have_screen.load());
  // No subscriber: the screen (reason 1) and the largest camera (reason 3)
  // are pushed, so both count in the limits.
  EXPECT_EQ(handle_->last_min_total, 100000u + 20000u);
  // The floors add up to 120000, with the camera's minimum of 0 counted as 20000, and the maxima
  // add up to 1400000.
  EXPECT_EQ(handle_->last_max_sum, 600000u + 800000u);
}

TEST_F(RqseHandleTest, TheLargestCameraIsPushedWhenNoneIs) {
  // Only the pushed stream counts: its floor and its profile.
  EXPECT_CALL(*call_, SetSendBitrateLimits(20000u, 1200000u));
  // Large and super ask for the same 1200000, so the rate alone could not choose between them; the
  // super layer has to win.
  Add({Pub(1, false, "halden_video_camera_small", 300000),
       Pub(2, false, "halden_video_camera_large", 1200000),
       Pub(3, false, "halden_video_camera_super", 1200000)});
  // The three rates come to 2700000, which this estimate would cover. The zero shares therefore
  // come from the streams not being pushed, not from a lack of bandwidth.
  Estimate(3000000, 0, 50);
  EXPECT_EQ(Share(1), 0u);
  EXPECT_EQ(Share(2), 0u);
  EXPECT_GT(Share(3), 0u);
}

TEST_F(RqseHandleTest, AnEqualEstimateStartsNoPass) {
  Add({Pub(2, false, "halden_video_camera_large", 1000000)});
  int feeds = 0;
  // Allows any number of feeds and counts them in the lambda, so the test can check the count
  // after each estimate.
  EXPECT_CALL(Video(2).control, UpdateVidoDynamicInfo(_))
      .WillRepeatedly([&feeds](const VideoDynamicInfo& info) {
        ++feeds;
        EXPECT_EQ(info.bitrate_bps, 800000u);
      });
  Estimate(800000, 26, 80);
  EXPECT_EQ(feeds, 1);
  // Rate, loss and RTT are all unchanged, which is what keeps the pass from running; tests that
  // need another pass alter the rate by 1.
  Estimate(800000, 26, 80);
  EXPECT_EQ(feeds, 1);
  uint32_t bps;
  float loss;
  int64_t rtt;
  rqse_get_network_figures(handle_, &bps, &loss, &rtt);
  EXPECT_EQ(bps, 800000u);
  // The handle keeps the loss as a fraction: 26 / 256 is about 0.102.
  EXPECT_FLOAT_EQ(loss, 26 / 256.0f);
  EXPECT_EQ(rtt, 80);
}

TEST_F(RqseHandleTest, DownlinkCapHoldsForFourSeconds) {
  Add({Pub(2, false, "halden_video_camera_large", 1000000),
       Pub(4, false, "halden_video_screen_share", 1000000)});
  // 400 kbps for the large layer. The limit of 360000 checked below is nine tenths of that in bps.
  handle_->context.r_lrg = 400;
  // A figure of 0 does not cap the screen at nothing: its share still has to pass 360000.
  handle_->context.r_scr = 0;
  handle_->context.last_upstream_info_ms = clock_.TimeMs();
  // The figures are now 3999 ms old and still count; one more millisecond makes them 4000 ms old
  // and ends the cap.
  clock_.AdvanceMs(3999);
  Estimate(5000000, 0, 50);
  EXPECT_LE(Share(2), 360000u);
  EXPECT_GT(Share(4), 360000u);
  clock_.AdvanceMs(1);
  // One bps more than before, since an equal estimate would start no pass and leave the old shares
  // in place.
  Estimate(5000001, 0, 50);
  EXPECT_GT(Share(2), 360000u);
}

TEST_F(RqseHandleTest, NetChangeAtMostEveryTenSecondsAndNotOnLongRtt) {
  gray_switches.net_change_mode_param = 2;
  gray_switches.net_change_loss_threshold = 1;
  // Static because the callback is a plain function pointer and its lambda cannot capture. It is
  // cleared at once, as a static keeps its contents when the test is repeated in one process.
  static std::vector<uint32_t> modes;
  modes.clear();
  rqse_set_net_change_callback(
      handle_,
      [](void*, uint32_t mode) -> int64_t {
        modes.push_back(mode);
        return 0;
      },
      nullptr);
  for (int i = 0; i < 250; ++i) {  // 25 s of estimates at 0.75 loss
    // Each round is 100 ms and a slightly different rate, so every estimate counts as new.
    clock_.AdvanceMs(100);
    Estimate(500000 + i, 192, 200);
  }
  // With at least ten seconds between calls, 25 s have room for three: one near the start, one
  // about ten seconds later and one about twenty seconds later.
  EXPECT_EQ(modes, (std::vector<uint32_t>{1, 1, 1}));
  modes.clear();
  // Lets the ten-second limit run out first, so that the silence below can only come from the RTT
  // of 1000, the one condition that differs from the first loop.
  clock_.AdvanceMs(20000);
  for (int i = 0; i < 250; ++i) {
    clock_.AdvanceMs(100);
    Estimate(500000 + i, 192, 1000);
  }
  EXPECT_TRUE(modes.empty());
}

TEST_F(RqseHandleTest, AFifthVideoStreamIsMadeButGetsNoShare) {
  tavo_test::ScopedLogCapture log;
  // The audio stream has the lowest SSRC and is added first, which lets the status check below
  // show that the order there is not by SSRC or by arrival.
  std::vector<rqse_pub_stream> records = {Pub(1, true, "halden_audio", 64000)};
  for (uint32_t ssrc = 2; ssrc <= 6; ++ssrc)
    records.push_back(Pub(ssrc, false, "halden_video_screen_share", 400000));
  Add(records);
  EXPECT_EQ(call_->video_send.size(), 5u);
  EXPECT_TRUE(log.Contains("<RQSE> pub too many video stream: ssrc:6, size:4"));
  // Two estimates that differ, hence two passes, while the line about the left-out stream may
  // appear just once.
  Estimate(10000000, 0, 20);
  Estimate(10000001, 0, 20);
  // Four video streams and the audio stream fill the five result slots; the fifth video stream has
  // none.
  EXPECT_EQ(handle_->result_count, 5);
  EXPECT_GT(Share(5), 0u);
  EXPECT_EQ(Share(6), 0u);
  EXPECT_EQ(Count(log, "video stream(s) past the fourth"), 1u);

  rqse_status_info info;
  rqse_status(handle_, &info);
  // Status lists the four video streams that take part, then the audio stream. SSRC 6 is absent.
  const uint32_t expected[5] = {2, 3, 4, 5, 1};
  for (int k = 0; k < 5; ++k)
    EXPECT_EQ(info.pub[k].ssrc, expected[k]) << k;
  EXPECT_EQ(info.pub[4].is_audio, 1);
  // Without receive streams there is no array, so nothing has to be freed here.
  EXPECT_EQ(info.sub, nullptr);
}

TEST_F(RqseHandleTest, StatusFillsEveryCallAndPacesItsLines) {
  Add({Pub(2, false, "halden_video_camera_large", 1000000)});
  // The audio stream stands first in the list, so that video first in the status shows a real
  // reordering.
  std::vector<rqse_sub_stream> sub = {Sub(7, true), Sub(8, false),
                                      Sub(9, false)};
  rqse_update_sub_streams(handle_, sub.data(), 3, 1);
  EXPECT_EQ(call_->receive.at(8)->starts, 1);
  Estimate(900000, 0, 40);
  // 870000 differs from the estimate of 900000 on purpose: twcc_bwe has to come from the call's
  // statistics, while the RTT of 40 comes from the estimate.
  ON_CALL(*call_, GetStats(_)).WillByDefault([](Call::Stats* s) {
    s->bandwidth_estimate_bps = 870000;
    s->send_packets = 77;
  });
  Video(2).stats.src_bw = 500000;

  tavo_test::ScopedLogCapture log;
  for (int i = 0; i < 2; ++i) {
    // Left uninitialised, so each field checked below must have been written by this very call,
    // including the second one that logs nothing.
    rqse_status_info info;
    rqse_status(handle_, &info);
    EXPECT_EQ(info.twcc_bwe, 870000u);
    EXPECT_EQ(info.send_packets, 77u);
    EXPECT_EQ(info.rtt, 40);
    EXPECT_EQ(info.pub[0].src_bw, 500000u);
    // Fatal, because the array is indexed next.
    ASSERT_EQ(info.sub_count, 3);
    EXPECT_EQ(info.sub[0].ssrc, 8u);  // video first, then audio
    EXPECT_EQ(info.sub[2].ssrc, 7u);
    EXPECT_EQ(info.sub[2].is_audio, 1);
    // The caller owns the array and gives it back with free, once for each status call.
    std::free(info.sub);
    clock_.AdvanceMs(100);
  }
  EXPECT_EQ(Count(log, "rqse_status [twcc_bwe:870 "), 1u);
  EXPECT_EQ(Count(log, "rqse_status [pub V0 ssrc:2"), 1u);
  // Both status calls reset the stream's statistics, also the one whose lines were held back.
  EXPECT_EQ(Video(2).resets, 2);

  // A bad network: about once a second.
  ON_CALL(*call_, IsNetworkOk()).WillByDefault(::testing::Return(false));
  // Thirty calls 100 ms apart cover three seconds. The capture still holds the line from the first
  // loop, so a total of 3 to 5 means 2 to 4 new lines.
  for (int i = 0; i < 30; ++i) {
    rqse_status_info info;
    rqse_status(handle_, &info);
    std::free(info.sub);
    clock_.AdvanceMs(100);
  }
  EXPECT_GE(Count(log, "rqse_status [twcc_bwe:"), 3u);
  EXPECT_LE(Count(log, "rqse_status [twcc_bwe:"), 5u);

  // Deleting a receive stream; a sync keeps only the listed one.
  std::vector<rqse_sub_stream> keep = {Sub(9, false)};
  // Op 0 makes the list the whole truth: streams 7 and 8 are missing from it and go.
  rqse_update_sub_streams(handle_, keep.data(), 1, 0);
  EXPECT_EQ(call_->receive.size(), 1u);
  EXPECT_EQ(call_->receive.count(9), 1u);
}

TEST_F(RqseHandleTest, ConfigurationReadsOnlyItsTypesFields) {
  // Each step starts from a zeroed record and sets a field that belongs to another type, which
  // must leave the context as it was.
  rqse_config c{};
  c.type = RQSE_CONFIG_CLIENT;
  c.role = 1;
  c.profile = 2;
  c.duv_mode = 1;  // not read by type 1
  rqse_set_config(handle_, c);
  EXPECT_EQ(handle_->context.client_role.load(), 1);
  EXPECT_EQ(handle_->context.duv_mode.load(), 0);
  EXPECT_EQ(handle_->context.audio_track_name, "halden_audio");

  c = rqse_config{};
  c.type = RQSE_CONFIG_DUV_MODE;
  c.duv_mode = 1;
  rqse_set_config(handle_, c);
  // Duv mode raises the resend age from 1500 to 10000 ms; setting the mode back to 0 further down
  // has to restore it along with the track names.
  EXPECT_EQ(handle_->context.max_resend_age_ms.load(), 10000);
  Add({Pub(1, true, "duv audio", 64000), Pub(2, false, "duv video", 900000)});
  // The duv names now take the place of the default ones in choosing the type: 0 for the audio
  // track, 2 for the large camera.
  EXPECT_EQ(call_->audio_send.at(1)->config.stream_type, 0);
  EXPECT_EQ(Video(2).config.stream_type, 2);

  // Plain mode is duv_mode 2: the names of duv mode.
  c.duv_mode = 2;
  rqse_set_config(handle_, c);
  EXPECT_EQ(handle_->context.duv_mode.load(), 2);
  EXPECT_EQ(handle_->context.video_track_name_large, "duv video");
  c.duv_mode = 0;
  rqse_set_config(handle_, c);
  EXPECT_EQ(handle_->context.video_track_name_large,
            "halden_video_camera_large");
  EXPECT_EQ(handle_->context.max_resend_age_ms.load(), 1500);

  c = rqse_config{};
  c.type = RQSE_CONFIG_AUDIO;
  c.dtx = 1;
  c.engine_mode = 3;
  c.role = 9;  // not read by type 2
  rqse_set_config(handle_, c);
  EXPECT_EQ(handle_->context.dtx.load(), 1);
  EXPECT_EQ(handle_->context.engine_mode.load(), 3);
  // Still the 1 from the first step, although this record carried 9.
  EXPECT_EQ(handle_->context.client_role.load(), 1);

  // Several settings share one 64-bit value. Here the low 32 bits hold 1, the video quality mode,
  // and the bits from 32 up hold 2, the quality-first value.
  rqse_set_perf_config(handle_, (uint64_t{2} << 32) | 1);
  EXPECT_EQ(handle_->context.video_quality_first.load(), 2);
  EXPECT_EQ(handle_->context.enable_video_quality_mode.load(), 1);
  // Further up, bit 40 turns the bitrate bypass on and the bits from 48 up give the fixed audio
  // RED count, here 2.
  rqse_set_perf_config(handle_, (uint64_t{2} << 48) | (uint64_t{1} << 40) | 2);
  EXPECT_EQ(handle_->context.bypass_bitrate_control.load(), 1);
  EXPECT_EQ(handle_->context.fix_audio_red.load(), 2);
}

TEST_F(RqseHandleTest, ApiEventsParticipantsGopAndDelays) {
  // The count travels in the pointer argument itself; it is a number and not an address, so it is
  // never read through.
  auto participants = [this](uintptr_t n) {
    rqse_api_event(handle_, 3, reinterpret_cast<void*>(n), 0, 0, 0);
  };
  participants(5);
  // The clock stands still between the event and this line, so this is exactly the time the event
  // recorded.
  const int64_t first = clock_.TimeMs();
  clock_.AdvanceMs(100);
  participants(0);
  // A count of 0 leaves the recorded time alone; the next count above 0 is what replaces it.
  EXPECT_EQ(handle_->participant_time_ms.load(), first);
  participants(3);
  EXPECT_EQ(handle_->participant_time_ms.load(), first + 100);

  // Participants for 10001 ms: the largest camera is no longer pushed.
  Add({Pub(2, false, "halden_video_camera_large", 1000000)});
  // One entry of type 2 stands for the published large camera, so index 0 is the expected answer
  // and reason 3 marks it as pushed for being the largest.
  qos_bw_alloc_stream d[1] = {};
  d[0].type = 2;
  EXPECT_EQ(update_pub_by_max_profile(handle_, d, 1), 0);
  EXPECT_EQ(d[0].in_push_reason, 3);
  // The participants have now been there for 10001 ms, just over ten seconds.
  clock_.AdvanceMs(10001);
  // Cleared because the first call wrote 3; otherwise the old value would hide whether the second
  // call left the field alone.
  d[0].in_push_reason = 0;
  EXPECT_EQ(update_pub_by_max_profile(handle_, d, 1), -1);
  EXPECT_EQ(d[0].in_push_reason, 0);

  // Events 1 and 2 both send the same figures to the control, hence two calls.
  EXPECT_CALL(Video(2).control, SetGopInfo(3000, 1000)).Times(2);
  rqse_api_event(handle_, 1, nullptr, 0, 0, 0);
  rqse_api_event(handle_, 2, nullptr, 0, 0, 0);

  int32_t delay = 0;
  // The delays start at -1, which the getters report as not known by returning false.
  EXPECT_FALSE(rqse_get_playout_delay(handle_, &delay));
  // Has to come from malloc, because event 4 passes ownership and the engine frees it. The record
  // must not be touched after the call.
  auto* record = static_cast<rqse_audio_device_info*>(
      std::malloc(sizeof(rqse_audio_device_info)));
  record->playout_delay = 40;
  // -1 means no figure, so the record delay stays unknown although it came in the same record as a
  // valid playout delay.
  record->record_delay = -1;
  rqse_api_event(handle_, 4, record, 0, 0, 0);  // the engine frees it
  EXPECT_TRUE(rqse_get_playout_delay(handle_, &delay));
  EXPECT_EQ(delay, 40);
  EXPECT_FALSE(rqse_get_record_delay(handle_, &delay));
  // An event without a record must do no harm.
  rqse_api_event(handle_, 4, nullptr, 0, 0, 0);
}

TEST_F(RqseHandleTest, StrategiesReachTheUserOnTheWorkerQueue) {
  // Shared between the test thread and the worker queue. The event resets itself after a wait, so
  // one object serves both waits; the callbacks write their results before they set it.
  struct Seen {
    rtc::Event done{false, false};
    bool on_queue = false;
    uint8_t bytes[12] = {};
    rqse_video_status_strategy status{};
  };
  // The second callback is registered without user data and cannot capture, so it finds the object
  // through this pointer.
  static Seen* seen;
  Seen s;
  seen = &s;
  rqse_set_audio_strategy_callback(
      handle_,
      [](void* data, uint32_t, const rqse_audio_strategy* r) {
        auto* seen_here = static_cast<Seen*>(data);
        // Copies the raw bytes, so the checks below test the record's layout and not just its
        // field values.
        std::memcpy(seen_here->bytes, r, sizeof(seen_here->bytes));
        seen_here->done.Set();
      },
      &s);
  Add({Pub(1, true, "halden_audio", 64000)});
  auto& control = call_->audio_send.at(1)->control;
  {
    std::lock_guard<std::mutex> lock(control.mutex);
    // The next update of the control returns this: 48000 as the bitrate, 2 as the RED count and
    // 24000 as the RED bitrate.
    control.next = std::make_unique<AudioDynamicControl::UpdateResult>(
        AudioDynamicControl::UpdateResult{1, 48000, 2, 24000});
  }
  // The estimate starts the pass, which asks the audio control; the result then travels through
  // the worker queue to the callback.
  Estimate(700000, 0, 30);
  ASSERT_TRUE(s.done.Wait(20000));
  EXPECT_EQ(s.bytes[9], 2);  // the red count in the tenth byte
  uint32_t bitrate;
  // A memcpy reads the four bytes at offset 4 without relying on the byte array's alignment.
  std::memcpy(&bitrate, s.bytes + 4, 4);
  EXPECT_EQ(bitrate, 48000u);
  // The RED count goes to the context, where other parts of the engine can read it, and the RED
  // bitrate is kept in the handle.
  EXPECT_EQ(handle_->context.tar_red.load(), 2);
  EXPECT_EQ(handle_->tar_red_br, 24000);
  {
    std::lock_guard<std::mutex> lock(control.mutex);
    ASSERT_FALSE(control.infos.empty());
    EXPECT_EQ(control.infos.back().bw, 700000u);
    EXPECT_EQ(control.infos.back().r_rtt, -1);  // no upstream figures yet
  }

  // The video dynamic observer: status records on the worker queue.
  rqse_set_video_status_strategy_callback(
      handle_,
      [](void*, uint32_t ssrc, const rqse_video_status_strategy* r) {
        seen->status = *r;
        seen->status.ssrc = ssrc;
        seen->done.Set();
      },
      nullptr);
  UpdateStatusResult result;
  result.br = 300000;
  result.fast_qp = 7;
  // Called directly with an SSRC that was never published: the observer passes it on all the same,
  // as an argument beside the record.
  handle_->video_observer->OnVideoStatusStrategy(9, result);
  ASSERT_TRUE(s.done.Wait(20000));
  EXPECT_EQ(s.status.ssrc, 9u);
  EXPECT_EQ(s.status.br, 300000u);
  EXPECT_EQ(s.status.fast_qp, 7);
  // A bandwidth-pass request runs the pass on the worker queue.
  handle_->video_observer->OnTriggerBWStragtegy(9);
  // Waits for the queued pass, so it does not run into the end of the test.
  call_->Flush();
}

// A frame of `size` bytes in a buffer the test owns.
class TestFrame {
 public:
  // The bytes are zeroed, since the tests look at sizes and header fields and not at the contents.
  explicit TestFrame(int32_t size, uint32_t type = 1)
      : bytes_(new uint8_t[size]()),
        buffer_(new avbase::ReferCountedObject<avbase::Buffer>(bytes_,
                                                               size,
                                                               true,
                                                               true)) {
    // This reference belongs to the test and is dropped in the destructor, so the buffer outlives
    // a send whatever the engine does with its own references.
    buffer_->AddRef();
    frame_ = rqse_video_frame{};
    frame_.buffer = buffer_;
    frame_.width = 640;
    frame_.height = 360;
    // Not a whole number of milliseconds, so that the conversion has to show its rounding:
    // 123456789 us becomes 123456 ms.
    frame_.capture_time_us = 123456789;
    frame_.codec_type = 2;
    frame_.frame_type = type;
    frame_.pic_id = 77;
    frame_.temp_idx = 1;
    // The field carries the rotation in degrees, both into the engine here and out of it for
    // pulled frames.
    frame_.reserved = 90;
  }
  ~TestFrame() { buffer_->Release(); }
  const rqse_video_frame* get() const { return &frame_; }

 private:
  uint8_t* bytes_;
  avbase::Buffer* buffer_;
  rqse_video_frame frame_;
};

TEST_F(RqseHandleTest, SendVideoHandsTheImageOnOrRefuses) {
  Add({Pub(2, false, "halden_video_camera_large", 1000000),
       Pub(4, false, "halden_video_screen_share", 1000000)});
  const TestFrame key(1000, 1);
  const TestFrame delta(300, 2);
  EXPECT_TRUE(rqse_send_video(handle_, 2, key.get()));
  EXPECT_TRUE(rqse_send_video(handle_, 4, delta.get()));
  ASSERT_EQ(Video(2).images.size(), 1u);
  const EncodedImage& image = Video(2).images[0];
  EXPECT_EQ(image.length, 1000u);
  EXPECT_EQ(image.capture_time_ms, 123456);
  // The timestamp is taken from the rounded milliseconds and not from the microseconds: 123456 *
  // 90 is 11111040.
  EXPECT_EQ(image.timestamp, 123456u * 90);  // the 90 kHz video clock
  EXPECT_EQ(image.frame_type, EncodedImage::kKey);
  EXPECT_EQ(image.rotation, 90);
  EXPECT_EQ(image.content_type, 0);
  // The sender is given no quantiser, and -1 says so.
  EXPECT_EQ(image.qp, -1);
  EXPECT_EQ(Video(2).headers[0].pic_id, 77);
  EXPECT_TRUE(Video(2).headers[0].key);
  // The very pointer that was passed in, not a copy, so it is good only while the caller's frame
  // lives.
  EXPECT_EQ(Video(2).extras[0], key.get());  // the engine's frame record
  EXPECT_EQ(Video(4).images[0].frame_type, EncodedImage::kDelta);
  EXPECT_EQ(Video(4).images[0].content_type, 1);  // screen

  // Unknown stream, null handle or frame: false, never -1 read as true.
  EXPECT_FALSE(rqse_send_video(handle_, 3, key.get()));
  EXPECT_FALSE(rqse_send_video(nullptr, 2, key.get()));
  EXPECT_FALSE(rqse_send_video(handle_, 2, nullptr));

  // The dynamic control holds the stream back, unless bypassed.
  VideoDynamicControl::Status held;
  held.allowed = 0;
  // WillOnce also requires that the control is asked a single time for the frame.
  EXPECT_CALL(Video(2).control, GetStatus()).WillOnce(::testing::Return(held));
  tavo_test::ScopedLogCapture log;
  EXPECT_FALSE(rqse_send_video(handle_, 2, key.get()));
  EXPECT_TRUE(log.Contains("<RQSE> stream not avaliable::  ssrc 2 pic_id 77"));
  // Bit 40 switches the bypass on, after which the control must not even be asked, as the
  // expectation below demands.
  rqse_set_perf_config(handle_, (uint64_t{1} << 40) | 2);
  EXPECT_CALL(Video(2).control, GetStatus()).Times(0);
  EXPECT_TRUE(rqse_send_video(handle_, 2, key.get()));

  // Suspended: refused with its line.
  std::vector<rqse_pub_stream> r = {Pub(2, false, "x", 1)};
  // The name and rate differ from the published ones: a suspend finds its stream by SSRC.
  rqse_update_pub_streams(handle_, r.data(), 1, 3);
  // The bypass is still on, so it lifts the control's refusal but not a suspension.
  EXPECT_FALSE(rqse_send_video(handle_, 2, key.get()));
  EXPECT_TRUE(log.Contains(
      "<RQSE> stream suspended::  ssrc 2 pic_id 77 temp_idx 1 frame_type 1"));
}

TEST_F(RqseHandleTest, SendAudioToTheOneAudioStream) {
  Add({Pub(1, true, "halden_audio", 64000)});
  rqse_audio_frame frame{};
  frame.timestamp = 960;
  // Moves the clock away from the moment the stream was made, so the send time checked below must
  // have been set by the send itself.
  clock_.AdvanceMs(5);
  EXPECT_TRUE(rqse_send_audio(handle_, 1, frame));
  EXPECT_FALSE(rqse_send_audio(handle_, 2, frame));
  EXPECT_FALSE(rqse_send_audio(nullptr, 1, frame));
  EXPECT_EQ(call_->audio_send.at(1)->last_send_ms.load(), clock_.TimeMs());
  std::vector<rqse_pub_stream> r = {Pub(1, true, "halden_audio", 64000)};
  rqse_update_pub_streams(handle_, r.data(), 1, 3);
  EXPECT_TRUE(call_->audio_send.at(1)->suspended);
  EXPECT_FALSE(rqse_send_audio(handle_, 1, frame));
  // Of the four calls only the first was accepted, and its timestamp went through unchanged.
  EXPECT_EQ(call_->audio_send.at(1)->timestamps, std::vector<uint32_t>{960});
}

TEST_F(RqseHandleTest, ReceivedPacketsReachTheCallChecked) {
  struct Case {
    size_t length;
    bool padded;
    uint8_t for_bwe;
    uint8_t from_cache;
    int delivered_length;  // -1: dropped
  };
  // The first four rows set the length limits: 12 bytes, a bare RTP header, is too short and 13 is
  // enough, while 1501 passes and 10001 does not. The other three show padding being cut, except
  // for a packet meant for bandwidth estimation, where the padding is part of what is measured.
  const Case kCases[] = {
      {12, false, 0, 0, -1},     {13, false, 0, 0, 13},
      {1501, false, 0, 0, 1501}, {10001, false, 0, 0, -1},
      {100, true, 0, 0, 90},     {100, true, 1, 0, 100},
      {100, true, 0, 1, 90},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.length << " padded " << c.padded
                                      << " bwe " << int{c.for_bwe});
    std::vector<uint8_t> packet(c.length, 0);
    // 0x80 is RTP version 2; 0xa0 is the same with the padding bit 0x20.
    packet[0] = c.padded ? 0xa0 : 0x80;
    // RTP keeps the padding length in the last byte: 100 bytes with a final 10 leave 90 to
    // deliver.
    packet.back() = c.padded ? 10 : 0;
    rqse_rtp_desc desc{2, c.for_bwe, c.from_cache, 0};
    if (c.delivered_length < 0) {
      EXPECT_CALL(*call_, DeliverRtp(_, _, _, _, _, _)).Times(0);
    } else {
      // The arrival time is in microseconds, and it can be matched exactly because the simulated
      // clock does not move by itself.
      EXPECT_CALL(*call_,
                  DeliverRtp(2, packet.data(), size_t(c.delivered_length),
                             clock_.TimeMs() * 1000, c.for_bwe != 0,
                             c.from_cache != 0));
    }
    // The buffer has to be writable: when padding is cut, the engine clears the padding bit in the
    // caller's own bytes.
    rqse_add_rtp(handle_, packet.data(), packet.size(), &desc);
    // The padding bit goes with the padding.
    if (c.padded && !c.for_bwe)
      EXPECT_EQ(packet[0], 0x80);
    ::testing::Mock::VerifyAndClearExpectations(call_);
  }
  uint8_t rtcp[8] = {0x80, 200};
  EXPECT_CALL(*call_, DeliverRtcp(0, rtcp, 8u));
  // Without a description the packet is delivered as media type 0.
  rqse_add_rtcp(handle_, rtcp, sizeof(rtcp), nullptr);
  rqse_add_rtp(nullptr, rtcp, sizeof(rtcp), nullptr);

  tavo_test::ScopedLogCapture log;
  int seed = 0;
  rqse_audio_encoded_frame encoded{};
  EXPECT_EQ(rqse_audio_decode(handle_, 5, &encoded, nullptr), -1);
  EXPECT_TRUE(log.Contains("<RQSE> audio_decode_cb is null, ssrc:5"));
  rqse_set_audio_decode_callback(
      handle_,
      [](void* data, uint32_t ssrc, const rqse_audio_encoded_frame*,
         rqse_audio_decoded_frame*) -> int64_t {
        // Returning the sum proves that both the user data and the SSRC arrived: 0 + 5 is 5.
        return *static_cast<int*>(data) + ssrc;
      },
      &seed);
  EXPECT_EQ(rqse_audio_decode(handle_, 5, &encoded, nullptr), 5);
  // The callback would have returned 5, so -1 shows that a null frame stops before it.
  EXPECT_EQ(rqse_audio_decode(handle_, 5, nullptr, nullptr), -1);
}

TEST_F(RqseHandleTest, NotificationsSetTheFlagsAndTheSubscriptions) {
  Add({Pub(2, false, "halden_video_camera_large", 1000000),
       Pub(3, false, "halden_video_camera_small", 300000)});
  // The fakes answer with a fixed verdict, so each flag can be traced to its own profile: the
  // small layer's turns false while the large layer's stays true.
  factory_.profiles["remote_small"]->ok = false;
  factory_.profiles["local_downlink"]->ok = false;
  notify_event_info up{};
  up.upstream.rtt_ms = 80;
  // Event type 1 carries the upstream figures, type 2 the downstream ones and type 4 the list of
  // subscribed video labels.
  rqse_on_notify(handle_, static_cast<notify_event_type>(1), up);
  EXPECT_FALSE(handle_->context.is_small_ok.load());
  EXPECT_TRUE(handle_->context.is_large_ok.load());
  notify_event_info down{};
  rqse_on_notify(handle_, static_cast<notify_event_type>(2), down);
  EXPECT_FALSE(handle_->context.is_downlink_ok.load());

  // The large stream is subscribed: the small one is excluded from padding
  // and only the large one is pushed.
  char label[] = "halden_video_camera_large";
  // The notification takes non-const strings, hence a writable array and not a literal.
  char* labels[] = {label};
  notify_event_info sub{};
  sub.video_sub.labels = labels;
  sub.video_sub.count = 1;
  tavo_test::ScopedLogCapture log;
  rqse_on_notify(handle_, static_cast<notify_event_type>(4), sub);
  EXPECT_TRUE(log.Contains("kNotifyEventVideoSub, sub changed"));
  {
    std::lock_guard<std::mutex> lock(handle_->context.video_map_mutex);
    EXPECT_FALSE(handle_->context.send_video_map[2].excluded);
    EXPECT_TRUE(handle_->context.send_video_map[3].not_pushing);
    EXPECT_TRUE(handle_->context.send_video_map[3].excluded);
  }
  EXPECT_EQ(handle_->context.padding_prefer_ssrc_v.load(), 2u);
  // This would cover both streams, 1300000 together, so the small one's zero share comes from
  // having no subscriber.
  Estimate(2000000, 0, 30);
  EXPECT_GT(Share(2), 0u);
  EXPECT_EQ(Share(3), 0u);
}

TEST_F(RqseHandleTest, StreamModeOnlyForRoleOneWithAProfile) {
  rqse_gray_config gray{};
  rqse_update_gray_config(handle_, nullptr, gray);
  EXPECT_EQ(handle_->context.stream_mode.load(), 0);
  gray_switches.enable_stream_mode_option = true;
  struct Case {
    int32_t role, profile, stream_mode;
  };
  // The case that turns the mode on comes first, so the next two also show it being switched off
  // again, not merely left alone.
  for (const Case& k : {Case{1, 1, 1}, Case{1, 0, 0}, Case{2, 1, 0}}) {
    rqse_config c{};
    c.type = RQSE_CONFIG_CLIENT;
    c.role = k.role;
    c.profile = k.profile;
    rqse_set_config(handle_, c);
    EXPECT_EQ(handle_->context.stream_mode.load(), k.stream_mode)
        << k.role << " " << k.profile;
  }
}

TEST_F(RqseHandleTest, PulledAudioIsSamplesZerosOrNothing) {
  std::vector<rqse_sub_stream> sub = {Sub(7, true)};
  sub[0].spl_rt = 48000;
  rqse_update_sub_streams(handle_, sub.data(), 1, 1);
  testing::FakeReceiveStream& stream = *call_->receive.at(7);
  struct Case {
    int result;
    bool muted;
    int sample;  // -1: no frame
  };
  // The three outcomes of a pull: decoded samples, a muted block that must come as zeros, and a
  // failure that gives no frame.
  for (const Case& c :
       {Case{0, false, 7}, Case{0, true, 0}, Case{-1, false, -1}}) {
    stream.pull_result = c.result;
    stream.pull_muted = c.muted;
    rqse_pulled_audio* f = rqse_get_audio_frame(handle_, 7);
    if (c.sample < 0) {
      EXPECT_EQ(f, nullptr);
      continue;
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->ssrc, 7u);
    EXPECT_EQ(f->sample_rate, 48000u);
    EXPECT_EQ(f->channels, 2);
    EXPECT_EQ(f->samples_per_channel, 480u);
    // 480 samples in each of 2 channels at 2 bytes make 1920 bytes; 480 samples at 48000 Hz are 10
    // ms.
    ASSERT_EQ(f->buffer->size(), 1920);
    const int16_t* pcm = reinterpret_cast<const int16_t*>(f->buffer->payload());
    EXPECT_EQ(pcm[0], c.sample);
    // The last of the 960 samples, so the fill is checked at both ends.
    EXPECT_EQ(pcm[959], c.sample);
    rqse_release_audio_frame(f);  // LSan: the buffer and the record go
  }
  EXPECT_EQ(rqse_get_audio_frame(handle_, 8), nullptr);
  EXPECT_EQ(rqse_get_audio_frame(nullptr, 7), nullptr);
}

// A frame the video stream hands out becomes a record whose buffer took the
// frame's bytes; key, delta and other image types map to 1, 2 and 0.
TEST_F(RqseHandleTest, PulledVideoFramesCarryTheStreamsFrame) {
  std::vector<rqse_sub_stream> sub = {Sub(7, true), Sub(8, false)};
  rqse_update_sub_streams(handle_, sub.data(), 2, 1);
  testing::FakeReceiveStream& stream = *call_->receive.at(8);
  struct Case {
    int32_t image_type;
    uint32_t frame_type;
    size_t length;
  };
  const Case cases[] = {{EncodedImage::kKey, 1, 3000},
                        {EncodedImage::kDelta, 2, 17},
                        {EncodedImage::kEmpty, 0, 0}};
  for (const Case& c : cases) {
    PulledVideoFrame f;
    // One spare byte keeps the allocation larger than the frame, so a record that took the size
    // instead of the length would show.
    f.bitstream.reset(new uint8_t[c.length + 1]);
    // The pattern depends on the length as well as the position, so bytes from another frame would
    // not match.
    for (size_t i = 0; i < c.length; ++i)
      f.bitstream[i] = static_cast<uint8_t>(i * 13 + c.length);
    f.image.buffer = f.bitstream.get();
    f.image.length = c.length;
    f.image.size = c.length + 1;
    f.image.frame_type = c.image_type;
    f.image.encoded_width = 1280;
    f.image.encoded_height = 720;
    f.image.timestamp = 0xfffffff0u;  // 90 kHz: beyond 32 bits once in us
    f.image.rotation = 90;
    f.image.qp = 27;
    f.image.content_type = 1;
    f.image.complete_frame = true;
    f.codec_type = kVideoCodecH264;
    f.codec_specific.codecSpecific.H264.temporal_id = 2;
    f.codec_specific.codecSpecific.H264.non_stand_scc = 1;
    f.codec_specific.codecSpecific.H264.non_stand_rcc = 1;
    // Beyond 32 bits, as is the 64-bit rpsi further down: a narrower field on the way would lose
    // it.
    f.render_time_ms = 1ll << 36;
    f.picture_id = 65534;
    // Moves the bytes to the stream. From there they pass to the pulled record, which frees them
    // when it is released.
    stream.frames.push_back(std::move(f));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame_type);
    rqse_video_frame* v = rqse_get_video_frame(handle_, 8);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->ssrc, 8u);
    EXPECT_EQ(v->frame_type, c.frame_type);
    EXPECT_EQ(v->width, 1280);
    EXPECT_EQ(v->height, 720);
    EXPECT_EQ(v->codec_type, 2u);
    // 4294967280 / 90 is 47721858.666 ms; in microseconds the fraction is kept down to 666, which
    // 32-bit arithmetic could not hold.
    EXPECT_EQ(v->capture_time_us, 47721858666);  // 0xfffffff0 / 90 ms
    EXPECT_EQ(v->reserved, 90u);
    EXPECT_EQ(v->temp_idx, 2);
    // The picture id uses all 16 bits and must not come out negative.
    EXPECT_EQ(v->value16, 65534);
    EXPECT_EQ(v->render_time_ms, 1ll << 36);
    EXPECT_EQ(v->qp, 27u);
    EXPECT_EQ(v->content_type, 1u);
    EXPECT_EQ(v->complete, 1);
    EXPECT_EQ(v->scc, 1);
    EXPECT_EQ(v->rcc, 1);
    ASSERT_NE(v->buffer, nullptr);
    // The buffer has the frame's length. For the empty frame it is still there, with a size of 0.
    ASSERT_EQ(v->buffer->size(), static_cast<int32_t>(c.length));
    for (size_t i = 0; i < c.length; ++i)
      ASSERT_EQ(v->buffer->payload()[i],
                static_cast<uint8_t>(i * 13 + c.length));
    rqse_release_video_frame(v);  // LSan: the adopted bytes go with it
  }
  EXPECT_EQ(rqse_get_video_frame(handle_, 8), nullptr);  // none ready
  // Three frames and the one pull that found nothing.
  EXPECT_EQ(stream.pulls, 4);
  EXPECT_EQ(rqse_get_video_frame(handle_, 7), nullptr);  // audio stream
  EXPECT_EQ(rqse_get_video_frame(handle_, 9), nullptr);  // unknown
  EXPECT_EQ(rqse_get_video_frame(nullptr, 8), nullptr);
  rqse_release_video_frame(nullptr);
}

TEST_F(RqseHandleTest, DecodeResultReachesItsVideoStreamFieldByField) {
  std::vector<rqse_sub_stream> sub = {Sub(7, true), Sub(8, false)};
  rqse_update_sub_streams(handle_, sub.data(), 2, 1);
  // The numeric fields get values that differ from one another, so two fields swapped on the way
  // would show.
  rqse_video_decoded_result r{};
  r.rsult = -3;
  r.idr_nr = 4;
  r.cur_fn = 5;
  r.rpsi = 1ll << 40;
  r.send_rpsi = 1;
  r.picture_id = 65535;
  r.decode_cost_ms = 9;
  r.qp = 31;
  r.further = 6;
  r.render_time_ms = 1ll << 35;
  r.complete = 1;
  r.non_stand_rcc = 1;
  rqse_add_video_decoded_result(handle_, 8, &r);
  rqse_add_video_decoded_result(handle_, 7, &r);  // audio: not a video stream
  rqse_add_video_decoded_result(handle_, 9, &r);  // unknown
  rqse_add_video_decoded_result(handle_, 8, nullptr);
  rqse_add_video_decoded_result(nullptr, 8, &r);
  EXPECT_TRUE(call_->receive.at(7)->decode_results.empty());
  const auto& got = call_->receive.at(8)->decode_results;
  // Of the five calls only the first names a video stream, a result and a handle.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].result, -3);
  EXPECT_EQ(got[0].idr_nr, 4);
  EXPECT_EQ(got[0].cur_fn, 5);
  EXPECT_EQ(got[0].rpsi, 1ll << 40);
  EXPECT_EQ(got[0].send_rpsi, 1);
  EXPECT_EQ(got[0].picture_id, 65535);
  EXPECT_EQ(got[0].decode_cost_ms, 9);
  EXPECT_EQ(got[0].qp, 31);
  EXPECT_EQ(got[0].further, 6);
  EXPECT_EQ(got[0].render_time_ms, 1ll << 35);
  EXPECT_EQ(got[0].complete, 1);
  // Only rcc was set, so the pair of flags cannot have been swapped or merged.
  EXPECT_EQ(got[0].non_stand_scc, 0);
  EXPECT_EQ(got[0].non_stand_rcc, 1);
}

// Publish, profile updates, sending, estimates, status and notifications
// on five threads at once: run under TSan for the lock order.
TEST_F(RqseHandleTest, ConcurrentCallersKeepTheLockOrder) {
  std::vector<std::thread> threads;
  threads.emplace_back([this] {
    for (int i = 0; i < 40; ++i) {
      std::vector<rqse_pub_stream> r = {
          Pub(1, true, "halden_audio", 64000),
          Pub(2, false, "halden_video_camera_large", 900000 + i),
          Pub(3, false, "halden_video_screen_share", 600000)};
      // Every third round syncs and the others add, so streams are both kept and reconciled while
      // the other threads use them.
      rqse_update_pub_streams(handle_, r.data(), 3, i % 3 == 2 ? 0 : 1);
      rqse_update_pub_streams(handle_, r.data(), 3, 5);
      // Takes the large camera alone and suspends it on odd rounds, resumes it on even ones.
      rqse_update_pub_streams(handle_, r.data() + 1, 1, i % 2 ? 3 : 4);
      if (i % 5 == 4)
        rqse_update_pub_streams(handle_, r.data() + 2, 1, 2);
    }
  });
  threads.emplace_back([this] {
    const TestFrame frame(1200);
    rqse_audio_frame audio{};
    for (int i = 0; i < 90; ++i) {  // three seconds of 30 fps, unpaced
      // The result is ignored: the stream may be missing or suspended at this moment, and a
      // refusal is then correct.
      rqse_send_video(handle_, 2, frame.get());
      rqse_send_audio(handle_, 1, audio);
    }
  });
  threads.emplace_back([this] {
    for (int i = 0; i < 200; ++i)
      Estimate(500000 + i * 1000, static_cast<uint8_t>(i), 20 + i % 7);
  });
  threads.emplace_back([this] {
    for (int i = 0; i < 60; ++i) {
      // A record for each round, because its array has to be freed before the next call fills a
      // new one.
      rqse_status_info info;
      rqse_status(handle_, &info);
      std::free(info.sub);
      std::vector<rqse_sub_stream> s = {Sub(7, true), Sub(8, false)};
      rqse_update_sub_streams(handle_, s.data(), 2, i % 2 ? 2 : 1);
    }
  });
  threads.emplace_back([this] {
    for (int i = 0; i < 100; ++i) {
      notify_event_info info{};
      info.upstream.rtt_ms = 50;
      info.upstream.video_bw_large_kbps = 400;
      rqse_on_notify(handle_, static_cast<notify_event_type>(1), info);
      char label[] = "halden_video_camera_large";
      char* labels[] = {label};
      notify_event_info sub{};
      sub.video_sub.labels = labels;
      // Alternates between no label and one, so the set of subscriptions keeps changing and the
      // publication map is written again and again.
      sub.video_sub.count = i % 2;
      rqse_on_notify(handle_, static_cast<notify_event_type>(4), sub);
      // Adds passes on the worker queue to those started by the estimates.
      handle_->video_observer->OnTriggerBWStragtegy(2);
    }
  });
  for (std::thread& t : threads)
    t.join();
  // Lets the queued work end before the streams are looked at without a lock.
  call_->Flush();
  EXPECT_LE(call_->audio_send.size(), 1u);
}

// A key frame over 64 KB reaches the dynamic control at its whole length,
// marked as a key frame (the dropper spreads it); a delta frame is not.
TEST_F(RqseHandleTest, SendVideoCountsALargeKeyFrameWhole) {
  Add({Pub(2, false, "halden_video_camera_large", 1000000)});
  uint32_t seen = 0;
  bool seen_key = false;
  EXPECT_CALL(Video(2).control, UpdateVidoDynamicInfo(_))
      .WillRepeatedly([&](const VideoDynamicInfo& info) {
        // The control is also fed by bandwidth passes, which carry no frame; only the feeds that
        // do may set the length.
        if (info.has_frame) {
          seen = info.length;
          seen_key = info.key_frame;
        }
      });
  // Cut to 16 bits, 100000 would arrive as 34464.
  const TestFrame key(100000, 1);
  EXPECT_TRUE(rqse_send_video(handle_, 2, key.get()));
  EXPECT_EQ(100000u, seen);
  EXPECT_TRUE(seen_key);
  const TestFrame delta(3000, 2);
  EXPECT_TRUE(rqse_send_video(handle_, 2, delta.get()));
  EXPECT_EQ(3000u, seen);
  EXPECT_FALSE(seen_key);
}

// Five 20 ms packets of a 16 kHz ramp into the engine for `ssrc`.
void AddRampPackets(rqse_handle_s* h, uint8_t ssrc) {
  // Sample values run on from packet to packet: the first holds 1000 to 1319, the second starts at
  // 1320 and the fifth ends at 2599. The timestamps advance by the same 320, so playing in order
  // keeps the ramp unbroken.
  for (uint16_t seq = 0; seq < 5; ++seq) {
    std::vector<int16_t> pcm(320);
    for (int i = 0; i < 320; ++i)
      pcm[i] = static_cast<int16_t>(1000 + seq * 320 + i);
    // A 12-byte RTP header: version 2, payload type 96, then sequence number, timestamp and SSRC
    // in big-endian order. Only the low bytes of the sequence number and SSRC are filled, which is
    // enough for the small values used.
    std::vector<uint8_t> packet = {
        0x80, 96, 0, static_cast<uint8_t>(seq), 0, 0, 0, 0, 0, 0, 0, ssrc};
    const uint32_t ts = seq * 320u;
    packet[4] = static_cast<uint8_t>(ts >> 24);
    packet[5] = static_cast<uint8_t>(ts >> 16);
    packet[6] = static_cast<uint8_t>(ts >> 8);
    packet[7] = static_cast<uint8_t>(ts);
    const std::vector<uint8_t> payload = testing_neteq::PcmPayload(pcm);
    packet.insert(packet.end(), payload.begin(), payload.end());
    rqse_rtp_desc desc{};
    desc.media_type = 1;
    desc.from_cache = 1;  // media only
    rqse_add_rtp(h, packet.data(), packet.size(), &desc);
  }
}

// Pulls up to ten blocks; true once one copies the ramp (the buffer may
// answer silence first while it fills).
bool PullsARampCopy(rqse_handle_s* h, uint32_t ssrc) {
  bool copied = false;
  for (int i = 0; i < 10 && !copied; ++i) {
    rqse_pulled_audio* f = rqse_get_audio_frame(h, ssrc);
    EXPECT_NE(f, nullptr);
    if (!f)
      return false;
    EXPECT_EQ(f->sample_rate, 16000u);
    EXPECT_EQ(f->channels, 1);
    EXPECT_EQ(f->samples_per_channel, 160u);
    const int16_t* pcm = reinterpret_cast<const int16_t*>(f->buffer->payload());
    // Silence is 0 and the ramp starts at 1000, so a quiet block fails here and the next one is
    // pulled.
    copied = pcm[0] >= 1000;
    // Demands a step of exactly 1 through all 160 samples; a block that has been stretched or
    // blended does not count as a copy.
    for (int k = 1; k < 160 && copied; ++k)
      copied = pcm[k] == pcm[k - 1] + 1;
    rqse_release_audio_frame(f);
  }
  return copied;
}

// Payload type 96 matches the packets of AddRampPackets, and 16000 Hz with one channel matches
// their samples.
rqse_sub_stream PcmSub(uint32_t ssrc, const char* codec) {
  rqse_sub_stream sub = Sub(ssrc, true);
  sub.pt = 96;
  std::snprintf(sub.codec, sizeof(sub.codec), "%s", codec);
  sub.spl_rt = 16000;
  sub.chn_cnt = 1;
  return sub;
}

// The engine's pull through the call's own audio receive stream (real call,
// real threads): decoded samples, then, once nothing arrives, muted blocks
// that still come as zeros so the application's playout clock runs on.
TEST(RqseHandleRealCallTest, PulledAudioFromTheCallsOwnStream) {
  RqseCallFactory factory(
      nullptr, std::make_shared<testing_neteq::PcmTestDecoderFactory>());
  rqse_set_call_factory(&factory);
  rqse_handle_s* h = rqse_create();
  ASSERT_NE(h, nullptr);
  const rqse_sub_stream sub = PcmSub(7, "pcm");
  // The stream has to exist before the packets arrive, or nothing would take them.
  rqse_update_sub_streams(h, &sub, 1, 1);
  AddRampPackets(h, 7);
  EXPECT_TRUE(PullsARampCopy(h, 7));
  bool zeros = false;
  // The limit only keeps a failing test from running on: the loop ends with the first block that
  // is zero throughout, and a missing frame leaves the result false.
  for (int i = 0; i < 1000 && !zeros; ++i) {
    rqse_pulled_audio* f = rqse_get_audio_frame(h, 7);
    if (!f)
      break;
    EXPECT_EQ(f->samples_per_channel, 160u);
    const int16_t* pcm = reinterpret_cast<const int16_t*>(f->buffer->payload());
    zeros = true;
    for (int k = 0; k < 160 && zeros; ++k)
      zeros = pcm[k] == 0;
    rqse_release_audio_frame(f);
  }
  EXPECT_TRUE(zeros);
  rqse_destroy(h);
  rqse_set_call_factory(nullptr);
}

// A factory given no decoders (the production one) decodes through the
// engine handle's audio decode callback: each packet crosses
// rqse_audio_decode and the pulled block is what the callback wrote.
TEST(RqseHandleRealCallTest, ProductionFactoryDecodesThroughTheCallback) {
  RqseCallFactory factory;
  rqse_set_call_factory(&factory);
  rqse_handle_s* h = rqse_create();
  ASSERT_NE(h, nullptr);
  testing_neteq::TestAudioDecoders decoders;
  ASSERT_TRUE(decoders.Add(9, testing_neteq::TestAudioDecoders::Codec::kPcm16,
                           16000, 1));
  // Installs the decode callback before any packet comes. The decoders have to outlive the handle
  // that calls them, which is why it is destroyed explicitly before they leave scope.
  decoders.Attach(h);
  const rqse_sub_stream sub = PcmSub(9, "L16");
  rqse_update_sub_streams(h, &sub, 1, 1);
  AddRampPackets(h, 9);
  EXPECT_TRUE(PullsARampCopy(h, 9));
  // The blocks alone would not show who decoded them; the counter proves that the callback was
  // used.
  EXPECT_GE(decoders.calls, 1);
  rqse_destroy(h);
  rqse_set_call_factory(nullptr);
}

// A receiver's PLI through the real call for a camera layer that is not
// pushed yet: the request starts its push and must also bring the key
// frame the receiver is waiting for, although video had no share for the
// layer when it came.
TEST(RqseHandleRealCallTest, PliThatStartsAPushAsksForAKeyFrame) {
  RqseCallFactory factory;
  rqse_set_call_factory(&factory);
  rqse_handle_s* h = rqse_create();
  ASSERT_NE(h, nullptr);
  // Written by an engine thread and read by the test, hence the atomic; the SSRC is stored before
  // the event is set.
  struct Seen {
    rtc::Event key{false, false};
    std::atomic<uint32_t> ssrc{0};
  } seen;
  rqse_set_video_event_strategy_callback(
      h,
      [](void* data, uint32_t ssrc, const rqse_video_event_strategy* e) {
        // Other video events may arrive as well; only one whose second field is 1 is taken as the
        // key frame request.
        if (e->second != 1)
          return;
        auto* s = static_cast<Seen*>(data);
        s->ssrc = ssrc;
        s->key.Set();
      },
      &seen);
  // The largest camera is pushed; the other waits for a subscriber.
  constexpr uint32_t kWaiting = 0x11223344;
  rqse_pub_stream pubs[] = {
      Pub(kWaiting, false, "halden_video_camera_large", 600000),
      Pub(0x55667788, false, "halden_video_camera_super", 1200000)};
  rqse_update_pub_streams(h, pubs, 2, 1);
  // Checks the starting point: the super layer is the one pushed, so the request below really
  // meets a layer that is not.
  ASSERT_FALSE(
      h->context.subscription_list->IsPushing("halden_video_camera_large"));
  // PLI: V=2, FMT 1, PT 206, length 2; sender 0x0a0b0c0d, media kWaiting.
  const uint8_t pli[12] = {0x81, 206,  0,    2,    0x0a, 0x0b,
                           0x0c, 0x0d, 0x11, 0x22, 0x33, 0x44};
  const rqse_rtcp_desc desc{};
  rqse_add_rtcp(h, pli, sizeof(pli), &desc);
  // Real time, as this test has no simulated clock; the event normally ends the wait long before
  // five seconds.
  EXPECT_TRUE(seen.key.Wait(5000));
  EXPECT_EQ(seen.ssrc.load(), kWaiting);
  EXPECT_TRUE(
      h->context.subscription_list->IsPushing("halden_video_camera_large"));
  // The callback points at a local object, so the handle must be gone before that object is.
  rqse_destroy(h);
  rqse_set_call_factory(nullptr);
}

}  // namespace webrtc_qos::test_rqse_handle
