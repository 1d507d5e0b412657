/*
 * Speaks the client side of the WebSocket protocol through a libcurl upload. cws_new sets up the
 * handles and the upgrade request, and the header callback decides whether the server's answer is
 * accepted. After that, received bytes go through Feed, which rebuilds frames, and Dispatch, which
 * hands them to the client's handlers. Outgoing frames are queued by cws_send and drained by the
 * read callback, which pauses the upload on an empty queue until Write resumes it. Handlers may
 * call cws_free, so a dispatching count delays the release until they return. No lock guards a
 * client, so calls on one must not overlap.
 */
#include "netsdk/transport/ws/curl_websocket.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/rtc_base/base64.h"
#include "base/rtc_base/helpers.h"
#include "base/rtc_base/logging.h"
#include "base/rtc_base/message_digest.h"

namespace zephnet {
namespace {

// Appended to the handshake key before hashing. The protocol fixes this text, so with one
// character changed a correct server answer would no longer match.
constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
std::atomic<bool> g_verbose{false};

// Frees what the client owns but not the client object, which belongs to the caller. The final
// assignment puts every field back to its default, so nothing set earlier, handlers included,
// survives. The multi handle is not touched here because cws_free has already cleaned it up and
// nulled it.
void ReleaseStorage(CwsClient* c) {
  curl_slist_free_all(c->headers);
  curl_slist_free_all(c->resolve);
  free(c->websocket_protocols_received);
  free(c->send_buffer);
  free(c->payload);
  free(c->fragment);
  if (c->easy)
    curl_easy_cleanup(c->easy);
  *c = CwsClient();
}

// Appends to the send queue; true means queued, not sent. If realloc fails, the old buffer and
// send_len are unchanged and still owned by the client.
bool Write(CwsClient* c, const void* bytes, size_t len) {
  uint8_t* grown =
      static_cast<uint8_t*>(realloc(c->send_buffer, c->send_len + len));
  if (!grown)
    return false;
  c->send_buffer = grown;
  memcpy(c->send_buffer + c->send_len, bytes, len);
  c->send_len += len;
  // The read callback sets this bit when it finds the queue empty, and libcurl will not ask for
  // data again until it is unpaused. curl_easy_pause takes the complete new mask, so only the send
  // bit is cleared and the rest is passed on.
  if (c->pause_flags & CURLPAUSE_SEND) {
    c->pause_flags &= ~CURLPAUSE_SEND;
    if (c->easy)
      curl_easy_pause(c->easy, c->pause_flags);
  }
  return true;
}

// Masks through a small stack buffer because the caller's message is const and may be large. The
// mask index comes from the offset in the whole message, not in the piece: byte 4097 uses mask[1].
bool WriteMasked(CwsClient* c,
                 const uint8_t mask[4],
                 const void* msg,
                 size_t len) {
  const uint8_t* in = static_cast<const uint8_t*>(msg);
  uint8_t piece[4096];
  size_t done = 0;
  while (done < len) {
    const size_t n = std::min(len - done, sizeof(piece));
    for (size_t i = 0; i < n; ++i)
      piece[i] = in[done + i] ^ mask[(done + i) & 3];
    if (!Write(c, piece, n)) {
      RTC_LOG(LS_ERROR) << "[sendMsg][websocket][_cws_write_masked] "
                           "_cws_write_masked _cws_write error";
      return false;
    }
    done += n;
  }
  return true;
}

// Recovers the client that cws_new stored as the handle's private data. Gives null for a null
// handle or one without private data, and callers test for that.
CwsClient* FromEasy(CURL* easy) {
  if (!easy)
    return nullptr;
  char* p = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &p);
  return reinterpret_cast<CwsClient*>(p);
}

// Narrows the view from both ends without writing to the text, which need not be NUL-terminated.
// An all-blank value ends with length 0.
void Trim(const char** s, size_t* len) {
  while (*len && (**s == ' ' || **s == '\t' || **s == '\r' || **s == '\n')) {
    ++*s;
    --*len;
  }
  while (*len && ((*s)[*len - 1] == ' ' || (*s)[*len - 1] == '\t' ||
                  (*s)[*len - 1] == '\r' || (*s)[*len - 1] == '\n'))
    --*len;
}

// Matches a header name without regard to case; name must include the colon. On a match, value
// points into line and is not terminated, so it must be used together with vlen and copied if it
// has to outlive the callback.
bool HeaderIs(const char* line,
              size_t len,
              const char* name,
              const char** value,
              size_t* vlen) {
  const size_t n = strlen(name);
  if (len < n || strncasecmp(line, name, n) != 0)
    return false;
  *value = line + n;
  *vlen = len - n;
  Trim(value, vlen);
  return true;
}

// Codes a peer may put in a close frame. 1004 to 1006 and 1012 to 2999 fall in the gaps and are
// refused; 1005 in particular only stands for "no status given" and is not sent on the wire.
bool CloseStatusValid(int status) {
  return (status >= 1000 && status <= 1003) ||
         (status >= 1007 && status <= 1011) ||
         (status >= 3000 && status <= 4999);
}

// Prepares for the next frame, whose shortest header is two bytes. The payload buffer is kept for
// reuse, and the fragment fields are left alone so that a partly collected message survives a
// control frame arriving in between.
void ResetHeader(CwsClient* c) {
  c->header_done = 0;
  c->header_needed = 2;
  c->payload_used = 0;
  c->payload_total = 0;
  if (c->payload)
    c->payload[0] = 0;
}

// The frame is refused before any allocation: close 1009, and the rest of
// the stream is dropped since its framing can no longer be trusted.
void RefuseTooBig(CwsClient* c) {
  cws_close_client(c, 1009, "message too big", -1);
  // Set before the handler runs and whether or not the close frame could be queued, so Feed stops
  // parsing in either case.
  c->broken = true;
  if (c->on_close) {
    c->dispatching++;
    c->on_close(c->data, c->easy, 1009, "message too big", 15);
    c->dispatching--;
  }
}

// Acts on one complete frame. The caller holds dispatching above zero, so a handler that frees the
// client does not pull the buffers away while they are in use here.
void Dispatch(CwsClient* c) {
  const uint32_t op = c->opcode;
  // Once our close frame is queued, only the peer's close still matters; late data, pings and
  // pongs are dropped.
  if (c->closed && op != kCwsClose)
    return;
  // Control frames may not be split, so one without the final bit is a protocol error.
  if (op >= kCwsClose && !c->fin) {
    cws_close_client(c, 1002, nullptr, 0);
    return;
  }
  switch (op) {
    case kCwsContinuation:
      if (c->fragment_opcode == 0) {
        cws_close_client(c, 1002, "nothing to continue", -1);
        return;
      }
      if (c->fin) {
        // The joined message now sits in the payload buffer.
        const uint32_t fop = c->fragment_opcode;
        // Cleared before the handler is called, so the next text or binary frame counts as a new
        // message.
        c->fragment_opcode = 0;
        c->fragment_used = c->fragment_total = 0;
        if (fop == kCwsBinary) {
          if (c->on_binary)
            c->on_binary(c->data, c->easy, c->payload, c->payload_used);
        } else if (c->on_text) {
          c->on_text(c->data, c->easy,
                     c->payload ? reinterpret_cast<char*>(c->payload) : "",
                     c->payload_used);
        }
      } else {
        // Swapping parks the collected bytes in fragment without a copy and leaves the other
        // buffer free for a control frame. StartPayload swaps back when the next continuation
        // arrives.
        std::swap(c->fragment, c->payload);
        c->fragment_used = c->payload_used;
        c->fragment_total = c->payload_used;
        c->payload_used = 0;
      }
      return;
    case kCwsText:
    case kCwsBinary:
      if (c->fin) {
        if (op == kCwsText) {
          if (c->on_text)
            c->on_text(c->data, c->easy,
                       c->payload ? reinterpret_cast<char*>(c->payload) : "",
                       c->payload_used);
        } else if (c->on_binary) {
          c->on_binary(c->data, c->easy, c->payload, c->payload_used);
        }
      } else {
        // Continuation frames carry no type of their own, so the first frame's opcode is
        // remembered to choose the handler at the end. A nonzero value also marks a message as in
        // progress.
        c->fragment_opcode = op;
        std::swap(c->fragment, c->payload);
        c->fragment_used = c->payload_used;
        c->fragment_total = c->payload_used;
        c->payload_used = 0;
      }
      return;
    case kCwsClose: {
      // Reported when the close frame has no status. Otherwise the first two bytes hold it, high
      // byte first: 0x03 0xE8 gives 1000, and the remaining bytes are the reason.
      int status = 1005;
      const char* reason = "";
      size_t reason_len = 0;
      if (c->payload_used == 1) {
        cws_close_client(c, 1002, "invalid close payload length", -1);
      } else if (c->payload_used >= 2) {
        status = (c->payload[0] << 8) | c->payload[1];
        reason = reinterpret_cast<char*>(c->payload) + 2;
        reason_len = c->payload_used - 2;
        if (!CloseStatusValid(status)) {
          cws_close_client(c, 1002, "invalid close reason", -1);
          status = 1002;
        }
      }
      if (c->on_close)
        c->on_close(c->data, c->easy, status, reason, reason_len);
      // Echoes the close unless one was already queued, by the checks above or by the handler, or
      // the handler freed the client. 1005 becomes 0, which sends a close frame without a payload.
      if (!c->closed && !c->deleted)
        cws_close_client(c, status == 1005 ? 0 : status, reason,
                         static_cast<long>(reason_len));
      return;
    }
    case kCwsPing:
      // A ping handler takes over the duty to answer, for example with cws_pong. Without one, the
      // same payload is returned automatically.
      if (c->on_ping)
        c->on_ping(c->data, c->easy, reinterpret_cast<char*>(c->payload),
                   c->payload_used);
      else
        cws_send(c, kCwsPong, c->payload, c->payload_used);
      return;
    case kCwsPong:
      if (c->on_pong)
        c->on_pong(c->data, c->easy, reinterpret_cast<char*>(c->payload),
                   c->payload_used);
      return;
    default:
      cws_close_client(c, 1002, "unexpected opcode", -1);
      if (c->on_close)
        c->on_close(c->data, c->easy, -1, "unexpected opcode",
                    static_cast<size_t>(-1));
      return;
  }
}

// Header complete: checks and sizes the payload buffer. False when the
// frame cannot be taken (the client is then broken).
bool StartPayload(CwsClient* c) {
  // Up to 125 the code is the length itself; 126 means the next two bytes hold it and 127 the next
  // eight, high byte first. Code 126 followed by 0x01 0x00 gives 256.
  const uint8_t code = c->header[1] & 0x7F;
  uint64_t len = code;
  if (code == 126)
    len = (uint64_t{c->header[2]} << 8) | c->header[3];
  else if (code == 127) {
    len = 0;
    for (int i = 2; i < 10; ++i)
      len = (len << 8) | c->header[i];
  }
  const uint32_t op = c->opcode;
  if ((op == kCwsText || op == kCwsBinary) && c->fragment_opcode != 0)
    cws_close_client(c, 1002, "expected continuation or control frames", -1);
  uint64_t base = 0;
  if (op == kCwsContinuation) {
    if (c->fragment_opcode == 0)
      cws_close_client(c, 1002, "nothing to continue", -1);
    // The continuation appends to the collected message.
    std::swap(c->fragment, c->payload);
    // Starting payload_used at the collected size makes Feed append. With 5 bytes collected and a
    // continuation of 6, filling runs from 5 to a total of 11.
    base = c->fragment_used;
    c->payload_used = base;
    c->fragment_used = c->fragment_total = 0;
  }
  // len is tested alone first, so that base + len cannot wrap around. The limit applies to the
  // joined message, not just to this frame.
  if ((len >> 63) != 0 || len > kCwsMaxMessageBytes ||
      base + len > kCwsMaxMessageBytes) {
    RefuseTooBig(c);
    return false;
  }
  c->payload_total = base + len;
  // The extra byte holds a terminating zero, so text handlers can read the payload as a C string.
  // It also keeps the request nonzero for an empty frame.
  uint8_t* grown =
      static_cast<uint8_t*>(realloc(c->payload, c->payload_total + 1));
  if (!grown) {
    RefuseTooBig(c);
    return false;
  }
  c->payload = grown;
  c->payload[c->payload_used] = 0;
  return true;
}

// Frames need not line up with libcurl's chunks, so header and payload progress lives in the
// client and parsing resumes at any byte. One call may also hold several frames.
size_t Feed(CwsClient* c, const uint8_t* p, size_t len) {
  size_t used = 0;
  while (used < len && !c->broken && !c->deleted) {
    if (c->header_done < c->header_needed) {
      const size_t n =
          std::min<size_t>(len - used, c->header_needed - c->header_done);
      memcpy(c->header + c->header_done, p + used, n);
      c->header_done += n;
      used += n;
      // Reached once per frame, when the two fixed bytes are in. The longer length forms then
      // raise header_needed from 2 to 4 or to 10.
      if (c->header_done == 2) {
        c->opcode = c->header[0] & 0x0F;
        c->fin = (c->header[0] & 0x80) != 0;
        // The 0x70 bits belong to extensions, and none is offered; the 0x80 bit marks masking,
        // which a server must not use. The handler sees this case as status -2.
        if ((c->header[0] & 0x70) || (c->header[1] & 0x80)) {
          cws_close_client(c, 1002, nullptr, 0);
          if (c->on_close) {
            c->dispatching++;
            c->on_close(c->data, c->easy, -2, nullptr, 0);
            c->dispatching--;
          }
          if (c->deleted || c->broken)
            break;
        }
        const uint8_t code = c->header[1] & 0x7F;
        if (code >= 126) {
          if (c->opcode > kCwsBinary)
            cws_close_client(c, 1002, nullptr, 0);
          c->header_needed += code == 127 ? 8 : 2;
        }
      }
      if (c->header_done < c->header_needed)
        continue;
      if (!StartPayload(c))
        break;
    }
    // There is no jump back to the loop test after the header, so a frame with an empty payload is
    // dispatched in this same pass even if no bytes follow.
    if (c->payload_used < c->payload_total) {
      const size_t n =
          std::min<uint64_t>(len - used, c->payload_total - c->payload_used);
      memcpy(c->payload + c->payload_used, p + used, n);
      c->payload_used += n;
      c->payload[c->payload_used] = 0;
      used += n;
    }
    if (c->payload_used == c->payload_total) {
      c->dispatching++;
      Dispatch(c);
      c->dispatching--;
      if (c->deleted)
        break;
      ResetHeader(c);
    }
  }
  // Finishes a cws_free made inside a handler, once no outer callback is still counted.
  if (c->deleted && c->dispatching == 0)
    ReleaseStorage(c);
  // The full length is returned even if bytes were dropped, since libcurl treats a smaller count
  // as a write error and aborts the transfer.
  return len;
}

}  // namespace

