/*
 * Turns a camera frame into a person mask, rerunning the model when needed and otherwise answering
 * from the mask of an earlier run. air_feed_frame checks the arguments and the model, then picks
 * one of two paths that share the rotation, the model input and the reading of the mask. The
 * default path also blurs and smooths the mask and derives an edge band from it, and that band
 * tells the gate where to look for motion on later frames. All of this state lives in air_context,
 * so the result for a frame depends on the frames fed before it.
 */
#include "pose/air_segment.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/rtc_base/time_utils.h"
#include "pose/air_gaussian_blur.h"
#include "pose/air_image.h"
#include "pose/air_mask_resampler.h"
#include "pose/air_model_session.h"
#include "pose/air_segment_internal.h"
#include "pose/frame_utils.h"
#include "pose/one_euro_filter.h"
#include "pose/pose_log.h"

namespace {

// Buffers that are allocated without throwing: a failed allocation fails
// the frame instead of unwinding through the exported functions.
template <typename T>
std::unique_ptr<T[]> TryAllocate(size_t count, bool zero) {
  // The trailing parentheses zero the array; without them the bytes are indeterminate. A failed
  // allocation gives an empty pointer, which the caller has to test.
  std::unique_ptr<T[]> p(zero ? new (std::nothrow) T[count]()
                              : new (std::nothrow) T[count]);
  return p;
}

// Mask values of the model are probabilities; anything outside [0, 1] (or
// NaN) is clamped before the conversion to a byte.
uint8_t ToMaskByte(float v) {
  const float scaled = v * 255.0f;
  // Written as a negation because a comparison with NaN is false: NaN ends up here as 0 instead of
  // reaching the cast, which is undefined for it.
  if (!(scaled > 0.0f))
    return 0;
  if (scaled >= 255.0f)
    return 255;
  // The cast truncates, so 0.5 becomes 127.5 and then 127.
  return static_cast<uint8_t>(scaled);
}

constexpr int kBandWindow = 5;
// A gray difference has to exceed this to count as motion; exactly 20 does not.
constexpr int kMotionThreshold = 20;
// Mask bytes above this, 0.6 of full scale, count as foreground when the edge band is built.
constexpr int kBandThreshold = 153;

}  // namespace

struct air_context {
  bool frameSkip = false;
  air_mask_resampler resampler;
  std::string folder;
  int modelType = -1;
  std::unique_ptr<air_model_session> session;
  // Copied from the model by air_select_model. They stay zero without a model, which UsableModel
  // refuses.
  int inWidth = 0, inHeight = 0, inChannels = 0;
  int outWidth = 0, outHeight = 0, outChannels = 0;
  // Byte size of the rotated frame that rotated and fullMask were last allocated for; 0 when they
  // are missing.
  size_t rotatedSize = 0;
  std::unique_ptr<uint8_t[]> rotated;
  // Size of the frame inside the model input, updated for landscape frames alone.
  int fittedWidth = 0, fittedHeight = 0;
  // Allocated on first use from the model's output size and not resized afterwards, as are
  // modelMaskFloat, the smoother and the quarter-size buffers. This holds because the model is
  // selected once, when the context is made.
  std::unique_ptr<uint8_t[]> modelMask;
  std::unique_ptr<float[]> modelMaskFloat;
  int lastWidth = 0, lastHeight = 0, lastRotation = 0;
  bool sizeChanged = false;
  std::unique_ptr<OneEuroFilter> smoother;
  // Mask at frame resolution from the last resampling, kept between frames so that a skipped frame
  // can still be answered.
  std::unique_ptr<uint8_t[]> fullMask;
  float baseFrameRate = 20.0f;
  int quarterWidth = 0, quarterHeight = 0;
  float minRunRate = 9.0f, maxRunRate = 15.0f;
  int moveLow = 50, moveHigh = 180;
  // Gated frames passed since the last one that asked for a run.
  int frameCounter = 0;
  double lastRunMs = 0.0;
  // previousGray also stands for the whole quarter-size set: when it is non-null, all six buffers
  // exist.
  std::unique_ptr<uint8_t[]> previousGray, currentGray;
  std::unique_ptr<uint8_t[]> bandInput, bandEroded, bandDilated, edgeBand;
  bool firstFrame = true;
  bool needRun = true;
  bool bandValid = false;
  int runs = 0;
};

