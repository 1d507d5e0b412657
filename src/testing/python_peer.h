// A python3 program run as a test peer and talked to over its stdin and
// stdout: it prints a line when it is up (its ports, say) and ends when its
// stdin closes. What the line says and how the peer is ended are the
// caller's.
//
//   test::PythonPeer peer;
//   if (!peer.Start({script, "--root=" + root}))
//     return nullptr;
//   const std::string line = peer.ReadLine(15000);  // "READY 40123"
//   ...
//   peer.Stop();
//
// Has no test-framework dependency so that benchmarks can use it too.
#ifndef TESTING_PYTHON_PEER_H_
#define TESTING_PYTHON_PEER_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace test {

class PythonPeer {
 public:
  // Whether a python3 interpreter is installed.
  static bool Available();

  PythonPeer() = default;
  // Stop() when it still runs.
  ~PythonPeer();
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  // Runs python3 with `args` (a script and its options, or "-c" and a
  // program), its stdin and stdout piped to us. False when it could not be
  // spawned.
  bool Start(const std::vector<std::string>& args);
  // One line it printed, within `timeout_ms`; empty on time-out or end.
  std::string ReadLine(int timeout_ms);
  // Writes all of `text` to its stdin; false when it could not.
  bool Write(const std::string& text);
  // Stops reading its stdout (for a peer that only reports once).
  void CloseOutput();

  // Closes its stdin, which ends it, and gives it a second to exit before
  // killing it; then stops reading its stdout.
  void Stop();
  // Closes its stdin, sends SIGTERM (for a peer stuck elsewhere) and waits
  // for it to exit.
  void Terminate();

 private:
  void CloseInput();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

}  // namespace test

#endif  // TESTING_PYTHON_PEER_H_