// Read only in cws_new, so a change affects clients created later, not existing ones.
void cws_set_verbose(bool on) {
  g_verbose.store(on);
}

// The 20-byte digest encodes to 28 characters, the length the header callback checks for. A failed
// digest gives an empty string.
std::string cws_accept_for_key(const std::string& key) {
  const std::string input = key + kGuid;
  uint8_t digest[20];
  if (rtc::ComputeDigest("sha-1", input.data(), input.size(), digest,
                         sizeof(digest)) != sizeof(digest))
    return std::string();
  return rtc::Base64::Encode(digest, sizeof(digest));
}

// Without host_address only the scheme is changed to its HTTP form. With it, the connection is
// pinned: for a wss URL with host h and path /chat, port 8443 and address A, resolve becomes
// h:8443:A and the URL an https one for h:8443/chat. Both must name the same host and port, or
// libcurl would not apply the entry.
CwsTarget cws_make_target(const std::string& url,
                          const char* host_address,
                          uint32_t port) {
  CwsTarget t;
  if (!host_address) {
    t.url = url;
    if (url.rfind("ws://", 0) == 0)
      t.url = "http://" + url.substr(5);
    else if (url.rfind("wss://", 0) == 0)
      t.url = "https://" + url.substr(6);
    return t;
  }
  std::string port_suffix;
  if (port != 0)
    port_suffix = ":" + std::to_string(port);
  else if (url.find("wss://") != std::string::npos ||
           url.find("https://") != std::string::npos)
    port_suffix = ":443";
  else
    port_suffix = ":80";
  const size_t slashes = url.find("//");
  const size_t host_start = slashes == std::string::npos ? 0 : slashes + 2;
  const size_t path_start = url.find('/', host_start);
  std::string host = url.substr(host_start, path_start == std::string::npos
                                                ? std::string::npos
                                                : path_start - host_start);
  // A port written in the URL is cut off; the port argument, or the scheme's default when that is
  // 0, takes its place.
  const size_t colon = host.find(':');
  if (colon != std::string::npos)
    host.resize(colon);
  const std::string path =
      path_start == std::string::npos ? std::string() : url.substr(path_start);
  t.resolve = host + port_suffix + ":" + host_address;
  if (url.rfind("ws://", 0) == 0)
    t.url = "http://" + host + port_suffix + path;
  else if (url.rfind("wss://", 0) == 0)
    t.url = "https://" + host + port_suffix + path;
  return t;
}

