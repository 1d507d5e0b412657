#include "netsdk/qos/zephrtc_qos/production_call_factory.h"

#include "rqse/call/call_factory.h"
#include "rqse/rqse.h"

namespace zephnet {

void InstallProductionCallFactory() {
  // Never destroyed: handles may be made until the process ends.
  static webrtc_qos::RqseCallFactory* const production_call_factory =
      new webrtc_qos::RqseCallFactory();
  rqse_set_default_call_factory(production_call_factory);
}

}  // namespace zephnet
