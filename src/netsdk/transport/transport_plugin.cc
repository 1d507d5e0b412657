/*
 * Owns one network transport at a time and links it to the other plugins through messages.
 * Commands enter through OnProcessMsg, which builds, replaces or drops the transport and sends the
 * packets it is handed. Received packets enter through OnReceiveRtpRtcp, called by the transport
 * or by the polling loop in OnTime, and leave as signaling, RTCP or RTP messages. Transport
 * threads may call in while a message is being handled, so the counters, copied settings and
 * filter state are atomic or locked, and a transport is joined before it is freed. Events pass
 * shared duplicate filters; traffic and OnTime drive the statistics and silence alarms.
 */
#include "netsdk/transport/transport_plugin.h"

#include <cinttypes>
#include <cstdio>

#include "netsdk/common/framework_utils.h"
#include "netsdk/common/logger.h"
#include "netsdk/common/media_event.h"
#include "netsdk/common/netsdk_msg.h"
#include "netsdk/common/rtp.h"
#include "netsdk/transport/socket/socket_transport.h"
#include "netsdk/transport/ws/ws_transport.h"

namespace zephnet {
namespace {

// PassFilters drops repeats of one error code inside these windows. Plain events use 500 ms and
// status records 1000 ms, measured against the same stored code and time.
constexpr int64_t kErrorEventWindowMs = 500;
constexpr int64_t kStatusErrorWindowMs = 1000;
constexpr int32_t kSilenceStepMs = 5000;

// Both callers reject types outside 0 to 3 first, so the default branch is reached for a reload
// alone.
int32_t EventCode(int32_t event_type) {
  switch (event_type) {
    case kTransEventConnectFail:
      return kNetEventTransportConnect;
    case kTransEventConnected:
      return kNetEventTransportSocketInfo;
    case kTransEventError:
      return kNetEventTransportError;
    default:
      return kNetEventTransportReload;
  }
}

}  // namespace

TransportPlugin::TransportPlugin() {
  MakeName("TransportPlugin");
}

TransportPlugin::~TransportPlugin() {
  // The transport's thread calls back into this object. transport_ is the first member declared
  // and would be destroyed last, after the counters and the mutex those callbacks use, so it has
  // to be joined here.
  if (transport_) {
    ZLOGI("wrong state, auto delete transport");
    DestroyTransport("");
  }
}

void TransportPlugin::SetMediaDataProcessor(const ServiceAddr& addr) {
  media_data_processor_ = addr;
  ZLOGD("this plug=%s, media process plug=%s", name().c_str(),
        addr.name.c_str());
}

void TransportPlugin::SetSignalingProcessor(const ServiceAddr& addr) {
  signaling_processor_ = addr;
  ZLOGD("this plug=%s, signaling plug=%s", name().c_str(), addr.name.c_str());
}

// Starts a fresh event and silence history around a connect, disconnect, reconnect or reset. A
// time of 0 means nothing is recorded yet, so the next error or WebSocket event passes whatever
// came before.
void TransportPlugin::ResetEventFilters() {
  {
    std::lock_guard<std::mutex> lock(filter_mutex_);
    last_error_time_ = 0;
    last_error_code_ = 0;
    last_ws_event_time_ = 0;
  }
  silence_ms_ = 0;
  silence_threshold_ = kSilenceStepMs;
}

void TransportPlugin::DestroyTransport(const std::string& trace_id) {
  if (!transport_)
    return;
  // Cleared before the join, so a callback that arrives during the shutdown leaves StatisticInfo
  // early instead of reporting.
  has_transport_ = false;
  // Joins the transport's thread before the object goes.
  transport_->DisConnect(trace_id);
  transport_.reset();
  // The type stays set until the thread has been joined; an event raised while closing still
  // carries the right transport type.
  current_type_ = -1;
  current_poll_udp_ = false;
}

void TransportPlugin::OnProcessMsg(Msg* msg) {
  if (!msg) {
    ZLOGW("invalid msg");
    return;
  }
  switch (msg->msg_id) {
    case kMsgIdPluginReset:
      ZLOGI("transport plugin receive reset msg, handler=%p",
            static_cast<void*>(transport_.get()));
      // A reset forgets the transport but keeps the stored address, type and config. A reconnect
      // message that follows is refused because transport_ is null.
      ResetEventFilters();
      DestroyTransport("");
      break;
    case kMsgTransportConnect: {
      auto* m = static_cast<TransportConnectMsg*>(msg);
      // Kept beyond this message: a reconnect and a UDP socket change build their new transport
      // from these fields.
      remote_ip_ = m->server;
      remote_port_ = m->port;
      url_ = m->url;
      trans_type_ = m->trans_type;
      config_ = m->config;
      stats_interval_ = config_.statsInterval;
      ws_ping_timeout_ = config_.wsPingTimeout;
      ws_support_reconnect_ = config_.wsSupportReconnect;
      ResetEventFilters();
      ZLOGI_T(m->tag(),
              "transport plugin receive connect msg, handler=%p type %d ip %s "
              "port_ %d ",
              static_cast<void*>(transport_.get()), trans_type_,
              remote_ip_.c_str(), static_cast<int>(remote_port_));
      Connect(trans_type_, remote_ip_, remote_port_, url_, m->trace_id, config_,
              true);
      break;
    }
    case kMsgTransportDisConnect:
      ZLOGI_T(msg->tag(), "transport plugin receive disconnect msg, handler=%p",
              static_cast<void*>(transport_.get()));
      ResetEventFilters();
      if (!transport_)
        ZLOGE_T(msg->tag(), "invalid state when process disconnect");
      else
        DestroyTransport(msg->trace_id);
      break;
    case kMsgTransportReconnect: {
      ResetEventFilters();
      // Tests the type last asked for. Only a WebSocket connection can be reloaded, and only while
      // a transport object exists, even one whose connect failed.
      if (trans_type_ != kTransportWs) {
        ZLOGE("reconnect failed, dst type %d", trans_type_);
        break;
      }
      if (!transport_) {
        ZLOGE("reconnect failed, without transport");
        break;
      }
      ZLOGI("transport call reload type %d ", trans_type_);
      // The result travels as the error of the reload event: 0 for success, -1 for failure. A
      // failure therefore gives two events, the connect failure posted inside Connect and then
      // this one.
      const int r = Connect(trans_type_, remote_ip_, remote_port_, url_,
                            "reload", config_, true);
      SendTransportMsg(
          current_type_.load() < 0 ? trans_type_ : current_type_.load(),
          kTransEventReload, remote_ip_, remote_port_, 0, r, "reload");
      break;
    }
    case kMsgTransportSocketChange: {
      auto* m = static_cast<TransportSocketChangeMsg*>(msg);
      // Mode 0 takes a new local socket, 1 keeps the socket and changes the peer, 2 does both.
      // Other values are ignored.
      if (m->mode == 0)
        SwitchUdpPort();
      else if (m->mode == 1)
        OnUdpChangeRemote(m->server, static_cast<uint32_t>(m->port));
      else if (m->mode == 2)
        OnUdpChangeLocalAndRemote(m->server, static_cast<uint32_t>(m->port));
      break;
    }
    case kMsgByteData: {
      auto* m = static_cast<ByteDataMsg*>(msg);
      if (!transport_) {
        ZLOGE("invalid state when process bytedata");
        break;
      }
      const int64_t r =
          transport_->Send(SendItem{m->buffer, m->user_disconnect != 0});
      // Only a UDP transport in poll mode reports here; the others report
      // through OnDataSent once the packet has really left.
      if (current_poll_udp_) {
        const int32_t len = m->buffer ? m->buffer->size() : 0;
        // A packet counts as sent only when its whole length went out. A null or empty buffer has
        // length 0 and is counted as a failure.
        if (r > 0 && r == len) {
          sent_bytes_ += static_cast<uint64_t>(len);
          sent_packets_ += 1;
        } else {
          send_failures_ += 1;
        }
        StatisticInfo(true);
      }
      break;
    }
    default:
      break;
  }
}

// Replaces the current transport with a new one and returns 0, or -1 after posting a connect
// failure. The old transport is destroyed first in every case, so an unknown type leaves none at
// all. Runs where messages are handled, never on a transport's own thread, because destroying the
// old transport joins that thread.
int TransportPlugin::Connect(int32_t type,
                             const std::string& ip,
                             uint32_t port,
                             const std::string& url,
                             const std::string& trace_id,
                             const TransConfig& config,
                             bool reset_statistics) {
  ZLOGI_T(trace_id.c_str(), "trans connect, transport=%d ip=%s port=%d url=%s",
          type, ip.c_str(), static_cast<int>(port), url.c_str());
  DestroyTransport("");
  if (type == kTransportUdp)
    transport_ = std::make_unique<SocketTransport>(this);
  else if (type == kTransportWs)
    transport_ = std::make_unique<WsTransport>(this);
  if (!transport_) {
    SendTransportMsg(type, kTransEventConnectFail, ip, port, 0,
                     kTransErrUnknownType, trace_id);
    return -1;
  }
  // These are set before the transport starts, since its callbacks may arrive before Connect
  // returns and they read the type and has_transport_.
  current_type_ = type;
  current_poll_udp_ = type == kTransportUdp && config.ioThread == 0;
  has_transport_ = true;
  // On failure the transport object stays in place, which lets a later WebSocket reconnect message
  // try again. The counters are left as they were.
  if (transport_->Connect(ip, port, config, trace_id, url) != 0) {
    SendTransportMsg(type, kTransEventConnectFail, ip, port, 0,
                     kTransErrConnectFailed, trace_id);
    return -1;
  }
  if (reset_statistics) {
    for (auto* counter :
         {&recv_bytes_, &last_recv_bytes_, &sent_bytes_, &last_sent_bytes_,
          &recv_packets_, &last_recv_packets_, &sent_packets_,
          &last_sent_packets_, &send_failures_, &last_send_failures_})
      *counter = 0;
    // With 0 here the next StatisticInfo call reports at once, provided the clock reads more than
    // the interval. A socket switch passes false and keeps both totals and timing.
    last_stats_time_ = 0;
  }
  return 0;
}

// Reconnects to the same peer through a new socket, which gives a new local port. Both the live
// transport and the requested type must be UDP.
void TransportPlugin::SwitchUdpPort() {
  ZLOGI("switch udp port, transport=%p dst_type=%d",
        static_cast<void*>(transport_.get()), trans_type_);
  if (!transport_ || transport_->type() != kTransportUdp ||
      trans_type_ != kTransportUdp) {
    ZLOGE("not support to switch udp port");
    return;
  }
  Connect(kTransportUdp, remote_ip_, remote_port_, url_, "", config_, false);
}

void TransportPlugin::OnUdpChangeRemote(const std::string& ip, uint32_t port) {
  ZLOGI("udp change remote, transport=%p dst_type=%d",
        static_cast<void*>(transport_.get()), trans_type_);
  if (!transport_ || transport_->type() != kTransportUdp ||
      trans_type_ != kTransportUdp) {
    ZLOGE("not support to switch udp port");
    return;
  }
  // Stored as well as applied, so that a later SwitchUdpPort connects to the new peer and not to
  // the one from the connect message.
  remote_ip_ = ip;
  remote_port_ = port;
  static_cast<SocketTransport*>(transport_.get())->ChangeRemoteAddr(ip, port);
}

void TransportPlugin::OnUdpChangeLocalAndRemote(const std::string& ip,
                                                uint32_t port) {
  ZLOGI("udp change local and remote, transport=%p dst_type=%d",
        static_cast<void*>(transport_.get()), trans_type_);
  if (!transport_ || transport_->type() != kTransportUdp ||
      trans_type_ != kTransportUdp) {
    ZLOGE("not support to switch udp port");
    return;
  }
  remote_ip_ = ip;
  remote_port_ = port;
  Connect(kTransportUdp, ip, port, url_, "", config_, false);
}

// Decides whether an event may go out and, if so, records it for the next decision. Connect
// failures pass both filters untouched. The lock is needed because events come from transport
// threads as well as from message handling.
bool TransportPlugin::PassFilters(int32_t trans_type,
                                  int32_t event_type,
                                  int32_t error,
                                  int64_t window_ms) {
  const int64_t now = ZephnetNowMillis();
  std::lock_guard<std::mutex> lock(filter_mutex_);
  if (event_type == kTransEventError) {
    // Error 0 is never treated as a repeat. A dropped repeat does not move the stored time, so
    // with a 500 ms window the same code at 0, 300 and 600 ms passes, is dropped, and passes
    // again.
    if (error != 0 && error == last_error_code_ && last_error_time_ != 0 &&
        now - last_error_time_ < window_ms)
      return false;
    last_error_code_ = error;
    last_error_time_ = now;
  }
  if (trans_type == kTransportWs && event_type != kTransEventConnectFail) {
    // A reload result answers one reconnect of ours and always goes out;
    // otherwise the new connection's own event could swallow it.
    if (event_type != kTransEventReload && last_ws_event_time_ != 0 &&
        now - last_ws_event_time_ <= ws_ping_timeout_.load())
      return false;
    // A reload also starts the hold-off, so the connected event of the new WebSocket is dropped if
    // it comes within the ping timeout.
    last_ws_event_time_ = now;
  }
  return true;
}

void TransportPlugin::SendTransportMsg(int32_t trans_type,
                                       int32_t event_type,
                                       const std::string& ip,
                                       uint32_t port,
                                       uint32_t local_port,
                                       int32_t error,
                                       const std::string& link_id) {
  if (event_type > kTransEventReload || event_type < 0) {
    ZLOGE("trans event, invalid type=%d, ip=%s port=%d err=%d", event_type,
          ip.c_str(), static_cast<int>(port), error);
    return;
  }
  if (!PassFilters(trans_type, event_type, error, kErrorEventWindowMs))
    return;
  auto msg = std::make_unique<TransportEventMsg>();
  msg->event.evt = EventCode(event_type);
  msg->event.trans = trans_type;
  msg->event.server_addr = ip;
  msg->event.server_port = static_cast<int32_t>(port);
  msg->event.err_no = error;
  msg->event.local_port = static_cast<int32_t>(local_port);
  msg->event.inkid = link_id;
  PostMsg(std::move(msg), true);
}

// Like SendTransportMsg, but takes the type from the current transport and uses the longer window.
// The history is shared: an error sent as an event is dropped when it returns as a status 700 ms
// later.
void TransportPlugin::SendTransportStatusMsg(const TransportStatus& st,
                                             const std::string& link_id) {
  if (st.type > kTransEventReload || st.type < 0) {
    ZLOGE("trans event, invalid type=%d, ip=%s port=%d err=%d", st.type,
          st.server_ip.c_str(), static_cast<int>(st.server_port), st.error);
    return;
  }
  const int32_t trans_type = current_type_.load();
  if (!PassFilters(trans_type, st.type, st.error, kStatusErrorWindowMs))
    return;
  auto msg = std::make_unique<TransportEventMsg>();
  msg->event.evt = EventCode(st.type);
  msg->event.trans = trans_type;
  msg->event.server_addr = st.server_ip;
  msg->event.server_port = static_cast<int32_t>(st.server_port);
  msg->event.err_no = st.error;
  msg->event.local_port = static_cast<int32_t>(st.local_port);
  msg->event.inkid = link_id;
  // Buffer sizes and the descriptor describe an open socket, so the other types leave these fields
  // at their defaults.
  if (st.type == kTransEventConnected) {
    msg->event.rbc = st.recv_cache;
    msg->event.rbs = st.recv_buf;
    msg->event.rbd = st.recv_buf_default;
    msg->event.sbc = st.send_cache;
    msg->event.sbs = st.send_buf;
    msg->event.sbd = st.send_buf_default;
    msg->event.ls = st.fd;
  }
  PostMsg(std::move(msg), true);
}

// Posts the reconnect to this plugin instead of calling Connect, because the caller may be the
// transport's own thread and Connect joins that thread. The filters have no say here: a failure
// whose event was dropped still asks for a reconnect.
void TransportPlugin::MaybeReconnect(int32_t event_type) {
  if ((event_type == kTransEventConnectFail ||
       event_type == kTransEventError) &&
      current_type_.load() == kTransportWs && ws_support_reconnect_.load() != 0)
    PostMsgTo(std::make_unique<TransportReconnectMsg>(), GetAddr());
}

void TransportPlugin::OnTransportEvent(int32_t type,
                                       const std::string& server_ip,
                                       uint32_t server_port,
                                       uint32_t local_port,
                                       int32_t error) {
  SendTransportMsg(current_type_.load(), type, server_ip, server_port,
                   local_port, error, "");
  MaybeReconnect(type);
}

void TransportPlugin::OnTransportStatus(const TransportStatus& status) {
  SendTransportStatusMsg(status, "");
  MaybeReconnect(status.type);
}

void TransportPlugin::OnDataSent(uint64_t bytes) {
  if (bytes > 0) {
    sent_bytes_ += bytes;
    sent_packets_ += 1;
  } else {
    send_failures_ += 1;
  }
  StatisticInfo(true);
}

// Sorts one packet by its first two bytes and forwards it. Packets refused early are not counted.
void TransportPlugin::OnReceiveRtpRtcp(
    const rtc::scoped_refptr<avbase::Buffer>& buf) {
  if (!buf || !buf->payload() || buf->size() <= 0)
    return;
  const uint8_t* p = buf->payload();
  const int32_t len = buf->size();
  bool signaling_flag = false;
  const bool version2 = (p[0] & 0xC0) == 0x80;
  // Version 2 means the top two bits are 10. Ten zero bytes are refused, while the three bytes 80
  // 60 00 go on and end up as RTP.
  if (len < 12 && !version2) {
    ZLOGE("Receive unknown packet");
    return;
  }
  if (len >= 4 && p[1] == 204) {
    // 204 is the RTCP application type, and the low five bits hold its subtype: 0x8d gives 13, one
    // of the two signaling subtypes. Without protection every subtype goes to signaling. With it
    // they all go to the media processor, and 13 and 14 are marked as not encrypted.
    const int subtype = p[0] & 0x1F;
    signaling_flag = subtype == 13 || subtype == 14;
    if (rtcp_app_protected_) {
      auto msg = std::make_unique<RtcpMsg>(buf);
      msg->application = 1;
      msg->encrypted = signaling_flag ? 0 : 1;
      if (signaling_flag)
        ZLOGI("rtcpapp is unencrypted, subtype=%d", subtype);
      PostMsgTo(std::move(msg), media_data_processor_);
    } else {
      auto msg = std::make_unique<ByteDataMsg>(buf);
      msg->received = 1;
      PostMsgTo(std::move(msg), signaling_processor_);
    }
  } else if (len >= 4 && p[1] >= 192 && p[1] <= 223) {
    // RTCP types share the second byte with RTP's marker bit and payload type. Values 192 to 223
    // are read as RTCP; payload type 96 gives 96, or 224 with the marker, both outside that range.
    PostMsgTo(std::make_unique<RtcpMsg>(buf), media_data_processor_);
  } else {
    PostMsgTo(std::make_unique<RtpMsg>(RtpPacket::Create(p, len)),
              media_data_processor_);
  }
  // Counted before StatisticInfo, so a report set off by this packet includes it.
  recv_bytes_ += static_cast<uint64_t>(len);
  recv_packets_ += 1;
  StatisticInfo(signaling_flag);
}

// Reports at most once per interval, from whichever thread first finds it over. An elapsed time
// equal to the interval is not enough.
void TransportPlugin::StatisticInfo(bool notify_signaling) {
  if (!has_transport_)
    return;
  const int64_t now = ZephnetNowMillis();
  int64_t last = last_stats_time_.load();
  if (now - last <= stats_interval_.load())
    return;
  // One thread reports a period, even when two cross it together.
  if (!last_stats_time_.compare_exchange_strong(last, now))
    return;
  auto msg = std::make_unique<TransportStatisticMsg>();
  TransportStatistic& s = msg->stats;
  s.trb = recv_bytes_;
  s.trp = recv_packets_;
  s.tsb = sent_bytes_;
  s.tsp = sent_packets_;
  s.tsf = send_failures_;
  // Each exchange stores the new total and yields the old one, so a period is their difference:
  // totals of 20 and then 32 bytes give 12.
  s.prb = s.trb - last_recv_bytes_.exchange(s.trb);
  s.prp = s.trp - last_recv_packets_.exchange(s.trp);
  s.psb = s.tsb - last_sent_bytes_.exchange(s.tsb);
  s.psp = s.tsp - last_sent_packets_.exchange(s.tsp);
  s.psf = s.tsf - last_send_failures_.exchange(s.tsf);
  s.time_ms = static_cast<uint64_t>(now);

  // Silence counts only after a first packet has arrived. It grows by the configured interval, not
  // by the time measured, and each alarm moves the threshold up one step.
  if (s.prp == 0 && s.trp > 0) {
    const int64_t silence = silence_ms_ += stats_interval_.load();
    if (silence >= silence_threshold_.load()) {
      silence_threshold_ += kSilenceStepMs;
      auto alarm = std::make_unique<TransportNotRecvDataMsg>();
      alarm->event.nrpd = static_cast<uint64_t>(silence);
      ZLOGW("transport not recv pkt duration = %lld",
            static_cast<long long>(silence));
      PostMsg(std::move(alarm), true);
    }
  } else {
    // The first period with packets again ends the silence and reports its full length once, even
    // if it was too short for an alarm.
    const int64_t silence = silence_ms_.exchange(0);
    if (silence != 0) {
      auto alarm = std::make_unique<TransportNotRecvDataMsg>();
      alarm->event.nrpd = static_cast<uint64_t>(silence);
      ZLOGW("transport not recv pkt duration = %lld",
            static_cast<long long>(silence));
      PostMsg(std::move(alarm), true);
    }
    silence_threshold_ = kSilenceStepMs;
  }

  char line[512];
  snprintf(line, sizeof(line),
           "trans_stats:period[sp=%" PRIu64 " sb=%" PRIu64 " sf=%" PRIu64
           ", rp=%" PRIu64 " rb=%" PRIu64 "], total[sp=%" PRIu64 " sb=%" PRIu64
           " sf=%" PRIu64 ", rp=%" PRIu64 " rb=%" PRIu64 "]",
           s.psp, s.psb, s.psf, s.prp, s.prb, s.tsp, s.tsb, s.tsf, s.trp,
           s.trb);
  ZLOGI("%s", line);
  // Read before the move below: `s` refers into the message, which is given away there.
  const uint64_t period_rp = s.prp;
  PostMsg(std::move(msg), true);
  if (notify_signaling) {
    auto sig = std::make_unique<TransportStatisticMsg>();
    sig->stats.prp = period_rp;
    PostMsgTo(std::move(sig), signaling_processor_);
  }
}

void TransportPlugin::OnTime() {
  if (!transport_)
    return;
  if (current_poll_udp_) {
    rtc::scoped_refptr<avbase::Buffer> buf;
    // Drains the socket: 0 is a packet, -3 a dropped one with perhaps more behind it, and anything
    // else ends the loop.
    while (true) {
      const int r = transport_->Receive(&buf);
      if (r == 0)
        OnReceiveRtpRtcp(buf);
      else if (r != -3)
        break;
    }
  }
  // Runs even without traffic; this is what lets silence be noticed when no packet arrives to
  // trigger a report.
  StatisticInfo(true);
}

}  // namespace zephnet
