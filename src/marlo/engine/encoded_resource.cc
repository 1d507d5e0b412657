/*
 * Packs text into the enciphered resource layout and unpacks it again. Encoding compresses the
 * text, puts the length line in front and seals both, taking the first 16 bytes of the text's
 * SHA-256 digest as the vector. Decoding goes the other way and checks each layer before it relies
 * on it: block layout, padding, length line, cap, then the stream against the announced length.
 * The caller's string is filled only after the last check.
 */
#include "marlo/engine/encoded_resource.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <memory>
#include <vector>

namespace marlo {

namespace {

constexpr size_t kBlock = 16;
constexpr size_t kMaxDigits = 8;
// zlib's window bits for a gzip wrapper only.
constexpr int kGzipWindowBits = 15 + 16;

constexpr unsigned char kKey[16] = {0x6d, 0x61, 0x72, 0x6c, 0x6f, 0x2d,
                                    0x72, 0x65, 0x73, 0x9b, 0x3e, 0x51,
                                    0xc7, 0x08, 0xa4, 0x2f};

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

bool Gzip(const std::string& plain, std::string* out) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  // Room for the worst case, so that a single Z_FINISH call completes the stream; any result but
  // Z_STREAM_END counts as failure.
  out->resize(deflateBound(&zs, plain.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  // Fits uInt, as EncodeResource has already refused texts above the cap.
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out->data());
  zs.avail_out = static_cast<uInt>(out->size());
  const int ret = deflate(&zs, Z_FINISH);
  out->resize(zs.total_out);
  deflateEnd(&zs);
  return ret == Z_STREAM_END;
}

}  // namespace

std::string EncodeResource(const std::string& plain) {
  if (plain.size() > kMaxEncodedTextLength)
    return std::string();
  std::string payload = std::to_string(plain.size()) + "\n";
  std::string gz;
  if (!Gzip(plain, &gz))
    return std::string();
  payload += gz;

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (!EVP_Digest(plain.data(), plain.size(), digest, &digest_length,
                  EVP_sha256(), nullptr) ||
      digest_length < kBlock) {
    return std::string();
  }
  return SealResourcePayload(payload, digest);
}

std::string SealResourcePayload(const std::string& payload,
                                const unsigned char iv[16]) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      !EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, kKey, iv)) {
    return std::string();
  }
  std::string file(reinterpret_cast<const char*>(iv), kBlock);
  // Padding adds 1 to 16 bytes, so one spare block is enough: 20 payload bytes become 32, and 32
  // become 48. The vector's block comes on top.
  file.resize(kBlock + payload.size() + kBlock);
  unsigned char* out = reinterpret_cast<unsigned char*>(file.data()) + kBlock;
  int n = 0;
  int tail = 0;
  if (!EVP_EncryptUpdate(ctx.get(), out, &n,
                         reinterpret_cast<const unsigned char*>(payload.data()),
                         static_cast<int>(payload.size())) ||
      !EVP_EncryptFinal_ex(ctx.get(), out + n, &tail)) {
    return std::string();
  }
  file.resize(kBlock + static_cast<size_t>(n + tail));
  return file;
}

DecodeStatus DecodeResource(const uint8_t* data,
                            size_t size,
                            std::string* plain) {
  plain->clear();
  // The smallest file is the vector and one cipher block, 32 bytes. The upper limit keeps the
  // length within the int the cipher call takes.
  if (size < 2 * kBlock || size % kBlock != 0 || size > INT32_MAX)
    return DecodeStatus::kBadLayout;

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      !EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, kKey, data)) {
    return DecodeStatus::kBadLayout;
  }
  // One block larger than the ciphertext, the room EVP_DecryptUpdate may ask for.
  std::vector<unsigned char> payload(size);
  int n = 0;
  int tail = 0;
  if (!EVP_DecryptUpdate(ctx.get(), payload.data(), &n, data + kBlock,
                         static_cast<int>(size - kBlock)) ||
      !EVP_DecryptFinal_ex(ctx.get(), payload.data() + n, &tail)) {
    return DecodeStatus::kBadLayout;
  }
  const size_t payload_size = static_cast<size_t>(n + tail);

  size_t digits = 0;
  uint64_t length = 0;
  // Reads at most nine digits, enough to see that the field is too long and too few to overflow.
  // "12" gives 1, then 12, and leaves digits at 2, the place of the newline.
  while (digits < payload_size && digits <= kMaxDigits &&
         payload[digits] >= '0' && payload[digits] <= '9') {
    length = length * 10 + (payload[digits] - '0');
    ++digits;
  }
  if (digits == 0 || digits > kMaxDigits || digits >= payload_size ||
      payload[digits] != '\n') {
    return DecodeStatus::kBadLayout;
  }
  // Eight digits reach 99999999, well above the cap of 16777216, so this must come before the
  // buffer is allocated.
  if (length > kMaxEncodedTextLength)
    return DecodeStatus::kBadStream;

  z_stream zs{};
  if (inflateInit2(&zs, kGzipWindowBits) != Z_OK)
    return DecodeStatus::kBadStream;
  // One byte beyond the announced length, so that a stream giving more than
  // it announced shows as such.
  std::string text(static_cast<size_t>(length) + 1, '\0');
  zs.next_in = payload.data() + digits + 1;
  zs.avail_in = static_cast<uInt>(payload_size - digits - 1);
  zs.next_out = reinterpret_cast<Bytef*>(text.data());
  zs.avail_out = static_cast<uInt>(text.size());
  int ret = Z_OK;
  // Ends in every case: once the input runs out or the buffer is full, inflate can make no
  // progress and returns Z_BUF_ERROR.
  while (ret == Z_OK)
    ret = inflate(&zs, Z_SYNC_FLUSH);
  const uLong produced = zs.total_out;
  const int end = inflateEnd(&zs);
  // With 5 announced, the buffer has 6 bytes: a longer text produces 6 or never reaches its end, a
  // shorter one produces fewer than 5.
  if (ret != Z_STREAM_END || end != Z_OK || produced != length)
    return DecodeStatus::kBadStream;
  text.resize(static_cast<size_t>(length));
  *plain = std::move(text);
  return DecodeStatus::kOk;
}

}  // namespace marlo
