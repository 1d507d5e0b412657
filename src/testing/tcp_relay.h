// The socket plumbing the loopback TCP relays share (the throttling proxy
// and the fault relay): a listening socket on a free 127.0.0.1 port and the
// connection to the server they stand in front of. How the bytes are then
// pumped is each relay's own.
#ifndef TESTING_TCP_RELAY_H_
#define TESTING_TCP_RELAY_H_

namespace test {

// A blocking TCP socket listening on 127.0.0.1 on a free port, with
// `receive_buffer` bytes of receive buffer (accepted sockets inherit it, so
// that a client's bytes wait in the client's own socket) and room for
// `backlog` pending connections. Its port in `*port`; -1 when it cannot be
// made.
int ListenOnLoopback(int receive_buffer, int backlog, int* port);

// Connects `fd` (a TCP socket) to 127.0.0.1:`port`; false when it fails.
bool ConnectToLoopback(int fd, int port);

}  // namespace test

#endif  // TESTING_TCP_RELAY_H_
