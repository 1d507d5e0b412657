/*
 * Sends printf-style messages through one constant-initialized printer, ready even for other
 * files' static initializers.
 */
#include "pose/pose_log.h"

#include <stdarg.h>

namespace {

constinit rtc::LibraryPrint g_pose_messages("Pose");

}  // namespace

rtc::LibraryPrint& PoseMessages() {
  return g_pose_messages;
}

void PosePrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  g_pose_messages.VPrint(format, args);
  va_end(args);
}
