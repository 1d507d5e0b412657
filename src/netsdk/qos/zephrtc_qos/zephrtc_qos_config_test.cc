/*
 * Checks the configuration functions by feeding them small literal inputs and comparing single
 * fields of the results. The gray keys are tested twice: first as raw words and switch bytes in
 * the parsed records, then through the engine's own decoder, which shows that the word positions
 * agree with what the engine reads. The remaining tests cover the fallback of the QoS values and
 * the byte layout of the user configuration.
 */
#include "netsdk/qos/zephrtc_qos/zephrtc_qos_config.h"

#include <map>
#include <string>

#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/testing/scoped_rqse_state.h"

namespace zephnet::test_qos_config {

using Config = std::map<std::string, std::string>;

// Both records start from defaults, the switches from their own type and the words from
// DefaultRqseGrayConfig, because ParseGrayConfig leaves fields without a key untouched.
struct Parsed {
  rqse_gray_switch switches;
  rqse_gray_config gray = DefaultRqseGrayConfig();
};

Parsed Parse(const Config& config) {
  Parsed p;
  ParseGrayConfig(config, &p.switches, &p.gray);
  return p;
}

TEST(ZephrtcQosConfigTest, EmptyMapGivesTheDefaults) {
  const Parsed p = Parse({});
  EXPECT_EQ(p.switches.enable_new_gcc, 1);
  EXPECT_EQ(p.switches.enable_audio_25k_3red_nack, 1);
  EXPECT_EQ(p.switches.enable_gcc_padding, 1);
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p.gray.words[i], (i == 2 || i == 4 || i == 5) ? 1u : 0u);
  }
}

TEST(ZephrtcQosConfigTest, KeysAndValues) {
  struct Case {
    const char* key;
    const char* value;
    int word;  // -1..-3: the switch record's fields
    uint32_t expected;
  };
  // Words 2, 4 and 5 default to 1, so the expected 0 for "x7" and for "0" proves that the key was
  // written and not skipped. The -3 case expects the two's complement bits, since the words are
  // unsigned.
  const Case kCases[] = {
      {"enable_gcc_padding", "True", -3, 0},
      {"enable_gcc_padding", "TRUE", -3, 1},
      {"enable_gcc_padding", "true", -3, 1},
      {"enable_gcc_padding", "1", -3, 0},
      {"enable_new_gcc", "false", -1, 0},
      {"enable_audio_25k_3red_nack", "", -2, 0},
      {"enable_quality_preference_mode", "TRUE", 0, 1},
      {"enable_video_openh264_scc", "yes", 3, 0},
      {"enable_neteq_optimize", "  +12abc", 1, 12},
      {"enable_avsync_opt", "x7", 2, 0},
      {"enable_audio_bw_adpt", "-3", 4, static_cast<uint32_t>(-3)},
      {"enable_audio_arq_lag_opt", "0", 5, 0},
      {"enable_video_adapt_nack_rs", "4", 6, 4},
      {"enable_bw_alloc_adjust", "2", 7, 2},
      {"enable_video_enc_strategy", "99999999999", 8, 2147483647u},
      {"enable_video_qos_bbr_strategy", "9", 9, 9},
      {"enable_video_qos_bbr_strategy_extern", "10", 10, 10},
      {"enable_audio_opt_strategy", "262144", 11, 262144},
      {"enable_audio_opt_strategy_extern", "12", 12, 12},
      {"push_by_sub_changeable", "48", 14, 48},
      {"enable_video_enc_strategy_extern", "15", 15, 15},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    // A fresh parse with a single key, so no case can pass on a value left by an earlier one.
    const Parsed p = Parse({{c.key, c.value}});
    uint32_t got = 0;
    if (c.word == -1)
      got = p.switches.enable_new_gcc;
    else if (c.word == -2)
      got = p.switches.enable_audio_25k_3red_nack;
    else if (c.word == -3)
      got = p.switches.enable_gcc_padding;
    else
      got = p.gray.words[c.word];
    EXPECT_EQ(got, c.expected);
  }
}

// Through the engine's decoder: the words reach the intended switches.
TEST(ZephrtcQosConfigTest, WordsReachTheEngineSwitches) {
  webrtc_qos::testing::ScopedRqseState state;
  // A reference to the engine's global switches, so the checks after the second decode read the
  // new values through it too.
  auto& s = webrtc_qos::gray_switches;
  // 262144 is 1 << 18, a single bit, so one switch must turn on while the one on bit 0 stays off.
  const Parsed audio = Parse({{"enable_audio_opt_strategy", "262144"}});
  webrtc_qos::DecodeGrayConfig(nullptr, audio.gray);
  EXPECT_EQ(s.audio, 262144);
  EXPECT_TRUE(s.enable_red_60ms_packet);
  EXPECT_FALSE(s.enable_dtx_and_vad);  // bit 0 is not set

  // 48 is 16 + 32: two bits are set, and both switches are expected on.
  const Parsed push = Parse({{"push_by_sub_changeable", "48"}});
  webrtc_qos::DecodeGrayConfig(nullptr, push.gray);
  EXPECT_TRUE(s.enable_push_3stream_);
  EXPECT_TRUE(s.enable_down_nack_optimize_);
}

TEST(ZephrtcQosConfigTest, QosValuesResetWhenTheCacheIsUnusable) {
  // Only the size is unusable here, yet the valid 500, 200 and 0 must give way to the defaults as
  // well.
  const QosConfig reset = TakeQosConfig({0, 500, 200, 0});
  EXPECT_EQ(reset.rtpBufSize, 2000);
  EXPECT_EQ(reset.rtpBufTime, 1000);
  EXPECT_EQ(reset.stats_interval, 1000);
  EXPECT_EQ(reset.enable_netchange, 1);
  // The other half of the condition: a usable size with a time of 0 is also refused.
  EXPECT_EQ(TakeQosConfig({100, 0, 200, 0}).rtpBufSize, 2000);
  const QosConfig taken = TakeQosConfig({100, 500, 200, 0});
  EXPECT_EQ(taken.rtpBufSize, 100);
  EXPECT_EQ(taken.rtpBufTime, 500);
  EXPECT_EQ(taken.stats_interval, 200);
  EXPECT_EQ(taken.enable_netchange, 0);
}

// The network proxy's SetUserConfig(3, 0, role, 0, 0, 2) puts the engine in
// the plain mode (duv_mode 2).
TEST(ZephrtcQosConfigTest, UserConfigWordsMapOntoTheEngineRecord) {
  const rqse_config duv = UserConfigToRqseConfig({3, 0, 1, 0, 0, 2});
  EXPECT_EQ(duv.type, RQSE_CONFIG_DUV_MODE);
  EXPECT_EQ(duv.duv_mode, 2);
  // Four different bytes, so two swapped fields would show up as wrong numbers.
  const rqse_config audio = UserConfigToRqseConfig({2, 0, 0, 0x04030201, 0, 0});
  EXPECT_EQ(audio.mode, 1);
  EXPECT_EQ(audio.amd, 2);
  EXPECT_EQ(audio.dtx, 3);
  EXPECT_EQ(audio.engine_mode, 4);
  const rqse_config client = UserConfigToRqseConfig({1, 7, 1, 0, 0, 0});
  EXPECT_EQ(client.profile, 7);
  EXPECT_EQ(client.role, 1);
  EXPECT_EQ(UserConfigToRqseConfig({4, 0, 0, 0, 1, 0}).h5_compatible_flag, 1);
}

}  // namespace zephnet::test_qos_config
