/*
 * Turns each source picture into the input pictures of the spatial layers. BuildSpatialPicList
 * checks the size and resets the scaling state when it changes; SingleLayerPreprocess then views
 * or copies the source, denoises it if asked, and scales from the top layer down, each layer from
 * the one above. The pictures to code go into the context's sSpatialIndexMap, and their number is
 * returned. AllocSpatialPictures has to run first, because the layer pictures come from its slots.
 * UpdateSpatialPictures exchanges those slots by temporal layer, so that a source can outlive the
 * next intake.
 */
#include "codec/h264/encoder/preprocess.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/video_processing.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

using WelsCommon::WelsLog;

namespace {

// The map borrows the picture's planes and owns nothing. w and h are luma sizes and may be smaller
// than the picture, to process only its content.
SPixMap MapOf(PictureRecord* pic, int32_t w, int32_t h) {
  SPixMap m;
  for (int p = 0; p < 3; ++p) {
    m.pPixel[p] = pic->pPlane[p];
    m.iStride[p] = pic->iPlaneStride[p];
  }
  m.iRectWidth = w;
  m.iRectHeight = h;
  m.eFormat = kVpFormatI420;
  return m;
}

void FillRect(uint8_t* plane,
              int32_t stride,
              int32_t x0,
              int32_t y0,
              int32_t x1,
              int32_t y1,
              uint8_t value) {
  // The rectangle is half open, so a margin of no width or height is simply skipped and callers
  // need not test for it. A negative width would otherwise become a huge size_t below.
  if (x1 <= x0 || y1 <= y0)
    return;
  for (int32_t y = y0; y < y1; ++y)
    std::memset(plane + static_cast<ptrdiff_t>(y) * stride + x0, value,
                static_cast<size_t>(x1 - x0));
}

// Clears every row right of the picture, up to the stride.
void ClearRightOfWidth(PictureRecord* pic) {
  const int32_t w = pic->iPixelWidth;
  const int32_t h = pic->iPixelHeight;
  FillRect(pic->pPlane[0], pic->iPlaneStride[0], w, 0, pic->iPlaneStride[0], h,
           0);
  for (int p = 1; p < 3; ++p)
    FillRect(pic->pPlane[p], pic->iPlaneStride[p], w / 2, 0,
             pic->iPlaneStride[p], h / 2, 0);
}

}  // namespace

// Fills the margin between the content and w x h with luma 0 and chroma 128, which is black.
// Content 641x481 in 656x496 is cut to 640x480, so the chroma halves are exact: luma columns 640
// to 655 are filled for rows 0 to 479, then rows 480 to 495 in full width.
void PadPicture(PictureRecord* pic,
                int32_t content_w,
                int32_t content_h,
                int32_t w,
                int32_t h) {
  // Clamping to the picture keeps the fills inside its planes even when the caller asks for a
  // larger target.
  w = std::min(w, pic->iPixelWidth);
  h = std::min(h, pic->iPixelHeight);
  const int32_t cw = std::min(content_w & ~1, w);
  const int32_t ch = std::min(content_h & ~1, h);
  FillRect(pic->pPlane[0], pic->iPlaneStride[0], cw, 0, w, ch, 0);
  FillRect(pic->pPlane[0], pic->iPlaneStride[0], 0, ch, w, h, 0);
  for (int p = 1; p < 3; ++p) {
    FillRect(pic->pPlane[p], pic->iPlaneStride[p], cw / 2, 0, w / 2, ch / 2,
             128);
    FillRect(pic->pPlane[p], pic->iPlaneStride[p], 0, ch / 2, w / 2, h / 2,
             128);
  }
}

CWelsPreProcess::CWelsPreProcess(EncoderContext* ctx) : ctx_(ctx) {}

CWelsPreProcess::~CWelsPreProcess() {
  // Only the scaling picture is released here, and the context must still be alive for it. The
  // layer pictures are released by FreeSpatialPictures.
  if (ctx_ && ctx_->pMemAlign)
    FreePicture(ctx_->pMemAlign, &scaled_pic_);
  DestroyVpInterface(vp_, kVpInterfaceVersion);
}

