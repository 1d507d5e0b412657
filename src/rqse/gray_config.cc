/*
 * Turns the sixteen-word configuration record into the process-wide switches, and copies or prints
 * those switches. An update goes through DecodeGrayConfig, which stores some words whole, cuts
 * others into bit fields and forces a few switches on. Snapshot, Restore and DumpGrayConfig expand
 * the header's switch tables, so a new table row reaches them without an edit here, while its
 * decoding has to be written by hand. Every function works switch by switch with no lock, so a
 * call that overlaps an update can see part of it.
 */
#include "rqse/gray_config.h"

#include <algorithm>
#include <sstream>

namespace webrtc_qos {

// Constant initialization puts the table's initial values in place before any dynamic initializer
// runs, so code that runs during static start-up already reads valid switches. The build fails if
// a member ever needs run-time construction.
constinit GraySwitches gray_switches;

namespace {

// Bits hi..lo of `word`, as an unsigned field.
uint32_t Bits(uint32_t word, int hi, int lo) {
  // Both ends are inclusive: Bits(w, 10, 8) has width 3 and mask 7, giving 0 to 7. Callers must
  // keep 31 >= hi >= lo >= 0.
  const int width = hi - lo + 1;
  // Shifting a 32-bit 1 by 32 is undefined, so a full-width field takes its mask from the constant
  // instead.
  const uint32_t mask = width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1);
  return (word >> lo) & mask;
}

// The 2-bit field: 0 and 1 are the default mode, 2 and 3 the two others.
uint32_t QualityMode(uint32_t field) {
  // The test comes before the subtraction because 0 - 1 would wrap to 0xFFFFFFFF in unsigned
  // arithmetic. Fields 0, 1, 2, 3 give 0, 0, 1, 2.
  return field <= 1 ? 0 : field - 1;
}

}  // namespace

// Loads the switches one after another, hidden ones included, so the copy is consistent only if
// nothing stores to them meanwhile.
GraySwitchValues GraySwitches::Snapshot() const {
  GraySwitchValues v;
#define RQSE_GRAY_SAVE(type, name, label, initial) v.name = name.load();
  RQSE_GRAY_SWITCHES(RQSE_GRAY_SAVE)
  RQSE_GRAY_HIDDEN(RQSE_GRAY_SAVE)
#undef RQSE_GRAY_SAVE
  return v;
}

// Writes back the switches an update leaves alone as well, so a snapshot undoes direct stores and
// not just a decode.
void GraySwitches::Restore(const GraySwitchValues& v) {
#define RQSE_GRAY_LOAD(type, name, label, initial) name.store(v.name);
  RQSE_GRAY_SWITCHES(RQSE_GRAY_LOAD)
  RQSE_GRAY_HIDDEN(RQSE_GRAY_LOAD)
#undef RQSE_GRAY_LOAD
}

