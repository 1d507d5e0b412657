// What the engine asks of its video detect plugin: the application's
// detector and the size of the frames it sees. Implemented by
// VideoDetectPlugin.
#ifndef PLUGINS_DETECT_CONTROL_H_
#define PLUGINS_DETECT_CONTROL_H_

#include <cstdint>
#include <memory>

namespace avcore {

// The application's detector, as the engine wraps its callbacks.
class ICustomDetector {
 public:
  virtual ~ICustomDetector() = default;
  virtual int Create() = 0;
  // The result is not used.
  virtual int Process(uint8_t* data,
                      int32_t width,
                      int32_t height,
                      int32_t rotation,
                      int32_t format,
                      int32_t extra) = 0;
  virtual int Destroy() = 0;
};
class DetectControl {
 public:
  virtual ~DetectControl() = default;
  virtual int SetDetector(std::shared_ptr<ICustomDetector> detector,
                          int32_t width,
                          int32_t height) = 0;
  virtual int DestroyDetector() = 0;
  virtual int SetResolution(int32_t width, int32_t height) = 0;
};

}  // namespace avcore

#endif  // PLUGINS_DETECT_CONTROL_H_
