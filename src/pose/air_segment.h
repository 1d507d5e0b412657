// Person segmentation: turns camera frames into an 8-bit foreground mask
// with one of two segmentation models on the Ulmo engine. The frame is
// rotated upright and fitted into the model input; the model runs on frames
// chosen by a motion gate (or on every frame); its mask is blurred, smoothed
// over time and brought back to frame resolution through a contrast curve.
//
//   void* seg = air_create_context(0, "/path/to/models", /*flag=*/true);
//   int w = 0, h = 0;
//   air_feed_frame(seg, rgb, width, height, 90, true, w, h, mask, 0);
//   air_destroy_context(seg);
//
// A context serves one caller at a time (no lock inside).
#ifndef POSE_AIR_SEGMENT_H_
#define POSE_AIR_SEGMENT_H_

// Loads folder + "/bokeh_b.ulmo" (type 0) or "/bokeh_l.ulmo" (type 1);
// `flag` turns on frame skipping. Always returns a context; another type or
// a model that does not load gives a context without a model.
void* air_create_context(int type, const char* folder, bool flag);

// 0, or 1 for a null context.
int air_destroy_context(void* context);

// `frame`: packed RGB, width x height pixels; `rotation`: 0, 90, 180 or 270
// (clockwise, applied first). `mask` holds at least width x height bytes,
// and at least the model mask when `fullResolution` is false. Mode 1
// answers a binary mask at frame resolution and runs the model only when
// the size or rotation changes (with frame skipping on).
// 0 with the mask written and its size in outWidth/outHeight; 1 with
// nothing written for a null context, frame or mask, a non-positive size, a
// context without a usable model, another rotation, or memory that cannot
// be had.
int air_feed_frame(void* context,
                   const unsigned char* frame,
                   int width,
                   int height,
                   int rotation,
                   bool fullResolution,
                   int& outWidth,
                   int& outHeight,
                   unsigned char* mask,
                   int mode);

// Wall-clock milliseconds: seconds x 1000 + microseconds x 0.001.
double air_get_current_system_time0();

#endif  // POSE_AIR_SEGMENT_H_
