// Model weight files: N little-endian 32-bit floats followed by the 16-byte
// MD5 digest of exactly those 4N bytes; anything after the digest is ignored.
// The file carries no count: the network builder knows N.
#ifndef NEXA_NEXA_MODEL_H_
#define NEXA_NEXA_MODEL_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Reads `count` floats into `buffer` (at least 4 * count bytes) and checks
// them against the digest behind them. 0 when the digest matches; 1 for a
// null pointer, a negative or oversized count, a file that cannot be opened,
// a short file or a digest that differs; nexa_md5's code when it fails.
int nexa_model_read(float* buffer, int32_t count, const char* path);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_NEXA_MODEL_H_
