// Test support for the RTMP client: a scripted server on 127.0.0.1 (the
// server side driven by a second session), AMF command builders, and a fake
// publishing server that records every message a publisher sends. Header
// only, for the tests of this folder.
#ifndef OUTPUT_RTMP_RTMP_TEST_SERVER_H_
#define OUTPUT_RTMP_RTMP_TEST_SERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "output/rtmp/amf.h"
#include "output/rtmp/rtmp.h"

namespace avcore {
namespace test_server {

inline bool SendMessage(RtmpSession* r,
                        int channel,
                        uint8_t header_type,
                        uint8_t type,
                        uint32_t timestamp,
                        const std::string& body,
                        int32_t stream_id = 0) {
  std::vector<char> buf(RTMP_MAX_HEADER_SIZE + body.size());
  memcpy(buf.data() + RTMP_MAX_HEADER_SIZE, body.data(), body.size());
  RtmpPacket p;
  p.m_nChannel = channel;
  p.m_headerType = header_type;
  p.m_packetType = type;
  p.m_nTimeStamp = timestamp;
  p.m_nInfoField2 = stream_id;
  p.m_body = buf.data() + RTMP_MAX_HEADER_SIZE;
  p.m_nBodySize = static_cast<uint32_t>(body.size());
  return RTMP_SendPacket(r, &p, false);
}

inline std::string Command(const char* name,
                           double txn,
                           const std::string& rest) {
  std::string body(512, 0);
  char* enc = body.data();
  char* end = body.data() + body.size();
  enc = AMF_EncodeString(enc, end, AVal{name, static_cast<int>(strlen(name))});
  enc = AMF_EncodeNumber(enc, end, txn);
  *enc++ = AMF_NULL;
  body.resize(enc - body.data());
  return body + rest;
}

inline std::string StatusInfo(const char* code) {
  std::string info(512, 0);
  char* enc = info.data();
  char* end = enc + info.size();
  *enc++ = AMF_OBJECT;
  enc = AMF_EncodeNamedString(enc, end, AVC("level"), AVC("status"));
  enc = AMF_EncodeNamedString(enc, end, AVC("code"),
                              AVal{code, static_cast<int>(strlen(code))});
  enc = AMF_EncodeInt24(enc, end, AMF_OBJECT_END);
  info.resize(enc - info.data());
  return info;
}

// A scripted RTMP server on 127.0.0.1 that runs `script` on the accepted
// connection with a server-side session.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(RtmpSession*)> script) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listen_fd_, 4);
    thread_ = std::thread([this, script] {
      RtmpSession* s = AcceptNext();
      if (!s)
        return;
      script(s);
      RTMP_Free(s);
    });
  }
  ~ScriptedServer() { Join(); }
  int port() const { return port_; }

  // For scripts that serve several connections: the next one, or null.
  RtmpSession* AcceptNext() {
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0)
      return nullptr;
    RtmpSession* s = RTMP_Allocate();
    RTMP_InitSession(s);
    s->m_sb.sb_socket = fd;
    return s;
  }
  // Ends a script still waiting for a connection and waits for the script.
  void Join() {
    if (listen_fd_ < 0)
      return;
    shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    close(listen_fd_);
    listen_fd_ = -1;
  }

 private:
  int listen_fd_;
  int port_ = 0;
  std::thread thread_;
};

// The server side of the plain handshake.
inline bool ServerHandshake(RtmpSession* s) {
  char c0c1[1 + RTMP_SIG_SIZE];
  if (ReadN(s, c0c1, sizeof(c0c1)) != static_cast<int>(sizeof(c0c1)))
    return false;
  std::string s0s1s2(1 + 2 * RTMP_SIG_SIZE, 0);
  s0s1s2[0] = 3;
  memcpy(&s0s1s2[1 + RTMP_SIG_SIZE], c0c1 + 1, RTMP_SIG_SIZE);  // S2 = C1
  if (!WriteN(s, s0s1s2.data(), static_cast<int>(s0s1s2.size())))
    return false;
  char c2[RTMP_SIG_SIZE];
  return ReadN(s, c2, RTMP_SIG_SIZE) == RTMP_SIG_SIZE;
}

