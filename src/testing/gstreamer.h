// Programs that run beside a test until it stops them: GStreamer pipelines
// (gst-launch-1.0 -e, so SIGINT sends end-of-stream and sinks write their
// tail) and other peers that stop cleanly on SIGINT (ffmpeg).
//
//   test::GstLaunch gst({"udpsrc", "port=5004", "!", ..., "filesink",
//                        "location=" + out});
//   test::WaitForUdpPort(5004, 10000);
//   ... send ...
//   int code = gst.Interrupt();
#ifndef TESTING_GSTREAMER_H_
#define TESTING_GSTREAMER_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace test {

class InterruptibleProgram {
 public:
  // Starts `argv` with its output (both streams) going to a file.
  explicit InterruptibleProgram(const std::vector<std::string>& argv);
  // Interrupts a program still running.
  ~InterruptibleProgram();
  InterruptibleProgram(const InterruptibleProgram&) = delete;
  InterruptibleProgram& operator=(const InterruptibleProgram&) = delete;

  bool started() const { return pid_ > 0; }
  // Sends SIGINT and waits for the exit; SIGKILL after `timeout_ms`.
  // The exit code, or -1 when it was killed or never ran.
  int Interrupt(int timeout_ms = 20000);
  // Waits for the program to end by itself; -1 (and SIGKILL) after
  // `timeout_ms`.
  int Wait(int timeout_ms);
  // True once the program has ended by itself (never waits, never kills).
  bool Finished();
  // What the program printed so far.
  std::string Output() const;

 private:
  int Reap(int timeout_ms);

  pid_t pid_ = -1;
  int exit_code_ = -1;
  std::string log_path_;
};

class GstLaunch : public InterruptibleProgram {
 public:
  explicit GstLaunch(const std::vector<std::string>& pipeline);
};

// A UDP port that was free a moment ago on 127.0.0.1.
uint16_t PickFreeUdpPort();
// Polls until some socket has bound UDP `port` (IPv4); false at the
// deadline.
bool WaitForUdpPort(uint16_t port, int timeout_ms);

}  // namespace test

#endif  // TESTING_GSTREAMER_H_
