// Where the pose and segmentation library's messages go: lines of the SDK's
// log (see base/rtc_base/library_print.h), never the application's stdout.
//
//   PosePrint("in shape:%d %d %d\n", w, h, c);
#ifndef POSE_POSE_LOG_H_
#define POSE_POSE_LOG_H_

#include "base/rtc_base/library_print.h"

// The library's messages; a test that reads them as printed sets its sink.
rtc::LibraryPrint& PoseMessages();

void PosePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif  // POSE_POSE_LOG_H_
