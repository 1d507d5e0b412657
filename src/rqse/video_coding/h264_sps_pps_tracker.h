// Rewrites each received H.264/HEVC payload into Annex B (start codes before
// NAL units, STAP-A aggregates split), remembers the H.264 parameter sets it
// has seen and refuses an IDR whose parameter sets are unknown. Parameter
// sets given out of band are put in front of the IDR that needs them.
//
//   H264SpsPpsTracker tracker;
//   tracker.InsertParameterSets(sps, pps);        // from sprop, optional
//   switch (tracker.FixBitstream(&packet)) {      // packet now owns a copy
//     case H264SpsPpsTracker::kInsert: ...
//
// Used only from the thread that delivers the stream's RTP.
#ifndef RQSE_VIDEO_CODING_H264_SPS_PPS_TRACKER_H_
#define RQSE_VIDEO_CODING_H264_SPS_PPS_TRACKER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace webrtc_qos {

class VCMPacket;

namespace video_coding {

class H264SpsPpsTracker {
 public:
  enum PacketAction : int32_t {
    kInsert = 0,
    kDrop = 1,
    kRequestKeyframe = 2,
  };

  H264SpsPpsTracker();
  ~H264SpsPpsTracker();

  // On kInsert the packet's payload is replaced by a new array (from new[])
  // that the packet then owns; the old payload is not freed (it belongs to
  // the caller). On any other result the packet is left as it was.
  PacketAction FixBitstream(VCMPacket* packet);

  // Out-of-band parameter sets, each with its NAL header byte. Sets that do
  // not parse are ignored with a warning.
  void InsertParameterSets(const std::vector<uint8_t>& sps,
                           const std::vector<uint8_t>& pps);

 private:
  struct SpsInfo {
    int32_t width = 0;
    int32_t height = 0;
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
  };
  struct PpsInfo {
    int32_t sps_id = -1;
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
  };

  std::map<uint32_t, PpsInfo> pps_data_;
  std::map<uint32_t, SpsInfo> sps_data_;
};

}  // namespace video_coding
}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_CODING_H264_SPS_PPS_TRACKER_H_
