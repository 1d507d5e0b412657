// Process-wide writer of raw dump files for offline analysis. Each file is
// created (truncated) on its first write and stays open until
// fclose_all_dg(); at most 50 files are registered at a time.
#ifndef APM_AUDIO_PROCESSING_COMMON_PCM_DUMP_H_
#define APM_AUDIO_PROCESSING_COMMON_PCM_DUMP_H_

#include <stddef.h>

namespace webrtc {

constexpr int kDumpMaxFiles = 50;
constexpr int kDumpMaxPath = 512;
constexpr int kDumpMaxFill = 2112;
constexpr int kDumpModeZero = -321;

}  // namespace webrtc

// Modes: 1 write; 2 write, the file name gets an "HH-MM-SS.pcm" suffix at
// creation; -1 / -2 the same, but only when the file already exists on disk
// (checked once per path and remembered for the life of the process). Any
// other mode writes nothing. Returns 0, or -321 for mode 0.
int fwrite_dg(const void* data,
              size_t element_size,
              size_t count,
              const char* name,
              short fill,
              int mode);

// Writes `count` elements to `path` and returns how many were written.
// With null data `count` copies of `fill` are written (element size 2,
// at most 2112 values). Paths of 512 characters or more are refused.
size_t fwrite_t_dg(const void* data,
                   size_t element_size,
                   size_t count,
                   const char* path,
                   short fill,
                   int suffix);

// 1 when the file exists (cached, see fwrite_dg), else 0.
int fexist_dg(const char* name);

// Flushes and closes every dump file and frees its entry, so the next write
// to the same path starts the file anew.
void fclose_all_dg();

#endif  // APM_AUDIO_PROCESSING_COMMON_PCM_DUMP_H_
