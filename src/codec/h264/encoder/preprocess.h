// The preprocessor: copies the caller's picture into the encoder's padded
// pictures, scales it to each spatial layer and pads every layer to its
// macroblock-aligned size. The analyses that feed scene-change decisions,
// rate control and adaptive quantisation are asked of the video-processing
// object (video_processing.h).
#ifndef CODEC_H264_ENCODER_PREPROCESS_H_
#define CODEC_H264_ENCODER_PREPROCESS_H_

#include <cstdint>

#include "codec/h264/encoder/encoder_api.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/encoder_picture.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

struct EncoderContext;
class IWelsVP;

// Largest picture the intake copies (4096 x 2304).
constexpr int32_t kMaxIntakePixels = 9437184;
constexpr int kMaxSpatialPics = 17;

class CWelsPreProcess {
 public:
  // The screen variant for usage type 1, else the camera one; null when out
  // of memory.
  static CWelsPreProcess* CreatePreProcess(EncoderContext* ctx);
  virtual ~CWelsPreProcess();
  CWelsPreProcess(const CWelsPreProcess&) = delete;
  CWelsPreProcess& operator=(const CWelsPreProcess&) = delete;

  // 0, or 1 when a picture cannot be allocated.
  int32_t AllocSpatialPictures(EncoderContext* ctx,
                               const SWelsSvcCodingParam* param);
  void FreeSpatialPictures(EncoderContext* ctx);
  // The number of spatial layers to code in this frame, or -1.
  int32_t BuildSpatialPicList(EncoderContext* ctx, const SSourcePicture* src);
  // 0, or 1 before the first frame (and until the in-place change exists).
  int32_t ResetEncoderResolution(EncoderContext* ctx,
                                 int32_t width,
                                 int32_t height);

  // After layer `did` is coded at temporal id `tid` (camera content): the
  // current source becomes the previous one, and the current picture is
  // kept in the slot of its temporal id, where the next picture of that
  // layer finds what it compares with, while the working slot takes the
  // picture that slot held. 1 when the temporal structure is beyond the
  // slots (tid above 3, or more than 4 slots below the working one): the
  // last pictures start again as after a reset; else 0.
  int32_t UpdateSpatialPictures(const SWelsSvcCodingParam* param,
                                int32_t tid,
                                int32_t did);
  virtual PictureRecord* GetCurrentOrigFrame(int32_t did) = 0;

  // For tests.
  uint8_t SpatialPicCount(int32_t did) const { return spatial_pic_num_[did]; }
  uint8_t LayersInTemporal(int32_t did) const {
    return spatial_layers_in_temporal_[did];
  }
  PictureRecord* ScaledPicture() const { return scaled_pic_; }
  PictureRecord* SpatialPicture(int32_t did, int32_t i) const {
    return spatial_pic_[did][i];
  }
  PictureRecord* LastSpatialPicture(int32_t did, int32_t k) const {
    return last_spatial_pic_[did][k];
  }
  void ScaledSize(int32_t did, int32_t* w, int32_t* h) const {
    *w = scaled_width_[did];
    *h = scaled_height_[did];
  }

 protected:
  explicit CWelsPreProcess(EncoderContext* ctx);
  virtual bool IsScreen() const = 0;

  IWelsVP* vp_ = nullptr;
  EncoderContext* ctx_;
  uint8_t spatial_layers_in_temporal_[kMaxSpatialLayerNum] = {};
  PictureRecord* scaled_pic_ = nullptr;
  int32_t scaled_width_[kMaxSpatialLayerNum] = {};
  int32_t scaled_height_[kMaxSpatialLayerNum] = {};
  PictureRecord* last_spatial_pic_[kMaxSpatialLayerNum][2] = {};
  bool initialised_ = false;
  uint8_t spatial_pic_num_[kMaxSpatialLayerNum] = {};
  PictureRecord* spatial_pic_[kMaxSpatialLayerNum][kMaxSpatialPics] = {};
  int32_t available_ref_num_ = 0;
  // The caller's own planes, when a single layer is coded at the input's
  // size with nothing done to the picture first: the frame coder copies it
  // into its padded planes anyway, so a copy here would be a second one.
  // Valid for the encode call only.
  PictureRecord source_view_ = {};

 private:
  int32_t ResetPictureState(int32_t w, int32_t h);
  int32_t SingleLayerPreprocess(const SSourcePicture* src);
  // Copies the caller's I420 planes into `dst`; false when nothing could be
  // copied safely.
  bool CopySource(PictureRecord* dst, const SSourcePicture* src);
  // The caller's rectangle as it would be copied (even width and height);
  // false when it cannot be read safely.
  bool SourceRect(const SSourcePicture* src, int32_t* cw, int32_t* ch) const;
  // Points source_view_ at the caller's planes; false as CopySource.
  bool ViewSource(const SSourcePicture* src);
  void DownsamplePadding(PictureRecord* src,
                         PictureRecord* dst,
                         int32_t src_w,
                         int32_t src_h,
                         int32_t dst_w,
                         int32_t dst_h,
                         int32_t target_w,
                         int32_t target_h,
                         bool force_copy);
};

class CWelsPreProcessVideo : public CWelsPreProcess {
 public:
  explicit CWelsPreProcessVideo(EncoderContext* ctx) : CWelsPreProcess(ctx) {}
  PictureRecord* GetCurrentOrigFrame(int32_t did) override;

 protected:
  bool IsScreen() const override { return false; }
};

class CWelsPreProcessScreen : public CWelsPreProcess {
 public:
  explicit CWelsPreProcessScreen(EncoderContext* ctx) : CWelsPreProcess(ctx) {}
  PictureRecord* GetCurrentOrigFrame(int32_t did) override;

 protected:
  bool IsScreen() const override { return true; }
};

// Fills the part of a w x h picture right of `content_w` and below
// `content_h` (each rounded down to even) with luma 0 and chroma 128.
void PadPicture(PictureRecord* pic,
                int32_t content_w,
                int32_t content_h,
                int32_t w,
                int32_t h);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_PREPROCESS_H_
