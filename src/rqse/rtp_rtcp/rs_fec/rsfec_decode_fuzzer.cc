// libFuzzer target for the erasure code: random blocks and erasure sets.
// A decode either fails (-1) or gives back exactly the lost buffers.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "rqse/rtp_rtcp/rs_fec/rsfec_math.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Both statics are built on the first run and reused by later ones; the tables are declared
  // first, so they exist before the matrix initialiser runs.
  static webrtc_qos::ScopedRsfecTables* tables =
      new webrtc_qos::ScopedRsfecTables();
  (void)tables;
  static rsfec_matrix matrix = [] {
    rsfec_matrix mtx;
    rsfec_matrix_init_encoder(&mtx);
    return mtx;
  }();
  if (size < 4)
    return 0;
  // The modulo plus one keeps k in 1..30 and m at least 1, so no run has zero blocks; a first byte
  // of 31 gives k = 2.
  const int k = 1 + data[0] % 30;
  const int m = 1 + data[1] % kRsfecEncoderRows;
  const uint64_t seed = data[2] | data[3] << 8;
  data += 4;
  size -= 4;
  std::vector<std::vector<uint8_t>> media(k);
  size_t pos = 0;
  for (int j = 0; j < k; ++j) {
    // Lengths stay below 700: a byte of 250 gives 750 % 700 = 50. When the input runs out the
    // length is j, which makes block 0 empty.
    const size_t len = pos < size ? data[pos++] * 3 % 700 : j;
    media[j].resize(len);
    for (size_t i = 0; i < len; ++i)
      media[j][i] = static_cast<uint8_t>((seed + i * 7 + j * 131) >> 1);
  }
  std::vector<rsfec_buffer> mv(k), pv(m);
  std::vector<rsfec_buffer*> mp(k), pp(m);
  std::vector<std::vector<uint8_t>> parity(m, std::vector<uint8_t>(1500));
  for (int j = 0; j < k; ++j) {
    rsfec_buffer_wrap(&mv[j], media[j].data(), 0,
                      static_cast<int32_t>(media[j].size()));
    mp[j] = &mv[j];
  }
  for (int i = 0; i < m; ++i) {
    pv[i].data = parity[i].data();
    pv[i].capacity = 1500;
    pp[i] = &pv[i];
  }
  if (rsfec_encode(&matrix, mp.data(), k, pp.data(), m) != 0)
    __builtin_trap();
  // Erasures: one bit per entry from the rest of the input.
  std::vector<rsfec_buffer*> entries(k + m);
  std::vector<int> lost;
  for (int e = 0; e < k + m; ++e) {
    // Bits past the end of the input count as not erased. Entry 9 reads bit 1 of the second byte
    // after the lengths.
    const bool erased =
        pos + e / 8 < size && (data[pos + e / 8] >> (e % 8) & 1);
    entries[e] = erased ? nullptr : (e < k ? mp[e] : pp[e - k]);
    if (erased && e < k)
      lost.push_back(e);
  }
  std::vector<std::vector<uint8_t>> room(lost.size(),
                                         std::vector<uint8_t>(1500));
  std::vector<rsfec_buffer> rv(lost.size());
  std::vector<rsfec_buffer*> rp(lost.size());
  // Only lost media gets a buffer, in ascending index order; lost parity gets none.
  for (size_t i = 0; i < lost.size(); ++i) {
    rv[i].data = room[i].data();
    rv[i].capacity = 1500;
    rp[i] = &rv[i];
  }
  if (rsfec_decode(entries.data(), k + m, m, rp.data()) != 0)
    return 0;
  for (size_t i = 0; i < lost.size(); ++i) {
    const auto& want = media[lost[i]];
    // An empty block is checked by length alone, since its data pointer may be null.
    if (rv[i].length != static_cast<int32_t>(want.size()) ||
        (!want.empty() && memcmp(room[i].data(), want.data(), want.size())))
      __builtin_trap();
  }
  return 0;
}
