// Turns one encoded frame into one send call on the RTP/RTCP module of its
// simulcast index (one module here), with the RTP video header built from
// the frame's codec data. Its lock serialises sending against activation.
#ifndef RQSE_VIDEO_PAYLOAD_ROUTER_H_
#define RQSE_VIDEO_PAYLOAD_ROUTER_H_

#include <cstdint>
#include <mutex>
#include <vector>

namespace webrtc_qos {

class ModuleRtpRtcpImpl;
struct CodecSpecificHeader;
struct EncodedImage;
struct NaluFragmentation;
struct RTPVideoHeader;

class EncodedImageCallback {
 public:
  struct Result {
    enum Error { OK = 0, ERROR_SEND_FAILED = 1 };
    Error error = OK;
    uint32_t frame_id = 0;
  };
  virtual ~EncodedImageCallback() = default;
  virtual Result OnEncodedImage(const EncodedImage& image,
                                const CodecSpecificHeader& codec,
                                const NaluFragmentation& fragmentation) = 0;
  virtual void OnDroppedFrame() {}
};

class PayloadRouter : public EncodedImageCallback {
 public:
  PayloadRouter(std::vector<ModuleRtpRtcpImpl*> modules, int payload_type);
  ~PayloadRouter() override;

  // Sending and media sending of every module follow the flag.
  void SetActive(bool active);
  bool IsActive();
  Result OnEncodedImage(const EncodedImage& image,
                        const CodecSpecificHeader& codec,
                        const NaluFragmentation& fragmentation) override;

  // The header a frame is sent with (exposed for tests).
  static void BuildVideoHeader(const EncodedImage& image,
                               const CodecSpecificHeader& codec,
                               const NaluFragmentation& fragmentation,
                               RTPVideoHeader* header);

 private:
  std::mutex lock_;
  bool active_ = false;
  const std::vector<ModuleRtpRtcpImpl*> modules_;
  const int8_t payload_type_;
};

}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_PAYLOAD_ROUTER_H_
