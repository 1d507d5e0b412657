// A small RFC 6455 WebSocket client on libcurl's easy and multi interfaces.
// libcurl opens the connection and sends the upgrade request; from then on
// the request body (read callback) carries our outgoing frames and the
// response body (write callback) the server's frames, which this client
// parses and reassembles itself. Everything, callbacks included, runs on
// the thread that drives the multi handle.
//
//   CwsClient* c = new CwsClient();  // zero-filled
//   c->on_binary = ...; c->data = me;
//   cws_new("ws://host/path", "10.0.0.1", 8080, nullptr, c);
//   ... curl_multi_perform(c->multi) ...
//   cws_free(c, false); delete c;
#ifndef NETSDK_TRANSPORT_WS_CURL_WEBSOCKET_H_
#define NETSDK_TRANSPORT_WS_CURL_WEBSOCKET_H_

#include <cstddef>
#include <cstdint>
#include <string>

typedef void CURL;
typedef void CURLM;
struct curl_slist;

namespace zephnet {

enum CwsOpcode : uint32_t {
  kCwsContinuation = 0,
  kCwsText = 1,
  kCwsBinary = 2,
  kCwsClose = 8,
  kCwsPing = 9,
  kCwsPong = 10,
};

// A message (fragments summed) above this is refused with close 1009 before
// anything is allocated for it.
constexpr uint64_t kCwsMaxMessageBytes = 16u * 1024 * 1024;

struct CwsClient {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;

  void (*on_connect)(void* data, CURL* easy, const char* protocols) = nullptr;
  void (*on_text)(void* data,
                  CURL* easy,
                  const char* text,
                  size_t len) = nullptr;
  void (*on_binary)(void* data,
                    CURL* easy,
                    const void* mem,
                    size_t len) = nullptr;
  void (*on_ping)(void* data,
                  CURL* easy,
                  const char* reason,
                  size_t len) = nullptr;
  void (*on_pong)(void* data,
                  CURL* easy,
                  const char* reason,
                  size_t len) = nullptr;
  void (*on_close)(void* data,
                   CURL* easy,
                   int status,
                   const char* reason,
                   size_t len) = nullptr;
  void* data = nullptr;

  char* websocket_protocols_received = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  char accept_key[29] = {};

  uint8_t* payload = nullptr;  // kept zero-terminated
  uint64_t payload_used = 0;
  uint64_t payload_total = 0;
  uint32_t opcode = 0;
  bool fin = false;

  uint8_t* fragment = nullptr;
  uint64_t fragment_used = 0;
  uint64_t fragment_total = 0;
  uint32_t fragment_opcode = 0;

  uint8_t header[10] = {};
  uint8_t header_done = 0;
  uint8_t header_needed = 2;

  uint8_t* send_buffer = nullptr;
  uint64_t send_len = 0;

  uint8_t dispatching = 0;
  uint8_t pause_flags = 0;
  bool accepted = false;
  int http_status = 0;      // of the response being read
  bool end_upload = false;  // a redirect came: end this request's body
  bool closed = false;
  bool deleted = false;
  // The server broke the protocol past recovery (an oversized frame): the
  // rest of its stream is ignored.
  bool broken = false;
};

// Fills `client` (zero-filled, callbacks and data set) and creates its easy
// and multi handles. `host_address` pins the URL's host to that address.
bool cws_new(const char* url,
             const char* host_address,
             uint32_t port,
             const char* ca_file,
             CwsClient* client);
// Releases what cws_new made; deferred while a callback of this client runs.
// Ends with libcurl's global clean-up when `global_cleanup` is set.
void cws_free(CwsClient* client, bool global_cleanup);

// Frames and queues one message.
bool cws_send(CwsClient* client, uint32_t opcode, const void* msg, size_t len);
bool cws_send_message(CURL* easy, bool text, const void* msg, size_t len);
// `len` -1: `reason` is zero-terminated.
bool cws_ping(CURL* easy, const char* reason, long len);
bool cws_pong(CURL* easy, const char* reason, long len);
bool cws_close(CURL* easy, int status, const char* reason, long len);
bool cws_close_client(CwsClient* client,
                      int status,
                      const char* reason,
                      long len);

// libcurl's callbacks, open for tests that feed a client without a network.
size_t _cws_receive_header(const char* buffer,
                           size_t size,
                           size_t count,
                           void* data);
size_t _cws_receive_data(const char* buffer,
                         size_t size,
                         size_t count,
                         void* data);
size_t _cws_send_data(char* buffer, size_t size, size_t count, void* data);

// The value the server must send for `key` (24 base64 characters).
std::string cws_accept_for_key(const std::string& key);

// The effective URL and the resolve entry cws_new derives; "" when the
// scheme is not ws:// or wss:// with an address given.
struct CwsTarget {
  std::string url;
  std::string resolve;
};
CwsTarget cws_make_target(const std::string& url,
                          const char* host_address,
                          uint32_t port);

// Turns on libcurl's verbose trace for clients made afterwards (off by
// default: the trace prints the request line with the stream's query).
void cws_set_verbose(bool on);

}  // namespace zephnet

#endif  // NETSDK_TRANSPORT_WS_CURL_WEBSOCKET_H_
