/*
 * Creates the context's subscription list and destroys it where KoltSubscriptionList is a complete
 * type.
 */
#include "rqse/rqse_context.h"

#include "rqse/rtp_rtcp/kolt_subscription_list.h"

namespace webrtc_qos {

rqse_context::rqse_context()
    : subscription_list(std::make_unique<KoltSubscriptionList>()) {}

rqse_context::~rqse_context() = default;

}  // namespace webrtc_qos
