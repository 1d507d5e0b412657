/*
 * Defines the configuration record, the table of switches it feeds, and the two structs generated
 * from that table. RQSE_GRAY_SWITCHES and RQSE_GRAY_HIDDEN are lists of rows that take a macro
 * name; each user defines a small macro, expands the lists with it and undefines it again. The
 * same rows thus give the plain fields, the atomic fields, their start values, the copying in both
 * directions and, for the first list, the dump. DecodeGrayConfig writes the single global object,
 * other code reads it directly, and Snapshot and Restore move its contents to and from the plain
 * struct. A new switch needs a row here and, if the record carries it, a line in the decoder.
 */
#ifndef RQSE_GRAY_CONFIG_H_
#define RQSE_GRAY_CONFIG_H_

#include <cstdint>
#include <string>

#include "rqse/relaxed_atomic.h"

// The gray configuration as the bridge hands it over: sixteen words, by
// value. Words 0 and 6 are not read; word 14 only for two bits.
struct rqse_gray_config {
  // Valid indexes are 0 to 15. Words 8 to 13 and 15 are used twice: stored whole in a switch and
  // also cut into bit fields. With only bit 24 set in word 11, for example, audio becomes 16777216
  // and enable_red_use_max_continual_loss becomes true. Words 1 to 5 and 7 feed one switch apiece.
  // The elements are unsigned so that shifting a field down brings in zeros; where a signed
  // reading matters, the decoder casts the word itself.
  uint32_t words[16];
};

