// The field and the erasure code against two independent libraries loaded
// at run time: GF-Complete (w = 16, default polynomial 0x1100B) for products
// and Jerasure 2 for matrix inversion and decoding.
#include <dlfcn.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/rtp_rtcp/rs_fec/rsfec_math.h"
#include "testing/peer_check.h"

namespace {

// GF-Complete's gf_t starts with its multiply, divide, inverse and
// multiply_region function pointers; the rest is opaque scratch.
struct RsfecPeerGf {
  uint32_t (*multiply)(void* gf, uint32_t a, uint32_t b);
  // Not called here; the plain pointers keep multiply_region at its place in the library's struct.
  void* divide;
  void* inverse;
  void (*multiply_region)(void* gf,
                          void* src,
                          void* dst,
                          uint32_t value,
                          int bytes,
                          int add);
  void* extract_word;
  void* scratch;
  // Leaves room behind the listed members, since gf_init_easy writes into this object.
  uint8_t spare[64];
};

// Function pointers from both libraries, looked up once. dlsym returns untyped addresses, so the
// signatures below have to match the C functions by hand.
struct RsfecPeerLibs {
  void* gf_lib = nullptr;
  void* jerasure_lib = nullptr;
  int (*gf_init_easy)(void* gf, int w) = nullptr;
  int (*gf_free)(void* gf, int recursive) = nullptr;
  int (*invert)(int* mat, int* inv, int rows, int w) = nullptr;
  int (*matrix_decode)(int k,
                       int m,
                       int w,
                       int* matrix,
                       int row_k_ones,
                       int* erasures,
                       char** data,
                       char** coding,
                       int size) = nullptr;
  // Empty when all four functions were found, otherwise the reason they cannot be used.
  std::string missing;

