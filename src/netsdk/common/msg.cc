/*
 * Sets the waiter's event from the marker's destructor; a null event is skipped.
 */
#include "netsdk/common/msg.h"

#include "base/rtc_base/event.h"

namespace zephnet {

WaitProcessedMsg::WaitProcessedMsg(std::shared_ptr<rtc::Event> done)
    : Msg(kMsgIdWaitProcessed), done_(std::move(done)) {}

WaitProcessedMsg::~WaitProcessedMsg() {
  if (done_)
    done_->Set();
}

}  // namespace zephnet
