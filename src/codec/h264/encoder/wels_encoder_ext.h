// The encoder object behind ISVCEncoder: it translates the application's
// parameter records into the coding parameters, owns the encoder context
// and its trace object, checks every picture handed in and maps the core's
// results to the interface's codes.
#ifndef CODEC_H264_ENCODER_WELS_ENCODER_EXT_H_
#define CODEC_H264_ENCODER_WELS_ENCODER_EXT_H_

#include <cstdint>

#include "codec/h264/encoder/cpu_count.h"
#include "codec/h264/encoder/encoder_api.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/wels_log.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

struct EncoderContext;

// The version text logged at every initialisation and uninitialisation.
inline constexpr char kCodecVersion[] = "798db86+M";

class CWelsH264SVCEncoder : public ISVCEncoder {
 public:
  CWelsH264SVCEncoder();
  ~CWelsH264SVCEncoder() override;

  int Initialize(const SEncParamBase* param) override;
  int InitializeExt(const SEncParamExt* param) override;
  int GetDefaultParams(SEncParamExt* param) override;
  int Uninitialize() override;
  int EncodeFrame(const SSourcePicture* picture, SFrameBSInfo* info) override;
  int EncodeParameterSets(SFrameBSInfo* info) override;
  int ForceIntraFrame(bool idr, int layer_index = -1) override;
  int SetOption(int option_id, void* option) override;
  int GetOption(int option_id, void* option) override;

  // For tests: the context (null when not initialised), a processor count
  // in place of the system's, and the k-th allocation of the next
  // initialisation failing.
  EncoderContext* Context() const { return m_pEncContext; }
  void SetCpuCountQueryForTesting(WelsCommon::CpuCountQuery query) {
    cpu_query_ = query;
  }
  void FailAllocationAtForTesting(uint32_t k) { fail_alloc_at_ = k; }

 private:
  int InitializeInternal(SWelsSvcCodingParam* param, bool ext);
  int EncodeFrameInternal(const SSourcePicture* picture, SFrameBSInfo* info);
  void UpdateStatistics(const SFrameBSInfo* info, int64_t frame_ms);
  void LogParams(const SWelsSvcCodingParam* param);
  // A changed record while running: the fields a frame reads afresh are
  // copied in; a change of what the context was built for rebuilds it.
  // A new record through validation, then patched in or, when the
  // context must be rebuilt for it, re-initialised. `whole_record`: an
  // application's record (every run-time field taken, structural changes
  // rebuild); else a preset's copy.
  int AdjustParams(SWelsSvcCodingParam* param, bool whole_record = false);
  // Builds the context again for `param`, keeping what describes the stream
  // (statistics, IDR ids, parameter-set ids) and, when asked, what rate
  // control has learnt. 0, or 1 with the encoder uninitialised.
  int RebuildContext(SWelsSvcCodingParam* param, bool keep_rate_control);
  // Option 41 once its checks passed: the layer takes the new size.
  int ResizeInPlace(int32_t width, int32_t height);
  // The options that edit the running record between frames (frame rate,
  // bitrates, bits-vary range): their result, or kOptionNotRuntime.
  static constexpr int kOptionNotRuntime = -1;
  int SetRuntimeOption(int id, void* option);

  // The option table by id (encoder_options.cc): the result, or
  // kOptionNotRuntime for the ids left to the code above it.
  int SetOptionById(int id, void* option);
  int GetOptionById(int id, void* option);
  void LogLayerStatistics(int32_t did, int64_t ts);

  EncoderContext* m_pEncContext = nullptr;
  WelsCommon::CWelsTrace* m_pTrace = nullptr;
  int32_t m_iMaxPicWidth = 0;
  int32_t m_iMaxPicHeight = 0;
  int32_t m_iCspInternal = 0;
  bool m_bInitialFlag = false;
  WelsCommon::CpuCountQuery cpu_query_ = nullptr;
  uint32_t fail_alloc_at_ = 0;
};

// The structural limits initialisation enforces (layer counts, GOP size,
// intra period): 0, or 1 after logging the offending value.
int32_t CheckCodingParamLimits(const WelsCommon::SLogContext* log,
                               SWelsSvcCodingParam* param);

// The application's records into the coding parameters (always 0).
int32_t ParamTranscode(const SEncParamBase& in, SWelsSvcCodingParam* out);
int32_t ParamTranscode(const SEncParamExt& in, SWelsSvcCodingParam* out);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_WELS_ENCODER_EXT_H_
