/*
 * Loads a model's weights into the caller's buffer and accepts them only when an MD5 over the
 * bytes just read equals the 16 bytes that follow them in the file.
 */
#include "nexa/nexa_model.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "nexa/nexa_base.h"

int nexa_model_read(float* buffer, int32_t count, const char* path) {
  // A negative count would become a huge read length; the digest covers at
  // most INT32_MAX bytes.
  if (!buffer || !path || count < 0 || count > INT32_MAX / 4)
    return NEXA_RET_ERR_PARA;
  FILE* file = fopen(path, "rb");
  if (!file)
    return NEXA_RET_ERR_PARA;
  size_t want = static_cast<size_t>(count);
  uint8_t stored[16];
  int ret = NEXA_RET_ERR_PARA;
  // The floats land in buffer before the check, so after a non-zero return it may hold unverified
  // values. A count of 0 passes, since 0 items are wanted and read.
  if (fread(buffer, 4, want, file) == want &&
      fread(stored, 1, sizeof(stored), file) == sizeof(stored)) {
    uint8_t digest[16];
    int md5 =
        nexa_md5(digest, buffer, static_cast<int32_t>(int64_t{count} * 4));
    if (md5 != NEXA_RET_OK)
      ret = md5;
    else
      ret = memcmp(digest, stored, sizeof(digest)) == 0 ? NEXA_RET_OK
                                                        : NEXA_RET_ERR_PARA;
  }
  fclose(file);
  return ret;
}
