/*
 * Keeps exact per-value sample counts for named histograms in one process-wide store, reached
 * through an atomic pointer that is null until Enable publishes it. The factories hand out handles
 * into the store, HistogramAdd counts through them, and the readers look up by name and work on a
 * copy. The store's mutex guards both the name map and the counts.
 */
#include "base/system_wrappers/metrics.h"

#include <memory>
#include <mutex>

namespace webrtc {
namespace metrics {

class Histogram {
 public:
  std::map<int, int> samples;  // value -> count; guarded by the store's lock
};

namespace metrics_internal {

struct Store {
  std::mutex mutex;
  // Never erased: call sites keep the handles for the process's life.
  std::map<std::string, std::unique_ptr<Histogram>> histograms;
};

std::atomic<Store*> g_store{nullptr};

Histogram* GetOrCreate(const std::string& name) {
  Store* store = g_store.load(std::memory_order_acquire);
  if (!store)
    return nullptr;
  std::lock_guard<std::mutex> lock(store->mutex);
  // operator[] inserts a null entry for a new name, filled in just below; a known name yields the
  // handle given out before, so threads racing at one call site get the same pointer.
  std::unique_ptr<Histogram>& h = store->histograms[name];
  if (!h)
    h = std::make_unique<Histogram>();
  return h.get();
}

}  // namespace metrics_internal

// The range and bucket count are not used: each distinct value has its own count, and an
// enumeration of the same name shares the histogram.
Histogram* HistogramFactoryGetCounts(const std::string& name,
                                     int min,
                                     int max,
                                     int bucket_count) {
  return metrics_internal::GetOrCreate(name);
}

Histogram* HistogramFactoryGetEnumeration(const std::string& name,
                                          int boundary) {
  return metrics_internal::GetOrCreate(name);
}

void HistogramAdd(Histogram* histogram_pointer, int sample) {
  metrics_internal::Store* store =
      metrics_internal::g_store.load(std::memory_order_acquire);
  if (!histogram_pointer || !store)
    return;
  std::lock_guard<std::mutex> lock(store->mutex);
  ++histogram_pointer->samples[sample];
}

void Enable() {
  // A function-local static: made once, released at exit.
  static metrics_internal::Store store;
  // A repeated call publishes the same store again, so samples already counted stay.
  metrics_internal::g_store.store(&store, std::memory_order_release);
}

bool IsEnabled() {
  return metrics_internal::g_store.load(std::memory_order_acquire) != nullptr;
}

void Reset() {
  metrics_internal::Store* store =
      metrics_internal::g_store.load(std::memory_order_acquire);
  if (!store)
    return;
  std::lock_guard<std::mutex> lock(store->mutex);
  for (auto& entry : store->histograms)
    entry.second->samples.clear();
}

std::map<int, int> Samples(const std::string& name) {
  metrics_internal::Store* store =
      metrics_internal::g_store.load(std::memory_order_acquire);
  if (!store)
    return {};
  std::lock_guard<std::mutex> lock(store->mutex);
  auto it = store->histograms.find(name);
  return it == store->histograms.end() ? std::map<int, int>()
                                       : it->second->samples;
}

// Sums the counts, not the distinct values: samples 5, 5 and 7 are held as {5: 2, 7: 1} and give
// 3.
int NumSamples(const std::string& name) {
  int n = 0;
  for (const auto& entry : Samples(name))
    n += entry.second;
  return n;
}

int NumEvents(const std::string& name, int sample) {
  const std::map<int, int> samples = Samples(name);
  auto it = samples.find(sample);
  return it == samples.end() ? 0 : it->second;
}

int MinSample(const std::string& name) {
  const std::map<int, int> samples = Samples(name);
  return samples.empty() ? -1 : samples.begin()->first;
}

}  // namespace metrics
}  // namespace webrtc
