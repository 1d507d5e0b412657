#include "codec/h264/encoder/prefix_nal.h"

#include <algorithm>

#include "codec/h264/encoder/encoder_api.h"
#include "codec/h264/encoder/encoder_params.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

bool BaseLayerNeedsPrefixNal(const SWelsSvcCodingParam* p, int32_t did) {
  return did == 0 && !p->bSimulcastAVC &&
         (p->bPrefixNalAddingCtrl || p->iSpatialLayerNum > 1);
}

int32_t InsertPrefixNals(SWelsNalOwner* owner,
                         int32_t first,
                         int32_t nal_ref_idc,
                         bool idr) {
  const int32_t slices = owner->iNalIndex - first;
  // The prefixes go after the slices, in the records after theirs.
  for (int32_t i = 0; i < slices; ++i) {
    WelsLoadNal(owner, NAL_UNIT_PREFIX, nal_ref_idc);
    const int32_t rc = BsWriteStuffingBits(owner->pBs, nal_ref_idc, idr);
    WelsUnloadNal(owner);
    if (rc)
      return ENC_RESULT_BUFFER_OVERFLOW;
  }
  // slice0 .. sliceN-1 prefix0 .. prefixN-1 -> prefix0 slice0 prefix1 ...
  NalUnitRecord* r = owner->pNalList + first;
  for (int32_t i = 0; i < slices; ++i)
    std::rotate(r + 2 * i, r + slices + i, r + slices + i + 1);
  return ENC_RESULT_OK;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