// Prepares the connection without starting it; the transfer runs only when the multi handle is
// driven. If this returns false after the easy handle was made, the client still owns what was
// created and cws_free releases it.
bool cws_new(const char* url,
             const char* host_address,
             uint32_t port,
             const char* ca_file,
             CwsClient* client) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // 0x073201 is 7.50.1, so the warning covers that release and older ones. It does not stop the
  // set-up.
  if (info && info->version_num <= 0x073201)
    RTC_LOG(LS_WARNING) << "CURL version '" << info->version
                        << "'. At least '7.50.2' is required for WebSocket "
                           "to work reliably";
  if (!url || !client)
    return false;
  // curl_easy_init would run the global set-up unguarded on first use.
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* easy = curl_easy_init();
  if (!easy)
    return false;
  client->easy = easy;
  // libcurl keeps this pointer, here and as the data of the three callbacks, so the client must
  // not move in memory until cws_free.
  curl_easy_setopt(easy, CURLOPT_PRIVATE, client);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, _cws_receive_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, client);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, _cws_receive_data);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, client);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, _cws_send_data);
  curl_easy_setopt(easy, CURLOPT_READDATA, client);
  curl_easy_setopt(easy, CURLOPT_VERBOSE, g_verbose.load() ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  if (ca_file)
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 15000L);

  const CwsTarget target = cws_make_target(url, host_address, port);
  if (host_address) {
    // libcurl does not copy lists, so this one is kept in the client and freed with it. The URL
    // string is copied, which is why the local target may go out of scope.
    curl_slist_free_all(client->resolve);
    client->resolve = curl_slist_append(nullptr, target.resolve.c_str());
    curl_easy_setopt(easy, CURLOPT_RESOLVE, client->resolve);
  }
  curl_easy_setopt(easy, CURLOPT_URL, target.url.c_str());

  client->header_done = 0;
  client->header_needed = 2;
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Upload mode makes libcurl keep asking the read callback for data, which is how frames go out.
  // It would send PUT by itself, so the method is set back to the GET that the handshake needs.
  curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");

  const std::string key_raw = rtc::CreateRandomString(16);
  const std::string key = rtc::Base64::Encode(
      reinterpret_cast<const uint8_t*>(key_raw.data()), key_raw.size());
  const std::string accept = cws_accept_for_key(key);
  // Kept for the header callback, which compares it with the server's answer.
  snprintf(client->accept_key, sizeof(client->accept_key), "%s",
           accept.c_str());
  const std::string key_header = "Sec-WebSocket-Key: " + key;
  // No extension is offered: none is implemented, and a server that takes
  // one would send frames this client must refuse.
  const char* lines[] = {"Transfer-Encoding:",
                         "Connection: Upgrade",
                         "Upgrade: websocket",
                         "Sec-WebSocket-Version: 13",
                         key_header.c_str(),
                         "Sec-WebSocket-Protocol: dumb-increment-protocol",
                         "Expect:"};
  // A name with nothing after the colon makes libcurl leave out a header it would otherwise add,
  // here Transfer-Encoding and Expect for the upload.
  for (const char* line : lines)
    client->headers = curl_slist_append(client->headers, line);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, client->headers);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);

  client->multi = curl_multi_init();
  if (!client->multi)
    return false;
  return curl_multi_add_handle(client->multi, easy) == CURLM_OK;
}

