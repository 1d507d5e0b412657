// Process-wide limits of the download manager, set by the application
// before its first download (tests set small ones). Every transfer and every
// pack extraction reads them afresh.
#ifndef RESIN_RESIN_SETTINGS_H_
#define RESIN_RESIN_SETTINGS_H_

#include <cstdint>

#include "resin/resin_unzip.h"

namespace resin {

struct ResinTransferLimits {
  uint32_t connect_seconds = 60;
  // A transfer slower than this many bytes a second for `low_speed_seconds`
  // has stalled: it fails and is retried, instead of holding one of the
  // three download slots for ever.
  uint32_t low_speed_bytes_per_second = 1024;
  uint32_t low_speed_seconds = 30;
  // The largest body accepted, announced or not: a download past it fails
  // without a retry and leaves no file. Task sizes are 32-bit, so it cannot
  // usefully pass 4 GiB.
  uint64_t max_download_bytes = uint64_t{2} << 30;
};

struct ResinSettings {
  ResinTransferLimits transfer;
  // What one downloaded pack may unpack to: a pack is a few megabytes of
  // pictures and models, so these leave room for the largest while a zip
  // bomb stops early.
  UnzipLimits pack{uint64_t{256} << 20, 20000};
};

ResinSettings GetResinSettings();
void SetResinSettings(const ResinSettings& settings);

}  // namespace resin

#endif  // RESIN_RESIN_SETTINGS_H_
