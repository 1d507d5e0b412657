/*
 * Tells media ids, the inclusive range 10001 to 10005, from others.
 */
#include "netsdk/common/netsdk_msg.h"

namespace zephnet {

bool IsDiscardableMsgId(int32_t msg_id) {
  return msg_id >= kMsgByteData && msg_id <= kMsgAudioPacket;
}

StreamMsgBase::~StreamMsgBase() = default;

}  // namespace zephnet
