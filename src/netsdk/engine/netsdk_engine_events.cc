// What the engine does about the network on its own: the server stopping a
// stream, downstream notifications, the QoS side asking for another path
// (network detection) and the signaling server moving us to another address.
// Everything here runs on the engine thread.
#include <utility>

#include "base/rtc_base/time_utils.h"
#include "netsdk/common/logger.h"
#include "netsdk/common/netsdk_msg.h"
#include "netsdk/common/notify_items.h"
#include "netsdk/engine/netsdk_engine.h"
#include "netsdk/qos/qos_plugin.h"
#include "netsdk/qos/time_cost.h"
#include "netsdk/signaling/signaling_plugin.h"
#include "netsdk/transport/transport_plugin.h"

namespace zephnet {
namespace {

// Passed to TimeCost for the two user callbacks below; the callbacks for publish, unpublish and
// DNS answers pass 0 instead.
constexpr int64_t kEventsCallbackSlowMs = 100;

}  // namespace

// Finds the stream by URL, takes it out of streams_, tells the QoS side and then the user. An
// unknown URL ends with a log line: nothing is removed, posted or reported.
void NetsdkEngine::OnNotifyStopRequest(const SignalingCallbackMsg& msg) {
  ZLOGI("[n_eng][event]recv notify stop, url=%s", msg.url.c_str());
  StreamInfoRef stream = streams_.FindStreamInfo(msg.url);
  if (stream == nullptr) {
    ZLOGW("Stream info not found in stop notify, invalid url=%s",
          msg.url.c_str());
    return;
  }
  StreamParam::PrintWithTitle(stream->param, "Engine on stop stream",
                              msg.tag());
  ServerNotifyStopEvent event;
  // Read before SetStatus overwrites it, so event.st tells the user what the stream was doing when
  // the stop arrived: a working stream is reported as kStreamWorking, not kStreamStopping.
  const int32_t state_before = stream->GetStatus();
  stream->SetStatus(kStreamStopping);
  const int32_t id = streams_.RemoveStoppedStream(msg.url);
  if (id < 0) {
    ZLOGE("Stream info not found in stop notify, stream_id=%d, invalid url=%s",
          id, msg.url.c_str());
    return;
  }
  auto to_qos = std::make_unique<StreamUnsubMsg>(msg.url);
  to_qos->trace_id = msg.trace_id;
  PostMsgTo(std::move(to_qos), qos_->GetAddr());

  event.url = msg.url;
  event.stream_id = id;
  // The stream has already left streams_, but the local reference still holds the record, so its
  // service, signal times and first packets can be read here.
  event.publish = stream->service == kServicePublish ? 1 : 0;
  event.code = static_cast<int32_t>(msg.param1);
  event.st = state_before;
  event.sst = stream->signal_status.sst;
  event.set = stream->signal_status.set;
  event.nt = msg.param2;
  event.first_packets = stream->first_packet_tracks;
  ZLOGI("notify stop event=%s", event.ToString().c_str());
  if (callback_ != nullptr) {
    TimeCost cost(rtc::TimeMillis(), kEventsCallbackSlowMs,
                  "[n_eng][event] cb cost for notify stop");
    callback_->OnMediaEvents(&event);
  }
}

void NetsdkEngine::OnDownstreamNotify(const SignalingCallbackMsg& msg) {
  // The texts are filled in before the list is shared with the QoS thread,
  // which may read it as soon as it has been posted.
  auto* list = dynamic_cast<NotifyItemList*>(msg.notify.get());
  if (list != nullptr) {
    for (NotifyItemList::Item& item : list->items) {
      const int32_t id = streams_.GetStreamIdBySsrc(item.ssrc);
      // An SSRC that belongs to no stream leaves the item's text as it came. A match gets the full
      // requested URL, server parameters included.
      if (StreamInfoRef stream = streams_.GetStreamInfo(id))
        item.text = stream->requested_url;
    }
  }
  PostMsgTo(std::make_unique<QosNotifyMsg>(msg.notify, msg.trace_id),
            qos_->GetAddr());
  KoltNotifyInfo event;
  event.notify = msg.notify;
  event.url = msg.url;
  event.trace = msg.text;
  if (callback_ != nullptr) {
    TimeCost cost(rtc::TimeMillis(), kEventsCallbackSlowMs,
                  "[n_eng][event] cb cost for ondownstream");
    callback_->OnMediaEvents(&event);
  }
}

// Mode 0 asks for the current server again, modes 1 and 2 for the next one in servers_. Any other
// mode, or no next server, ends here with no event and nothing posted to the transport.
void NetsdkEngine::OnNetworkDetection(Msg* msg) {
  const int32_t mode = static_cast<QosNetChangeMsg*>(msg)->state;
  const int32_t default_type = config_.trans.trans_default_type;
  const int32_t transport_type = config_.transport_type;
  auto change = std::make_unique<TransportSocketChangeMsg>();
  {
    // Guards state_ and servers_. The scope closes before the user callback because the mutex is
    // not recursive: a user who calls Publish from inside the callback would deadlock if it were
    // still held.
    std::lock_guard<std::mutex> lock(state_mutex_);
    ZLOGI(
        "[n_eng][event] recv net detection, engine_state=%d, "
        "trans_default_type=%d, transport_type=%d, ip_switching=%d, mode=%d",
        state_, default_type, transport_type, ip_switching_.load() ? 1 : 0,
        mode);
    if (state_ != kEngineConnected) {
      ZLOGW("Engine is not connected, state=%d", state_);
      return;
    }
    // Only a UDP path has ports to switch; WebSocket keeps its connection.
    if (default_type != 0 || transport_type != 0) {
      ZLOGW("not allow to switch udp port");
      return;
    }
    std::string ip;
    uint32_t port = 0;
    if (mode == 0) {
      GetServer(&servers_, &ip, &port, /*next=*/false);
    } else if ((mode != 1 && mode != 2) ||
               !GetServer(&servers_, &ip, &port, /*next=*/true)) {
      ZLOGI("[n_eng][event] finish net detection, qos_mode=%d, trans_msg=0",
            mode);
      return;
    }
    change->mode = mode;
    change->server = ip;
    change->port = static_cast<int32_t>(port);
  }
  // Filled from change while it still owns the message. The event and the log line both have to
  // stay above the PostMsgTo call, which leaves the pointer empty.
  NetDetectEvent event;
  event.trans = transport_type;
  event.tdt = default_type;
  event.ss = mode;
  event.server = change->server;
  event.port = change->port;
  if (callback_ != nullptr) {
    ZLOGI("net detect event:%s", event.ToString().c_str());
    callback_->OnMediaEvents(&event);
  }
  ZLOGI("[n_eng][event] finish net detection, qos_mode=%d, trans_msg=%p", mode,
        static_cast<void*>(change.get()));
  PostMsgTo(std::move(change), transport_->GetAddr());
}

void NetsdkEngine::OnRemoteIpChange(Msg* msg) {
  auto* m = static_cast<SignalingSlbIpChangeMsg*>(msg);
  ZLOGI("netsdk engine remote ip change.");
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // Outlives this call: ConnectStepLocked hands the address to BuildServerList, so a stream
    // published later whose URL names no server connects here without a name lookup.
    redirect_ip_ = m->server;
    redirect_port_ = m->port;
  }
  // Nothing queued for the old address may leave once the transport is
  // reset; only the reset itself gets through while posting is off.
  transport_->FlushMsgs();
  Plugin* plugins[] = {signaling_.get(), transport_.get(), qos_.get(), this};
  for (Plugin* plugin : plugins)
    plugin->SetMessagePostEnable(false);
  PostMsgTo(std::make_unique<PluginResetMsg>(), transport_->GetAddr());
  for (Plugin* plugin : plugins)
    plugin->SetMessagePostEnable(true);

  // Without a stream there is no URL or trace id to connect with. The reset and the stored address
  // are then all that happens, and the next Publish does the connecting.
  const std::string name = streams_.GetFirstUrl();
  const std::string trace_id = streams_.GetFirstTraceId();
  if (!name.empty() && !trace_id.empty()) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // The same mode rule as in ConnectStepLocked, and the same order: the join with the new
    // address is posted before the connect.
    if (duv_mode_ == 0)
      SendJoinInfo2SignalingLocked(name, redirect_ip_);
    TransPortConnectRequestLocked(
        name, redirect_ip_, static_cast<uint32_t>(redirect_port_), trace_id);
  }
  ZLOGI("netsdk engine on remote ip change done.");
}

}  // namespace zephnet
