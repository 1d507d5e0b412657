// The AAC encoder library's calls, in the shape the AAC audio encoder makes
// them: open a handle, set its parameters, initialise with an encode call
// that carries no buffers, read the encoder's information (frame length,
// delay, AudioSpecificConfig), encode 16-bit interleaved PCM into access
// units, flush with an end-of-stream call, close. The engine is libavcodec's
// AAC encoder.
//
// Contract kept from the library the callers were written against:
// - One access unit at most per encode call, and output only when the call
//   completed a frame of input (or while flushing).
// - Input is consumed up to the next frame boundary; `num_in_samples` of the
//   out arguments says how much was taken.
// - End of stream: an encode call with `num_in_samples` = -1 completes the
//   pending partial frame, then hands out one remaining access unit per
//   call; AACENC_ENCODE_EOF (128) once nothing is left. New input after that
//   starts a new stream.
// - Parameters changed after initialisation take effect at the next encode
//   call, which starts a new stream.
//
// Differences, on purpose:
// - AAC-LC only: object types 5 (HE-AAC), 29 (HE-AAC v2) and 39 (ELD) are
//   refused by aacEncoder_SetParam(AACENC_AOT), LATM (TT_MP4_LATM_MCP1) by
//   AACENC_TRANSMUX.
// - Transport: raw access units, or ADTS with a 7-byte header (no CRC) that
//   the adapter writes.
// - Signalling mode and afterburner are accepted and have no effect.
// - Channel modes 1 to 6 (mono, stereo, 3.0, 4.0, 5.0, 5.1) with WAV channel
//   order (AACENC_CHANNELORDER 1); MPEG order only for one or two channels,
//   where both orders are the same.
// - The reported delay is the engine's priming (one frame).
// - The rate asked is held by the adapter, frame by frame, over the engine's
//   fast quantiser search coding by quality: any 2 s of sound runs within
//   about 0.8 to 1.15 times the rate, quiet sound takes less. Decoded peaks
//   stay where the input had them (the engine's default search, under its
//   own rate control, lifts loud speech's by up to 1.4 times).
#ifndef PLATFORM_AAC_ENC_H_
#define PLATFORM_AAC_ENC_H_

#include <cstdint>

struct AacEncoderInstance;
using HANDLE_AACENCODER = AacEncoderInstance*;

enum AACENC_ERROR : int {
  AACENC_OK = 0,
  AACENC_INVALID_HANDLE = 1,
  AACENC_MEMORY_ERROR = 2,
  AACENC_UNSUPPORTED_PARAMETER = 3,
  AACENC_INVALID_CONFIG = 4,
  AACENC_INIT_ERROR = 5,
  AACENC_ENCODE_ERROR = 6,
  AACENC_ENCODE_EOF = 128,
};

enum AACENC_PARAM : int {
  AACENC_AOT = 1,
  AACENC_BITRATE,
  AACENC_SAMPLERATE,
  AACENC_SBR_MODE,
  AACENC_CHANNELMODE,
  AACENC_CHANNELORDER,
  AACENC_TRANSMUX,
  AACENC_SIGNALING_MODE,
  AACENC_AFTERBURNER,
};

// Values of AACENC_TRANSMUX.
enum TRANSPORT_TYPE : int {
  TT_MP4_RAW = 0,
  TT_MP4_ADTS = 2,
  TT_MP4_LATM_MCP1 = 6,
};

// Buffer identifiers of a buffer descriptor.
enum AACENC_BUFFER_ID : int {
  IN_AUDIO_DATA = 0,
  OUT_BITSTREAM_DATA = 3,
};

struct AacEncBufferDesc {
  int count = 0;
  void** buffers = nullptr;
  const int* identifiers = nullptr;
  const int* sizes = nullptr;  // bytes
  const int* element_sizes = nullptr;
};

struct AacEncInArgs {
  // Samples of all channels together; -1 ends the stream.
  int num_in_samples = 0;
  int num_anc_bytes = 0;
};

struct AacEncOutArgs {
  int num_out_bytes = 0;
  int num_in_samples = 0;  // samples of all channels taken from the input
  int num_anc_bytes = 0;
};

struct AacEncInfo {
  unsigned max_out_buf_bytes = 0;  // largest access unit, ADTS header included
  unsigned input_channels = 0;
  unsigned frame_length = 0;  // samples per channel of one access unit
  unsigned delay = 0;         // encoder delay in samples per channel
  uint8_t conf_buf[64] = {};  // the AudioSpecificConfig
  unsigned conf_size = 0;
};

// `modules` is ignored (every module is always there); `max_channels` bounds
// the channel mode (1 to 8).
AACENC_ERROR aacEncOpen(HANDLE_AACENCODER* handle,
                        unsigned modules,
                        unsigned max_channels);
// Frees the handle and clears it; a null handle is accepted.
AACENC_ERROR aacEncClose(HANDLE_AACENCODER* handle);
AACENC_ERROR aacEncoder_SetParam(HANDLE_AACENCODER handle,
                                 AACENC_PARAM param,
                                 unsigned value);
// With every pointer but the handle null: initialise only.
AACENC_ERROR aacEncEncode(HANDLE_AACENCODER handle,
                          const AacEncBufferDesc* in_desc,
                          const AacEncBufferDesc* out_desc,
                          const AacEncInArgs* in_args,
                          AacEncOutArgs* out_args);
// Valid after a successful initialisation.
AACENC_ERROR aacEncInfo(HANDLE_AACENCODER handle, AacEncInfo* info);

// Receives one line of the engine's own messages ("[aac @ 0x...] Qavg: ..."),
// without its line break, with the engine's level (AacEncLogLevel).
using AacEncLogSink = void (*)(int level, const char* line);

// The engine's levels, most severe first.
enum AacEncLogLevel : int {
  AACENC_LOG_ERROR = 16,
  AACENC_LOG_WARNING = 24,
  AACENC_LOG_INFO = 32,
  AACENC_LOG_VERBOSE = 40,
  AACENC_LOG_DEBUG = 48,
};

// Sends the engine's messages to `sink` instead of standard error, for
// every engine user in the process; null restores standard error. The
// sink may be called on any thread that encodes.
void aacEncSetLogSink(AacEncLogSink sink);

#endif  // PLATFORM_AAC_ENC_H_