// The caller owns the result, which is null when the allocation fails. The two kinds differ in
// which slot GetCurrentOrigFrame picks.
CWelsPreProcess* CWelsPreProcess::CreatePreProcess(EncoderContext* ctx) {
  if (ctx->pSvcParam->iUsageType == SCREEN_CONTENT_REAL_TIME)
    return new (std::nothrow) CWelsPreProcessScreen(ctx);
  return new (std::nothrow) CWelsPreProcessVideo(ctx);
}

// Makes the newest source of layer did the previous one, then exchanges the current slot k with
// slot tid. With four slots k is 3; after a picture of temporal layer 0 its source rests in slot
// 0, and the next intake overwrites what slot 0 held before. Screen content stays in slot 0 and
// needs none of this.
int32_t CWelsPreProcess::UpdateSpatialPictures(const SWelsSvcCodingParam* p,
                                               int32_t tid,
                                               int32_t did) {
  if (IsScreen() || did < 0 || did >= kMaxSpatialLayerNum)
    return 0;
  std::swap(last_spatial_pic_[did][0], last_spatial_pic_[did][1]);
  const int32_t k = spatial_layers_in_temporal_[did] - 1;
  if (tid < k || p->uiGopStages == 0) {
    // Outside these bounds no slots are exchanged: the previous source falls back to the slot
    // below the current one, or null, and 1 is returned.
    if (tid > 3 || k > 4) {
      last_spatial_pic_[did][0] = k >= 1 ? spatial_pic_[did][k - 1] : nullptr;
      last_spatial_pic_[did][1] = nullptr;
      return 1;
    }
    if (tid >= 0 && k >= 0)
      std::swap(spatial_pic_[did][k], spatial_pic_[did][tid]);
  }
  return 0;
}

// The intake slot is the last one of the temporal set. The count is 0 before allocation and after
// FreeSpatialPictures, which gives null.
PictureRecord* CWelsPreProcessVideo::GetCurrentOrigFrame(int32_t did) {
  const uint8_t n = spatial_layers_in_temporal_[did];
  return n == 0 ? nullptr : spatial_pic_[did][n - 1];
}

PictureRecord* CWelsPreProcessScreen::GetCurrentOrigFrame(int32_t did) {
  return spatial_pic_[did][0];
}

// Returns 0, or 1 when a picture can't be allocated. Pictures made before the failure stay in
// their slots for FreeSpatialPictures to release.
int32_t CWelsPreProcess::AllocSpatialPictures(EncoderContext* ctx,
                                              const SWelsSvcCodingParam* p) {
  for (int32_t i = 0; i < p->iSpatialLayerNum && i < kMaxSpatialLayerNum; ++i) {
    const SDependencyLayerState& st = p->sLayerStates[i];
    // A highest temporal id of 2 gives 3 pictures, and 4 without memory reduction; one long-term
    // reference makes the total count 5.
    int32_t in_temporal = std::max<int32_t>(1, st.iHighestTemporalId) + 1;
    // Without memory reduction one more picture lets the previous source
    // survive the swap.
    if (!p->bEnableMemRed)
      ++in_temporal;
    WelsLog(&ctx->sLogCtx, WELS_LOG_WARNING, "bEnableMemRed=%d",
            p->bEnableMemRed);
    const int32_t count =
        std::min(std::max(p->iLTRRefNum, 0) + in_temporal, kMaxSpatialPics);
    for (int32_t k = 0; k < count; ++k) {
      spatial_pic_[i][k] =
          AllocPicture(ctx->pMemAlign, p->sSpatialLayers[i].iVideoWidth,
                       p->sSpatialLayers[i].iVideoHeight, false, 0, false);
      if (!spatial_pic_[i][k])
        return 1;
      spatial_pic_num_[i] = static_cast<uint8_t>(k + 1);
    }
    // The long-term extras lie above this number and so are never the intake slot. Limiting it to
    // count keeps the intake slot among the allocated ones.
    spatial_layers_in_temporal_[i] =
        IsScreen() ? 1 : static_cast<uint8_t>(std::min(in_temporal, count));
  }
  return 0;
}

void CWelsPreProcess::FreeSpatialPictures(EncoderContext* ctx) {
  for (int32_t i = 0; i < kMaxSpatialLayerNum; ++i) {
    for (PictureRecord*& pic : spatial_pic_[i])
      FreePicture(ctx->pMemAlign, &pic);
    spatial_pic_num_[i] = 0;
    spatial_layers_in_temporal_[i] = 0;
    // These pointers alias the slots just freed and would dangle.
    last_spatial_pic_[i][0] = last_spatial_pic_[i][1] = nullptr;
  }
  FreePicture(ctx->pMemAlign, &scaled_pic_);
}