// May be called from inside a handler. The multi handle goes at once, but the rest waits while
// dispatching is above zero, and the callback that brings it back to zero does the release.
// global_cleanup affects libcurl for the whole process.
void cws_free(CwsClient* c, bool global_cleanup) {
  if (!c)
    return;
  if (c->easy) {
    if (!FromEasy(c->easy))
      return;
    if (c->multi)
      curl_multi_remove_handle(c->multi, c->easy);
  }
  if (c->multi)
    curl_multi_cleanup(c->multi);
  c->multi = nullptr;
  c->deleted = true;
  if (c->dispatching == 0)
    ReleaseStorage(c);
  if (global_cleanup)
    curl_global_cleanup();
}

// Queues one unfragmented, masked frame in wire order: two fixed bytes, extended length, mask,
// payload. A length of 125 fits in the second byte; 200 is written as 126 then 0x00 0xC8; 70000 as
// 127 then eight bytes.
bool cws_send(CwsClient* c, uint32_t opcode, const void* msg, size_t len) {
  if (!c)
    return false;
  if (c->closed) {
    RTC_LOG(LS_ERROR) << "[sendMsg][websocket][cws_send] p has closed";
    return false;
  }
  const std::string key = rtc::CreateRandomString(4);
  uint8_t mask[4];
  memcpy(mask, key.data(), 4);
  uint8_t head[2] = {static_cast<uint8_t>(0x80 | (opcode & 0x0F)), 0x80};
  if (len < 126)
    head[1] |= static_cast<uint8_t>(len);
  else if (len < 65536)
    head[1] |= 126;
  else
    head[1] |= 127;
  if (!Write(c, head, 2)) {
    RTC_LOG(LS_ERROR)
        << "[sendMsg][websocket][cws_send] _cws_write first write error";
    return false;
  }
  if (len >= 65536) {
    uint8_t ext[8];
    for (int i = 0; i < 8; ++i)
      ext[i] = static_cast<uint8_t>(static_cast<uint64_t>(len) >> (56 - 8 * i));
    if (!Write(c, ext, 8)) {
      RTC_LOG(LS_ERROR)
          << "[sendMsg][websocket][cws_send] _cws_write second write error";
      return false;
    }
  } else if (len >= 126) {
    uint8_t ext[2] = {static_cast<uint8_t>(len >> 8),
                      static_cast<uint8_t>(len)};
    if (!Write(c, ext, 2)) {
      RTC_LOG(LS_ERROR)
          << "[sendMsg][websocket][cws_send] _cws_write third write error";
      return false;
    }
  }
  if (!Write(c, mask, 4)) {
    RTC_LOG(LS_ERROR)
        << "[sendMsg][websocket][cws_send] _cws_write last write error";
    return false;
  }
  // With no payload msg is never read, so it may be null.
  return len == 0 || WriteMasked(c, mask, msg, len);
}

