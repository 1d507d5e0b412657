// The platform's hardware compression session, in the shape of the Video
// Toolbox calls the hardware video encoder makes: create a session for
// H.264 ('avc1') or HEVC ('hvc1'), set its properties, take pictures from
// its pixel-buffer pool, encode with an optional forced key frame, complete
// pending frames and invalidate. Each compressed frame reaches the output
// callback on the session's own thread as a sample buffer: NAL units behind
// 4-byte lengths, the parameter sets ([SPS, PPS] or [VPS, SPS, PPS]) in its
// format description, and kCMSampleAttachmentKey_NotSync on frames that are
// not key frames. The engines are libx264 and libx265.
//
// Differences from the platform, on purpose:
// - Attribute dictionaries are structs; property values are a small closed
//   set of types.
// - The picture size must be even and every picture must have the session's
//   size (no scaling inside); NV12, I420 and BGRA pictures are accepted
//   (BGRA is converted to video-range I420 on the output thread).
// - At most three pictures wait for the engine; EncodeFrame blocks until
//   there is room, as a busy hardware encoder does.
// - AverageBitRate and DataRateLimits change in place; any other property
//   changed after the first frame makes the next frame a key frame (the
//   engine is reopened).
// - Completing frames while frames are held back for reordering ends the
//   engine's stream; the next frame starts a new one with a key frame.
// - Invalidate encodes and delivers every frame already accepted, then
//   stops the output thread: no callback runs after it returns.
// - There is no hardware: the engines run in software on the output thread
//   (and their own worker threads).
#ifndef PLATFORM_CODEC_COMPRESSION_SESSION_H_
#define PLATFORM_CODEC_COMPRESSION_SESSION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/media/core_foundation.h"
#include "platform/media/pixel_buffer.h"
#include "platform/media/sample_buffer.h"

