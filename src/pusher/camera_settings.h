// The engine's camera calls: switching, focus, zoom, exposure and flash, and
// the camera's read-backs. Each body runs on the pusher queue, in order with
// push start and stop, and keeps the engine's configuration in step with
// what it asked the capture plugin for.
#ifndef PUSHER_CAMERA_SETTINGS_H_
#define PUSHER_CAMERA_SETTINGS_H_

#include "pusher/part_host.h"

namespace engine {

class CameraSettings {
 public:
  // `host` outlives the settings.
  explicit CameraSettings(PartHost& host) : host_(host) {}
  CameraSettings(const CameraSettings&) = delete;
  CameraSettings& operator=(const CameraSettings&) = delete;

  // Synchronous: the capture plugin's result (-1 without one), or -4 when not
  // previewing (SetCameraZoom: not initialised) or when the push is audio-only.
  int SwitchCamera();
  int SetCameraAutoFocus(bool auto_focus);
  int SetCameraFocusOnPoint(bool auto_focus, float x, float y);
  int SetCameraZoom(float zoom);
  int SetCameraExposure(float exposure);
  int SetFlash(bool flash);
  // The capture plugin's value; 0.0 when refused or without the plugin.
  float GetCameraMaxZoom();
  float GetCameraExposure();
  float GetCameraMinExposure();
  float GetCameraMaxExposure();

 private:
  // Pusher queue.
  int Control(const char* name, bool any_state, const CameraControlReq& req);
  float Query(const char* name, CameraQuery query);

  PartHost& host_;
};

}  // namespace engine

#endif  // PUSHER_CAMERA_SETTINGS_H_