bool cws_send_message(CURL* easy, bool text, const void* msg, size_t len) {
  CwsClient* c = FromEasy(easy);
  if (!c) {
    RTC_LOG(LS_ERROR) << "[sendMsg][websocket][cws_send] p is null";
    return false;
  }
  return cws_send(c, text ? kCwsText : kCwsBinary, msg, len);
}

// A negative len means reason is NUL-terminated and gets measured; a null reason then gives an
// empty payload.
bool cws_ping(CURL* easy, const char* reason, long len) {
  CwsClient* c = FromEasy(easy);
  if (!c)
    return false;
  if (len < 0)
    len = reason ? static_cast<long>(strlen(reason)) : 0;
  return cws_send(c, kCwsPing, reason, static_cast<size_t>(len));
}

bool cws_pong(CURL* easy, const char* reason, long len) {
  CwsClient* c = FromEasy(easy);
  if (!c)
    return false;
  if (len < 0)
    len = reason ? static_cast<long>(strlen(reason)) : 0;
  return cws_send(c, kCwsPong, reason, static_cast<size_t>(len));
}

// Status 0 sends an empty close frame and ignores the reason. Any other status goes in front as
// two bytes, high byte first, so 1002 becomes 0x03 0xEA.
bool cws_close_client(CwsClient* c, int status, const char* reason, long len) {
  if (!c)
    return false;
  bool ok;
  if (status == 0) {
    ok = cws_send(c, kCwsClose, nullptr, 0);
  } else {
    if (!reason)
      reason = "";
    if (len < 0)
      len = static_cast<long>(strlen(reason));
    std::string payload(2 + static_cast<size_t>(len), '\0');
    payload[0] = static_cast<char>(status >> 8);
    payload[1] = static_cast<char>(status);
    memcpy(&payload[2], reason, static_cast<size_t>(len));
    ok = cws_send(c, kCwsClose, payload.data(), payload.size());
  }
  // Set only after queuing, because cws_send refuses a closed client. A second close therefore
  // returns false and adds no frame.
  if (ok)
    c->closed = true;
  return ok;
}