namespace webrtc_qos {

// The engine's process-wide feature switches, in dump order:
// X(type, name, dump label, value at process start). bool switches dump as
// 0 or 1; enable_video_openh264_scc keeps the whole low byte of its word.
#define RQSE_GRAY_SWITCHES(X)                                                  \
  X(int32_t, audio, " audio ", 0)                                              \
  X(int32_t, audio_ex, " audio_ex ", 0)                                        \
  X(int32_t, audio_engine, " audio_engine ", 0)                                \
  X(int32_t, video, " video ", 0)                                              \
  X(int32_t, video_ex, " video_ex ", 0)                                        \
  X(int32_t, bbr, " bbr ", 0)                                                  \
  X(int32_t, bbr_ex, " bbr_ex ", 0)                                            \
  X(int32_t, enable_bw_alloc_adjust, " enable_bw_alloc_adjust: ", 1)           \
  X(bool, enable_audio_25k_3red_nack, " enable_audio_25k_3red_nack: ", 0)      \
  X(int32_t, enable_audio_arq_lag_opt, " enable_audio_arq_lag_opt: ", 1)       \
  X(int32_t, enable_audio_bw_adpt, " enable_audio_bw_adpt: ", 1)               \
  X(int32_t, enable_neteq_optimize, " enable_neteq_optimize: ", 0)             \
  X(bool, enable_gcc_padding, " enable_gcc_padding: ", 0)                      \
  X(bool, use_zeph_congestion_control, " use_zeph_congestion_control: ", 1)    \
  X(int32_t, enable_video_adapt_nack_rs, " enable_video_adapt_nack_rs: ", 1)   \
  X(uint8_t, enable_video_openh264_scc, " enable_video_openh264_scc = ", 0)    \
  X(bool, enable_avsync_opt, " enable_avsync_opt: ", 1)                        \
  X(bool, enable_audio_delay_peak_opt, " enable_audio_delay_peak_opt: ", 0)    \
  X(int32_t, audio_jitter_peak_effective_period,                               \
    " audio_jitter_peak_effective_period: ", 2)                                \
  X(int32_t, audio_jitter_peak_more_effective_period,                          \
    " audio_jitter_peak_more_effective_period: ", 5)                           \
  X(int32_t, audio_delay_peak_large_height_active_period,                      \
    " audio_delay_peak_large_height_active_period: ", 2)                       \
  X(bool, enable_audio_delay_peak_max_height_opt,                              \
    " enable_audio_delay_peak_max_height_opt: ", 0)                            \
  X(bool, enable_audio_packet_buffer_size_200_opt,                             \
    " enable_audio_packet_buffer_size_200_opt: ", 1)                           \
  X(bool, enable_audio_nack_arq_large_limit_opt,                               \
    " enable_audio_nack_arq_large_limit_opt: ", 1)                             \
  X(bool, enable_dtx_and_vad, " enable_dtx_and_vad: ", 1)                      \
  X(bool, enable_red_60ms_packet, " enable_red_60ms_packet: ", 1)              \
  X(int32_t, dtx_delay_opt_begin_target_level,                                 \
    " dtx_delay_opt_begin_target_level: ", 2)                                  \
  X(int32_t, dtx_delay_opt_not_cng_times, " dtx_delay_opt_not_cng_times: ", 1) \
  X(bool, enable_audio_video_latency_opti,                                     \
    " enable_audio_video_latency_opti: ", 1)                                   \
  X(int32_t, enable_stream_mode_min_target_level,                              \
    " enable_stream_mode_min_target_level: ", 0)                               \
  X(bool, enable_stream_mode_option, " enable_stream_mode_option: ", 0)        \
  X(bool, enable_48khz_32kps_support, " enable_48khz_32kps_support: ", 1)      \
  X(bool, enable_use_down_info, " enable_use_down_info: ", 0)                  \
  X(bool, enable_48khz_can_low_bitrate, " enable_48khz_can_low_bitrate: ", 0)  \
  X(int32_t, enable_audio_red_use_max_lr_window,                               \
    " enable_audio_red_use_max_lr_window: ", 0)                                \
  X(bool, enable_red_use_max_continual_loss,                                   \
    " enable_red_use_max_continual_loss: ", 0)                                 \
  X(bool, enable_red_rtt_adjust_opt, " enable_red_rtt_adjust_opt: ", 0)        \
  X(bool, enable_red_loss_use_short_peroid,                                    \
    " enable_red_loss_use_short_peroid:", 0)                                   \
  X(int32_t, enable_audio_nack_ncopy_param,                                    \
    " enable_audio_nack_ncopy_param:", 0)                                      \
  X(bool, enable_min_red_for_high_quality,                                     \
    " enable_min_red_for_high_quality:", 0)                                    \
  X(bool, disable_red_effect_from_downlink,                                    \
    " disable_red_effect_from_downlink: ", 0)                                  \
  X(int32_t, net_change_mode_param, " net_change_mode_param:", 0)              \
  X(int32_t, net_change_loss_threshold, " net_change_loss_threshold:", 2)      \
  X(bool, set_codec_internal_cng_zero, " set_codec_internal_cng_zero:", 0)     \
  X(bool, set_codec_dtx_zero, " set_codec_dtx_zero:", 0)                       \
  X(bool, enable_audio_play_fast_accelerate,                                   \
    " enable_audio_play_fast_accelerate:", 0)                                  \
  X(bool, enable_audio_delay_auto_adjust_opt,                                  \
    " enable_audio_delay_auto_adjust_opt:", 0)                                 \
  X(int32_t, audio_delay_commun_mode_auto_adjust_100ms,                        \
    " audio_delay_commun_mode_auto_adjust_100ms:", 0)                          \
  X(int32_t, audio_delay_commun_mode_auto_adjust_200ms,                        \
    " audio_delay_commun_mode_auto_adjust_200ms:", 0)                          \
  X(int32_t, audio_delay_commun_mode_auto_adjust_400ms,                        \
    " audio_delay_commun_mode_auto_adjust_400ms:", 0)                          \
  X(int32_t, audio_delay_commun_mode_auto_adjust_600ms,                        \
    " audio_delay_commun_mode_auto_adjust_600ms:", 0)                          \
  X(int32_t, audio_delay_stream_mode_auto_adjust_400ms,                        \
    " audio_delay_stream_mode_auto_adjust_400ms:", 0)                          \
  X(int32_t, audio_delay_stream_mode_auto_adjust_600ms,                        \
    " audio_delay_stream_mode_auto_adjust_600ms:", 0)                          \
  X(int32_t, audio_delay_stream_mode_auto_adjust_800ms,                        \
    " audio_delay_stream_mode_auto_adjust_800ms:", 0)                          \
  X(int32_t, audio_delay_stream_mode_auto_adjust_1200ms,                       \
    " audio_delay_stream_mode_auto_adjust_1200ms:", 0)                         \
  X(int32_t, enable_video_openh264_ltr, " enable_video_openh264_ltr: ", 0)     \
  X(int32_t, enable_video_openh264_tlweights,                                  \
    " enable_video_openh264_tlweights: ", 0)                                   \
  X(bool, enable_video_mirtal_sccopt, " enable_video_mirtal_sccopt: ", 0)      \
  X(bool, enable_video_adapt_start_bitrate,                                    \
    " enable_video_adapt_start_bitrate: ", 1)                                  \
  X(bool, enable_video_mirtal_camera_maxqp,                                    \
    " enable_video_mirtal_camera_maxqp ", 0)                                   \
  X(int32_t, video_camera_maxqp_idx, " video_camera_maxqp_idx ", 0)            \
  X(int32_t, enable_video_birate_perframe_ratio,                               \
    " enable_video_birate_perframe_ratio ", 0)                                 \
  X(bool, disable_fast_bwe, " disable_fast_bwe ", 0)                           \
  X(bool, enable_video_min_resolution, " enable_video_min_resolution ", 1)     \
  X(bool, adapt_resolution_framerate, " adapt_resolution_framerate ", 1)       \
  X(int32_t, video_quality_mode, " video_quality_mode ", 0)                    \
  X(bool, enable_bwe_loss_base_min_bps, " enable_bwe_loss_base_min_bps ", 0)   \
  X(int32_t, qos_optimize_h5, " qos_optimize_h5 ", 1)                          \
  X(bool, enable_rr_real_sn_private_protocal,                                  \
    " enable_rr_real_sn_private_protocal ", 1)                                 \
  X(bool, enable_padding_opt, " enable_padding_opt ", 1)                       \
  X(bool, enable_sync_video_delay_to_audio,                                    \
    " enable_sync_video_delay_to_audio ", 1)                                   \
  X(bool, enable_content_adaptive_fps, " enable_content_adaptive_fps ", 1)     \
  X(bool, min_content_adaptive_fps, " min_content_adaptive_fps ", 1)           \
  X(bool, mirtal_screen_maxqp, " mirtal_screen_maxqp ", 0)                     \
  X(int32_t, enable_bbr, " enable_bbr ", 1)                                    \
  X(bool, disable_audio_change_to_video_bw_opt,                                \
    " disable_audio_change_to_video_bw_opt ", 0)                               \
  X(bool, disable_video_change_to_video_bw_opt,                                \
    " disable_video_change_to_video_bw_opt ", 0)                               \
  X(bool, enable_limit_for_bbr_startup, " enable_limit_for_bbr_startup ", 1)   \
  X(bool, enable_out_of_order_bbr_opt, " enable_out_of_order_bbr_opt ", 1)     \
  X(int32_t, downstream_congestion_delay_compensate,                           \
    " downstream_congestion_delay_compensate ", 0)                             \
  X(bool, enable_low_bw_for_min_pacing, " enable_low_bw_for_min_pacing ", 0)   \
  X(bool, disable_short_peroid_lossrate_for_fec,                               \
    " disable_short_peroid_lossrate_for_fec ", 0)                              \
  X(bool, enable_period_ltr_for_large_lossrate,                                \
    " enable_period_ltr_for_large_lossrate ", 0)                               \
  X(bool, enable_1v1_num_temp_layer, " enable_1v1_num_temp_layer = ", 0)       \
  X(bool, enable_adaptive_num_temp_layer, " enable_adaptive_num_temp_layer ",  \
    1)                                                                         \
  X(bool, openh264_disable_svc, " openh264_disable_svc ", 0)                   \
  X(bool, enable_fix_gop_cache_fast_play_bug,                                  \
    " enable_fix_gop_cache_fast_play_bug ", 0)                                 \
  X(bool, enable_dropframebpsx2_when_net_ok,                                   \
    " enable_dropframebpsx2_when_net_ok ", 1)                                  \
  X(int32_t, enable_hardware_software_switch_level,                            \
    " enable_hardware_software_switch_level ", 1)                              \
  X(bool, enable_video_320_240_low_resolution,                                 \
    " enable_video_320_240_low_resolution ", 1)                                \
  X(bool, enable_new_bandwidth_allocator, " enable_new_bandwidth_allocator ",  \
    0)                                                                         \
  X(int32_t, enable_padding_opt_mode, " enable_padding_opt_mode ", 0)          \
  X(bool, min_rtt_20s_timeout, " min_rtt_20s_timeout ", 0)                     \
  X(bool, feedback_lost_fast_drain, " feedback_lost_fast_drain ", 0)           \
  X(int32_t, max_min_rtt, " max_min_rtt ", 0)                                  \
  X(int32_t, fast_rtt_param, " fast_rtt_param ", 0)                            \
  X(int32_t, fast_rtt_ext_param, " fast_rtt_ext_param ", 0)                    \
  X(int32_t, feedback_lost_fast_drain_rtt_thre,                                \
    " feedback_lost_fast_drain_rtt_thre ", 0)                                  \
  X(int32_t, feedback_lost_fast_drain_times,                                   \
    " feedback_lost_fast_drain_times ", 0)                                     \
  X(int32_t, feedback_lost_fast_drain_big_rtt_times,                           \
    " feedback_lost_fast_drain_big_rtt_times ", 0)                             \
  X(bool, enable_pace_sender_no_dup, " enable_pace_sender_no_dup ", 0)         \
  X(bool, enable_pace_sender_drop_t, " enable_pace_sender_drop_t ", 0)         \
  X(int32_t, key_and_ltr_clean_param, " key_and_ltr_clean_param ", 0)          \
  X(int32_t, audio_only_factor_param, " audio_only_factor_param ", 0)          \
  X(bool, enable_padding_danger_opt, " enable_padding_danger_opt ", 0)         \
  X(int32_t, big_video_opt_param, " big_video_opt_param ", 0)                  \
  X(bool, bwmax_loss_compensate_opt, " bwmax_loss_compensate_opt ", 0)         \
  X(bool, enable_down_nack_optimize_, " enable_down_nack_optimize_ ", 0)       \
  X(bool, enable_push_3stream_, " enable_push_3stream_ ", 0)

// Left out of the dump: decoded by every update, except video_ltr_enabled,
// which the engine's add-stream step sets from the published video stream's
// long-term-reference setting.
#define RQSE_GRAY_HIDDEN(X)          \
  X(bool, video_ex_bit18, "", false) \
  X(int32_t, bbr_bits_11_10, "", 0)  \
  X(int32_t, bbr_bits_13_12, "", 0)  \
  X(int32_t, bbr_bits_15_14, "", 0)  \
  X(uint8_t, video_ltr_enabled, "", 0)

// A plain copy of every switch (tests save and restore through it).
struct GraySwitchValues {
// The initial column becomes a default member initializer, so GraySwitchValues{} holds the state
// at process start. That differs from the result of decoding an all-zero record:
// enable_padding_opt starts as 1, but a zero word 8 decodes it to 0, and enable_gcc_padding starts
// as 0 but any update sets it to 1. Code that wants start-up behaviour should restore a
// default-constructed value, not decode an empty record. The label argument is accepted and
// ignored, since one row format serves every expansion.
#define RQSE_GRAY_PLAIN_FIELD(type, name, label, initial) type name = initial;
  // Row order becomes member order, here and in the atomic struct, and the first list's order is
  // also the order of the dump. Moving a row therefore changes the dumped text, which a test
  // compares character for character, and would shift the meaning of any positional initializer of
  // this struct. The hidden rows follow the visible ones. A name must be unique across both lists,
  // because both expand into the same struct and a duplicate would not compile.
  RQSE_GRAY_SWITCHES(RQSE_GRAY_PLAIN_FIELD)
  RQSE_GRAY_HIDDEN(RQSE_GRAY_PLAIN_FIELD)
#undef RQSE_GRAY_PLAIN_FIELD
};

// The switches themselves. They are read by every stream thread while an
// update may be writing them, so each one is a relaxed atomic: a reader may
// see a mix of old and new switches during an update, never a torn value.
struct GraySwitches {
// The initial value is given by braces in the class, so a GraySwitches object needs no constructor
// body, and the global one can be initialized at compile time. That requires every initial value
// in the table to be a constant expression. The type column is also the type that load returns and
// store takes in the generated copying code, so changing a row's type changes the range the switch
// can hold: enable_video_openh264_scc, a uint8_t, can hold at most 255.
#define RQSE_GRAY_ATOMIC_FIELD(type, name, label, initial) \
  RelaxedAtomic<type> name{initial};
  // Both lists are expanded, as in GraySwitchValues, and the two structs must stay in step:
  // Snapshot and Restore name every row in both of them, so a row missing from one would stop the
  // build. Relaxed order also means that seeing one new switch says nothing about the others. A
  // reader that needs two switches to agree, such as feedback_lost_fast_drain and
  // feedback_lost_fast_drain_times, gets no such promise while an update runs.
  RQSE_GRAY_SWITCHES(RQSE_GRAY_ATOMIC_FIELD)
  RQSE_GRAY_HIDDEN(RQSE_GRAY_ATOMIC_FIELD)
#undef RQSE_GRAY_ATOMIC_FIELD