// Prepares everything that depends on the source size: the input rectangle, the previous pictures,
// each layer's scaled size and the full-size intake picture. Returns 0, or -1 for a refused size
// or a failed allocation.
int32_t CWelsPreProcess::ResetPictureState(int32_t w, int32_t h) {
  SWelsSvcCodingParam* p = ctx_->pSvcParam;
  p->sInputRect = {0, 0, w, h};
  if (w < 16 || h < 16) {
    WelsLog(&ctx_->sLogCtx, WELS_LOG_ERROR,
            "Don't support width(%d) or height(%d) which is less than 16 ", w,
            h);
    return -1;
  }
  // The intake would refuse it, and a scaled copy of it would be huge.
  if (static_cast<int64_t>(w) * h > kMaxIntakePixels) {
    WelsLog(&ctx_->sLogCtx, WELS_LOG_ERROR,
            "Don't support width(%d) x height(%d) above %d pixels", w, h,
            kMaxIntakePixels);
    return -1;
  }
  // The old picture has the size of the old source. A new one is made below only if the top layer
  // still needs scaling.
  FreePicture(ctx_->pMemAlign, &scaled_pic_);
  const int32_t layers = p->iSpatialLayerNum;
  for (int32_t i = 0; i < kMaxSpatialLayerNum; ++i) {
    last_spatial_pic_[i][0] = last_spatial_pic_[i][1] = nullptr;
    // The previous source starts as the slot just below the intake slot, which takes at least two
    // slots.
    if (!IsScreen() && i < layers && spatial_layers_in_temporal_[i] >= 2)
      last_spatial_pic_[i][0] =
          spatial_pic_[i][spatial_layers_in_temporal_[i] - 2];
  }
  for (int32_t i = layers - 1; i >= 0; --i) {
    const int64_t aw = p->sLayerStates[i].iActualWidth;
    const int64_t ah = p->sLayerStates[i].iActualHeight;
    int64_t sw, sh;
    // Keep the source's aspect inside the layer; the rest is margin.
    if (h * aw < w * ah) {
      sw = aw;
      sh = h * aw / w;
    } else {
      sw = w * ah / h;
      sh = ah;
    }
    // A very long or flat source could scale to almost nothing, so each side is kept at 4 or more.
    scaled_width_[i] = static_cast<int32_t>(std::max<int64_t>(sw, 4));
    scaled_height_[i] = static_cast<int32_t>(std::max<int64_t>(sh, 4));
  }
  const SDependencyLayerState& top = p->sLayerStates[layers - 1];
  // When the top layer is smaller than the source in either direction, the source is taken in at
  // full size here and scaled into the layer's picture. Otherwise it goes straight into that
  // picture.
  if (top.iActualWidth < w || top.iActualHeight < h) {
    scaled_pic_ = AllocPicture(ctx_->pMemAlign, w, h, false, 0, false);
    if (!scaled_pic_)
      return -1;
    ClearRightOfWidth(scaled_pic_);
  }
  return 0;
}

// Checks the caller's picture against the input rectangle and yields the even size that may be
// read. Both ViewSource and CopySource depend on it before touching a plane; the outputs are
// written only on success.
bool CWelsPreProcess::SourceRect(const SSourcePicture* src,
                                 int32_t* cw_out,
                                 int32_t* ch_out) const {
  const SWelsSvcCodingParam* p = ctx_->pSvcParam;
  if (src->iColorFormat != videoFormatI420)
    return false;
  const SInputRect& r = p->sInputRect;
  const int32_t cw = std::min(src->iPicWidth, r.iWidth) & ~1;
  const int32_t ch = std::min(src->iPicHeight, r.iHeight) & ~1;
  if (cw <= 0 || ch <= 0 || static_cast<int64_t>(cw) * ch > kMaxIntakePixels)
    return false;
  // The copied rectangle must lie inside the caller's picture, and every
  // row inside the caller's strides.
  const int64_t right = static_cast<int64_t>(r.iLeft) + cw;
  const int64_t bottom = static_cast<int64_t>(r.iTop) + ch;
  // Odd offsets are refused because chroma has half the resolution and could not start at the same
  // place.
  if (r.iLeft < 0 || r.iTop < 0 || right > src->iPicWidth ||
      bottom > src->iPicHeight || (r.iLeft & 1) || (r.iTop & 1))
    return false;
  // Comparing with the right edge also refuses zero and negative strides.
  if (src->iStride[0] < right || src->iStride[1] < right / 2 ||
      src->iStride[2] < right / 2)
    return false;
  if (!src->pData[0] || !src->pData[1] || !src->pData[2])
    return false;
  *cw_out = cw;
  *ch_out = ch;
  return true;
}