namespace {

// Returns 1 on each path, so the result says nothing about success; whether the model can be used
// is decided for each frame by UsableModel.
int air_select_model(air_context* ctx, int type) {
  if (ctx->session) {
    air_model_release(ctx->session.get());
    ctx->session.reset();
  }
  const char* file = nullptr;
  if (type == 1)
    file = "/bokeh_l.ulmo";
  else if (type == 0)
    file = "/bokeh_b.ulmo";
  else
    return 1;
  ctx->modelType = type;
  ctx->session.reset(new (std::nothrow) air_model_session);
  if (!ctx->session)
    return 1;
  const std::string path = ctx->folder + file;
  // The result is not needed here: a failed load leaves the holder empty, the shapes below read as
  // zeros and UsableModel turns frames away.
  air_model_load(ctx->session.get(), path.c_str(), nullptr, 0);
  int shape[4];
  air_model_input_shape(ctx->session.get(), shape);
  // Shapes arrive as (N, C, H, W), so index 3 is the width and index 1 the channel count.
  ctx->inWidth = shape[3];
  ctx->inHeight = shape[2];
  ctx->inChannels = shape[1];
  PosePrint("in shape:%d %d %d\n", ctx->inWidth, ctx->inHeight,
            ctx->inChannels);
  air_model_output_shape(ctx->session.get(), shape);
  ctx->outWidth = shape[3];
  ctx->outHeight = shape[2];
  ctx->outChannels = shape[1];
  PosePrint("out shape:%d %d %d\n", ctx->outWidth, ctx->outHeight,
            ctx->outChannels);
  ctx->baseFrameRate = 20.0f;
  // Integer division: a 256 x 256 output gives a 64 x 64 grid. A grid of fewer than 50 cells
  // cannot reach moveLow, which leaves the frame count and the time to trigger runs.
  ctx->quarterWidth = ctx->outWidth / 4;
  ctx->quarterHeight = ctx->outHeight / 4;
  ctx->minRunRate = 9.0f;
  ctx->maxRunRate = 15.0f;
  ctx->moveLow = 50;
  ctx->moveHigh = 180;
  ctx->frameCounter = 0;
  ctx->lastRunMs = air_get_current_system_time0();
  return 1;
}

// A model the frame path can drive: a loaded session whose input is 3
// channels and whose output has the mask channel (1), both with a size.
// Models too large for the buffer arithmetic are refused as well.
bool UsableModel(const air_context* ctx) {
  // A live session implies that both host tensors exist, since a load that cannot create them
  // releases everything. That is why they are dereferenced below without a null test.
  if (!ctx->session || !ctx->session->session)
    return false;
  if (ctx->inChannels != 3 || ctx->inWidth <= 0 || ctx->inHeight <= 0 ||
      ctx->outChannels < 2 || ctx->outWidth <= 0 || ctx->outHeight <= 0)
    return false;
  // Multiplied in 64 bits, so that large dimensions are compared with the limit rather than
  // overflowing an int first.
  const int64_t in = static_cast<int64_t>(ctx->inWidth) * ctx->inHeight * 3;
  const int64_t out =
      static_cast<int64_t>(ctx->outWidth) * ctx->outHeight * ctx->outChannels;
  // Beyond the size limit, the host tensors must really hold the floats that FillModelInput writes
  // and ReadModelMask reads.
  return in <= INT32_MAX && out <= INT32_MAX &&
         static_cast<int64_t>(ctx->session->hostInput->size()) >=
             in * static_cast<int64_t>(sizeof(float)) &&
         static_cast<int64_t>(ctx->session->hostOutput->size()) >=
             out * static_cast<int64_t>(sizeof(float));
}

// Steps shared by both modes before the gate: remembers the call, keeps the
// buffers sized, rotates the frame. False when memory cannot be had.
bool PrepareFrame(air_context* ctx,
                  const unsigned char* frame,
                  int width,
                  int height,
                  int rotation,
                  int* rotW,
                  int* rotH) {
  const size_t frameBytes = static_cast<size_t>(width) * height * 3;
  // The byte count alone is compared, so going from 640 x 480 to 480 x 640 keeps both buffers; the
  // size check further down still asks for a run.
  if (!ctx->rotated || frameBytes != ctx->rotatedSize) {
    ctx->rotated.reset();
    ctx->fullMask.reset();
    ctx->rotatedSize = 0;
    ctx->rotated = TryAllocate<uint8_t>(frameBytes, false);
    // Zeroed: with full resolution off it is read (edge band, mode 1)
    // before anything is resampled into it.
    ctx->fullMask =
        TryAllocate<uint8_t>(static_cast<size_t>(width) * height, true);
    if (!ctx->rotated || !ctx->fullMask) {
      ctx->rotated.reset();
      ctx->fullMask.reset();
      return false;
    }
    // Recorded once both buffers exist, so a frame that failed for lack of memory is followed by a
    // new attempt on the next call.
    ctx->rotatedSize = frameBytes;
  }
  const size_t maskCount = static_cast<size_t>(ctx->outWidth) * ctx->outHeight;
  if (!ctx->modelMask) {
    ctx->modelMask = TryAllocate<uint8_t>(maskCount, true);
    if (!ctx->modelMask)
      return false;
  }
  // Starts false for each frame. A change of size or rotation raises it here, and RunGate can
  // raise it too but does not lower it.
  ctx->needRun = false;
  // The remembered size starts at 0 x 0, so the first frame of a context counts as a change.
  if (width == ctx->lastWidth && height == ctx->lastHeight &&
      rotation == ctx->lastRotation) {
    ctx->sizeChanged = false;
  } else {
    ctx->sizeChanged = true;
    ctx->needRun = true;
  }
  ctx->lastWidth = width;
  ctx->lastHeight = height;
  ctx->lastRotation = rotation;
  *rotW = width;
  *rotH = height;
  rotate_frame(frame, width, height, 3, rotation, ctx->rotated.get(), rotW,
               rotH);
  return true;
}

// The model input (every frame, whether or not the model runs): the rotated
// frame as floats in B, G, R order, fitted into the top rows when it is
// landscape, stretched to the whole input otherwise.
void FillModelInput(air_context* ctx, int rotW, int rotH) {
  float* input = air_model_input_data(ctx->session.get());
  if (rotW > rotH) {
    ctx->fittedWidth = ctx->inWidth;
    // Keeps the aspect ratio at full input width: a 512 x 384 frame in a 256 x 256 input scales by
    // 0.5 and fills 192 rows, leaving rows 192 to 255 at zero.
    int fitted = static_cast<int>(
        static_cast<float>(rotH) *
        (static_cast<float>(ctx->inWidth) / static_cast<float>(rotW)));
    // Bounded by the input: a model wider than it is high must not be
    // written past its last row; a very wide frame still gets one row.
    fitted = fitted < 1 ? 1 : fitted;
    ctx->fittedHeight = fitted > ctx->inHeight ? ctx->inHeight : fitted;
    // The input buffer is reused between frames, so the rows below the fitted part could otherwise
    // still hold pixels of an earlier portrait frame.
    std::memset(
        input, 0,
        sizeof(float) * static_cast<size_t>(ctx->inWidth) * ctx->inHeight * 3);
    air_resize_bilinear_to_float(ctx->rotated.get(), input, rotW, rotH,
                                 ctx->fittedWidth, ctx->fittedHeight, 3, true);
  } else {
    air_resize_bilinear_to_float(ctx->rotated.get(), input, rotW, rotH,
                                 ctx->inWidth, ctx->inHeight, 3, true);
  }
}

// The part of the model mask that holds the frame: the fitted rectangle in
// landscape (never beyond the output), the whole mask otherwise.
void MaskSource(const air_context* ctx,
                int rotW,
                int rotH,
                int* width,
                int* height) {
  // For landscape this depends on FillModelInput having run for the same frame; before that, the
  // fitted size belongs to an earlier one.
  if (rotW > rotH) {
    *width =
        ctx->fittedWidth < ctx->outWidth ? ctx->fittedWidth : ctx->outWidth;
    *height =
        ctx->fittedHeight < ctx->outHeight ? ctx->fittedHeight : ctx->outHeight;
  } else {
    *width = ctx->outWidth;
    *height = ctx->outHeight;
  }
}

// Model output channel 1 as bytes into the model mask.
void ReadModelMask(air_context* ctx) {
  const float* out = air_model_output_data(ctx->session.get());
  const size_t count = static_cast<size_t>(ctx->outWidth) * ctx->outHeight;
  // The output is channel-first, so channel 1 begins one whole plane in, at float 192 for a 16 x
  // 12 mask. UsableModel has already required at least two channels.
  const float* channel1 = out + count;
  uint8_t* mask = ctx->modelMask.get();
  for (size_t i = 0; i < count; ++i)
    mask[i] = ToMaskByte(channel1[i]);
}

bool EnsureQuarterBuffers(air_context* ctx) {
  if (ctx->previousGray)
    return true;
  const size_t count =
      static_cast<size_t>(ctx->quarterWidth) * ctx->quarterHeight;
  ctx->previousGray = TryAllocate<uint8_t>(count, true);
  ctx->currentGray = TryAllocate<uint8_t>(count, true);
  ctx->bandInput = TryAllocate<uint8_t>(count, true);
  ctx->bandEroded = TryAllocate<uint8_t>(count, true);
  ctx->bandDilated = TryAllocate<uint8_t>(count, true);
  ctx->edgeBand = TryAllocate<uint8_t>(count, true);
  if (!ctx->previousGray || !ctx->currentGray || !ctx->bandInput ||
      !ctx->bandEroded || !ctx->bandDilated || !ctx->edgeBand) {
    // Clearing the pointer that marks the set as complete makes the next frame try all six
    // allocations again.
    ctx->previousGray.reset();
    return false;
  }
  return true;
}

// Decides whether the model runs on this frame: motion of the quarter
// gray image inside the edge band of the last run, the frame count since
// it and the time since it.
void RunGate(air_context* ctx, int rotW, int rotH) {
  // The first frame has no earlier gray image or edge band to compare with, so it asks for a run
  // without measuring motion.
  if (ctx->firstFrame) {
    ctx->firstFrame = false;
    ctx->needRun = true;
    return;
  }
  const int qw = ctx->quarterWidth;
  const int qh = ctx->quarterHeight;
  air_resize_nearest_gray(ctx->rotated.get(), rotW, rotH, 3,
                          ctx->currentGray.get(), qw, qh, 1);
  const size_t count = static_cast<size_t>(qw) * qh;
  int moving = 0;
  for (size_t i = 0; i < count; ++i) {
    // Subtracted as int to keep the sign: 10 against 200 gives -190, where a byte would wrap to
    // 66.
    const int d = static_cast<int>(ctx->currentGray[i]) - ctx->previousGray[i];
    // Cells outside the band are ignored, so movement well inside the person or far off in the
    // background does not trigger a run. Until a first band has been built it is all zeros and
    // nothing counts.
    if (ctx->edgeBand[i] == 255 &&
        (d > kMotionThreshold || d < -kMotionThreshold))
      ++moving;
  }
  if (moving >= ctx->moveLow) {
    if (moving < ctx->moveHigh) {
      // The wanted rate climbs linearly from 9 to 15 as moving goes from 50 to 180. With 115
      // moving cells it is 9 + 65 * 6 / 130 = 12, and 20 / 12 + 0.5 truncates to 2, so the second
      // frame after a run qualifies. With 150 cells the rate is about 13.6, the quotient truncates
      // to 1 and this frame qualifies at once.
      const float rate = ctx->minRunRate +
                         static_cast<float>(moving - ctx->moveLow) *
                             (ctx->maxRunRate - ctx->minRunRate) /
                             static_cast<float>(ctx->moveHigh - ctx->moveLow);
      if (ctx->frameCounter + 1 >=
          static_cast<int>(ctx->baseFrameRate / rate + 0.5f))
        ctx->needRun = true;
    } else {
      ctx->needRun = true;
    }
  }
  // Applies whatever the motion: 20 / 9 + 0.5 truncates to 2, so a still scene asks for a run on
  // every second gated frame.
  if (ctx->frameCounter + 1 >=
      static_cast<int>(ctx->baseFrameRate / ctx->minRunRate + 0.5f))
    ctx->needRun = true;
  const double now = air_get_current_system_time0();
  // A time limit for slow frame delivery: more than about 111 ms since the last run, or since the
  // model was selected, asks for a run even if the frame count does not.
  if (now - ctx->lastRunMs > 1000.0 / ctx->minRunRate) {
    ctx->needRun = true;
    ctx->frameCounter = 0;
  } else {
    // A run already requested by PrepareFrame restarts the count as well, because needRun may be
    // true on entry.
    ctx->frameCounter = ctx->needRun ? 0 : ctx->frameCounter + 1;
  }
  // Stored whether or not the model runs, so motion is measured against the preceding gated frame
  // and not against the frame of the last run.
  std::memcpy(ctx->previousGray.get(), ctx->currentGray.get(), count);
}

// Blur, temporal smoothing, resampling and the edge band after a run.
bool AfterRun(air_context* ctx, int rotW, int rotH, bool fullResolution) {
  const int ow = ctx->outWidth;
  const int oh = ctx->outHeight;
  const size_t count = static_cast<size_t>(ow) * oh;
  uint8_t* mask = ctx->modelMask.get();
  // Works in place: mask is both source and destination, which any replacement for the blur has to
  // support.
  air_gaussian_blur(mask, ow, oh, ow, 1, mask, 1.0f, ow, oh, ow, 1, false, 3);
  if (!ctx->modelMaskFloat) {
    ctx->modelMaskFloat = TryAllocate<float>(count, true);
    if (!ctx->modelMaskFloat)
      return false;
  }
  // Built once with one value per mask pixel. It advances on model runs alone, since skipped
  // frames do not get here.
  if (!ctx->smoother) {
    ctx->smoother.reset(new (std::nothrow) OneEuroFilter(
        static_cast<int>(count), 3.0f, 1.0f, 2.0f, 1.0f));
    if (!ctx->smoother)
      return false;
  }
  float* values = ctx->modelMaskFloat.get();
  // Back from bytes to the 0 to 1 range, as the factor is 1 / 255; the filter then replaces these
  // values in place.
  for (size_t i = 0; i < count; ++i)
    values[i] = static_cast<float>(mask[i]) * 0.0039215689f;
  // After a change of size or rotation the history describes another geometry and would blend old
  // outlines into the new mask.
  if (ctx->sizeChanged)
    ctx->smoother->reset();
  ctx->smoother->filter(values);
  for (size_t i = 0; i < count; ++i)
    mask[i] = ToMaskByte(values[i]);
  if (fullResolution) {
    int sw, sh;
    MaskSource(ctx, rotW, rotH, &sw, &sh);
    // Reads sw x sh pixels but steps by the full model row ow, because the fitted rectangle can be
    // narrower than the mask it sits in.
    ctx->resampler.resize(mask, sw, sh, ow, ctx->fullMask.get(), rotW, rotH,
                          rotW, 1, true, true);
  }
  const int qw = ctx->quarterWidth;
  const int qh = ctx->quarterHeight;
  const size_t quarter = static_cast<size_t>(qw) * qh;
  // The band is sampled from the frame-size mask, so its cells cover the same parts of the picture
  // as the gray cells that RunGate takes from the rotated frame.
  air_resize_nearest(ctx->fullMask.get(), rotW, rotH, 1, ctx->bandInput.get(),
                     qw, qh, 1);
  for (size_t i = 0; i < quarter; ++i)
    ctx->bandInput[i] = ctx->bandInput[i] > kBandThreshold ? 255 : 0;
  mydilate(ctx->bandInput.get(), ctx->bandDilated.get(), qw, qh, kBandWindow);
  myenrode(ctx->bandInput.get(), ctx->bandEroded.get(), qw, qh, kBandWindow);
  // On binary input, cells that both results set give 255 - 255 = 0 and cells that neither sets
  // give 0. What remains at 255 is the rim that dilation adds or erosion removes, the value
  // RunGate tests for.
  for (size_t i = 0; i < quarter; ++i)
    ctx->edgeBand[i] =
        static_cast<uint8_t>(ctx->bandDilated[i] - ctx->bandEroded[i]);
  ctx->bandValid = true;
  // Taken after the processing, so the gate's time limit counts from the end of a run rather than
  // its start.
  ctx->lastRunMs = air_get_current_system_time0();
  return true;
}

int air_segment_frame(air_context* ctx,
                      const unsigned char* frame,
                      int width,
                      int height,
                      int rotation,
                      bool fullResolution,
                      int& outWidth,
                      int& outHeight,
                      unsigned char* mask) {
  int rotW, rotH;
  if (!PrepareFrame(ctx, frame, width, height, rotation, &rotW, &rotH) ||
      !EnsureQuarterBuffers(ctx))
    return 1;
  // Called even when frame skipping is off, which keeps the gray history and the frame count
  // current although the decision is then not used.
  RunGate(ctx, rotW, rotH);
  FillModelInput(ctx, rotW, rotH);
  if (!ctx->frameSkip || ctx->needRun) {
    air_model_run(ctx->session.get());
    ++ctx->runs;
    ReadModelMask(ctx);
    if (!AfterRun(ctx, rotW, rotH, fullResolution))
      return 1;
  }
  if (fullResolution) {
    // On a skipped frame this repeats the mask of an earlier run. The dimensions still match,
    // because a changed size or rotation sets needRun.
    std::memcpy(mask, ctx->fullMask.get(), static_cast<size_t>(rotW) * rotH);
    outWidth = rotW;
    outHeight = rotH;
    return 0;
  }
  int sw, sh;
  MaskSource(ctx, rotW, rotH, &sw, &sh);
  // Packs the rows: the source steps by the model width, the destination by sw, so the caller gets
  // sw x sh bytes without gaps.
  for (int y = 0; y < sh; ++y) {
    std::memcpy(mask + static_cast<size_t>(y) * sw,
                ctx->modelMask.get() + static_cast<size_t>(y) * ctx->outWidth,
                static_cast<size_t>(sw));
  }
  outWidth = sw;
  outHeight = sh;
  return 0;
}

// Leaves out the gate, blur, temporal filter and edge band, so after PrepareFrame needRun reflects
// nothing but a change of size or rotation.
int air_segment_frame_alt(air_context* ctx,
                          const unsigned char* frame,
                          int width,
                          int height,
                          int rotation,
                          int& outWidth,
                          int& outHeight,
                          unsigned char* mask) {
  int rotW, rotH;
  if (!PrepareFrame(ctx, frame, width, height, rotation, &rotW, &rotH))
    return 1;
  FillModelInput(ctx, rotW, rotH);
  if (!ctx->frameSkip || ctx->needRun) {
    air_model_run(ctx->session.get());
    ++ctx->runs;
    ReadModelMask(ctx);
    int sw, sh;
    MaskSource(ctx, rotW, rotH, &sw, &sh);
    ctx->resampler.resize(ctx->modelMask.get(), sw, sh, ctx->outWidth,
                          ctx->fullMask.get(), rotW, rotH, rotW, 1, true,
                          false);
  }
  const size_t count = static_cast<size_t>(rotW) * rotH;
  // Thresholds into the caller's buffer, 127 to 0 and 128 to 255, while fullMask keeps its gray
  // values for later frames.
  for (size_t i = 0; i < count; ++i)
    mask[i] = ctx->fullMask[i] >= 128 ? 255 : 0;
  outWidth = rotW;
  outHeight = rotH;
  return 0;
}

}  // namespace

