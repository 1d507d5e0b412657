/*
 * Translates between the C++ records of Kolt messages and their tagged items. For writing, the
 * message type selects the cast of an untyped record pointer, and the items are appended to the
 * caller's TLVWriter. For reading, ReadMessageItems first selects by request or final response,
 * then by type, fills a record on the stack and hands it to the dispatch callback. Mini SDPs and
 * session blocks are nested: each is written by its own writer and embedded as the value of one
 * item. A record that was read lives only as long as the callback runs.
 */
#include "netsdk/signaling/kolt/signaling_catalogue.h"

namespace zephnet {
namespace kolt {

namespace {

// A list is sent as one item per entry under the same tag. Entries are appended to what `out`
// already holds, and empty values are dropped.
void ReadStringList(const TLVReader& r,
                    uint8_t tag,
                    std::vector<std::string>* out) {
  for (const ByteView value : r.Values(tag)) {
    if (!value.empty())
      out->emplace_back(value.begin(), value.end());
  }
}

void WriteStringList(TLVWriter* w,
                     uint8_t tag,
                     const std::vector<std::string>& values) {
  for (const std::string& value : values)
    w->WriteString(tag, value);
}

// The mini SDP is complete in its own writer before it becomes the value of item 4, so its inner
// tags cannot mix with those of the message.
void WriteMiniSdpItem(TLVWriter* w, const MiniSdp& sdp) {
  TLVWriter block;
  WriteMiniSdp(sdp, &block);
  w->WriteBlock(4, block);
}

void WriteSessionItem(TLVWriter* w, const SessionBlock& session) {
  TLVWriter block;
  WriteSessionBlock(session, &block);
  w->WriteBlock(23, block);
}

// An absent or empty item 4 leaves the record's mini SDP as constructed, and the message is still
// dispatched.
void ReadMiniSdpItem(const TLVReader& r, MiniSdp* sdp) {
  ByteBuffer bytes;
  if (r.ReadBytes(4, &bytes) == 0 && !bytes.empty())
    ReadMiniSdp(bytes.data(), bytes.size(), sdp);
}

void ReadSessionItem(const TLVReader& r, SessionBlock* session) {
  ByteBuffer bytes;
  if (r.ReadBytes(23, &bytes) == 0 && !bytes.empty())
    ReadSessionBlock(bytes.data(), bytes.size(), session);
}

// The result of ReadU16 is not consulted, so a missing code does not keep the message from the
// callback. MTUD passes false because its answer carries no text.
void ReadCode(const TLVReader& r, CodeResponse* c, bool with_text) {
  r.ReadU16(1, &c->code);
  if (with_text)
    c->text = r.ReadString(2);
}

// Takes the message by value, so setting extra_data leaves the caller's message alone. The record
// is a local of the calling case; a receiver must copy whatever it needs after the callback
// returns.
template <typename Record>
bool Deliver(SignalingMessage message,
             Record* record,
             const MessageDispatch& dispatch) {
  message.extra_data = record;
  dispatch(message);
  return true;
}

// Each case builds the record its type's receiver expects to find behind extra_data, so the type
// and the record class must stay paired. Items are looked up by tag, so the order of the reads
// does not have to match the order on the wire.
bool ReadFinalResponse(const SignalingMessage& m,
                       const TLVReader& r,
                       const MessageDispatch& dispatch) {
  switch (m.sub_type) {
    case kSubTypeCon: {
      ConnectResponse c;
      r.ReadU16(1, &c.code);
      c.text = r.ReadString(2);
      c.trace_id = r.ReadString(6);
      ReadSessionItem(r, &c.session);
      return Deliver(m, &c, dispatch);
    }
    case kSubTypePub: {
      PubResponse c;
      ReadMiniSdpItem(r, &c.mini_sdp);
      r.ReadU16(1, &c.code);
      c.text = r.ReadString(2);
      c.trace_id = r.ReadString(6);
      r.ReadBytes(14, &c.item14);
      ReadSessionItem(r, &c.session);
      return Deliver(m, &c, dispatch);
    }
    case kSubTypeSub: {
      SubResponse c;
      ReadMiniSdpItem(r, &c.mini_sdp);
      r.ReadU16(1, &c.code);
      c.text = r.ReadString(2);
      c.trace_id = r.ReadString(6);
      r.ReadBytes(15, &c.item15);
      ReadSessionItem(r, &c.session);
      return Deliver(m, &c, dispatch);
    }
    // Both update types share one record. The answer lists plain msids under item 22, whereas the
    // request carries commands with msids under item 5.
    case kSubTypePubUpdate:
    case kSubTypeSubUpdate: {
      UpdResponse c;
      r.ReadU16(1, &c.code);
      c.text = r.ReadString(2);
      ReadStringList(r, 22, &c.msids);
      ReadMiniSdpItem(r, &c.mini_sdp);
      return Deliver(m, &c, dispatch);
    }
    case kSubTypeStop:
    case kSubTypeDisconnect:
    case kSubTypeHeartbeat:
    case kSubTypeNotify:
    case kSubTypeMtuDetect: {
      CodeResponse c;
      ReadCode(r, &c, m.sub_type != kSubTypeMtuDetect);
      return Deliver(m, &c, dispatch);
    }
    case kSubTypeRefresh: {
      RefreshResponse c;
      r.ReadU16(1, &c.code);
      ReadSessionItem(r, &c.session);
      return Deliver(m, &c, dispatch);
    }
    // CTRL and MTUE, among others, end here: false tells the caller that nothing was dispatched.
    default:
      return false;
  }
}

// Covers only the four types accepted as incoming requests; CON, PUB or SUB arriving as a request
// returns false.
bool ReadRequest(const SignalingMessage& m,
                 const TLVReader& r,
                 const MessageDispatch& dispatch) {
  switch (m.sub_type) {
    case kSubTypeStop: {
      StopParam c;
      c.url = r.ReadString(3);
      r.ReadU16(1, &c.code);
      c.text = r.ReadString(2);
      return Deliver(m, &c, dispatch);
    }
    case kSubTypeDisconnect: {
      DisconnectParam c;
      r.ReadU16(1, &c.code);
      c.text = r.ReadString(2);
      return Deliver(m, &c, dispatch);
    }
    case kSubTypeCtrl: {
      CtrlParam c;
      c.url = r.ReadString(3);
      r.ReadU32(18, &c.value);
      ReadStringList(r, 22, &c.msids);
      return Deliver(m, &c, dispatch);
    }
    case kSubTypeNotify: {
      NotifyParam c;
      r.ReadU8(19, &c.notify_type);
      r.ReadU8(20, &c.flag);
      r.ReadBytes(21, &c.body);
      return Deliver(m, &c, dispatch);
    }
    default:
      return false;
  }
}

}  // namespace

void WriteSessionBlock(const SessionBlock& s, TLVWriter* w) {
  w->WriteString(1, s.cookie);
  if (s.flag != 0)
    w->WriteU32(3, s.flag);
  // BuildPubParam marks the head as present, while BuildSubParam copies the mark from its mini SDP
  // head.
  if (s.head.present != 0) {
    TLVWriter head;
    WriteMiniSdpHead(s.head, &head);
    w->WriteBlock(7, head);
  }
}

void ReadSessionBlock(const uint8_t* data, size_t size, SessionBlock* s) {
  // The block is a bare run of items inside item 23, so there is no message head to step over.
  TLVReader r(data, size, /*has_head=*/false);
  s->cookie = r.ReadString(1);
  s->redirect_ip = r.ReadString(4);
  s->info = r.ReadString(6);
  r.ReadU16(5, &s->redirect_port);
  ByteBuffer head;
  if (r.ReadBytes(7, &head) == 0 && !head.empty())
    ReadMiniSdpHead(head.data(), head.size(), &s->head);
}

// The pointer carries no type of its own: `sub_type` alone decides the cast, and a record of
// another class would be read as the wrong memory.
void WriteRequestItems(uint32_t sub_type, const void* record, TLVWriter* w) {
  if (record == nullptr)
    return;
  switch (sub_type) {
    case kSubTypeCon: {
      const auto* p = static_cast<const ConnectParam*>(record);
      w->WriteString(3, p->url);
      WriteSessionItem(w, p->session);
      break;
    }
    case kSubTypePub: {
      const auto* p = static_cast<const PubParam*>(record);
      w->WriteString(3, p->url);
      WriteMiniSdpItem(w, p->mini_sdp);
      w->WriteU8(12, p->stream_mode);
      WriteSessionItem(w, p->session);
      break;
    }
    case kSubTypeSub: {
      const auto* p = static_cast<const SubParam*>(record);
      w->WriteString(3, p->url);
      WriteMiniSdpItem(w, p->mini_sdp);
      w->WriteU8(12, p->stream_mode);
      w->WriteU8(24, p->subscribe_flag);
      WriteSessionItem(w, p->session);
      WriteStringList(w, 22, p->msids);
      break;
    }
    case kSubTypePubUpdate:
    case kSubTypeSubUpdate: {
      const auto* p = static_cast<const PubUpdParam*>(record);
      w->WriteString(3, p->url);
      WriteMiniSdpItem(w, p->mini_sdp);
      for (const MsidCommand& update : p->msid_updates) {
        // The value is one command byte followed by the msid without a terminator: command 1 with
        // msid "ab" gives the three bytes 01 61 62.
        ByteBuffer value{update.command};
        value.insert(value.end(), update.msid.begin(), update.msid.end());
        w->WriteBuffer(5, value);
      }
      break;
    }
    case kSubTypeStop: {
      const auto* p = static_cast<const StopParam*>(record);
      w->WriteString(3, p->url);
      w->WriteU16(1, p->code);
      w->WriteString(2, p->text);
      break;
    }
    case kSubTypeDisconnect: {
      const auto* p = static_cast<const DisconnectParam*>(record);
      w->WriteU16(1, p->code);
      w->WriteString(2, p->text);
      break;
    }
    case kSubTypeHeartbeat:
      // The record here is a bare byte, not a struct, and for MTUD a bare 16-bit number. Callers
      // must pass a pointer to exactly that type.
      w->WriteU8(40, *static_cast<const uint8_t*>(record));
      break;
    case kSubTypeMtuDetect:
      w->WriteU16(10, *static_cast<const uint16_t*>(record));
      break;
    case kSubTypeMtuEnd: {
      const auto* p = static_cast<const MtuEndParam*>(record);
      w->WriteU16(10, p->value);
      w->WriteU8(11, p->flag);
      break;
    }
    case kSubTypeCtrl: {
      const auto* p = static_cast<const CtrlParam*>(record);
      w->WriteString(3, p->url);
      w->WriteU32(18, p->value);
      WriteStringList(w, 22, p->msids);
      break;
    }
    case kSubTypeNotify: {
      const auto* p = static_cast<const NotifyParam*>(record);
      w->WriteU8(19, p->notify_type);
      w->WriteU8(20, p->flag);
      w->WriteBuffer(21, p->body);
      w->WriteU32(25, p->value);
      break;
    }
    case kSubTypeRefresh:
      // Uses tag 3 like the url of the other requests, but the record is the byte buffer itself.
      w->WriteBuffer(3, *static_cast<const ByteBuffer*>(record));
      break;
    default:
      break;
  }
}

// A null record is a valid answer without items and still returns true. The null check sits inside
// the supported cases, so other types return false whether or not there is a record.
bool WriteResponseItems(uint32_t sub_type, const void* record, TLVWriter* w) {
  switch (sub_type) {
    case kSubTypeStop:
    case kSubTypeDisconnect:
    case kSubTypeCtrl:
    case kSubTypeNotify: {
      if (record == nullptr)
        return true;
      const auto* p = static_cast<const CodeResponse*>(record);
      w->WriteU16(1, p->code);
      w->WriteString(2, p->text);
      return true;
    }
    default:
      return false;
  }
}

bool ReadMessageItems(SignalingMessage message,
                      const TLVReader& reader,
                      const MessageDispatch& dispatch) {
  // Clears any pointer the caller left in its message; Deliver sets the real one on its own copy.
  message.extra_data = nullptr;
  switch (message.msg_type) {
    case kMsgTypeRequest:
      return ReadRequest(message, reader, dispatch);
    case kMsgTypeFinalResponse:
      return ReadFinalResponse(message, reader, dispatch);
    default:
      return false;
  }
}

}  // namespace kolt
}  // namespace zephnet