// Points source_view_ at the caller's planes without copying. The view is valid only as long as
// the caller's buffers, and its planes must not be freed or written through.
bool CWelsPreProcess::ViewSource(const SSourcePicture* src) {
  int32_t cw = 0, ch = 0;
  if (!SourceRect(src, &cw, &ch))
    return false;
  const SInputRect& r = ctx_->pSvcParam->sInputRect;
  source_view_ = {};
  for (int pl = 0; pl < 3; ++pl) {
    const int32_t sub = pl == 0 ? 0 : 1;
    source_view_.pPlane[pl] =
        src->pData[pl] +
        static_cast<ptrdiff_t>(r.iTop >> sub) * src->iStride[pl] +
        (r.iLeft >> sub);
    source_view_.iPlaneStride[pl] = src->iStride[pl];
  }
  source_view_.iPixelWidth = cw;
  source_view_.iPixelHeight = ch;
  return true;
}

bool CWelsPreProcess::CopySource(PictureRecord* dst,
                                 const SSourcePicture* src) {
  int32_t cw = 0, ch = 0;
  if (!dst || !SourceRect(src, &cw, &ch))
    return false;
  const SInputRect& r = ctx_->pSvcParam->sInputRect;
  // The destination has to hold the whole input rectangle, not just cw x ch, because the rest of
  // it is padded below.
  if (dst->iPlaneStride[0] < cw || dst->iPixelWidth < r.iWidth ||
      dst->iPixelHeight < r.iHeight ||
      static_cast<int64_t>(dst->iPixelWidth) * dst->iPixelHeight >
          kMaxIntakePixels)
    return false;
  for (int32_t y = 0; y < ch; ++y) {
    std::memcpy(
        dst->pPlane[0] + static_cast<ptrdiff_t>(y) * dst->iPlaneStride[0],
        src->pData[0] + static_cast<ptrdiff_t>(r.iTop + y) * src->iStride[0] +
            r.iLeft,
        static_cast<size_t>(cw));
  }
  for (int pl = 1; pl < 3; ++pl) {
    for (int32_t y = 0; y < ch / 2; ++y) {
      std::memcpy(
          dst->pPlane[pl] + static_cast<ptrdiff_t>(y) * dst->iPlaneStride[pl],
          src->pData[pl] +
              static_cast<ptrdiff_t>(r.iTop / 2 + y) * src->iStride[pl] +
              r.iLeft / 2,
          static_cast<size_t>(cw / 2));
    }
  }
  if (cw < r.iWidth || ch < r.iHeight)
    PadPicture(dst, cw, ch, r.iWidth, r.iHeight);
  return true;
}

