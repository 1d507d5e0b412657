/*
 * Turns network events into text for reporting: tag names looked up by event code, and "key=value"
 * strings built from event fields. Each ToString fills a local PairWriter and returns its text, so
 * the order of the Add calls is the order in the output. Values are written as they are, without
 * escaping, so a URL containing "&" is not marked off from the next pair. The tag table is shared
 * by the whole process and built on the first lookup.
 */
#include "netsdk/common/media_event.h"

#include "netsdk/common/logger.h"

namespace zephnet {

namespace {

// Writes key=value pairs; every pair after the first is preceded by "&"
// unless another separator is named.
class PairWriter {
 public:
  template <typename T>
  PairWriter& Add(const char* key, const T& value, const char* sep = "&") {
    // Looks at the text, not at a count of pairs, so the first pair gets no separator even if one
    // is named: on an empty writer Add("t", 1) gives "t=1", and a following Add("p", 2, ",") gives
    // "t=1,p=2".
    if (!out_.empty())
      out_.append(sep);
    out_.append(key).append("=");
    Append(value);
    return *this;
  }
  // Adds text with neither key nor separator; the caller supplies any "," or "&" itself.
  PairWriter& Raw(const std::string& text) {
    out_.append(text);
    return *this;
  }
  // Moves the text out, so the writer is finished after this call.
  std::string Take() { return std::move(out_); }

 private:
  void Append(const std::string& value) { out_.append(value); }
  void Append(const char* value) { out_.append(value); }
  // Chosen for whatever is not a string. std::to_string prints floating-point values with six
  // decimals, so 1.5 becomes "1.500000".
  template <typename T>
  void Append(const T& value) {
    out_.append(std::to_string(value));
  }

