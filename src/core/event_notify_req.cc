/*
 * Holds the out-of-line destructor of EventNotifyReq, otherwise defined in its header.
 */
#include "core/event_notify_req.h"

namespace avcore {

EventNotifyReq::~EventNotifyReq() = default;

}  // namespace avcore