  RsfecPeerLibs() {
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test; RTLD_LOCAL
    // keeps the library's names out of later symbol lookups.
    gf_lib = dlopen("libgf_complete.so.1", RTLD_NOW | RTLD_LOCAL);
    jerasure_lib = dlopen("libJerasure.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!gf_lib || !jerasure_lib) {
      missing =
          "libgf_complete.so.1 or libJerasure.so.2 not installed "
          "(libgf-complete1, libjerasure2)";
      // The function pointers stay null, so tests must look at missing before calling through
      // them.
      return;
    }
    gf_init_easy =
        reinterpret_cast<decltype(gf_init_easy)>(dlsym(gf_lib, "gf_init_easy"));
    gf_free = reinterpret_cast<decltype(gf_free)>(dlsym(gf_lib, "gf_free"));
    invert = reinterpret_cast<decltype(invert)>(
        dlsym(jerasure_lib, "jerasure_invert_matrix"));
    matrix_decode = reinterpret_cast<decltype(matrix_decode)>(
        dlsym(jerasure_lib, "jerasure_matrix_decode"));
    if (!gf_init_easy || !gf_free || !invert || !matrix_decode)
      missing = "GF-Complete or Jerasure lacks an expected symbol";
  }
  // Never unloaded: Jerasure keeps its field tables in library globals for
  // the process's life, and unloading would turn them into leaks.
  static const RsfecPeerLibs& Get() {
    // The static pointer is set on the first call only, and the object behind it is never deleted.
    static const RsfecPeerLibs* libs = new RsfecPeerLibs();
    return *libs;
  }
};

class RsfecMathPeerTest : public ::testing::Test {
 protected:
  // Holds the field tables for the length of one test, as the fixture is built anew for each.
  webrtc_qos::ScopedRsfecTables tables_;
  const RsfecPeerLibs& libs_ = RsfecPeerLibs::Get();
};

TEST_F(RsfecMathPeerTest, ProductsMatchGfComplete) {
  TAVO_REQUIRE_PEERS(libs_.missing);
  RsfecPeerGf gf{};
  // Sets up the field with w = 16; the assertion takes 1 as success.
  ASSERT_EQ(libs_.gf_init_easy(&gf, 16), 1);
  std::mt19937 rng(16);
  std::uniform_int_distribution<uint32_t> value(0, 0xFFFF);
  // Mismatches are counted and judged after gf_free, so a wrong product neither skips the clean-up
  // nor prints thousands of messages.
  int mismatches = 0;
  for (int i = 0; i < 300000; ++i) {
    const uint32_t a = value(rng);
    const uint32_t b = value(rng);
    if (gf.multiply(&gf, a, b) !=
        rsfec_gf_mul(static_cast<uint16_t>(a), static_cast<uint16_t>(b))) {
      ++mismatches;
    }
  }
  libs_.gf_free(&gf, 1);
  EXPECT_EQ(mismatches, 0);
}

TEST_F(RsfecMathPeerTest, InversionMatchesJerasure) {
  TAVO_REQUIRE_PEERS(libs_.missing);
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> value(0, 0xFFFF);
  for (int round = 0; round < 40; ++round) {
    // Sizes 1 to 20, each used twice in the 40 rounds. The rounds with equal rows have k = 4, 8,
    // 12, 16 or 20, so a row 1 is there to be the copy of row 0.
    const int k = 1 + round % 20;
    std::vector<uint16_t> ours(kRsfecMaxMedia * kRsfecMaxMedia);
    std::vector<int> theirs(k * k);
    for (int r = 0; r < k; ++r) {
      for (int c = 0; c < k; ++c) {
        // Every fourth round a matrix with two equal rows.
        const int v = (round % 4 == 3 && r == 1) ? theirs[c] : value(rng);
        // The same value goes to two layouts: our rows are kRsfecMaxMedia apart whatever k is,
        // Jerasure's are k apart.
        ours[r * kRsfecMaxMedia + c] = static_cast<uint16_t>(v);
        theirs[r * k + c] = v;
      }
    }
    std::vector<uint16_t> inverse(kRsfecMaxMedia * kRsfecMaxMedia);
    std::vector<int> their_inverse(k * k);
    const int ours_result = rsfec_matrix_invert(ours.data(), k, inverse.data());
    const int their_result =
        libs_.invert(theirs.data(), their_inverse.data(), k, 16);
    // The singular rounds must be refused by both sides with the same code.
    ASSERT_EQ(ours_result, their_result) << "k " << k << " round " << round;
    if (ours_result != 0)
      continue;
    for (int r = 0; r < k; ++r) {
      for (int c = 0; c < k; ++c) {
        // A matrix has just one inverse, so the elements must agree even if the two eliminate in
        // different orders.
        ASSERT_EQ(inverse[r * kRsfecMaxMedia + c], their_inverse[r * k + c])
            << r << "," << c;
      }
    }
  }
}

// Jerasure works on native-endian words; our symbols are big-endian. Its
// decoder takes the first k surviving devices, as ours does.
TEST_F(RsfecMathPeerTest, DecodeMatchesJerasureOnSwappedSymbols) {
  TAVO_REQUIRE_PEERS(libs_.missing);
  // Even and equal for all buffers, so no symbol is padded and both coders see the same words.
  constexpr int kSize = 1200;
  std::mt19937 rng(31);
  rsfec_matrix matrix;
  rsfec_matrix_init_encoder(&matrix);
  for (int round = 0; round < 12; ++round) {
    // Over the 12 rounds k runs from 4 to 26 and m through 3, 4, 5 and 6, so k stays above m and m
    // media can be lost.
    const int k = 4 + round * 2;
    const int m = 3 + round % 4;
    std::vector<std::vector<uint8_t>> media(k, std::vector<uint8_t>(kSize));
    for (auto& bytes : media) {
      for (auto& b : bytes)
        b = static_cast<uint8_t>(rng());
    }
    std::vector<std::vector<uint8_t>> parity(m,
                                             std::vector<uint8_t>(kSize + 2));
    std::vector<rsfec_buffer> media_views(k), parity_views(m);
    std::vector<rsfec_buffer*> media_ptrs, parity_ptrs;
    for (int j = 0; j < k; ++j) {
      rsfec_buffer_wrap(&media_views[j], media[j].data(), 0, kSize);
      media_ptrs.push_back(&media_views[j]);
    }
    for (int i = 0; i < m; ++i) {
      rsfec_buffer_wrap(&parity_views[i], parity[i].data(), 0, kSize + 2);
      // Encoding needs only the offset and the capacity of 1202 bytes, which the length symbol and
      // the payload fill exactly; it then sets the length itself.
      parity_views[i].length = 0;
      parity_ptrs.push_back(&parity_views[i]);
    }
    ASSERT_EQ(
        rsfec_encode(&matrix, media_ptrs.data(), k, parity_ptrs.data(), m), 0);

    // Lose up to m media (the last parity entries also lost when fewer).
    std::vector<int> lost;
    std::vector<int> all(k);
    for (int j = 0; j < k; ++j)
      all[j] = j;
    std::shuffle(all.begin(), all.end(), rng);
    // Even rounds lose m media, which uses up the parities; odd rounds lose m - 1 and leave one
    // spare.
    lost.assign(all.begin(), all.begin() + m - round % 2);
    // Recovered views are filled in media order, so sorting makes rec[i] belong to lost[i].
    std::sort(lost.begin(), lost.end());

    // Ours.
    std::vector<rsfec_buffer*> entries;
    for (auto* v : media_ptrs)
      entries.push_back(v);
    for (auto* v : parity_ptrs)
      entries.push_back(v);
    for (int j : lost)
      entries[j] = nullptr;
    std::vector<std::vector<uint8_t>> room(lost.size(),
                                           std::vector<uint8_t>(1500));
    std::vector<rsfec_buffer> rec(lost.size());
    std::vector<rsfec_buffer*> rec_ptrs;
    for (size_t i = 0; i < lost.size(); ++i) {
      rec[i].data = room[i].data();
      // rsfec_decode refuses a view without a positive capacity; offset and length start at 0.
      rec[i].capacity = 1500;
      rec_ptrs.push_back(&rec[i]);
    }
    const int ours = rsfec_decode(entries.data(), k + m, m, rec_ptrs.data());

    // Jerasure, on byte-swapped copies of the payloads.
    std::vector<std::vector<uint8_t>> data_copy(k), coding_copy(m);
    for (int j = 0; j < k; ++j) {
      data_copy[j] = media[j];
      // On a little-endian host the bytes 0x12 0x34 read as 0x3412, while our symbol is 0x1234.
      // Swapping each pair gives both coders the same field elements.
      for (int s = 0; s < kSize; s += 2)
        std::swap(data_copy[j][s], data_copy[j][s + 1]);
    }
    // Cleared so that the original bytes cannot pass for a recovery.
    for (int j : lost)
      std::fill(data_copy[j].begin(), data_copy[j].end(), 0);
    for (int i = 0; i < m; ++i) {
      // Skips the coded-length symbol, which has no counterpart in Jerasure's buffers.
      coding_copy[i].assign(parity[i].begin() + 2, parity[i].end());
      for (int s = 0; s < kSize; s += 2)
        std::swap(coding_copy[i][s], coding_copy[i][s + 1]);
    }
    std::vector<char*> data_ptrs, coding_ptrs;
    for (auto& d : data_copy)
      data_ptrs.push_back(reinterpret_cast<char*>(d.data()));
    for (auto& c : coding_copy)
      coding_ptrs.push_back(reinterpret_cast<char*>(c.data()));
    // Jerasure takes just the m parity rows, packed k to a row.
    std::vector<int> coef(m * k);
    for (int i = 0; i < m; ++i) {
      for (int j = 0; j < k; ++j)
        coef[i * k + j] = matrix.coef[i][j];
    }
    std::vector<int> erasures(lost);
    // Jerasure reads the list of erased devices up to a -1.
    erasures.push_back(-1);
    // The 0 for row_k_ones keeps Jerasure on its general path, although the first parity row is
    // all ones.
    const int theirs =
        libs_.matrix_decode(k, m, 16, coef.data(), 0, erasures.data(),
                            data_ptrs.data(), coding_ptrs.data(), kSize);
    // Only success is compared: a random loss may be singular, and then both must fail.
    ASSERT_EQ(ours == 0, theirs == 0) << "k " << k << " m " << m;
    if (ours != 0)
      continue;
    for (size_t i = 0; i < lost.size(); ++i) {
      ASSERT_EQ(rec[i].length, kSize);
      // Our result is swapped for the comparison with Jerasure and then compared unswapped with
      // the original, so an error shared by both decoders would show too.
      std::vector<uint8_t> swapped(room[i].begin(), room[i].begin() + kSize);
      for (int s = 0; s < kSize; s += 2)
        std::swap(swapped[s], swapped[s + 1]);
      EXPECT_EQ(swapped, data_copy[lost[i]]) << "k " << k << " lost " << i;
      EXPECT_EQ(std::vector<uint8_t>(room[i].begin(), room[i].begin() + kSize),
                media[lost[i]]);
    }
  }
}

}  // namespace