  std::string out_;
};

}  // namespace

const std::string& NetEventTagTable::Get(int32_t code) {
  // Threads that arrive during the first lookup wait here until the table is complete, so the
  // reads below need no lock.
  std::call_once(built_, [this] {
    // Starts with an empty string for each code. Codes given no name below therefore return an
    // empty tag, just as codes out of range do.
    std::vector<std::string> tags(kNetEventCodeCount);
    tags[kNetEventEngineOpen] = "kNetEventEngineOpen";
    tags[kNetEventEngineClose] = "kNetEventEngineClose";
    tags[kNetEventPublish] = "kNetEventPublish";
    tags[kNetEventUnPublish] = "kNetEventUnPublish";
    tags[kNetEventVideoEncStatusStrategy] = "KNetEventVideoEncStatusStrategy";
    tags[kNetEventFirstAudioRtpPub] = "KNetEventFirstAudioRtpPub";
    tags[kNetEventFirstVideoRtpPub] = "KNetEventFirstVideoRtpPub";
    tags[kNetEventFirstVideoFramePub] = "KNetEventFirstVideoFramePub";
    tags[kNetEventFirstAudioFramePub] = "KNetEventFirstAudioFramePub";
    tags[kNetEventIpSwitch] = "KNetEventIpSwitch";
    tags[kNetEventConnected] = "KNetEventConnected";
    tags[kNetEventConnectBroken] = "KNetEventConnectBroken";
    tags[kNetEventStats] = "kNetEventStats";
    tags[kNetEventDnsFailed] = "kNetEventDnsFailed";
    ZLOGI("net_event_tag build size=%zu", tags.size());
    tags_ = std::move(tags);
  });
  static const std::string kNone;
  if (code < 0 || code >= static_cast<int32_t>(tags_.size()))
    return kNone;
  return tags_[code];
}

std::string GetNetEventTag(int32_t code) {
  // Never deleted, so lookups during process exit still work. The caller gets a copy of the tag,
  // not a reference into the table.
  static NetEventTagTable* const table = new NetEventTagTable();
  return table->Get(code);
}

std::string NetEventBase::ToString() const {
  PairWriter w;
  w.Add("evt", evt).Add("trace", trace).Add("server", server);
  // Joins the port to the server pair, as in "server=host,443", instead of giving it a key of its
  // own.
  w.Raw(",").Raw(std::to_string(port));
  // The reason appears only for a broken connection; for other codes the key is missing, not
  // empty.
  if (evt == kNetEventConnectBroken)
    w.Add("reason", reason);
  w.Add("url", url);
  return w.Take();
}

std::string AVFirstEvent::ToString() const {
  PairWriter w;
  w.Add("evt", evt)
      .Add("codec", codec)
      .Add("ct", ct)
      .Add("pt", pt)
      .Add("kpt", kpt);
  // The audio codes leave these two pairs out altogether.
  if (evt == kNetEventFirstVideoRtpPub || evt == kNetEventFirstVideoFramePub)
    w.Add("vw", vw).Add("vh", vh);
  return w.Take();
}

std::string VideoEncodingStatusStrategy::ToString() const {
  PairWriter w;
  w.Add("ssrc", ssrc).Add("track", track).Add("vw", vw).Add("vh", vh);
  return w.Take();
}

std::string NetStats::ToString() const {
  PairWriter w;
  w.Add("psb", psb)
      .Add("psp", psp)
      .Add("psf", psf)
      .Add("prb", prb)
      .Add("prp", prp);
  w.Add("tsb", tsb)
      .Add("tsp", tsp)
      .Add("tsf", tsf)
      .Add("trb", trb)
      .Add("trp", trp);
  // Each stream starts a new "&vs=" group whose further fields are joined by commas, so the same
  // keys repeat once per stream: "&vs=1,tbs=...&vs=2,tbs=...". With no streams nothing is added.
  for (const VideoSendStream& s : video_send_streams) {
    w.Add("vs", s.ssrc)
        .Add("tbs", s.tbs, ",")
        .Add("pbs", s.pbs, ",")
        .Add("fbs", s.fbs, ",")
        .Add("rbs", s.rbs, ",")
        .Add("nak", s.nak, ",");
  }
  // Same layout under "as", but without the fbs field that the video groups have.
  for (const AudioSendStream& s : audio_send_streams) {
    w.Add("as", s.ssrc)
        .Add("tbs", s.tbs, ",")
        .Add("pbs", s.pbs, ",")
        .Add("rbs", s.rbs, ",")
        .Add("nak", s.nak, ",");
  }
  return w.Take();
}

std::string ThreadWorkEvent::ToString() const {
  PairWriter w;
  // Two plugins on one thread give "t=net,p=a,dmsg=3,p=b,dmsg=0", and the next thread follows
  // after "&". A thread without plugins still writes its "t" pair; no threads at all gives an
  // empty string.
  for (const auto& [thread, plugins] : threads) {
    w.Add("t", thread);
    for (const PluginDrops& p : plugins)
      w.Add("p", p.plugin, ",").Add("dmsg", p.dropped, ",");
  }
  return w.Take();
}

std::string TransportEvent::ToString() const {
  PairWriter w;
  // Zero is written as "udp" and any other value as "ws".
  w.Add("evt", evt).Add("trans", trans == 0 ? "udp" : "ws");
  w.Add("server", server_addr).Raw(",").Raw(std::to_string(server_port));
  w.Add("port", local_port).Add("errno", err_no).Add("inkid", inkid);
  // The socket figures are added for this one code only; other transport events end at inkid.
  if (evt == kNetEventTransportSocketInfo) {
    w.Add("rbd", rbd).Add("rbc", rbc).Add("rbs", rbs);
    w.Add("sbd", sbd).Add("sbc", sbc).Add("sbs", sbs).Add("ls", ls);
  }
  return w.Take();
}

std::string TransportNotRecvDataEvent::ToString() const {
  PairWriter w;
  w.Add("nrpd", nrpd);
  return w.Take();
}

std::string ServerNotifyStopEvent::ToString() const {
  PairWriter w;
  w.Add("code", code).Raw("&").Raw(publish ? "pub" : "sub");
  // The URL pair follows the word directly.
  w.Raw("url=").Raw(url);
  w.Add("st", st).Add("sst", sst).Add("set", set).Add("nt", nt);
  // The packets share one pair, "1stpkt=a,b", and the key is left out when the list is empty.
  if (!first_packets.empty()) {
    std::string joined;
    for (const std::string& p : first_packets) {
      if (!joined.empty())
        joined.append(",");
      joined.append(p);
    }
    w.Add("1stpkt", joined);
  }
  return w.Take();
}

std::string SrtpInitFailEvent::ToString() const {
  PairWriter w;
  w.Add("en", en).Add("code", code);
  return w.Take();
}

std::string NetDetectEvent::ToString() const {
  PairWriter w;
  // Here trans is written as its own value, not turned into "udp" or "ws" as in TransportEvent.
  w.Add("trans", trans).Add("tdt", tdt).Add("ss", ss);
  return w.Take();
}

}  // namespace zephnet