bool cws_close(CURL* easy, int status, const char* reason, long len) {
  CwsClient* c = FromEasy(easy);
  if (!c)
    return false;
  return cws_close_client(c, status, reason, len);
}

size_t _cws_receive_header(const char* buffer,
                           size_t size,
                           size_t count,
                           void* data) {
  CwsClient* c = static_cast<CwsClient*>(data);
  const size_t len = size * count;
  // The blank line ends one response's headers, and only here is the outcome decided, since the
  // headers may come in any order.
  if (len == 2 && buffer[0] == '\r' && buffer[1] == '\n') {
    c->dispatching++;
    size_t result = len;
    if (c->http_status / 100 == 3 ||
        (c->http_status / 100 == 1 && c->http_status != 101)) {
      // A redirect or an interim answer: the next response decides. The
      // request body must end before libcurl can follow a redirect.
      if (c->http_status / 100 == 3) {
        // Makes the read callback report the end of the body once. If the upload is paused, that
        // callback would not be asked again, hence the resume below.
        c->end_upload = true;
        if (c->pause_flags & CURLPAUSE_SEND) {
          c->pause_flags &= ~CURLPAUSE_SEND;
          if (c->easy)
            curl_easy_pause(c->easy, c->pause_flags);
        }
      }
    } else if (c->accepted) {
      if (c->on_connect)
        c->on_connect(c->data, c->easy,
                      c->websocket_protocols_received
                          ? c->websocket_protocols_received
                          : "");
    } else {
      if (c->on_close)
        c->on_close(c->data, c->easy, 1011,
                    "server didn't accept the websocket upgrade", 42);
      // A count other than the one passed in makes libcurl abort the transfer.
      result = 0;
    }
    c->dispatching--;
    if (c->deleted && c->dispatching == 0) {
      ReleaseStorage(c);
      return 0;
    }
    return result;
  }
  // Each status line starts a new response, so acceptance and protocol from an earlier one, such
  // as a redirect, must not carry over.
  if (len >= 5 && strncasecmp(buffer, "HTTP/", 5) == 0) {
    c->accepted = false;
    c->http_status = 0;
    const char* sp = static_cast<const char*>(memchr(buffer, ' ', len));
    // The line is not NUL-terminated, so three characters after the space are known to be present
    // before they are copied and parsed. A shorter line leaves the status at 0.
    if (sp && sp + 4 <= buffer + len)
      c->http_status = atoi(std::string(sp + 1, 3).c_str());
    free(c->websocket_protocols_received);
    c->websocket_protocols_received = nullptr;
    return len;
  }
  const char* value;
  size_t vlen;
  if (HeaderIs(buffer, len, "Sec-WebSocket-Accept:", &value, &vlen)) {
    c->accepted = vlen == 28 && memcmp(value, c->accept_key, 28) == 0;
  } else if (HeaderIs(buffer, len, "Sec-WebSocket-Protocol:", &value, &vlen)) {
    free(c->websocket_protocols_received);
    // value has no terminator of its own, so the copy is bounded by vlen and adds one.
    c->websocket_protocols_received = strndup(value, vlen);
  } else if (HeaderIs(buffer, len, "Sec-WebSocket-Extensions:", &value,
                      &vlen)) {
    // Nothing was offered; a server that selects an extension anyway would
    // send frames we cannot read.
    if (vlen > 0)
      c->accepted = false;
  }
  return len;
}

