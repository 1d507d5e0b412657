// Task records come from files on disk: any text must parse or be refused
// without harm, and what parses must write back and read again unchanged.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>

#include "resin/resin_download_task_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  resin::ResinTaskPtr task = resin::ResinDownloadTaskManager::ParseRecord(text);
  if (!task)
    return 0;
  const std::string record =
      resin::ResinDownloadTaskManager::SerializeRecord(task);
  resin::ResinTaskPtr again =
      resin::ResinDownloadTaskManager::ParseRecord(record);
  if (!again ||
      resin::ResinDownloadTaskManager::SerializeRecord(again) != record)
    abort();
  return 0;
}
