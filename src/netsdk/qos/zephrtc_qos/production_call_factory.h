// The call factory of the real engine: the network SDK installs it before
// it makes its first engine handle, unless a factory is installed already.
#ifndef NETSDK_QOS_ZEPHRTC_QOS_PRODUCTION_CALL_FACTORY_H_
#define NETSDK_QOS_ZEPHRTC_QOS_PRODUCTION_CALL_FACTORY_H_

namespace zephnet {

// Thread-safe; the factory lives as long as the process.
void InstallProductionCallFactory();

}  // namespace zephnet

#endif  // NETSDK_QOS_ZEPHRTC_QOS_PRODUCTION_CALL_FACTORY_H_
