// Prefix NAL units for the base layer: each base slice is preceded by a
// type-14 unit that carries the layer fields of the SVC header extension,
// so that a scalable decoder places the base slices among the layers while
// a plain decoder skips the prefixes.
#ifndef CODEC_H264_ENCODER_PREFIX_NAL_H_
#define CODEC_H264_ENCODER_PREFIX_NAL_H_

#include <cstdint>

#include "codec/h264/encoder/nal_unit.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

struct SWelsSvcCodingParam;

// Whether layer `did`'s slices need prefixes: the base layer of a scalable
// stream (several layers, not simulcast) or when asked for.
bool BaseLayerNeedsPrefixNal(const SWelsSvcCodingParam* p, int32_t did);

// Writes one prefix payload per slice record [first, owner->iNalIndex) at
// the writer's position and re-orders the records so that each prefix comes
// just before its slice. The record list must hold twice the slices. 0, or
// ENC_RESULT_BUFFER_OVERFLOW.
int32_t InsertPrefixNals(SWelsNalOwner* owner,
                         int32_t first,
                         int32_t nal_ref_idc,
                         bool idr);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_PREFIX_NAL_H_
