#include "base/system_wrappers/metrics.h"

namespace webrtc {
namespace metrics {

// No histogram store is ever created (metrics are never enabled).
Histogram* HistogramFactoryGetCounts(const std::string& name,
                                     int min,
                                     int max,
                                     int bucket_count) {
  return nullptr;
}

Histogram* HistogramFactoryGetEnumeration(const std::string& name,
                                          int boundary) {
  return nullptr;
}

void HistogramAdd(Histogram* histogram_pointer, int sample) {}

}  // namespace metrics
}  // namespace webrtc