struct Invoke {
  int channel = 0;
  int32_t stream_id = 0;
  std::string name;
  double txn = -1;
  AMFObject args;
  std::string body;  // keeps the decoded texts alive
};

inline bool ReadInvoke(RtmpSession* s, Invoke* out) {
  RtmpPacket p;
  while (RTMP_ReadPacket(s, &p)) {
    if (!RtmpPacket_IsReady(p) || p.m_packetType != RTMP_PACKET_TYPE_INVOKE)
      continue;
    out->channel = p.m_nChannel;
    out->stream_id = p.m_nInfoField2;
    out->body.assign(p.m_body, p.m_nBodySize);
    RtmpPacket_FreeBody(&p);
    if (AMF_DecodeObject(&out->args, out->body.data(), out->body.size(),
                         false) < 0)
      return false;
    const AVal& n = out->args.o_props[0].p_aval;
    out->name.assign(n.av_val, n.av_len);
    out->txn = out->args.o_props[1].p_number;
    return true;
  }
  return false;
}

inline bool Reply(RtmpSession* s, const std::string& body) {
  return SendMessage(s, 3, RTMP_PACKET_SIZE_LARGE, RTMP_PACKET_TYPE_INVOKE, 0,
                     body);
}

inline std::string Number(double v) {
  char buf[9];
  AMF_EncodeNumber(buf, buf + 9, v);
  return std::string(buf, 9);
}

inline std::string Text(const Invoke& in, int index) {
  const AMFObjectProperty* p = AMF_GetProp(in.args, nullptr, index);
  return p->p_type == AMF_STRING && p->p_aval.av_len
             ? std::string(p->p_aval.av_val, p->p_aval.av_len)
             : std::string();
}

// One complete message as the server received it.
struct Message {
  uint8_t type = 0;
  int channel = 0;
  uint32_t timestamp = 0;
  std::string body;
};

// Accepts `connections` publishers one after another; for each it answers
// connect, createStream (stream id 1) and publish as a server that accepts
// everything, then records every message until the publisher closes.
class PublishSink {
 public:
  explicit PublishSink(int connections = 1)
      : messages_(connections),
        server_([this, connections](RtmpSession* first) {
          Serve(first, &messages_[0]);
          for (int i = 1; i < connections; ++i) {
            RtmpSession* s = server_.AcceptNext();
            if (!s)
              return;
            Serve(s, &messages_[i]);
            RTMP_Free(s);
          }
        }) {}

  std::string Url(const std::string& stream) const {
    return "rtmp://127.0.0.1:" + std::to_string(server_.port()) + "/live/" +
           stream;
  }
  // Waits for the last connection to end; then the messages are complete.
  void Join() { server_.Join(); }
  // Audio (8), video (9) and data (18) messages of one connection.
  std::vector<Message> Media(int connection) const {
    std::vector<Message> out;
    for (const Message& m : messages_[connection]) {
      if (m.type == 8 || m.type == 9 || m.type == 18)
        out.push_back(m);
    }
    return out;
  }

 private:
  static void Serve(RtmpSession* s, std::vector<Message>* messages) {
    if (!ServerHandshake(s))
      return;
    Invoke in;
    while (ReadInvoke(s, &in)) {
      if (in.name == "connect") {
        Reply(s, Command("_result", in.txn,
                         StatusInfo("NetConnection.Connect.Success")));
      } else if (in.name == "createStream") {
        Reply(s, Command("_result", in.txn, Number(1)));
      } else if (in.name == "publish") {
        Reply(s, Command("onStatus", 0, StatusInfo("NetStream.Publish.Start")));
        break;
      }
    }
    RtmpPacket p;
    while (RTMP_ReadPacket(s, &p)) {
      if (!RtmpPacket_IsReady(p))
        continue;
      Message m;
      m.type = p.m_packetType;
      m.channel = p.m_nChannel;
      m.timestamp = p.m_nTimeStamp;
      m.body.assign(p.m_body, p.m_nBodySize);
      messages->push_back(std::move(m));
      RtmpPacket_FreeBody(&p);
    }
    RtmpPacket_FreeBody(&p);
  }

  std::vector<std::vector<Message>> messages_;
  ScriptedServer server_;
};

}  // namespace test_server
}  // namespace avcore

#endif  // OUTPUT_RTMP_RTMP_TEST_SERVER_H_