// Brings src into dst at dst_w x dst_h, then pads dst out to the target. Differing sizes go
// through the scaler; equal sizes are copied only with force_copy. Called with the same picture
// and size twice, it does nothing but pad.
void CWelsPreProcess::DownsamplePadding(PictureRecord* src,
                                        PictureRecord* dst,
                                        int32_t src_w,
                                        int32_t src_h,
                                        int32_t dst_w,
                                        int32_t dst_h,
                                        int32_t target_w,
                                        int32_t target_h,
                                        bool force_copy) {
  src_w = std::min(src_w, src->iPixelWidth);
  src_h = std::min(src_h, src->iPixelHeight);
  dst_w = std::min(dst_w, dst->iPixelWidth);
  dst_h = std::min(dst_h, dst->iPixelHeight);
  if (src_w != dst_w || src_h != dst_h) {
    SPixMap from = MapOf(src, src_w, src_h);
    SPixMap to = MapOf(dst, dst_w, dst_h);
    vp_->Process(METHOD_DOWNSAMPLE, &from, &to);
  } else if (force_copy && src != dst) {
    // A lower layer of the same size as the one above still has a picture of its own to fill,
    // hence the copy.
    for (int32_t y = 0; y < dst_h; ++y)
      std::memcpy(
          dst->pPlane[0] + static_cast<ptrdiff_t>(y) * dst->iPlaneStride[0],
          src->pPlane[0] + static_cast<ptrdiff_t>(y) * src->iPlaneStride[0],
          static_cast<size_t>(dst_w));
    for (int pl = 1; pl < 3; ++pl) {
      for (int32_t y = 0; y < dst_h / 2; ++y)
        std::memcpy(
            dst->pPlane[pl] + static_cast<ptrdiff_t>(y) * dst->iPlaneStride[pl],
            src->pPlane[pl] + static_cast<ptrdiff_t>(y) * src->iPlaneStride[pl],
            static_cast<size_t>(dst_w / 2));
    }
  }
  PadPicture(dst, dst_w, dst_h, target_w, target_h);
}

// Entry point for each source picture. Returns how many layers are to be coded at this GOP
// position, possibly 0, or -1 when the picture is refused or setup fails.
int32_t CWelsPreProcess::BuildSpatialPicList(EncoderContext* ctx,
                                             const SSourcePicture* src) {
  if (!src)
    return -1;
  ctx_ = ctx;
  SWelsSvcCodingParam* p = ctx->pSvcParam;
  // An odd source is treated as one column or row smaller, since 4:2:0 chroma needs even sizes.
  const int32_t w = src->iPicWidth & ~1;
  const int32_t h = src->iPicHeight & ~1;
  if (!initialised_) {
    // A first frame that was refused leaves the interface for the next one.
    if (!vp_)
      vp_ = CreateVpInterface(kVpInterfaceVersion);
    if (!vp_)
      return -1;
    if (ResetPictureState(w, h) != 0)
      return -1;
    available_ref_num_ = p->iNumRefFrame;
    initialised_ = true;
  } else if (w != p->sInputRect.iWidth || h != p->sInputRect.iHeight) {
    if (ResetPictureState(w, h) != 0)
      return -1;
  }
  if (!vp_)
    return -1;
  if (ctx->pVaa) {
    // Both flags describe a single picture, so they are cleared before SingleLayerPreprocess may
    // raise the IDR one again.
    ctx->pVaa->bSceneChangeFlag = false;
    ctx->pVaa->bIdrPeriodFlag = false;
  }
  return SingleLayerPreprocess(src);
}

