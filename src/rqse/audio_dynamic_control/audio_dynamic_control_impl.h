// Chooses, for one audio send stream, the encoder bitrate and the number of
// redundant copies (RED) from the uplink loss and RTT, the estimated
// bandwidth and its audio share, and what the far side reports of the
// downlink. One lock serialises every entry: the engine updates it on its
// own thread while its status and allocation code read it on others.
#ifndef RQSE_AUDIO_DYNAMIC_CONTROL_AUDIO_DYNAMIC_CONTROL_IMPL_H_
#define RQSE_AUDIO_DYNAMIC_CONTROL_AUDIO_DYNAMIC_CONTROL_IMPL_H_

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "rqse/call/audio_dynamic_control.h"
#include "rqse/call/windowed_filter.h"

namespace webrtc_qos {

struct rqse_context;

struct AudioDynamicControlConfig {
  uint16_t codec = 0;
  uint16_t pt = 0;
  std::string payload_name;
  int32_t def_brt = 0;   // bps
  int32_t smpl_rt = 0;   // logged only
  uint8_t chnl_cnt = 0;  // logged only
  int32_t cfg_eng_mode = 0;
};

class AudioDynamicControlImpl : public AudioDynamicControl {
 public:
  AudioDynamicControlImpl(const AudioDynamicControlConfig& config,
                          rqse_context* context);
  ~AudioDynamicControlImpl() override;

  int32_t UpdateAudioDynamicInfo(const AudioDynamicInfo& info,
                                 UpdateResult* result) override;
  int32_t MaxAudioBitrate() override;
  Status GetStatus() override;
  // Writes bitrate, red and fbw (not the SSRC); 0.
  int32_t GetResult(UpdateResult* result);
  // The configured mode below 20, else 1.
  int32_t GetEngineMode();
  // A smoothed loss `s` (negative: unset) moved towards the sample `x`:
  // rises up to 0.28 are taken at once, larger ones slowly; falls by 1 % of
  // the difference.
  static float SmoothLossrate(float s, float x);

 private:
  using MaxFloat = WindowedFilter<float, MaxFilterOrder<float>>;
  using MaxInt = WindowedFilter<int32_t, MaxFilterOrder<int32_t>>;

  void Reset();
  void UpdateLoss(float x);
  void UpdateRtt(int32_t r);
  void UpdateRemoteLoss(float x);
  void UpdateDownlinkRtt(int32_t r);
  void UpdateAudioBandwidth(int32_t a);
  int32_t CapBandwidth(int32_t a);
  bool HighQualityMode() const { return eng_mode_ >= 16 && eng_mode_ <= 19; }
  float DecisionLoss();
  int32_t MaxAudioBitrateFor(float loss);
  bool DownlinkLimited();
  bool ResetIfStale();
  int32_t RedundancyLevel(int32_t rtt, float loss);
  int32_t ClampToEngineRange(int32_t bps) const;
  int32_t DownlinkBitrate();
  void AudioBitrateCHG();
  int32_t AllowOverUseRed(int32_t* red, int32_t downlink);

  std::recursive_mutex lock_;
  const AudioDynamicControlConfig config_;
  rqse_context* const context_;
  int32_t eng_mode_ = 0;
  int32_t bw_mode_ = 0;
  float ul_ = -1;
  float dl_ = 0;
  int32_t drtt_ = -1;
  int32_t dbw_ = -1;
  int32_t rtt_ = 0;
  int32_t bw_ = 114400;
  int32_t v_av_bw_ = 0;
  int32_t all_avlb_ = 0;
  int32_t bitrate_ = 0;
  int32_t red_ = 0;
  int32_t fbw_ = 0;
  float cl_ = -1;
  std::deque<float> recent_r_loss_;
  MaxFloat loss_20s_;
  MaxFloat loss_5s_;
  MaxFloat r_loss_5s_;
  MaxInt rtt_5s_;
  MaxInt drtt_5s_;
  MaxFloat loss_10s_;
  MaxFloat r_loss_10s_;
  MaxInt rtt_10s_;
  MaxInt drtt_10s_;
  MaxInt rtt_red_5s_;
  int32_t logged_fbw_ = -1;
  int32_t logged_red_ = -1;
  int64_t last_input_ms_ = 0;
  int64_t last_change_log_ms_ = 0;
  int64_t last_compute_ms_ = 0;
  int64_t last_rtt_ms_ = 0;
  int64_t last_overuse_log_ms_ = 0;
  float cfg_loss_smoothed_ = 0;
  uint32_t last_ssrc_ = 0;
  int32_t last_tar_br_ = 0;
  int32_t last_tar_red_ = 0;
  int32_t last_tar_red_br_ = 0;
  int64_t last_report_ms_ = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_AUDIO_DYNAMIC_CONTROL_AUDIO_DYNAMIC_CONTROL_IMPL_H_