size_t _cws_receive_data(const char* buffer,
                         size_t size,
                         size_t count,
                         void* data) {
  CwsClient* c = static_cast<CwsClient*>(data);
  const size_t len = size * count;
  RTC_LOG(LS_VERBOSE) << "[websocket][libcurl]_cws_receive_data:: len " << len;
  return Feed(c, reinterpret_cast<const uint8_t*>(buffer), len);
}

size_t _cws_send_data(char* buffer, size_t size, size_t count, void* data) {
  CwsClient* c = static_cast<CwsClient*>(data);
  const size_t len = size * count;
  RTC_LOG(LS_VERBOSE) << "[websocket][libcurl]_cws_send_data count: " << size
                      << " nitems: " << count
                      << " wait for send len:" << c->send_len;
  // Returning 0 tells libcurl the body is finished. The flag is cleared so that the request
  // following the redirect can send frames again.
  if (c->end_upload) {
    c->end_upload = false;
    return 0;
  }
  // An empty queue must pause rather than return 0, which would end the upload for good. The
  // recorded bit tells Write that it has to resume.
  if (c->send_len == 0) {
    c->pause_flags |= CURLPAUSE_SEND;
    RTC_LOG(LS_VERBOSE) << "[websocket][libcurl]_cws_send_data:: pause flag:"
                        << static_cast<int>(c->pause_flags);
    return CURL_READFUNC_PAUSE;
  }
  const size_t n = std::min<uint64_t>(len, c->send_len);
  memcpy(buffer, c->send_buffer, n);
  if (n == c->send_len) {
    free(c->send_buffer);
    c->send_buffer = nullptr;
    c->send_len = 0;
  } else {
    // Moves the unsent rest to the front: with 20 bytes queued and room for 16, the last 4 go to
    // offset 0. Frames may be split this way, as the receiver sees a plain byte stream.
    memmove(c->send_buffer, c->send_buffer + n, c->send_len - n);
    c->send_len -= n;
  }
  return n;
}

}  // namespace zephnet
