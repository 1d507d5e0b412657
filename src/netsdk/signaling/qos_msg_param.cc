/*
 * Turns QoS notification bodies, a flat run of tagged items, into reference-counted records, and
 * turns two kinds of record back into bodies. A reader starts from a default record and looks
 * items up by tag, so a body may be short or in another order. Stream entries are nested blocks
 * with a tag numbering of their own. Upstream entries end up in a map by SSRC, while downstream
 * ones stay in a list as they came. The write path picks the layout by the record's kind and also
 * hands back the notify type.
 */
#include "netsdk/signaling/qos_msg_param.h"

#include "netsdk/signaling/kolt/tlv.h"

namespace zephnet {

namespace {

using kolt::ByteView;
using kolt::TLVReader;
using kolt::TLVWriter;

// The record constructors are protected, so a record can't be created directly; the counted
// wrapper derives from T and supplies the counting.
template <typename T>
rtc::scoped_refptr<T> Make() {
  return rtc::scoped_refptr<T>(new avbase::ReferCountedObject<T>());
}

// Results of the reads are ignored on purpose: an absent item leaves the default, so an empty
// block gives an entry with SSRC 0 and an empty msid.
QosStreamEntry ReadEntry(ByteView block) {
  TLVReader r(block, /*has_head=*/false);
  QosStreamEntry e;
  e.msid = r.ReadString(1);
  r.ReadU8(2, &e.stream_type_level);
  r.ReadU32(3, &e.ssrc);
  r.ReadU16(4, &e.alloc_bw);
  r.ReadU16(5, &e.actual_bW);
  r.ReadU8(6, &e.status_code);
  r.ReadU16(7, &e.sub_num_native);
  r.ReadU16(8, &e.sub_num_h5);
  r.ReadU8(9, &e.sub_num_mcu);
  r.ReadU8(10, &e.real_loss);
  r.ReadU8(11, &e.fps);
  r.ReadU8(12, &e.expand_rate);
  r.ReadU16(13, &e.begin_real_sn);
  r.ReadU16(14, &e.end_real_sn);
  r.ReadU16(15, &e.recv_real_sn_cnt);
  return e;
}

// Keeps body order and duplicates; dropping or merging entries is left to the caller.
std::vector<QosStreamEntry> ReadEntries(const TLVReader& r, uint8_t tag) {
  std::vector<QosStreamEntry> out;
  for (const ByteView block : r.Values(tag))
    out.push_back(ReadEntry(block));
  return out;
}

}  // namespace

rtc::scoped_refptr<QosMsgParamUpStream> QosMsgParamUpStream::Create() {
  return Make<QosMsgParamUpStream>();
}
rtc::scoped_refptr<QosMsgParamDownStream> QosMsgParamDownStream::Create() {
  return Make<QosMsgParamDownStream>();
}
rtc::scoped_refptr<QosMsgParamModifyCodec> QosMsgParamModifyCodec::Create() {
  return Make<QosMsgParamModifyCodec>();
}
rtc::scoped_refptr<QosMsgParamSubInfo> QosMsgParamSubInfo::Create() {
  return Make<QosMsgParamSubInfo>();
}

rtc::scoped_refptr<QosMsgParamUpStream> ReadQosUpStream(const uint8_t* data,
                                                        size_t size) {
  auto p = QosMsgParamUpStream::Create();
  TLVReader r(data, size, /*has_head=*/false);
  r.ReadU16(1, &p->rtt_ms);
  r.ReadU8(2, &p->loss_rate);
  r.ReadU16(3, &p->audio_bw_kbps);
  // Item 4 is the small stream and item 5 the large one, the reverse of the order in which the
  // record declares them.
  r.ReadU16(4, &p->video_bw_small_kbps);
  r.ReadU16(5, &p->video_bw_large_kbps);
  r.ReadU16(6, &p->video_bw_super_kbps);
  r.ReadU16(7, &p->video_bw_screen_kbps);
  p->consumer_id = r.ReadString(8);
  r.ReadU8(9, &p->msg_code);
  for (QosStreamEntry& e : ReadEntries(r, 10)) {
    // A later entry replaces an earlier one with the same SSRC: entries 5, 0, 5, 4 leave the keys
    // 4 and 5, with 5 holding the third entry.
    if (e.ssrc != 0)
      p->streams[e.ssrc] = std::move(e);
  }
  return p;
}

rtc::scoped_refptr<QosMsgParamDownStream> ReadQosDownStream(const uint8_t* data,
                                                            size_t size) {
  auto p = QosMsgParamDownStream::Create();
  TLVReader r(data, size, /*has_head=*/false);
  r.ReadU8(1, &p->msg_code);
  p->url = r.ReadString(2);
  r.ReadU16(3, &p->pub_rtt);
  r.ReadU8(4, &p->pub_loss_rate);
  r.ReadU16(5, &p->pub_total_bw);
  p->pub_streams = ReadEntries(r, 6);
  r.ReadU16(7, &p->sub_rtt);
  r.ReadU8(8, &p->sub_loss_rate);
  // Here the total has the higher tag (10) and the list the lower (9); on the publisher side the
  // total is 5 and the list 6.
  r.ReadU16(10, &p->sub_total_bw);
  p->sub_streams = ReadEntries(r, 9);
  return p;
}

rtc::scoped_refptr<QosMsgParamModifyCodec> ReadQosModifyCodec(
    const uint8_t* data,
    size_t size) {
  auto p = QosMsgParamModifyCodec::Create();
  TLVReader r(data, size, /*has_head=*/false);
  uint8_t flag = 0;
  // ReadU8 returns 0 when it has read the item. Item 4 is therefore looked at only if item 2 can't
  // be read.
  if (r.ReadU8(2, &flag) == 0) {
    // Item 2 alone decides when present.
    if (flag == 1) {
      std::string msid = r.ReadString(1);
      // Without a name the request has no target, so the record stays at its defaults, type
      // included.
      if (!msid.empty()) {
        p->msid = std::move(msid);
        p->type = 1;
      }
    }
  } else if (r.ReadU8(4, &flag) == 0 && flag == 1) {
    std::string msid = r.ReadString(1);
    if (!msid.empty()) {
      p->msid = std::move(msid);
      p->remove_ns = 1;
    }
  }
  return p;
}

rtc::scoped_refptr<QosMsgParamSubInfo> ReadQosSubInfo(const uint8_t* data,
                                                      size_t size) {
  auto p = QosMsgParamSubInfo::Create();
  TLVReader r(data, size, /*has_head=*/false);
  for (const ByteView track : r.Values(1)) {
    if (!track.empty())
      p->tracks.emplace_back(track.begin(), track.end());
  }
  return p;
}

// On false, body and notify_type are left untouched. The casts rely on kind, which each record
// class sets in its constructor.
bool WriteQosNotifyBody(const QosMsgParamBase& record,
                        std::vector<uint8_t>* body,
                        uint8_t* notify_type) {
  TLVWriter w;
  if (record.kind == kQosMsgUpStream) {
    const auto& up = static_cast<const QosMsgParamUpStream&>(record);
    if (up.msg_code != 3)
      return false;
    w.WriteU8(9, up.msg_code);
    for (const auto& [ssrc, entry] : up.streams) {
      TLVWriter block;
      // Only the SSRC and the three sn items go back; the map key serves as the SSRC.
      block.WriteU32(3, ssrc);
      block.WriteU16(13, entry.begin_real_sn);
      block.WriteU16(14, entry.end_real_sn);
      block.WriteU16(15, entry.recv_real_sn_cnt);
      w.WriteBlock(10, block);
    }
    *notify_type = 2;
  } else if (record.kind == kQosMsgModifyCodec) {
    const auto& mc = static_cast<const QosMsgParamModifyCodec&>(record);
    w.WriteString(1, mc.msid);
    // The flag's tag tells the two requests apart and its value is 1 either way, which is what
    // ReadQosModifyCodec accepts.
    w.WriteU8(mc.remove_ns != 0 ? 4 : 2, 1);
    *notify_type = 3;
  } else {
    return false;
  }
  body->assign(w.Data().begin(), w.Data().end());
  return true;
}

int32_t QosEventCodeOfNotifyType(uint8_t notify_type) {
  // Notify types aren't QosMsgKind values: a downstream record has kind 2 but arrives as type 7.
  switch (notify_type) {
    case 2:
      return 7;
    case 3:
      return 8;
    case 4:
      return 9;
    case 7:
      return 10;
    default:
      return 0;
  }
}

}  // namespace zephnet
