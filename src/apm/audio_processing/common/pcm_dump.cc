/*
 * Appends raw blocks to dump files that stay open between calls, looked up by path in fixed
 * process-wide tables. The public functions take the mutex and then call the Locked helpers, which
 * rely on it being held. fwrite_dg and fexist_dg first put the prefix before the name, while
 * fwrite_t_dg takes the path as given. Closing the files releases their open entries but keeps the
 * remembered answers about existence.
 */
#include "apm/audio_processing/common/pcm_dump.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <mutex>

#include "platform/foundation/user_dirs.h"

using webrtc::kDumpMaxFiles;
using webrtc::kDumpMaxFill;
using webrtc::kDumpMaxPath;
using webrtc::kDumpModeZero;

namespace {

// open_names[i] belongs to open_files[i]; an empty string marks a free slot in each of the name
// tables.
struct DumpTables {
  char open_names[kDumpMaxFiles][kDumpMaxPath];
  FILE* open_files[kDumpMaxFiles];
  char existing[kDumpMaxFiles][kDumpMaxPath];
  char missing[kDumpMaxFiles][kDumpMaxPath];
  char prefix[kDumpMaxPath];
};

DumpTables g_tables;
// The tables are process-wide; a lock keeps two processing threads from
// corrupting them.
std::mutex g_mutex;

// snprintf returns the length it needed, so a path that would be truncated yields false instead of
// naming another file.
bool BuildPath(const char* name, char* path) {
  const int n = snprintf(path, kDumpMaxPath, "%s%s", g_tables.prefix, name);
  return n >= 0 && n < kDumpMaxPath;
}

int FindIn(char (*table)[kDumpMaxPath], const char* path) {
  for (int i = 0; i < kDumpMaxFiles; ++i)
    if (table[i][0] != '\0' && strcmp(table[i], path) == 0)
      return i;
  return -1;
}

int FirstFree(char (*table)[kDumpMaxPath]) {
  for (int i = 0; i < kDumpMaxFiles; ++i)
    if (table[i][0] == '\0')
      return i;
  return -1;
}

int ExistsLocked(const char* path) {
  if (FindIn(g_tables.missing, path) >= 0)
    return 0;
  if (FindIn(g_tables.existing, path) >= 0)
    return 1;
  FILE* f = fopen(path, "rb");
  if (f) {
    fclose(f);
    const int slot = FirstFree(g_tables.existing);
    if (slot < 0)
      return 0;
    strcpy(g_tables.existing[slot], path);
    return 1;
  }
  // With this table full the answer is still 0 but is not remembered, so the next call probes the
  // disk again.
  const int slot = FirstFree(g_tables.missing);
  if (slot >= 0)
    strcpy(g_tables.missing[slot], path);
  return 0;
}

size_t WriteLocked(const void* data,
                   size_t element_size,
                   size_t count,
                   const char* path,
                   short fill,
                   int suffix) {
  if (!path || strlen(path) >= kDumpMaxPath)
    return 0;
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  short fills[kDumpMaxFill];
  if (!data) {
    if (element_size != 2)
      return 0;
    if (count > kDumpMaxFill)
      count = kDumpMaxFill;
    for (size_t i = 0; i < count; ++i)
      fills[i] = fill;
    data = fills;
  }
  const int open = FindIn(g_tables.open_names, path);
  if (open >= 0) {
    FILE* f = g_tables.open_files[open];
    return f ? fwrite(data, element_size, count, f) : 0;
  }
  const int slot = FirstFree(g_tables.open_names);
  if (slot < 0)
    return 0;
  // The key is the path without the time suffix, so later writes find this stream although the
  // file on disk is named differently.
  strcpy(g_tables.open_names[slot], path);
  // The suffix adds 12 characters, so at most 511 + 12 + 1 = 524 of the 528 bytes are used.
  char file_name[kDumpMaxPath + 16];
  if (suffix == 1) {
    snprintf(file_name, sizeof(file_name), "%s%02d-%02d-%02d.pcm", path,
             local.tm_hour, local.tm_min, local.tm_sec);
  } else {
    snprintf(file_name, sizeof(file_name), "%s", path);
  }
  FILE* f = platform::OpenPrivateStream(file_name, "wb");
  // A failed open is stored as null: the name keeps its slot, and later writes to it return 0
  // without another attempt.
  g_tables.open_files[slot] = f;
  return f ? fwrite(data, element_size, count, f) : 0;
}

}  // namespace

int fwrite_dg(const void* data,
              size_t element_size,
              size_t count,
              const char* name,
              short fill,
              int mode) {
  if (mode == 0)
    return kDumpModeZero;
  std::lock_guard<std::mutex> lock(g_mutex);
  char path[kDumpMaxPath];
  if (!name || !BuildPath(name, path))
    return 0;
  switch (mode) {
    case 1:
    case 2:
      WriteLocked(data, element_size, count, path, fill, mode == 2);
      break;
    case -1:
    case -2:
      // The check uses the path without a time suffix, for mode -2 too.
      if (ExistsLocked(path))
        WriteLocked(data, element_size, count, path, fill, mode == -2);
      break;
    default:
      break;
  }
  return 0;
}

size_t fwrite_t_dg(const void* data,
                   size_t element_size,
                   size_t count,
                   const char* path,
                   short fill,
                   int suffix) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return WriteLocked(data, element_size, count, path, fill, suffix);
}

int fexist_dg(const char* name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  char path[kDumpMaxPath];
  if (!name || !BuildPath(name, path))
    return 0;
  return ExistsLocked(path);
}

void fclose_all_dg() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (int i = 0; i < kDumpMaxFiles; ++i) {
    // Entries whose open failed have no stream and are skipped, so their names remain taken.
    if (!g_tables.open_files[i])
      continue;
    fflush(g_tables.open_files[i]);
    fclose(g_tables.open_files[i]);
    g_tables.open_files[i] = nullptr;
    g_tables.open_names[i][0] = '\0';
  }
}
