// libFuzzer target for the WebSocket client's input side. The server's
// byte stream is parsed whole, byte by byte and in chunks the input picks;
// the callbacks and the frames queued in reply must be the same each time.
// The input also runs as upgrade header lines and as URLs through the
// rewrites.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "netsdk/common/logger.h"
#include "netsdk/dns/local/local_dns.h"
#include "netsdk/transport/ws/curl_websocket.h"
#include "netsdk/transport/ws/ws_transport.h"

namespace {

// Holds one string per callback, in call order, whose first letter tells the callback: c, t, b, p
// or x. Comparing two vectors thus compares kind, content and order at once. Attach leaves on_ping
// unset, so a ping shows only in the queued replies.
struct Trace {
  std::vector<std::string> events;
};

void Attach(zephnet::CwsClient* c, Trace* t) {
  c->data = t;
  c->on_connect = [](void* d, void*, const char* p) {
    static_cast<Trace*>(d)->events.push_back(std::string("c") + p);
  };
  c->on_text = [](void* d, void*, const char* s, size_t n) {
    static_cast<Trace*>(d)->events.push_back("t" + std::string(s, n));
  };
  c->on_binary = [](void* d, void*, const void* m, size_t n) {
    static_cast<Trace*>(d)->events.push_back(
        "b" + std::string(static_cast<const char*>(m), n));
  };
  c->on_pong = [](void* d, void*, const char* s, size_t n) {
    static_cast<Trace*>(d)->events.push_back("p" + std::string(s, n));
  };
  c->on_close = [](void* d, void*, int status, const char* r, size_t n) {
    std::string reason;
    // The reason may be null, and a length of -1 marks it as zero-terminated, so strlen measures
    // it then.
    if (r)
      reason.assign(r, n == static_cast<size_t>(-1) ? strlen(r) : n);
    static_cast<Trace*>(d)->events.push_back("x" + std::to_string(status) +
                                             reason);
  };
}

// The queued reply frames without their random masks.
std::string Replies(const zephnet::CwsClient& c) {
  std::string out;
  uint64_t pos = 0;
  while (pos + 2 <= c.send_len) {
    const uint8_t* b = c.send_buffer + pos;
    uint64_t len = b[1] & 0x7F;
    uint64_t head = 2;
    if (len == 126) {
      len = (uint64_t{b[2]} << 8) | b[3];
      head = 4;
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i)
        len = (len << 8) | b[2 + i];
      head = 10;
    }
    // The head is 2, 4 or 10 bytes; the four mask bytes follow it and the payload starts after
    // those. A 200-byte payload takes 4 + 4 + 200 = 208 bytes in the queue.
    const uint8_t* key = b + head;
    out += static_cast<char>(b[0]);
    for (uint64_t i = 0; i < len; ++i)
      out += static_cast<char>(key[4 + i] ^ key[i & 3]);
    pos += head + 4 + len;
  }
  // The frames must fill the buffer exactly; a leftover means a half-written frame or a wrong
  // length.
  if (pos != c.send_len)
    abort();
  return out;
}

// A `chunk` of 0 feeds everything in one call.
void Parse(const uint8_t* data,
           size_t size,
           size_t chunk,
           Trace* t,
           std::string* replies) {
  zephnet::CwsClient c;
  Attach(&c, t);
  size_t pos = 0;
  while (pos < size) {
    const size_t n = std::min(size - pos, chunk ? chunk : size);
    // libcurl ends a transfer when its write callback returns less than it was given, so the
    // client must take every byte, even of a broken stream.
    if (zephnet::_cws_receive_data(reinterpret_cast<const char*>(data) + pos, 1,
                                   n, &c) != n)
      abort();
    pos += n;
  }
  *replies = Replies(c);
  zephnet::cws_free(&c, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    zephnet::Logger::Instance().SetLogParam(nullptr, nullptr, -1, false);
    return true;
  }();
  (void)quiet;
  if (size < 1 || size > 1 << 16)
    return 0;
  // The chunk is 1 to 7 bytes: a first byte of 9 gives 1 + 9 % 7 = 3. That byte is then left out
  // of the parsed stream.
  const size_t chunk = 1 + data[0] % 7;
  Trace whole, bytewise, chunked;
  std::string r1, r2, r3;
  Parse(data + 1, size - 1, 0, &whole, &r1);
  Parse(data + 1, size - 1, 1, &bytewise, &r2);
  Parse(data + 1, size - 1, chunk, &chunked, &r3);
  if (whole.events != bytewise.events || whole.events != chunked.events ||
      r1 != r2 || r1 != r3)
    abort();

  // Header lines.
  zephnet::CwsClient h;
  Trace ht;
  Attach(&h, &ht);
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Each line keeps its newline, as libcurl passes them; a last line without one goes in as it
    // is.
    end = end == std::string::npos ? text.size() : end + 1;
    zephnet::_cws_receive_header(text.data() + start, 1, end - start, &h);
    start = end;
  }
  zephnet::cws_free(&h, false);

  // URL rewrites.
  zephnet::ToWsUrl(text);
  zephnet::cws_make_target(text, "10.0.0.1", data[0]);
  zephnet::cws_make_target(text, nullptr, 0);
  if (zephnet::DnsHostOf(text).size() > 1023)
    abort();
  return 0;
}
