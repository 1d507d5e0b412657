// The encoder's names keep their source spelling (WelsEnc::..., WelsCommon::)
// but live in an inline namespace of our own, so their mangled names never
// equal those of another H.264 library loaded into the same process: a
// piece we have not written is a link error, never a silent bind to foreign
// code with other record layouts. Bump the name when the records change in
// a way that must not mix with objects built before.
#ifndef CODEC_H264_ENCODER_WELS_NAMESPACE_H_
#define CODEC_H264_ENCODER_WELS_NAMESPACE_H_

#define TAVO_WELS_ABI tavo1

#endif  // CODEC_H264_ENCODER_WELS_NAMESPACE_H_
