/*
 * Turns an audio device configuration into one line of text for logging. ToString writes an
 * opening tag, sends the fields one after another through a small local helper and closes the
 * bracket, so the order of the output is simply the order of the calls. The configuration is only
 * read.
 */
#include <sstream>

#include "device/audio/audio_device_defines.h"

namespace webrtc {

std::string AudioDeviceConfig::ToString() const {
  std::ostringstream os;
  // The int parameter makes the bool settings print as 1 or 0 and lets one helper serve them and
  // the int32_t ones. The separator comes before the name, so with enable_voip_mode true the text
  // starts "[AudioDeviceConfig]::[ , enable_voip_mode: 1".
  auto field = [&os](const char* name, int value) {
    os << ", " << name << ": " << value;
  };
  os << "[AudioDeviceConfig]::[ ";
  field("enable_voip_mode", enable_voip_mode);
  field("is_interactive_mode", is_interactive_mode);
  field("is_specified_device", is_specified_device);
  field("audio_mode", audio_mode);
  field("audio_source", audio_source);
  field("stream_type", stream_type);
  field("manual_config_sample_rate", manual_config_sample_rate);
  field("audio_sample_rate", audio_sample_rate);
  field("manual_config_audio_api_type", manual_config_audio_api_type);
  field("audio_api_type", audio_api_type);
  field("enable_stereo_capture", enable_stereo_capture);
  field("enable_stereo_render", enable_stereo_render);
  field("use_external_audio_recorder", use_external_audio_recorder);
  field("external_audio_record_samplerate", external_audio_record_samplerate);
  field("external_audio_record_channels", external_audio_record_channels);
  field("use_external_audio_player", use_external_audio_player);
  field("external_audio_play_samplerate", external_audio_play_samplerate);
  field("external_audio_play_channels", external_audio_play_channels);
  field("enable_media_player_mode", enable_media_player_mode);
  field("enable_hardware_earback", enable_hardware_earback);
  field("enable_high_quality_with_wired_headset",
        enable_high_quality_with_wired_headset);
  field("enable_volume_calibration", enable_volume_calibration);
  field("min_volume_threshold", min_volume_threshold);
  field("enable_abnormal_reset", enable_abnormal_reset);
  os << " ]";
  return os.str();
}

}  // namespace webrtc