void* air_create_context(int type, const char* folder, bool flag) {
  air_context* ctx = new (std::nothrow) air_context;
  if (!ctx)
    return nullptr;
  ctx->frameSkip = flag;
  // A std::string cannot be built from a null pointer, hence the test.
  ctx->folder = folder ? folder : "";
  air_select_model(ctx, type);
  return ctx;
}

int air_destroy_context(void* context) {
  if (!context)
    return 1;
  // The cast back matters: deleting through void* would not run the destructors that free the
  // buffers and, through the session holder, the model.
  delete static_cast<air_context*>(context);
  return 0;
}

int air_feed_frame(void* context,
                   const unsigned char* frame,
                   int width,
                   int height,
                   int rotation,
                   bool fullResolution,
                   int& outWidth,
                   int& outHeight,
                   unsigned char* mask,
                   int mode) {
  if (!context || !frame || width <= 0 || height <= 0)
    return 1;
  auto* ctx = static_cast<air_context*>(context);
  // Nothing is touched for a frame the runtime cannot segment: no usable
  // model, a rotation the rotation helper does not perform, no mask to
  // write or a frame too large to address.
  if (!mask || !UsableModel(ctx))
    return 1;
  if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270)
    return 1;
  // Keeps width * height * 3 within an int: 30000 x 30000 is 900,000,000 pixels, above the limit
  // of 715,827,882, and is refused.
  if (static_cast<int64_t>(width) * height > INT32_MAX / 3)
    return 1;
  // Any value other than 1 takes the gated path. Mode 1 answers at frame resolution and does not
  // look at fullResolution.
  if (mode == 1) {
    return air_segment_frame_alt(ctx, frame, width, height, rotation, outWidth,
                                 outHeight, mask);
  }
  return air_segment_frame(ctx, frame, width, height, rotation, fullResolution,
                           outWidth, outHeight, mask);
}

double air_get_current_system_time0() {
  // Splitting keeps whole seconds exact: 1,234,567 microseconds become 1 second and 234,567,
  // giving 1000 + 234.567 = 1234.567. Being wall-clock time, the value can jump when the system
  // clock is set.
  const int64_t us = rtc::TimeUTCMicros();
  const int64_t seconds = us / 1000000;
  const int64_t micros = us % 1000000;
  return static_cast<double>(seconds) * 1000.0 +
         static_cast<double>(micros) * 0.001;
}

// Counts inferences started in either mode, including ones that report failure; a null context
// gives 0.
int air_context_run_count(const void* context) {
  return context ? static_cast<const air_context*>(context)->runs : 0;
}

// Null until a gated-path run has completed, so a context used in mode 1 alone has no band. The
// pointer belongs to the context: later runs overwrite its contents and destroying the context
// frees it.
const uint8_t* air_context_edge_band(const void* context,
                                     int* width,
                                     int* height) {
  const auto* ctx = static_cast<const air_context*>(context);
  if (!ctx || !ctx->bandValid)
    return nullptr;
  if (width)
    *width = ctx->quarterWidth;
  if (height)
    *height = ctx->quarterHeight;
  return ctx->edgeBand.get();
}
