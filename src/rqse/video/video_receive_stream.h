// A subscribed video stream of the call. Declared here with the operations
// the QoS engine calls; the video receive stream completes it.
#ifndef RQSE_VIDEO_VIDEO_RECEIVE_STREAM_H_
#define RQSE_VIDEO_VIDEO_RECEIVE_STREAM_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace webrtc_qos {

struct rqse_context;

struct VideoReceiveStreamConfig {
  uint32_t ssrc = 0;
  std::string track_name;
  int32_t stream_type = 0;
  std::string cname;
  int32_t rtcp_report_interval_ms = 1000;
  int32_t mode = 4;
  rqse_context* context = nullptr;
  std::vector<std::pair<std::string, int32_t>> extensions;  // (url, id)
  uint16_t pt = 0;
  uint16_t red_pt = 0;
  uint16_t fec_type = 0;
  uint16_t ulpfec_pt = 0;  // fec_type 1
  uint16_t rsfec_pt = 0;   // any other fec_type
  bool ltr = false;
  bool scc = false;
  bool rcc = false;
  struct Decoder {
    uint16_t payload_type = 0;
    std::string payload_name;
    std::map<std::string, std::string> parameters;
  };
  std::vector<Decoder> decoders;
};

class VideoReceiveStream {
 public:
  virtual ~VideoReceiveStream() = default;
  virtual void Start() = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_VIDEO_RECEIVE_STREAM_H_
