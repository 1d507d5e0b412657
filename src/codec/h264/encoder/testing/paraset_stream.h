// Annex B streams of one SPS and one PPS, made from validated coding
// parameters the way the encoder makes them, for checks by other readers.
#ifndef CODEC_H264_ENCODER_TESTING_PARASET_STREAM_H_
#define CODEC_H264_ENCODER_TESTING_PARASET_STREAM_H_

#include <string>
#include <vector>

#include "codec/h264/encoder/nal_unit.h"
#include "codec/h264/encoder/parameter_sets.h"

namespace h264_testing {

// The records and their Annex B bytes for layer 0 of `param`.
struct ParasetStream {
  WelsEnc::SpsRecord sps;
  WelsEnc::PpsRecord pps;
  std::string annexb;
};

inline ParasetStream MakeParasetStream(WelsEnc::SWelsSvcCodingParam* p) {
  using namespace WelsEnc;
  ParasetStream out{};
  FillSps(&out.sps, &p->sSpatialLayers[0], &p->sLayerStates[0],
          p->uiIntraPeriod, p->iMaxNumRefFrame, 0, p->bEnableFrameCroppingFlag,
          p->iRCMode != RC_OFF_MODE, 1, true);
  FillPps(&out.pps, &out.sps, nullptr, 0, true, false,
          p->iEntropyCodingModeFlag != 0, p->bEnable8x8Transform,
          static_cast<int8_t>(p->iChromaQpOffset));

  std::vector<uint8_t> raw(512);
  BitStreamWriter bs;
  InitBits(&bs, raw.data(), static_cast<int32_t>(raw.size()));
  NalUnitRecord nals[2];
  SWelsNalOwner owner{raw.data(), &bs, nals, 0};
  WelsLoadNal(&owner, NAL_UNIT_SPS, 3);
  WriteSpsRbsp(&out.sps, &bs, nullptr);
  WelsUnloadNal(&owner);
  WelsLoadNal(&owner, NAL_UNIT_PPS, 3);
  WritePpsRbsp(&out.pps, &bs, nullptr);
  WelsUnloadNal(&owner);
  for (const NalUnitRecord& nal : nals) {
    std::vector<uint8_t> annexb(256);
    int32_t len = 0;
    WelsEncodeNal(&nal, nullptr, static_cast<int32_t>(annexb.size()),
                  annexb.data(), &len);
    out.annexb.append(reinterpret_cast<const char*>(annexb.data()), len);
  }
  return out;
}

}  // namespace h264_testing

#endif  // CODEC_H264_ENCODER_TESTING_PARASET_STREAM_H_
