/*
 * Runs a small Python server as a child process and learns its ports from the one line it prints.
 * Start passes the script on the command line, waits for that line and parses it into the port
 * fields; a failure on the way returns null. The script binds port 0, so the system picks free
 * ports and several peers can run at once.
 */
#include "testing/echo_peer.h"

#include <sstream>

namespace test {
namespace {

// All sockets are bound, and the TCP ones listening, before READY is printed, so a test can
// connect as soon as Start returns. The threads are daemons, so they end with the main thread once
// stdin closes. serve_close never asks for more than is left of its limit: with 1000, after 600
// bytes the next recv takes at most 400.
const char kScript[] = R"PY(
import socket, sys, threading
host, close_after = sys.argv[1], int(sys.argv[2])
fam = socket.AF_INET6 if ':' in host else socket.AF_INET

def listener():
    s = socket.socket(fam, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, 0))
    s.listen(16)
    return s

def serve_echo(c):
    try:
        while True:
            d = c.recv(65536)
            if not d:
                break
            c.sendall(d)
    except OSError:
        pass
    finally:
        c.close()

def serve_close(c):
    got = 0
    try:
        while got < close_after:
            d = c.recv(close_after - got)
            if not d:
                break
            got += len(d)
            c.sendall(d)
    except OSError:
        pass
    finally:
        c.close()

def accept_loop(s, fn):
    while True:
        c, _ = s.accept()
        threading.Thread(target=fn, args=(c,), daemon=True).start()

def udp_loop(u):
    while True:
        d, a = u.recvfrom(65536)
        u.sendto(d, a)

echo, closer = listener(), listener()
udp = socket.socket(fam, socket.SOCK_DGRAM)
udp.bind((host, 0))
for s, fn in ((echo, serve_echo), (closer, serve_close)):
    threading.Thread(target=accept_loop, args=(s, fn), daemon=True).start()
threading.Thread(target=udp_loop, args=(udp,), daemon=True).start()
print("READY", echo.getsockname()[1], closer.getsockname()[1],
      udp.getsockname()[1], flush=True)
sys.stdin.read()  # the test closes our stdin to end us
)PY";

}  // namespace

bool EchoPeer::Available() {
  return PythonPeer::Available();
}

std::unique_ptr<EchoPeer> EchoPeer::Start(const std::string& host,
                                          int close_after_bytes) {
  std::unique_ptr<EchoPeer> peer(new EchoPeer());
  if (!peer->python_.Start(
          {"-c", kScript, host, std::to_string(close_after_bytes)}))
    return nullptr;
  peer->host_ = host;
  peer->close_after_bytes_ = close_after_bytes;

  const std::string line = peer->python_.ReadLine(10000);
  peer->python_.CloseOutput();
  std::istringstream in(line);
  std::string ready;
  in >> ready >> peer->tcp_echo_port_ >> peer->tcp_close_port_ >>
      peer->udp_echo_port_;
  // The ports are read in order and a failed read leaves the later ones at 0, so testing the last
  // finds any that is missing: "READY 4001 4002" gives null.
  if (ready != "READY" || peer->udp_echo_port_ <= 0)
    return nullptr;  // the destructor ends the process
  return peer;
}

EchoPeer::~EchoPeer() {
  Stop();
}

void EchoPeer::Stop() {
  // Closing stdin ends it; the signal covers a peer stuck elsewhere.
  python_.Terminate();
}

}  // namespace test