  // The names the pacing and video code know the 2-bit bbr fields by.
  RelaxedAtomic<int32_t>& pacer_queue_scale_param() {
    // Returns a reference to the switch itself, not a copy, so a store through it changes what
    // Snapshot reads and lasts until the next update or restore. The decoder fills it from bits 11
    // and 10 of word 9, giving 0 to 3; a word with only bit 10 set yields 1. As the method is not
    // const, it cannot be called on a const GraySwitches.
    return bbr_bits_11_10;
  }
  // Same arrangement for bits 13 and 12 of word 9: 2 shifted left by 12 decodes to 2. No scaling
  // or remapping is applied, so callers get the raw field, 0 to 3, or 0 before the first update.
  RelaxedAtomic<int32_t>& video_drop_level() {
    return bbr_bits_13_12;
  }
  // Bits 15 and 14 of word 9, again unscaled: 3 shifted left by 14 decodes to 3. This field and
  // the two before it are absent from the dump, so a change to them has to be checked through
  // these accessors or a snapshot. The dumped bbr value still contains their bits, because it is
  // word 9 as a whole.
  RelaxedAtomic<int32_t>& bbr_video_clean_level() {
    return bbr_bits_15_14;
  }

  // Gives a copy that later updates do not touch, which suits code that needs stable values across
  // several steps. The copy includes the hidden switches and those an update never writes. It
  // takes no lock, so a snapshot taken during DecodeGrayConfig may combine switches from two
  // records; each value in it is still one that was really stored.
  GraySwitchValues Snapshot() const;
  // Overwrites every switch, video_ltr_enabled among them, so a value that the stream code stored
  // there after the snapshot is lost. Passing GraySwitchValues{} returns the process to its
  // start-up switches. The stores are separate: a reader running at the same time may see some
  // switches restored and others not, and an overlapping DecodeGrayConfig can leave a lasting mix
  // of the two. Callers that need an exact result must keep updates away until it returns.
  void Restore(const GraySwitchValues& values);
};

// The one set of switches of the process.
extern GraySwitches gray_switches;

// Replaces the switches from `config`; `unused` (three bytes the bridge
// passes beside the record) is not read. No lock: see GraySwitches.
void DecodeGrayConfig(const uint8_t* unused, rqse_gray_config config);

// Every dump label followed by the switch's current value, in table order.
std::string DumpGrayConfig();

}  // namespace webrtc_qos

#endif  // RQSE_GRAY_CONFIG_H_
