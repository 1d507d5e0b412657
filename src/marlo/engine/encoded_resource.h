// The encoded resource files (".marlo") the engine's shaders ship in.
//
// Layout of a file, always a whole number of 16-byte blocks:
//   bytes 0..15   initialisation vector
//   bytes 16..    AES-128-CBC with PKCS#7 padding, under the key built into
//                 the library, of the payload
// payload:        the plain text's length in decimal digits (at most 8),
//                 "\n", then the plain text as one gzip stream.
// The key only keeps the sources from being read as they lie in the
// resource folder; it ships in every copy of the library and hides nothing
// from someone who wants the text. The packer (tools/marlo_pack) writes the
// vector from a digest of the text, so a build packs the same bytes every
// time.
#ifndef MARLO_ENGINE_ENCODED_RESOURCE_H_
#define MARLO_ENGINE_ENCODED_RESOURCE_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace marlo {

// The largest plain text a file may announce: far above any shader, and low
// enough that a damaged length cannot make the reader allocate gigabytes.
inline constexpr size_t kMaxEncodedTextLength = 16u << 20;

enum class DecodeStatus {
  kOk,
  // Not a whole number of blocks, too short, wrong key or padding, or a
  // length field that is not decimal digits and a newline.
  kBadLayout,
  // The announced length is above the cap, or the gzip stream is damaged,
  // ends early or does not give exactly the announced length.
  kBadStream,
};

// The file's bytes for `plain` (empty on an internal failure or when the
// text is longer than kMaxEncodedTextLength).
std::string EncodeResource(const std::string& plain);

// The file's bytes for a payload given as it is (length line and gzip
// stream), for tests that need damaged or misannounced files.
std::string SealResourcePayload(const std::string& payload,
                                const unsigned char iv[16]);

// `plain` gets the text only with kOk; it is left empty otherwise.
DecodeStatus DecodeResource(const uint8_t* data,
                            size_t size,
                            std::string* plain);

}  // namespace marlo

#endif  // MARLO_ENGINE_ENCODED_RESOURCE_H_