// The record arrives by value, so the caller's copy may change or go away during the decode. Each
// update replaces what it decodes and merges nothing: a bit that is clear now turns off a switch
// that an earlier record turned on.
void DecodeGrayConfig(const uint8_t* /*unused*/, rqse_gray_config config) {
  const uint32_t* w = config.words;
  GraySwitches& s = gray_switches;
  // The whole word is kept beside the fields cut from it below. With bit 31 set, the stored value
  // is negative.
  s.audio = static_cast<int32_t>(w[11]);
  s.audio_ex = static_cast<int32_t>(w[12]);
  s.audio_engine = static_cast<int32_t>(w[13]);
  s.video = static_cast<int32_t>(w[8]);
  s.video_ex = static_cast<int32_t>(w[15]);
  s.bbr = static_cast<int32_t>(w[9]);
  s.bbr_ex = static_cast<int32_t>(w[10]);
  s.enable_bw_alloc_adjust = static_cast<int32_t>(w[7]);
  // Stored as 1 whatever the record holds, so this switch goes from its initial 0 to 1 at the
  // first update.
  s.enable_audio_25k_3red_nack = 1;
  s.enable_audio_arq_lag_opt = static_cast<int32_t>(w[5]);
  s.enable_audio_bw_adpt = static_cast<int32_t>(w[4]);
  s.enable_neteq_optimize = static_cast<int32_t>(w[1]);
  s.enable_gcc_padding = 1;
  s.use_zeph_congestion_control = 1;
  s.enable_video_adapt_nack_rs = 1;
  // Higher bits are dropped: 0x102 stores 2, and 0x100 stores 0.
  s.enable_video_openh264_scc = static_cast<uint8_t>(w[3] & 0xFF);
  // The comparison is signed, so 5 turns the switch on, while 0 and 0xFFFFFFFF, which reads as -1,
  // turn it off.
  s.enable_avsync_opt = static_cast<int32_t>(w[2]) > 0;
  // enable_audio_delay_peak_opt: not changed by an update
  // audio_jitter_peak_effective_period: not changed by an update
  // audio_jitter_peak_more_effective_period: not changed by an update
  // audio_delay_peak_large_height_active_period: not changed by an update
  // enable_audio_delay_peak_max_height_opt: not changed by an update
  // enable_audio_packet_buffer_size_200_opt: not changed by an update
  s.enable_audio_nack_arq_large_limit_opt = Bits(w[12], 30, 30) != 0;
  s.enable_dtx_and_vad = Bits(w[11], 0, 0) != 0;
  s.enable_red_60ms_packet = Bits(w[11], 18, 18) != 0;
  s.dtx_delay_opt_begin_target_level = static_cast<int32_t>(Bits(w[11], 4, 2));
  // The 3-bit field can reach 7 but is capped at 4, so 6 is stored as 4. The explicit template
  // argument is needed because the field is unsigned and the literal is an int.
  s.dtx_delay_opt_not_cng_times =
      static_cast<int32_t>(std::min<uint32_t>(Bits(w[11], 7, 5), 4));
  s.enable_audio_video_latency_opti = Bits(w[11], 13, 13) != 0;
  // The field counts steps of 6400: 2 gives 12800, and the largest, 7, gives 44800.
  s.enable_stream_mode_min_target_level =
      static_cast<int32_t>(Bits(w[11], 10, 8) * 6400);
  s.enable_stream_mode_option = Bits(w[11], 11, 11) != 0;
  s.enable_48khz_32kps_support = Bits(w[11], 19, 19) != 0;
  s.enable_use_down_info = Bits(w[11], 20, 20) != 0;
  s.enable_48khz_can_low_bitrate = Bits(w[11], 21, 21) != 0;
  s.enable_audio_red_use_max_lr_window =
      static_cast<int32_t>(Bits(w[11], 23, 22));
  s.enable_red_use_max_continual_loss = Bits(w[11], 24, 24) != 0;
  s.enable_red_rtt_adjust_opt = Bits(w[11], 25, 25) != 0;
  s.enable_red_loss_use_short_peroid = Bits(w[11], 26, 26) != 0;
  s.enable_audio_nack_ncopy_param = static_cast<int32_t>(Bits(w[11], 28, 27));
  s.enable_min_red_for_high_quality = Bits(w[11], 29, 29) != 0;
  s.disable_red_effect_from_downlink = Bits(w[11], 30, 30) != 0;
  s.net_change_mode_param = static_cast<int32_t>(Bits(w[12], 16, 15));
  s.net_change_loss_threshold = static_cast<int32_t>(Bits(w[12], 18, 17));
  s.set_codec_internal_cng_zero = Bits(w[13], 0, 0) != 0;
  s.set_codec_dtx_zero = Bits(w[13], 1, 1) != 0;
  s.enable_audio_play_fast_accelerate = Bits(w[12], 29, 29) != 0;
  s.enable_audio_delay_auto_adjust_opt = Bits(w[12], 28, 28) != 0;
  s.audio_delay_commun_mode_auto_adjust_100ms =
      static_cast<int32_t>(Bits(w[12], 2, 0));
  s.audio_delay_commun_mode_auto_adjust_200ms =
      static_cast<int32_t>(Bits(w[12], 5, 3));
  s.audio_delay_commun_mode_auto_adjust_400ms =
      static_cast<int32_t>(Bits(w[12], 8, 6));
  s.audio_delay_commun_mode_auto_adjust_600ms =
      static_cast<int32_t>(Bits(w[12], 11, 9));
  s.audio_delay_stream_mode_auto_adjust_400ms =
      static_cast<int32_t>(Bits(w[12], 14, 12));
  // This group resumes at bit 19 because bits 15 to 18 of the same word hold the two net_change
  // fields.
  s.audio_delay_stream_mode_auto_adjust_600ms =
      static_cast<int32_t>(Bits(w[12], 21, 19));
  s.audio_delay_stream_mode_auto_adjust_800ms =
      static_cast<int32_t>(Bits(w[12], 24, 22));
  s.audio_delay_stream_mode_auto_adjust_1200ms =
      static_cast<int32_t>(Bits(w[12], 27, 25));
  s.enable_video_openh264_ltr = static_cast<int32_t>(Bits(w[8], 0, 0));
  s.enable_video_openh264_tlweights = static_cast<int32_t>(Bits(w[8], 1, 1));
  s.enable_video_mirtal_sccopt = Bits(w[8], 5, 5) != 0;
  s.enable_video_adapt_start_bitrate = Bits(w[8], 6, 6) != 0;
  s.enable_video_mirtal_camera_maxqp = Bits(w[8], 9, 9) != 0;
  s.video_camera_maxqp_idx = static_cast<int32_t>(Bits(w[15], 22, 21));
  s.enable_video_birate_perframe_ratio =
      static_cast<int32_t>(Bits(w[15], 25, 23));
  s.disable_fast_bwe = Bits(w[8], 15, 15) != 0;
  s.enable_video_min_resolution = Bits(w[8], 11, 11) != 0;
  s.adapt_resolution_framerate = 1;
  s.video_quality_mode = static_cast<int32_t>(QualityMode(Bits(w[8], 8, 7)));
  s.enable_bwe_loss_base_min_bps = Bits(w[8], 13, 13) != 0;
  s.qos_optimize_h5 = static_cast<int32_t>(Bits(w[8], 16, 16));
  s.enable_rr_real_sn_private_protocal = Bits(w[8], 21, 21) != 0;
  s.enable_padding_opt = Bits(w[8], 25, 25) != 0;
  s.enable_sync_video_delay_to_audio = Bits(w[8], 26, 26) != 0;
  s.enable_content_adaptive_fps = Bits(w[8], 29, 29) != 0;
  s.min_content_adaptive_fps = Bits(w[8], 30, 30) != 0;
  s.mirtal_screen_maxqp = Bits(w[8], 28, 28) != 0;
  s.enable_bbr = 1;
  s.disable_audio_change_to_video_bw_opt = Bits(w[9], 2, 2) != 0;
  s.disable_video_change_to_video_bw_opt = Bits(w[9], 3, 3) != 0;
  s.enable_limit_for_bbr_startup = Bits(w[9], 4, 4) != 0;
  s.enable_out_of_order_bbr_opt = Bits(w[9], 5, 5) != 0;
  s.downstream_congestion_delay_compensate =
      static_cast<int32_t>(Bits(w[9], 7, 6));
  s.enable_low_bw_for_min_pacing = Bits(w[9], 8, 8) != 0;
  s.disable_short_peroid_lossrate_for_fec = Bits(w[9], 16, 16) != 0;
  s.enable_period_ltr_for_large_lossrate = Bits(w[9], 17, 17) != 0;
  s.enable_1v1_num_temp_layer = Bits(w[15], 12, 12) != 0;
  s.enable_adaptive_num_temp_layer = Bits(w[15], 11, 11) != 0;
  s.openh264_disable_svc = Bits(w[15], 27, 27) != 0;
  s.enable_fix_gop_cache_fast_play_bug = Bits(w[15], 30, 30) != 0;
  s.enable_dropframebpsx2_when_net_ok = Bits(w[15], 10, 10) != 0;
  // The 2-bit field is scaled by 8192, giving 0, 8192, 16384 or 24576. The table's initial value,
  // 1, cannot come from a decode.
  s.enable_hardware_software_switch_level =
      static_cast<int32_t>(Bits(w[15], 15, 14) << 13);
  s.enable_video_320_240_low_resolution = Bits(w[15], 16, 16) != 0;
  s.enable_new_bandwidth_allocator = Bits(w[15], 26, 26) != 0;
  s.enable_padding_opt_mode = static_cast<int32_t>(Bits(w[15], 29, 28));
  s.min_rtt_20s_timeout = Bits(w[10], 0, 0) != 0;
  s.feedback_lost_fast_drain = Bits(w[10], 1, 1) != 0;
  s.max_min_rtt = static_cast<int32_t>(Bits(w[10], 4, 2));
  s.fast_rtt_param = static_cast<int32_t>(Bits(w[10], 7, 5));
  s.fast_rtt_ext_param = static_cast<int32_t>(Bits(w[10], 10, 8));
  s.feedback_lost_fast_drain_rtt_thre =
      static_cast<int32_t>(Bits(w[10], 13, 11));
  s.feedback_lost_fast_drain_times = static_cast<int32_t>(Bits(w[10], 15, 14));
  s.feedback_lost_fast_drain_big_rtt_times =
      static_cast<int32_t>(Bits(w[10], 18, 16));
  s.enable_pace_sender_no_dup = Bits(w[10], 19, 19) != 0;
  s.enable_pace_sender_drop_t = Bits(w[10], 20, 20) != 0;
  s.key_and_ltr_clean_param = static_cast<int32_t>(Bits(w[10], 23, 21));
  s.audio_only_factor_param = static_cast<int32_t>(Bits(w[10], 25, 24));
  s.enable_padding_danger_opt = Bits(w[10], 26, 26) != 0;
  s.big_video_opt_param = static_cast<int32_t>(Bits(w[10], 28, 27));
  s.bwmax_loss_compensate_opt = Bits(w[10], 29, 29) != 0;
  s.enable_down_nack_optimize_ = Bits(w[14], 5, 5) != 0;
  s.enable_push_3stream_ = Bits(w[14], 4, 4) != 0;
  s.video_ex_bit18 = Bits(w[15], 18, 18) != 0;
  // These three adjacent 2-bit fields are also reached through the accessors in GraySwitches,
  // which return these same members.
  s.bbr_bits_11_10 = static_cast<int32_t>(Bits(w[9], 11, 10));
  s.bbr_bits_13_12 = static_cast<int32_t>(Bits(w[9], 13, 12));
  s.bbr_bits_15_14 = static_cast<int32_t>(Bits(w[9], 15, 14));
}

std::string DumpGrayConfig() {
  std::ostringstream out;
// The cast makes the uint8_t switch print as a number; streamed directly it would come out as a
// character. Labels bring their own spaces and punctuation, so nothing is inserted between
// entries.
#define RQSE_GRAY_DUMP(type, name, label, initial) \
  out << label << static_cast<int64_t>(gray_switches.name.load());
  RQSE_GRAY_SWITCHES(RQSE_GRAY_DUMP)
#undef RQSE_GRAY_DUMP
  return out.str();
}

}  // namespace webrtc_qos
