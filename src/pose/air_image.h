// The small image operations of the segmentation runtime, on packed 8-bit
// images (rows back to back, `channels` interleaved bytes per pixel):
// fitting a frame into the float model input, shrinking frames and masks to
// quarter-resolution images, and the binary morphology that turns a quarter
// mask into an edge band.
#ifndef POSE_AIR_IMAGE_H_
#define POSE_AIR_IMAGE_H_

#include <cstdint>

// Corner-aligned bilinear resize to floats (0..255, no rounding or
// normalisation); `reverse` writes channel c to channels - 1 - c.
void air_resize_bilinear_to_float(const uint8_t* src,
                                  float* dst,
                                  int srcWidth,
                                  int srcHeight,
                                  int dstWidth,
                                  int dstHeight,
                                  int channels,
                                  bool reverse);

// Nearest-neighbour (corner-aligned, rounded) shrink to gray, written to the
// first byte of every dstStep-byte destination pixel. 0 done; 257 null
// buffer; 256 srcChannels != 3 x dstStep or a non-positive size.
int air_resize_nearest_gray(const uint8_t* src,
                            int srcWidth,
                            int srcHeight,
                            int srcChannels,
                            uint8_t* dst,
                            int dstWidth,
                            int dstHeight,
                            int dstStep);

// Nearest-neighbour copy of whole pixels. 0 done; 257 null buffer; 256
// srcChannels != dstChannels or a non-positive size.
int air_resize_nearest(const uint8_t* src,
                       int srcWidth,
                       int srcHeight,
                       int srcChannels,
                       uint8_t* dst,
                       int dstWidth,
                       int dstHeight,
                       int dstChannels);

// k x k binary morphology over the windows that lie wholly inside the image:
// a pixel becomes 0 (myenrode) or 255 (mydilate) when some such window
// containing it holds a 0 (a 255) in src; every other pixel keeps its value.
// src and dst may be the same buffer.
void myenrode(unsigned char* src,
              unsigned char* dst,
              int width,
              int height,
              int k);
void mydilate(unsigned char* src,
              unsigned char* dst,
              int width,
              int height,
              int k);

#endif  // POSE_AIR_IMAGE_H_
