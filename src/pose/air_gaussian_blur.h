// Separable Gaussian blur of 8-bit or float images with interleaved
// channels and reflect-101 borders. The segmentation runtime softens each
// new model mask with it in place (bytes, kernel 3, sigma 1: weights
// 70/116/70 in 1/256).
#ifndef POSE_AIR_GAUSSIAN_BLUR_H_
#define POSE_AIR_GAUSSIAN_BLUR_H_

// Strides are row lengths in bytes; src and dst may be the same buffer.
// ksize > 0 picks the kernel size (made odd); otherwise it follows sigma
// (-2 halves the radius). 0 done; 256 sizes, channels or strides that
// differ, a null buffer, a non-positive size or sigma <= 0; 258 a kernel of
// more than 256 taps; 257 no working memory.
int air_gaussian_blur(const void* src,
                      int width,
                      int height,
                      int srcStride,
                      int channels,
                      void* dst,
                      float sigma,
                      int dstWidth,
                      int dstHeight,
                      int dstStride,
                      int dstChannels,
                      bool isFloat,
                      int ksize);

#endif  // POSE_AIR_GAUSSIAN_BLUR_H_