int32_t CWelsPreProcess::SingleLayerPreprocess(const SSourcePicture* src) {
  SWelsSvcCodingParam* p = ctx_->pSvcParam;
  const int32_t d = p->iSpatialLayerNum - 1;
  // The mask gives the position within the GOP and relies on a power-of-two size: with a GOP of 4,
  // coding index 6 is position 6 & 3 = 2. A size of 0 counts as 1, so the subtraction can't wrap.
  const uint32_t gop_mask = std::max<uint32_t>(p->uiGopSize, 1) - 1;
  const uint32_t coding = static_cast<uint32_t>(ctx_->iCodingIndex) & gop_mask;
  const SDependencyLayerState& st = p->sLayerStates[d];
  // A period of 0 leaves the flag cleared. With 30 it is raised once 29 P pictures have followed
  // the IDR, so that IDR pictures are 30 apart.
  if (p->uiIntraPeriod != 0 && ctx_->pVaa) {
    // Counted in P pictures since the last IDR: the frame index already
    // stands at 1 after an IDR, which made every period a frame short.
    ctx_->pVaa->bIdrPeriodFlag =
        static_cast<uint32_t>(st.iPFramesSinceIdr) + 1 >= p->uiIntraPeriod;
    if (ctx_->pVaa->bIdrPeriodFlag) {
      WelsLog(&ctx_->sLogCtx, WELS_LOG_DEBUG,
              "pSvcParam->uiIntraPeriod=%d, pCtx->pVaa->bIdrPeriodFlag=%d",
              p->uiIntraPeriod, ctx_->pVaa->bIdrPeriodFlag);
    }
  }
  PictureRecord* orig = GetCurrentOrigFrame(d);
  PictureRecord* intake = scaled_pic_ ? scaled_pic_ : orig;
  const int32_t w = p->sInputRect.iWidth;
  const int32_t h = p->sInputRect.iHeight;
  const int32_t target_w = p->sSpatialLayers[d].iVideoWidth;
  const int32_t target_h = p->sSpatialLayers[d].iVideoHeight;
  // One layer at the input's size, neither scaled nor denoised: the coder
  // reads the caller's planes, edges and all, and needs no copy of them.
  const bool in_place = d == 0 && !scaled_pic_ && !p->bEnableDenoise &&
                        target_w == w && target_h == h &&
                        st.iActualWidth == w && st.iActualHeight == h;
  if (!orig || !(in_place ? ViewSource(src) : CopySource(intake, src))) {
    WelsLog(&ctx_->sLogCtx, WELS_LOG_ERROR,
            "BuildSpatialPicList(), source picture refused (format %d, %dx%d, "
            "strides %d/%d/%d)",
            src->iColorFormat, src->iPicWidth, src->iPicHeight, src->iStride[0],
            src->iStride[1], src->iStride[2]);
    return -1;
  }
  // Denoising comes before scaling, so the lower layers benefit too. It writes into the picture,
  // which is why in_place is ruled out when it is on.
  if (p->bEnableDenoise) {
    SPixMap map = MapOf(intake, w, h);
    vp_->Process(METHOD_DENOISE, &map, nullptr);
  }
  // The size of the real content, without margins, is carried down the layers so that padding is
  // never scaled into a lower one.
  int32_t content_w = w;
  int32_t content_h = h;
  if (scaled_pic_) {
    content_w = scaled_width_[d];
    content_h = scaled_height_[d];
    DownsamplePadding(scaled_pic_, orig, w, h, content_w, content_h, target_w,
                      target_h, false);
  } else if (!in_place) {
    // The source is already in place here, so this only pads, for instance rows 1080 to 1087 of a
    // 1920x1088 layer.
    DownsamplePadding(orig, orig, w, h, w, h, target_w, target_h, false);
  }

  int32_t coded = 0;
  // A table entry of 255 means the layer is not coded at this GOP position.
  for (int32_t i = 0; i <= d; ++i) {
    if (p->sLayerStates[i].uiTemporalIdTable[coding] != 255)
      ++coded;
  }
  // Layers are visited from the top down, so the map is filled from its end and comes out in
  // rising layer order. With layers 0 and 2 coded out of three, layer 2 takes slot 1 and layer 0
  // slot 0.
  int32_t slot = coded - 1;
  if (st.uiTemporalIdTable[coding] != 255 && slot >= 0) {
    ctx_->sSpatialIndexMap[slot] = {in_place ? &source_view_ : orig, d};
    --slot;
  }
  // For an in-place source orig holds no new pixels, but d is 0 then and the loop below does not
  // run.
  last_spatial_pic_[d][1] = orig;
  // Each layer is scaled from the one above it. This happens even for a layer that is not coded
  // now, because the next one down reads its picture.
  for (int32_t i = d - 1; i >= 0; --i) {
    PictureRecord* from = last_spatial_pic_[i + 1][1];
    PictureRecord* to = GetCurrentOrigFrame(i);
    if (!from || !to)
      return -1;
    DownsamplePadding(from, to, content_w, content_h, scaled_width_[i],
                      scaled_height_[i], p->sSpatialLayers[i].iVideoWidth,
                      p->sSpatialLayers[i].iVideoHeight, true);
    content_w = scaled_width_[i];
    content_h = scaled_height_[i];
    if (p->sLayerStates[i].uiTemporalIdTable[coding] != 255 && slot >= 0) {
      ctx_->sSpatialIndexMap[slot] = {to, i};
      --slot;
    }
    last_spatial_pic_[i][1] = to;
  }
  return coded;
}

int32_t CWelsPreProcess::ResetEncoderResolution(EncoderContext* ctx,
                                                int32_t width,
                                                int32_t height) {
  if (!initialised_)
    return 1;
  // The in-place change arrives with the resolution option.
  WelsLog(&ctx->sLogCtx, WELS_LOG_ERROR,
          "ResetEncoderResolution(%d, %d), not supported yet", width, height);
  return 1;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
