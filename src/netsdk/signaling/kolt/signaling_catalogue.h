// The items each Kolt message type carries and the records that
// SignalingMessage::extra_data points at, with the writers and readers the
// codec selects by type and kind.
//
//   type        request record        final response read
//   0 CON       ConnectParam          ConnectResponse
//   1 PUB       PubParam              PubResponse
//   2 SUB       SubParam              SubResponse
//   3/4 PUBU/SUBU PubUpdParam         UpdResponse
//   5 STOP      StopParam             CodeResponse
//   6 DISC      DisconnectParam       CodeResponse
//   7 HEBT      uint8_t (role)        CodeResponse
//   8 MTUD      uint16_t              CodeResponse (code only)
//   9 MTUE      MtuEndParam           -
//   10 CTRL     CtrlParam             -
//   11 NOTI     NotifyParam           CodeResponse
//   14 NWRF     ByteBuffer (url)      RefreshResponse
#ifndef NETSDK_SIGNALING_KOLT_SIGNALING_CATALOGUE_H_
#define NETSDK_SIGNALING_KOLT_SIGNALING_CATALOGUE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "netsdk/signaling/kolt/mini_sdp.h"
#include "netsdk/signaling/kolt/signaling_message.h"
#include "netsdk/signaling/kolt/tlv.h"

namespace zephnet {
namespace kolt {

// Item 23 of CON, PUB and SUB requests and of their (and NWRF's) answers.
struct SessionBlock {
  std::string cookie;          // 1
  uint32_t flag = 0;           // 3, written only when not 0, never read
  std::string redirect_ip;     // 4, read only
  uint16_t redirect_port = 0;  // 5, read only
  std::string info;            // 6, read only
  MiniSdpHead head;            // 7, written only when head.present
};

struct ConnectParam {
  std::string url;
  SessionBlock session;
};

struct PubParam {
  std::string url;
  MiniSdp mini_sdp;
  uint8_t stream_mode = 0;
  SessionBlock session;
};

struct SubParam {
  std::string url;
  MiniSdp mini_sdp;
  uint8_t stream_mode = 0;
  uint8_t subscribe_flag = 0;
  SessionBlock session;
  std::vector<std::string> msids;
};

struct MsidCommand {
  uint8_t command = 0;
  std::string msid;
};

struct PubUpdParam {
  std::string url;
  MiniSdp mini_sdp;
  std::vector<MsidCommand> msid_updates;  // item 5: [command][msid]
};
using SubUpdParam = PubUpdParam;

struct StopParam {
  std::string url;
  uint16_t code = 0;
  std::string text;
};

struct DisconnectParam {
  uint16_t code = 0;
  std::string text;
};

struct MtuEndParam {
  uint16_t value = 0;
  uint8_t flag = 0;
};

struct CtrlParam {
  std::string url;
  uint32_t value = 0;
  std::vector<std::string> msids;
};

struct NotifyParam {
  uint32_t value = 0;  // 25: written, never read
  uint8_t notify_type = 0;
  ByteBuffer body;
  uint8_t flag = 0;
};

struct CodeResponse {
  uint16_t code = 0;
  std::string text;
};

struct ConnectResponse {
  uint16_t code = 0;
  std::string text;
  std::string trace_id;
  SessionBlock session;
};

struct PubResponse {
  MiniSdp mini_sdp;
  uint16_t code = 0;
  std::string text;
  std::string trace_id;
  ByteBuffer item14;  // stored, not interpreted
  SessionBlock session;
};

struct SubResponse {
  MiniSdp mini_sdp;
  uint16_t code = 0;
  std::string text;
  std::string trace_id;
  ByteBuffer item15;  // stored, not interpreted
  SessionBlock session;
};

struct UpdResponse {
  uint16_t code = 0;
  std::string text;
  std::vector<std::string> msids;
  MiniSdp mini_sdp;
};

struct RefreshResponse {
  uint16_t code = 0;
  SessionBlock session;
};

void WriteSessionBlock(const SessionBlock& session, TLVWriter* writer);
void ReadSessionBlock(const uint8_t* data, size_t size, SessionBlock* session);

// Appends the request items of `sub_type` for `record` (of the type's
// request record); nothing for a null record or a type without items.
void WriteRequestItems(uint32_t sub_type,
                       const void* record,
                       TLVWriter* writer);
// STOP, DISC, CTRL and NOTI answer with a CodeResponse; false and nothing
// written for every other type.
bool WriteResponseItems(uint32_t sub_type,
                        const void* record,
                        TLVWriter* writer);

using MessageDispatch = std::function<void(const SignalingMessage&)>;
// Fills the type's record from `reader` for the kinds the type accepts,
// hands `message` (extra_data pointing at the record) to `dispatch` and
// returns true; false, with nothing dispatched, for any other kind and for
// types without a reader.
bool ReadMessageItems(SignalingMessage message,
                      const TLVReader& reader,
                      const MessageDispatch& dispatch);

}  // namespace kolt
}  // namespace zephnet

#endif  // NETSDK_SIGNALING_KOLT_SIGNALING_CATALOGUE_H_
