// Metrics histograms: the switch through which the real-time stack reports
// statistics. The in-process histogram store exists only once metrics are
// enabled (Enable), which the SDK itself never does: until then both
// factories return null and the recording macros below skip the sample.
// Tests enable the store and read what was reported:
//
//   webrtc::metrics::Enable();
//   webrtc::metrics::Reset();
//   ...
//   EXPECT_EQ(1, webrtc::metrics::NumSamples("WebRTC.Video.DecodeTimeInMs"));
#ifndef BASE_SYSTEM_WRAPPERS_METRICS_H_
#define BASE_SYSTEM_WRAPPERS_METRICS_H_

#include <atomic>
#include <map>
#include <string>

namespace webrtc {
namespace metrics {

// Opaque histogram handle; never instantiated in this system.
class Histogram;

// Counts histogram `name` over [min, max] in `bucket_count` buckets; null.
Histogram* HistogramFactoryGetCounts(const std::string& name,
                                     int min,
                                     int max,
                                     int bucket_count);
// Enumeration histogram `name` with values in [0, boundary); null.
Histogram* HistogramFactoryGetEnumeration(const std::string& name,
                                          int boundary);
// Adds `sample`; does nothing for a null handle.
void HistogramAdd(Histogram* histogram_pointer, int sample);

// Creates the store; from now on the factories return histograms. Once on,
// it stays on for the life of the process (call sites keep the handles).
void Enable();
bool IsEnabled();
// Forgets every sample; the histograms themselves stay.
void Reset();
// What was added to histogram `name`: the number of samples, the number
// equal to `sample`, the smallest (-1 when none), all of them by value.
int NumSamples(const std::string& name);
int NumEvents(const std::string& name, int sample);
int MinSample(const std::string& name);
std::map<int, int> Samples(const std::string& name);

}  // namespace metrics
}  // namespace webrtc

// Recording macros: each call site looks its histogram up and keeps it in a
// static pointer set once by compare-and-swap; a null histogram skips the
// sample. `name` must be the same at every pass of a call site.
#define RTC_HISTOGRAM_COMMON_IMPL(name, sample, factory_get_invocation)        \
  do {                                                                         \
    static std::atomic<webrtc::metrics::Histogram*> atomic_histogram{nullptr}; \
    webrtc::metrics::Histogram* histogram_pointer =                            \
        atomic_histogram.load(std::memory_order_acquire);                      \
    if (!histogram_pointer) {                                                  \
      histogram_pointer = factory_get_invocation;                              \
      webrtc::metrics::Histogram* expected = nullptr;                          \
      if (histogram_pointer && !atomic_histogram.compare_exchange_strong(      \
                                   expected, histogram_pointer)) {             \
        histogram_pointer = expected;                                          \
      }                                                                        \
    }                                                                          \
    if (histogram_pointer)                                                     \
      webrtc::metrics::HistogramAdd(histogram_pointer, sample);                \
  } while (0)

#define RTC_HISTOGRAM_COUNTS(name, sample, min, max, bucket_count)      \
  RTC_HISTOGRAM_COMMON_IMPL(name, sample,                               \
                            webrtc::metrics::HistogramFactoryGetCounts( \
                                name, min, max, bucket_count))
#define RTC_HISTOGRAM_COUNTS_100(name, sample) \
  RTC_HISTOGRAM_COUNTS(name, sample, 1, 100, 50)
#define RTC_HISTOGRAM_COUNTS_200(name, sample) \
  RTC_HISTOGRAM_COUNTS(name, sample, 1, 200, 50)
#define RTC_HISTOGRAM_COUNTS_500(name, sample) \
  RTC_HISTOGRAM_COUNTS(name, sample, 1, 500, 50)
#define RTC_HISTOGRAM_COUNTS_1000(name, sample) \
  RTC_HISTOGRAM_COUNTS(name, sample, 1, 1000, 50)
#define RTC_HISTOGRAM_COUNTS_10000(name, sample) \
  RTC_HISTOGRAM_COUNTS(name, sample, 1, 10000, 50)
#define RTC_HISTOGRAM_COUNTS_100000(name, sample) \
  RTC_HISTOGRAM_COUNTS(name, sample, 1, 100000, 50)
#define RTC_HISTOGRAM_PERCENTAGE(name, sample) \
  RTC_HISTOGRAM_ENUMERATION(name, sample, 101)
#define RTC_HISTOGRAM_BOOLEAN(name, sample) \
  RTC_HISTOGRAM_ENUMERATION(name, sample, 2)
#define RTC_HISTOGRAM_ENUMERATION(name, sample, boundary) \
  RTC_HISTOGRAM_COMMON_IMPL(                              \
      name, sample,                                       \
      webrtc::metrics::HistogramFactoryGetEnumeration(name, boundary))

#endif  // BASE_SYSTEM_WRAPPERS_METRICS_H_
