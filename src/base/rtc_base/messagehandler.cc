/*
 * Hands the cleanup to MessageQueueManager, which walks the registered queues.
 */
#include "base/rtc_base/messagehandler.h"

#include "base/rtc_base/messagequeue.h"

namespace rtc {

MessageHandler::~MessageHandler() {
  MessageQueueManager::Clear(this);
}

}  // namespace rtc
