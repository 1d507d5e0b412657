/*
 * Checks how configuration records turn into switches, how the switches are dumped and restored,
 * and which defaults a new rqse_context has. Tests build sparse records with Words, decode them
 * into the global switches, then compare a snapshot, the dump text or the switches themselves.
 * Because that global state is shared by the whole process, the tests that change it hold a
 * ScopedRqseState, which puts the earlier values back when it goes out of scope. One test runs
 * readers alongside updates.
 */
#include "rqse/gray_config.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/kolt_subscription_list.h"
#include "rqse/testing/scoped_rqse_state.h"

namespace webrtc_qos {
namespace {

// Takes index and value pairs and leaves the other words zero, so a test names just the bits it
// cares about. Indexes must be 0 to 15, as nothing checks them; if one is repeated, the later
// value wins.
rqse_gray_config Words(std::initializer_list<std::pair<int, uint32_t>> set) {
  rqse_gray_config config{};
  for (const auto& [index, value] : set)
    config.words[index] = value;
  return config;
}

// The dump before any update, as the table gives the initial values.
constexpr char kInitialDump[] =
    " audio 0 audio_ex 0 audio_engine 0 video 0 video_ex 0 bbr 0 bbr_ex 0"
    " enable_bw_alloc_adjust: 1 enable_audio_25k_3red_nack: 0"
    " enable_audio_arq_lag_opt: 1 enable_audio_bw_adpt: 1"
    " enable_neteq_optimize: 0 enable_gcc_padding: 0"
    " use_zeph_congestion_control: 1 enable_video_adapt_nack_rs: 1"
    " enable_video_openh264_scc = 0 enable_avsync_opt: 1"
    " enable_audio_delay_peak_opt: 0 audio_jitter_peak_effective_period: 2"
    " audio_jitter_peak_more_effective_period: 5"
    " audio_delay_peak_large_height_active_period: 2"
    " enable_audio_delay_peak_max_height_opt: 0"
    " enable_audio_packet_buffer_size_200_opt: 1"
    " enable_audio_nack_arq_large_limit_opt: 1 enable_dtx_and_vad: 1"
    " enable_red_60ms_packet: 1 dtx_delay_opt_begin_target_level: 2"
    " dtx_delay_opt_not_cng_times: 1 enable_audio_video_latency_opti: 1"
    " enable_stream_mode_min_target_level: 0 enable_stream_mode_option: 0"
    " enable_48khz_32kps_support: 1 enable_use_down_info: 0"
    " enable_48khz_can_low_bitrate: 0 enable_audio_red_use_max_lr_window: 0"
    " enable_red_use_max_continual_loss: 0 enable_red_rtt_adjust_opt: 0"
    " enable_red_loss_use_short_peroid:0 enable_audio_nack_ncopy_param:0"
    " enable_min_red_for_high_quality:0 disable_red_effect_from_downlink: 0"
    " net_change_mode_param:0 net_change_loss_threshold:2"
    " set_codec_internal_cng_zero:0 set_codec_dtx_zero:0"
    " enable_audio_play_fast_accelerate:0"
    " enable_audio_delay_auto_adjust_opt:0"
    " audio_delay_commun_mode_auto_adjust_100ms:0"
    " audio_delay_commun_mode_auto_adjust_200ms:0"
    " audio_delay_commun_mode_auto_adjust_400ms:0"
    " audio_delay_commun_mode_auto_adjust_600ms:0"
    " audio_delay_stream_mode_auto_adjust_400ms:0"
    " audio_delay_stream_mode_auto_adjust_600ms:0"
    " audio_delay_stream_mode_auto_adjust_800ms:0"
    " audio_delay_stream_mode_auto_adjust_1200ms:0"
    " enable_video_openh264_ltr: 0 enable_video_openh264_tlweights: 0"
    " enable_video_mirtal_sccopt: 0 enable_video_adapt_start_bitrate: 1"
    " enable_video_mirtal_camera_maxqp 0 video_camera_maxqp_idx 0"
    " enable_video_birate_perframe_ratio 0 disable_fast_bwe 0"
    " enable_video_min_resolution 1 adapt_resolution_framerate 1"
    " video_quality_mode 0 enable_bwe_loss_base_min_bps 0 qos_optimize_h5 1"
    " enable_rr_real_sn_private_protocal 1 enable_padding_opt 1"
    " enable_sync_video_delay_to_audio 1 enable_content_adaptive_fps 1"
    " min_content_adaptive_fps 1 mirtal_screen_maxqp 0 enable_bbr 1"
    " disable_audio_change_to_video_bw_opt 0"
    " disable_video_change_to_video_bw_opt 0 enable_limit_for_bbr_startup 1"
    " enable_out_of_order_bbr_opt 1 downstream_congestion_delay_compensate 0"
    " enable_low_bw_for_min_pacing 0 disable_short_peroid_lossrate_for_fec 0"
    " enable_period_ltr_for_large_lossrate 0 enable_1v1_num_temp_layer = 0"
    " enable_adaptive_num_temp_layer 1 openh264_disable_svc 0"
    " enable_fix_gop_cache_fast_play_bug 0"
    " enable_dropframebpsx2_when_net_ok 1"
    " enable_hardware_software_switch_level 1"
    " enable_video_320_240_low_resolution 1"
    " enable_new_bandwidth_allocator 0 enable_padding_opt_mode 0"
    " min_rtt_20s_timeout 0 feedback_lost_fast_drain 0 max_min_rtt 0"
    " fast_rtt_param 0 fast_rtt_ext_param 0"
    " feedback_lost_fast_drain_rtt_thre 0 feedback_lost_fast_drain_times 0"
    " feedback_lost_fast_drain_big_rtt_times 0 enable_pace_sender_no_dup 0"
    " enable_pace_sender_drop_t 0 key_and_ltr_clean_param 0"
    " audio_only_factor_param 0 enable_padding_danger_opt 0"
    " big_video_opt_param 0 bwmax_loss_compensate_opt 0"
    " enable_down_nack_optimize_ 0 enable_push_3stream_ 0";

TEST(GrayConfigTest, InitialDumpIsGolden) {
  testing::ScopedRqseState state;
  // Sets the start-up values explicitly, so the expected text does not depend on what ran earlier
  // in the process.
  gray_switches.Restore(GraySwitchValues{});
  EXPECT_EQ(DumpGrayConfig(), kInitialDump);
}

TEST(GrayConfigTest, AllZeroRecordKeepsForcedAndUntouchedSwitches) {
  testing::ScopedRqseState state;
  // A null first argument is fine because the decoder does not read it.
  DecodeGrayConfig(nullptr, rqse_gray_config{});
  const GraySwitchValues v = gray_switches.Snapshot();
  // Forced on whatever the record holds.
  EXPECT_TRUE(v.enable_audio_25k_3red_nack);
  // Starts as 0 in the table, so a true value here can come only from the forced store.
  EXPECT_TRUE(v.enable_gcc_padding);
  EXPECT_TRUE(v.use_zeph_congestion_control);
  EXPECT_EQ(v.enable_video_adapt_nack_rs, 1);
  EXPECT_TRUE(v.adapt_resolution_framerate);
  EXPECT_EQ(v.enable_bbr, 1);
  // Not set by an update.
  EXPECT_EQ(v.audio_jitter_peak_effective_period, 2);
  // The decoder has no store for this switch, so 5 is the table's initial value showing through.
  EXPECT_EQ(v.audio_jitter_peak_more_effective_period, 5);
  EXPECT_EQ(v.audio_delay_peak_large_height_active_period, 2);
  EXPECT_TRUE(v.enable_audio_packet_buffer_size_200_opt);
  // Everything else decodes to 0: the dump holds exactly the six forced and
  // the four kept non-zero values.
  const std::string dump = DumpGrayConfig();
  int non_zero = 0;
  // Starts at 1 because the loop looks at the character before; index 0 is the first label's
  // leading space.
  for (size_t i = 1; i < dump.size(); ++i) {
    // A digit counts only after a space or colon and before a space or the end. That skips digits
    // inside names, such as 25k or 1v1, which follow an underscore. It counts single-digit values
    // only, which is enough here because the non-zero values are 1, 2 and 5.
    const bool value_start = dump[i] >= '1' && dump[i] <= '9' &&
                             (dump[i - 1] == ' ' || dump[i - 1] == ':');
    non_zero += value_start && (i + 1 == dump.size() || dump[i + 1] == ' ');
  }
  EXPECT_EQ(non_zero, 10) << dump;
  // Hidden switches do not appear in the dump, so the count above cannot cover them.
  EXPECT_FALSE(v.video_ex_bit18);
  EXPECT_EQ(v.bbr_bits_11_10, 0);
}

TEST(GrayConfigTest, SingleBitsAndDerivedValues) {
  testing::ScopedRqseState state;
  DecodeGrayConfig(nullptr, Words({{11, 1u << 18}}));
  GraySwitchValues v = gray_switches.Snapshot();
  EXPECT_TRUE(v.enable_red_60ms_packet);
  EXPECT_FALSE(v.enable_red_use_max_continual_loss);
  // This switch starts as 1, so false shows that a clear bit turns it off.
  EXPECT_FALSE(v.enable_dtx_and_vad);

  DecodeGrayConfig(nullptr, Words({{11, 1u << 24}}));
  v = gray_switches.Snapshot();
  // Bit 18 was set by the previous record and is clear in this one, so the switch must fall back
  // to false.
  EXPECT_FALSE(v.enable_red_60ms_packet);
  EXPECT_TRUE(v.enable_red_use_max_continual_loss);
  EXPECT_EQ(v.audio, 1 << 24);

  // Word 2 reads as -1, which is not above zero, and the low byte of 0x102 is 2.
  DecodeGrayConfig(nullptr, Words({{2, 0xFFFFFFFFu}, {3, 0x102}}));
  v = gray_switches.Snapshot();
  EXPECT_FALSE(v.enable_avsync_opt);
  EXPECT_EQ(v.enable_video_openh264_scc, 2);
  // The trailing space rules out a longer number starting with 2, and the match shows the byte
  // printed as a digit.
  EXPECT_NE(DumpGrayConfig().find(" enable_video_openh264_scc = 2 "),
            std::string::npos);

  // Expected results: 6 is capped to 4, 2 times 6400 is 12800, quality field 3 maps to mode 2, and
  // 3 times 8192 is 24576.
  DecodeGrayConfig(nullptr, Words({{2, 5},
                                   {11, (6u << 5) | (2u << 8)},
                                   {8, (3u << 7) | (1u << 15)},
                                   {15, (3u << 14) | (1u << 18)},
                                   {9, (1u << 10) | (2u << 12) | (3u << 14)},
                                   {14, 1u << 4}}));
  v = gray_switches.Snapshot();
  EXPECT_TRUE(v.enable_avsync_opt);
  EXPECT_EQ(v.dtx_delay_opt_not_cng_times, 4);
  EXPECT_EQ(v.enable_stream_mode_min_target_level, 12800);
  EXPECT_EQ(v.video_quality_mode, 2);
  EXPECT_TRUE(v.disable_fast_bwe);
  EXPECT_EQ(v.enable_hardware_software_switch_level, 24576);
  EXPECT_TRUE(v.video_ex_bit18);
  EXPECT_TRUE(v.enable_push_3stream_);
  EXPECT_FALSE(v.enable_down_nack_optimize_);
  // The pacing code's names read the same storage.
  EXPECT_EQ(gray_switches.pacer_queue_scale_param(), 1);
  EXPECT_EQ(gray_switches.video_drop_level(), 2);
  EXPECT_EQ(gray_switches.bbr_video_clean_level(), 3);

  // Covers all four values of the 2-bit field, including the two that share mode 0.
  const struct {
    uint32_t field;
    int32_t mode;
  } kQuality[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}};
  for (const auto& q : kQuality) {
    DecodeGrayConfig(nullptr, Words({{8, q.field << 7}}));
    EXPECT_EQ(gray_switches.video_quality_mode, q.mode) << q.field;
  }
}

TEST(GrayConfigTest, FixtureRestoresSwitchesAndContext) {
  rqse_context context;
  const std::string before = DumpGrayConfig();
  {
    testing::ScopedRqseState state(&context);
    DecodeGrayConfig(nullptr, Words({{11, 0xFFFFFFFFu}}));
    context.twcc_rtt = 80;
    context.mode = 0;
    // Proves the update really changed the dump; without this, the equality after the block could
    // pass even if nothing had been restored.
    EXPECT_NE(DumpGrayConfig(), before);
  }
  EXPECT_EQ(DumpGrayConfig(), before);
  // The block's end destroyed the fixture, which must have undone the 80 and 0 written to the
  // context as well as the switches.
  EXPECT_EQ(context.twcc_rtt, -1);
  EXPECT_EQ(context.mode, 4);
}

// Readers on stream threads while the bridge updates: relaxed atomics keep
// this free of data races (the thread-sanitizer build checks it).
TEST(GrayConfigTest, UpdateWhileReading) {
  testing::ScopedRqseState state;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  // Atomic because three reader threads add to it.
  std::atomic<int> bad{0};
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Every value a reader sees is one some update wrote.
        const int32_t mode = gray_switches.video_quality_mode;
        const int32_t times = gray_switches.dtx_delay_opt_not_cng_times;
        // Holds for any record: the quality mapping gives 0 to 2 and the cap gives 0 to 4. The
        // table's initial values, 0 and 1, also fit, so reads before the first update pass.
        bad += mode < 0 || mode > 2 || times < 0 || times > 4;
        bad += DumpGrayConfig().empty();
      }
    });
  }
  // The multiplication repeats i in all four bytes, up to 0xC7C7C7C7 for 199, so fields across
  // word 11 keep changing. Shifting i by 7 takes the quality field through 0, 1, 2, 3 repeatedly.
  for (uint32_t i = 0; i < 200; ++i)
    DecodeGrayConfig(nullptr, Words({{11, i * 0x01010101u}, {8, i << 7}}));
  // Must come before the joins, since readers loop until they see it. Joining also ensures that no
  // reader is left when the fixture restores the switches.
  stop = true;
  for (auto& t : readers)
    t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(RqseContextTest, Defaults) {
  rqse_context context;
  EXPECT_EQ(context.mode, 4);
  EXPECT_TRUE(context.g_is_network_ok);
  EXPECT_TRUE(context.is_downlink_ok);
  EXPECT_TRUE(context.is_small_ok);
  EXPECT_TRUE(context.is_large_ok);
  EXPECT_TRUE(context.is_super_ok);
  EXPECT_TRUE(context.is_screen_ok);
  EXPECT_FALSE(context.g_rqse_is_pub_stream_have_screen);
  // The round-trip time starts at -1, whereas the loss figures below start at 0.
  EXPECT_EQ(context.twcc_rtt, -1);
  EXPECT_EQ(context.twcc_loss_rate, 0);
  EXPECT_EQ(context.continual_loss, 0);
  EXPECT_EQ(context.fix_audio_red, 3);
  EXPECT_EQ(context.max_resend_age_ms, 1500);
  EXPECT_EQ(context.tar_red, 3);
  EXPECT_EQ(context.tar_red_br, 0);
  EXPECT_EQ(context.audio_track_name, "halden_audio");
  EXPECT_EQ(context.video_track_name_large, "halden_video_camera_large");
  EXPECT_TRUE(context.video_track_name_small.empty());
  EXPECT_TRUE(context.send_audio_map.empty());
  // An assertion that ends the test on failure, because the next line dereferences the pointer.
  ASSERT_NE(context.subscription_list, nullptr);
  EXPECT_FALSE(context.subscription_list->IsPushing("halden_audio"));
}

}  // namespace
}  // namespace webrtc_qos