namespace platform {

using CMVideoCodecType = FourCharCode;

// Status codes.
inline constexpr OSStatus kVTPropertyNotSupportedErr = -12900;
inline constexpr OSStatus kVTParameterErr = -12902;
inline constexpr OSStatus kVTInvalidSessionErr = -12903;
inline constexpr OSStatus kVTAllocationFailedErr = -12904;
inline constexpr OSStatus kVTPixelTransferNotSupportedErr = -12905;
inline constexpr OSStatus kVTCouldNotFindVideoEncoderErr = -12908;
inline constexpr OSStatus kVTVideoEncoderMalfunctionErr = -12912;

using VTEncodeInfoFlags = uint32_t;
inline constexpr VTEncodeInfoFlags kVTEncodeInfo_Asynchronous = 1u << 0;
inline constexpr VTEncodeInfoFlags kVTEncodeInfo_FrameDropped = 1u << 1;

// Property keys.
inline constexpr char kVTCompressionPropertyKey_RealTime[] = "RealTime";
inline constexpr char kVTCompressionPropertyKey_ProfileLevel[] = "ProfileLevel";
inline constexpr char kVTCompressionPropertyKey_AllowFrameReordering[] =
    "AllowFrameReordering";
inline constexpr char kVTCompressionPropertyKey_AverageBitRate[] =
    "AverageBitRate";
inline constexpr char kVTCompressionPropertyKey_ExpectedFrameRate[] =
    "ExpectedFrameRate";
inline constexpr char kVTCompressionPropertyKey_MaxKeyFrameInterval[] =
    "MaxKeyFrameInterval";
inline constexpr char kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration[] =
    "MaxKeyFrameIntervalDuration";
// [bytes, seconds]: at most that many bytes in any window of that length.
inline constexpr char kVTCompressionPropertyKey_DataRateLimits[] =
    "DataRateLimits";
inline constexpr char kVTCompressionPropertyKey_TransferFunction[] =
    "TransferFunction";
inline constexpr char kVTCompressionPropertyKey_YCbCrMatrix[] = "YCbCrMatrix";
inline constexpr char kVTCompressionPropertyKey_ColorPrimaries[] =
    "ColorPrimaries";
// A dictionary; recorded only.
inline constexpr char kVTCompressionPropertyKey_PixelTransferProperties[] =
    "PixelTransferProperties";
inline constexpr char kVTPixelTransferPropertyKey_DestinationYCbCrMatrix[] =
    "DestinationYCbCrMatrix";

// Values of kVTCompressionPropertyKey_ProfileLevel.
inline constexpr char kVTProfileLevel_H264_Baseline_AutoLevel[] =
    "H264_Baseline_AutoLevel";
inline constexpr char kVTProfileLevel_H264_Main_AutoLevel[] =
    "H264_Main_AutoLevel";
inline constexpr char kVTProfileLevel_H264_High_AutoLevel[] =
    "H264_High_AutoLevel";
inline constexpr char kVTProfileLevel_HEVC_Main_AutoLevel[] =
    "HEVC_Main_AutoLevel";
inline constexpr char kVTProfileLevel_HEVC_Main10_AutoLevel[] =
    "HEVC_Main10_AutoLevel";

// Per-frame option: a key frame (IDR) when true.
inline constexpr char kVTEncodeFrameOptionKey_ForceKeyFrame[] = "ForceKeyFrame";

// A property value: booleans, numbers, texts (profile levels and colour
// names from pixel_buffer.h), number arrays and dictionaries.
using VTPropertyValue = std::variant<bool,
                                     int64_t,
                                     double,
                                     std::string,
                                     std::vector<int64_t>,
                                     CFDictionary>;

// The source image-buffer attributes: what the session's pool makes.
struct VTSourceImageBufferAttributes {
  // kCVPixelBufferPixelFormatTypeKey: a bi-planar or planar 4:2:0 format
  // or 'BGRA'; absent: '420v'.
  std::optional<OSType> pixel_format_type;
  // kCVPixelBufferOpenGLESCompatibilityKey, and whether
  // kCVPixelBufferIOSurfacePropertiesKey is present: recorded only.
  bool opengles_compatibility = false;
  bool iosurface_properties = false;
};

class VTCompressionSession : public CFObject {
 protected:
  VTCompressionSession() = default;
  ~VTCompressionSession() override = default;
};
using VTCompressionSessionRef = VTCompressionSession*;
using VTSessionRef = VTCompressionSession*;

// Runs on the session's output thread, once for every frame EncodeFrame
// accepted, in the order the frames leave the engine (decode order).
// `sample_buffer` is null when the frame failed
// (`status` non-zero) or was dropped (kVTEncodeInfo_FrameDropped); it stays
// valid during the call only unless retained.
using VTCompressionOutputCallback = void (*)(void* output_callback_ref_con,
                                             void* source_frame_ref_con,
                                             OSStatus status,
                                             VTEncodeInfoFlags info_flags,
                                             CMSampleBufferRef sample_buffer);

// `encoder_specification` is ignored (may be null); `source_image_buffer_
// attributes` may be null. kVTParameterErr for an empty or odd size, a
// missing callback or an unusable pool format; kVTCouldNotFindVideoEncoderErr
// for another codec, or HEVC without a usable x265.
OSStatus VTCompressionSessionCreate(
    int32_t width,
    int32_t height,
    CMVideoCodecType codec_type,
    const CFDictionary* encoder_specification,
    const VTSourceImageBufferAttributes* source_image_buffer_attributes,
    VTCompressionOutputCallback output_callback,
    void* output_callback_ref_con,
    VTCompressionSessionRef* compression_session_out);

// kVTPropertyNotSupportedErr for an unknown key or a value of the wrong type
// or range (a profile of the other codec, a negative rate);
// kVTInvalidSessionErr after Invalidate.
OSStatus VTSessionSetProperty(VTSessionRef session,
                              std::string_view key,
                              const VTPropertyValue& value);
// The value last set; kVTPropertyNotSupportedErr when never set.
OSStatus VTSessionCopyProperty(VTSessionRef session,
                               std::string_view key,
                               VTPropertyValue* value_out);

// The pool of the session's picture format and size; no reference is handed
// out. Null after Invalidate.
CVPixelBufferPoolRef VTCompressionSessionGetPixelBufferPool(
    VTCompressionSessionRef session);

// Queues one picture (retained until it has been encoded). `frame_
// properties` may be null. `info_flags_out` (may be null) receives
// kVTEncodeInfo_Asynchronous. Presentation times must be valid and should
// rise. kVTInvalidSessionErr after Invalidate; kVTParameterErr for a picture
// of another size; kVTPixelTransferNotSupportedErr for another format.
OSStatus VTCompressionSessionEncodeFrame(VTCompressionSessionRef session,
                                         CVImageBufferRef image_buffer,
                                         CMTime presentation_time_stamp,
                                         CMTime duration,
                                         const CFDictionary* frame_properties,
                                         void* source_frame_ref_con,
                                         VTEncodeInfoFlags* info_flags_out);

// Returns when every frame accepted so far has reached the output callback
// (the time argument is not used: all are completed).
OSStatus VTCompressionSessionCompleteFrames(VTCompressionSessionRef session,
                                            CMTime complete_until);

// Ends the session (see the header comment). Also done by the last
// CFRelease. Must not be called from the output callback.
void VTCompressionSessionInvalidate(VTCompressionSessionRef session);

// The export presets the platform offers; AVAssetExportPresetHEVC
// HighestQuality is among them when HEVC can be encoded (the linked x265).
inline constexpr char AVAssetExportPresetHEVCHighestQuality[] =
    "AVAssetExportPresetHEVCHighestQuality";
std::vector<std::string> AVAssetExportSessionAllExportPresets();

// Tests only: whether HEVC can be encoded, in place of the probe of the
// linked x265 (nothing: the probe again). HEVC sessions fail to be created
// while it is false.
void SetHEVCEncoderAvailableForTesting(std::optional<bool> available);

// Test hooks, through InjectPlatformFailure (core_foundation.h); each fires
// once, for whichever session reaches it first.
// Creation fails with the injected status.
inline constexpr char kVTInjectCreate[] = "VTCompressionSessionCreate";
// The next session is made without a pixel-buffer pool (status ignored).
inline constexpr char kVTInjectNoPool[] =
    "VTCompressionSessionCreate.PixelBufferPool";
// "VTSessionSetProperty" fails any key; "VTSessionSetProperty:<key>" only
// that key.
inline constexpr char kVTInjectSetProperty[] = "VTSessionSetProperty";
// EncodeFrame fails with the status; nothing is queued.
inline constexpr char kVTInjectEncodeFrame[] =
    "VTCompressionSessionEncodeFrame";
// The next picture to be encoded is not encoded; its callback gets the
// status and no sample.
inline constexpr char kVTInjectOutputStatus[] = "VTCompressionOutputCallback";
// The next picture to be encoded is dropped: status 0,
// kVTEncodeInfo_FrameDropped and no sample (status ignored).
inline constexpr char kVTInjectFrameDropped[] =
    "VTCompressionOutputCallback.FrameDropped";

}  // namespace platform

#endif  // PLATFORM_CODEC_COMPRESSION_SESSION_H_
