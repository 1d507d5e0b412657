// What tests and the fuzzer may see inside a segmentation context; not part
// of the exported interface.
#ifndef POSE_AIR_SEGMENT_INTERNAL_H_
#define POSE_AIR_SEGMENT_INTERNAL_H_

#include <cstdint>

// Model runs so far.
int air_context_run_count(const void* context);

// The edge band of the last run (quarter of the model output), or null
// before one.
const uint8_t* air_context_edge_band(const void* context,
                                     int* width,
                                     int* height);

#endif  // POSE_AIR_SEGMENT_INTERNAL_H_
