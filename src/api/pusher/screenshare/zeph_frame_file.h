// The two frame files of the application group. The extension writes one
// frame per file ("audioFrame.pcm": a block of PCM, "videoFrame.package":
// an encoded video frame) as a property-list dictionary, replacing the
// previous one, and posts a notification; the host reads the file whole.
// The reader trusts nothing in the file: every length is checked against
// the bytes really there, and sizes above the limits are refused.
//
//   ZephWriteVideoFrameFile(dir + "/" + kZephVideoFrameFileName, frame);
//   if (auto f = ZephReadVideoFrameFile(path)) Push(f->data, f->width, ...);
#ifndef API_PUSHER_SCREENSHARE_ZEPH_FRAME_FILE_H_
#define API_PUSHER_SCREENSHARE_ZEPH_FRAME_FILE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/tavo_export.h"

inline constexpr char kZephAudioFrameFileName[] = "audioFrame.pcm";
inline constexpr char kZephVideoFrameFileName[] = "videoFrame.package";

// A frame's payload is held to the packet limit of the socket path (a
// 3840x2160 BGRA picture is about 33 MiB).
inline constexpr uint64_t kZephFrameFileMaxData = 64u << 20;
// XML carries data in base64 (4/3 of the bytes) plus line breaks and the
// keys; anything larger is not a frame and is not read.
inline constexpr uint64_t kZephFrameFileMaxBytes =
    kZephFrameFileMaxData / 3 * 4 + (8u << 20);
// Wider or taller than any screen or encoder this bridge serves.
inline constexpr int64_t kZephFrameFileMaxSide = 16384;

enum class ZephPlistFormat { kBinary, kXml };

struct ZephAudioFrameFile {
  int64_t channels = 0;
  int64_t sampleRate = 0;
  int64_t size = 0;           // == data.size() in a frame the reader returns
  std::vector<uint8_t> data;  // interleaved 16-bit PCM
};

struct ZephVideoFrameFile {
  int64_t length = 0;  // == data.size() in a frame the reader returns
  int64_t width = 0;
  int64_t height = 0;
  std::vector<uint8_t> data;
  int64_t pts = 0;
  int64_t dts = 0;
  int64_t frameType = 0;
  int64_t screenWidth = 0;
  int64_t screenHeght = 0;
};

// The property list of one frame; empty when the frame breaks the reader's
// rules (so that nothing is written that the host would refuse).
std::vector<uint8_t> ZephSerializeAudioFrame(const ZephAudioFrameFile& f,
                                             ZephPlistFormat format);
std::vector<uint8_t> ZephSerializeVideoFrame(const ZephVideoFrameFile& f,
                                             ZephPlistFormat format);

// Parses a binary or XML property list; nullopt, with a log line, for
// anything that is not a well-formed frame.
std::optional<ZephAudioFrameFile> ZephParseAudioFrame(const uint8_t* bytes,
                                                      size_t size);
std::optional<ZephVideoFrameFile> ZephParseVideoFrame(const uint8_t* bytes,
                                                      size_t size);

// Writes through a temporary file and a rename, so that a reader in the
// other process sees the previous frame or this one, never a mix.
TAVO_EXPORT bool ZephWriteAudioFrameFile(
    const std::string& path,
    const ZephAudioFrameFile& f,
    ZephPlistFormat format = ZephPlistFormat::kBinary);
TAVO_EXPORT bool ZephWriteVideoFrameFile(
    const std::string& path,
    const ZephVideoFrameFile& f,
    ZephPlistFormat format = ZephPlistFormat::kBinary);

std::optional<ZephAudioFrameFile> ZephReadAudioFrameFile(
    const std::string& path);
std::optional<ZephVideoFrameFile> ZephReadVideoFrameFile(
    const std::string& path);

#endif  // API_PUSHER_SCREENSHARE_ZEPH_FRAME_FILE_H_
