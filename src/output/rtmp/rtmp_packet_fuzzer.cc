// Feeds arbitrary bytes, as a server would send them, to the chunk reader
// and the message handlers of a publishing session: the bytes go through a
// socketpair that is then closed for writing, so the session reads until
// the end of them. The session's own answers go back into the socketpair.
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "output/rtmp/rtmp.h"
#include "output/rtmp/rtmp_log.h"

namespace {

void FormatAndDrop(int, const char* format, va_list args) {
  char buf[2048];
  vsnprintf(buf, sizeof(buf), format, args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace avcore;
  RTMP_SetLogCallback(&FormatAndDrop);
  RTMP_SetLogLevel(RTMP_LOGALL);
  if (size > 64 * 1024)
    return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
    return 0;
  int buf_size = 256 * 1024;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf_size, sizeof(buf_size));
  setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &buf_size, sizeof(buf_size));
  size_t written = 0;
  while (written < size) {
    ssize_t n = write(sv[1], data + written, size - written);
    if (n <= 0)
      break;
    written += n;
  }
  shutdown(sv[1], SHUT_WR);
  // Our answers must never block the run: a full buffer fails the write.
  fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);

  static char url[] = "rtmp://127.0.0.1/live/stream";
  char url_copy[sizeof(url)];
  memcpy(url_copy, url, sizeof(url));
  RtmpSession* r = RTMP_Allocate();
  RTMP_InitSession(r);
  RTMP_SetupFromUrl(r, url_copy);
  RTMP_SetPublishMode(r);
  r->m_sb.sb_socket = sv[0];
  r->m_bSendCounter = 1;
  // Calls the server may answer.
  r->m_methodCalls.push_back({"connect", 1});
  r->m_methodCalls.push_back({"createStream", 4});
  r->m_methodCalls.push_back({"publish", 5});
  r->m_numInvokes = 5;

  RtmpPacket packet;
  for (int i = 0; i < 100000 && RTMP_ReadPacket(r, &packet); ++i) {
    if (RtmpPacket_IsReady(packet))
      RTMP_ClientPacket(r, &packet);
    RtmpPacket_FreeBody(&packet);
  }
  RtmpPacket_FreeBody(&packet);
  RTMP_Close(r);
  RTMP_Free(r);
  close(sv[1]);
  return 0;
}
