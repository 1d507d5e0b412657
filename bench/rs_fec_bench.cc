// Reed-Solomon FEC coding beside GF-Complete's region multiply and
// Jerasure's matrix encode on the same data (w = 16, polynomial 0x1100B),
// ULPFEC encoding beside a plain XOR of the same bytes, and receive
// statistics per packet.
#include <dlfcn.h>

#include <cstring>
#include <list>
#include <memory>
#include <random>
#include <vector>

#include "base/system_wrappers/clock.h"
#include "benchmark/benchmark.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/receive_statistics_impl.h"
#include "rqse/rtp_rtcp/rs_fec/rsfec_math.h"
#include "rqse/rtp_rtcp/ulpfec/ulpfec_forward_error_correction.h"

namespace {

// One block is 30 media packets and 45 parity rows, so a full encode needs 30 * 45 = 1350 products
// of 1200 bytes. kSize has to stay even: with w = 16 the data is handled as 2 byte words, here 600
// of them.
constexpr int kK = 30;
constexpr int kM = 45;
constexpr int kSize = 1200;

// Input shared by the Reed-Solomon benchmarks. The fixed seed gives each of them the same media
// bytes, and the peers take their coefficients from this matrix too, so all code the same data.
struct RsBenchBlock {
  RsBenchBlock()
      : media(kK, std::vector<uint8_t>(kSize)),
        parity(kM, std::vector<uint8_t>(kSize + 2)) {
    std::mt19937 rng(1);
    for (auto& m : media)
      for (auto& b : m)
        b = static_cast<uint8_t>(rng());
    rsfec_matrix_init_encoder(&matrix);
  }
  // Declared first, so the tables exist before the constructor body sets up the matrix and are
  // destroyed after the other members.
  webrtc_qos::ScopedRsfecTables tables;
  rsfec_matrix matrix;
  std::vector<std::vector<uint8_t>> media;
  std::vector<std::vector<uint8_t>> parity;
};

void BM_RsfecEncode30x45(benchmark::State& state) {
  RsBenchBlock block;
  std::vector<rsfec_buffer> mv(kK), pv(kM);
  // mp and pp point at elements of mv and pv, so those two vectors must not be resized once the
  // pointers are taken.
  std::vector<rsfec_buffer*> mp(kK), pp(kM);
  for (int j = 0; j < kK; ++j) {
    rsfec_buffer_wrap(&mv[j], block.media[j].data(), 0, kSize);
    mp[j] = &mv[j];
  }
  for (auto _ : state) {
    // The output descriptors go back to offset 0 and length 0 before each encode, so that every
    // iteration starts from the same state.
    for (int i = 0; i < kM; ++i) {
      pv[i].data = block.parity[i].data();
      pv[i].offset = 0;
      pv[i].length = 0;
      pv[i].capacity = kSize + 2;
      pp[i] = &pv[i];
    }
    benchmark::DoNotOptimize(
        rsfec_encode(&block.matrix, mp.data(), kK, pp.data(), kM));
  }
}
BENCHMARK(BM_RsfecEncode30x45)->Unit(benchmark::kMillisecond);

// The heaviest decode: all 30 media lost, parity rows 0..29 present.
void BM_RsfecDecodeWorst30(benchmark::State& state) {
  RsBenchBlock block;
  std::vector<rsfec_buffer> mv(kK), pv(kM), rv(kK);
  std::vector<rsfec_buffer*> mp(kK), pp(kM), rp(kK);
  for (int j = 0; j < kK; ++j) {
    rsfec_buffer_wrap(&mv[j], block.media[j].data(), 0, kSize);
    mp[j] = &mv[j];
  }
  for (int i = 0; i < kM; ++i) {
    pv[i].data = block.parity[i].data();
    pv[i].capacity = kSize + 2;
    pp[i] = &pv[i];
  }
  rsfec_encode(&block.matrix, mp.data(), kK, pp.data(), kM);
  // Indices 0 to 29 are media and 30 to 74 parity; null marks a missing packet. Only 30 to 59 are
  // filled, which is 30 parity rows for 30 unknown packets, the fewest that can suffice.
  std::vector<rsfec_buffer*> entries(kK + kM, nullptr);
  for (int i = 0; i < kK; ++i)
    entries[kK + i] = pp[i];
  std::vector<std::vector<uint8_t>> room(kK, std::vector<uint8_t>(1500));
  for (int j = 0; j < kK; ++j) {
    rv[j].data = room[j].data();
    rv[j].capacity = 1500;
    rp[j] = &rv[j];
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(
        rsfec_decode(entries.data(), kK + kM, kM, rp.data()));
  // Checked after the loop so that it costs no measured time. Packet 7 serves as a sample of the
  // 30 recovered ones.
  if (std::memcmp(room[7].data(), block.media[7].data(), kSize) != 0)
    state.SkipWithError("decode mismatch");
}
BENCHMARK(BM_RsfecDecodeWorst30)->Unit(benchmark::kMillisecond);

// Finds both libraries at run time, so the program builds and starts without them. If either one
// fails to load, both pointers stay null and both comparisons are skipped. The handles are not
// closed, because the function pointers stay in use until the process ends.
struct RsBenchPeers {
  RsBenchPeers() {
    void* gf_lib = dlopen("libgf_complete.so.1", RTLD_NOW | RTLD_LOCAL);
    void* je_lib = dlopen("libJerasure.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!gf_lib || !je_lib)
      return;
    gf_init_easy =
        reinterpret_cast<decltype(gf_init_easy)>(dlsym(gf_lib, "gf_init_easy"));
    matrix_encode = reinterpret_cast<decltype(matrix_encode)>(
        dlsym(je_lib, "jerasure_matrix_encode"));
  }
  int (*gf_init_easy)(void*, int) = nullptr;
  void (*matrix_encode)(int, int, int, int*, char**, char**, int) = nullptr;
};
const RsBenchPeers& Peers() {
  static const RsBenchPeers* peers = new RsBenchPeers();
  return *peers;
}

// Memory that gf_init_easy fills through a void pointer, so the order of the fields must match the
// library's own struct: multiply_region has to remain the fourth pointer.
struct GfStruct {
  void* multiply;
  void* divide;
  void* inverse;
  void (*multiply_region)(void*, void*, void*, uint32_t, int, int);
  void* extract_word;
  void* scratch;
  uint8_t spare[64];
};

void BM_GfCompleteRegion30x45(benchmark::State& state) {
  if (!Peers().gf_init_easy) {
    state.SkipWithError("libgf-complete1 not installed");
    return;
  }
  RsBenchBlock block;
  // The framework may call this function several times while it settles the iteration count. The
  // statics make the field setup happen once and keep its outcome for later calls.
  static GfStruct gf{};
  static bool ready = Peers().gf_init_easy(&gf, 16) == 1;
  if (!ready) {
    state.SkipWithError("gf_init_easy failed");
    return;
  }
  for (auto _ : state) {
    for (int i = 0; i < kM; ++i) {
      std::memset(block.parity[i].data(), 0, kSize);
      for (int j = 0; j < kK; ++j) {
        // The final 1 adds the product to the target instead of overwriting it, so row i becomes
        // the sum of coef[i][j] times media j. That is why the row is cleared first.
        gf.multiply_region(&gf, block.media[j].data(), block.parity[i].data(),
                           block.matrix.coef[i][j], kSize, 1);
      }
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_GfCompleteRegion30x45)->Unit(benchmark::kMillisecond);

void BM_JerasureMatrixEncode30x45(benchmark::State& state) {
  if (!Peers().matrix_encode) {
    state.SkipWithError("libjerasure2 not installed");
    return;
  }
  RsBenchBlock block;
  std::vector<int> coef(kM * kK);
  // Jerasure wants one flat int array, row by row: row 2, column 5 lands at 2 * 30 + 5 = 65.
  for (int i = 0; i < kM; ++i)
    for (int j = 0; j < kK; ++j)
      coef[i * kK + j] = block.matrix.coef[i][j];
  std::vector<char*> data, coding;
  for (auto& m : block.media)
    data.push_back(reinterpret_cast<char*>(m.data()));
  for (auto& p : block.parity)
    coding.push_back(reinterpret_cast<char*>(p.data()));
  for (auto _ : state) {
    // Jerasure needs the size to be a multiple of sizeof(long); 1200 is 150 * 8.
    Peers().matrix_encode(kK, kM, 16, coef.data(), data.data(), coding.data(),
                          kSize);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_JerasureMatrixEncode30x45)->Unit(benchmark::kMillisecond);

std::list<std::unique_ptr<webrtc_qos::ForwardErrorCorrection::Packet>>
UlpBenchMedia(int k) {
  std::list<std::unique_ptr<webrtc_qos::ForwardErrorCorrection::Packet>> list;
  std::mt19937 rng(2);
  for (int n = 0; n < k; ++n) {
    auto p = std::make_unique<webrtc_qos::ForwardErrorCorrection::Packet>();
    p->length = kSize;
    for (size_t b = 0; b < p->length; ++b)
      p->data[b] = static_cast<uint8_t>(rng());
    // The random first byte is replaced by a plain RTP one: version 2, no padding, extension or
    // CSRC. Bytes 2 and 3 get the sequence number high byte first, so the packets count up from 0
    // without gaps.
    p->data[0] = 0x80;
    webrtc_qos::WriteBE16(p->data + 2, static_cast<uint16_t>(n));
    list.push_back(std::move(p));
  }
  return list;
}

// Protection factor 128: k / 2 FEC packets.
void BM_UlpfecEncode(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  auto media = UlpBenchMedia(k);
  auto fec = webrtc_qos::ForwardErrorCorrection::CreateUlpfec(0);
  for (auto _ : state) {
    std::list<webrtc_qos::ForwardErrorCorrection::Packet*> out;
    benchmark::DoNotOptimize(
        fec->EncodeFec(media, 128, 0, false, webrtc_qos::kFecMaskRandom, &out));
  }
}
BENCHMARK(BM_UlpfecEncode)->Arg(10)->Arg(30)->Arg(48);

// The same bytes XOR-ed: every media packet into one of k / 2 buffers.
void BM_PlainXorSameBytes(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  // The factor is in 256ths and rounded to nearest: k = 10 gives 1408 >> 8 = 5 buffers, k = 30
  // gives 15 and k = 48 gives 24.
  const int m = (k * 128 + 128) >> 8;
  auto media = UlpBenchMedia(k);
  std::vector<std::vector<uint8_t>> out(m, std::vector<uint8_t>(1500));
  for (auto _ : state) {
    for (auto& o : out)
      std::memset(o.data(), 0, o.size());
    int j = 0;
    for (const auto& p : media) {
      // Packets are dealt out in turn: with k = 10 and m = 5, buffer 0 takes packets 0 and 5.
      uint8_t* dst = out[j++ % m].data();
      for (size_t b = 0; b < p->length; ++b)
        dst[b] ^= p->data[b];
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PlainXorSameBytes)->Arg(10)->Arg(30)->Arg(48);

void BM_ReceiveStatisticsPerPacket(benchmark::State& state) {
  auto stats =
      webrtc_qos::ReceiveStatistics::Create(webrtc::Clock::GetRealTimeClock());
  webrtc_qos::RTPHeader header;
  header.ssrc = 1;
  header.headerLength = 12;
  header.payload_type_frequency = 90000;
  uint16_t seq = 0;
  for (auto _ : state) {
    // Numbers rise by one and wrap at 65535, so the statistics see a stream without loss or
    // reordering. Arrival times come from the real clock and follow the speed of the loop, not the
    // 33.3 ms that 3000 ticks stand for.
    header.sequenceNumber = seq++;
    header.timestamp += 3000;
    stats->IncomingPacket(header, 1200, false);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveStatisticsPerPacket);

}  // namespace

#include "rqse/audio_red/audio_red_receiver.h"
#include "rqse/audio_red/audio_red_sender.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/rtp_packet.h"

namespace {

// One 20 ms frame packed with three redundant blocks (distances 1, 2, 4).
void BM_AudioRedPack(benchmark::State& state) {
  webrtc_qos::rqse_context context;
  context.tar_red = 3;
  webrtc_qos::AudioRedSender sender(&context);
  uint16_t seq = 0;
  int64_t now = 1000;
  for (auto _ : state) {
    // The 1500 byte capacity leaves room for growth: the primary and three redundant blocks of 120
    // bytes make 480 before headers.
    webrtc_qos::RtpPacketToSend p(nullptr, 1500, 0);
    p.SetPayloadType(111);
    // seq is raised here, so the first packet has number 0 and timestamp 960. The step of 960 is
    // 20 ms at 48 kHz, in line with the capture time.
    p.SetSequenceNumber(seq++);
    p.SetTimestamp(960u * seq);
    p.set_capture_time_ms(now += 20);
    std::memset(p.AllocatePayload(120), 0x5A, 120);
    benchmark::DoNotOptimize(sender.SendA_Red(&p));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AudioRedPack);

// Splitting RED packets of a primary and three blocks.
void BM_AudioRedSplit(benchmark::State& state) {
  webrtc_qos::rqse_context context;
  context.tar_red = 3;
  webrtc_qos::AudioRedSender sender(&context);
  std::vector<std::vector<uint8_t>> red;
  for (uint16_t seq = 0; seq < 1000; ++seq) {
    webrtc_qos::RtpPacketToSend p(nullptr, 1500, 0);
    p.SetPayloadType(111);
    p.SetSequenceNumber(seq);
    p.SetTimestamp(960u * seq);
    p.set_capture_time_ms(1000 + 20 * seq);
    std::memset(p.AllocatePayload(120), 0x5A, 120);
    sender.SendA_Red(&p);
    // Copied after SendA_Red, which rewrites the packet in place. The same sender handles all 1000
    // packets, so later ones can carry blocks from earlier frames.
    red.emplace_back(p.data(), p.data() + p.size());
  }
  size_t i = 0;
  auto receiver = std::make_unique<webrtc_qos::AudioRedReceiver>();
  for (auto _ : state) {
    // A second round repeats the same sequence numbers, so it gets a new receiver that has not
    // seen them. This happens inside the timing, once per 1000 packets.
    if (i == red.size()) {
      i = 0;
      receiver = std::make_unique<webrtc_qos::AudioRedReceiver>();
    }
    std::vector<rtc::scoped_refptr<webrtc_qos::AudioRedReceiver::Packet>> out;
    benchmark::DoNotOptimize(
        receiver->RecvAudioRed(red[i].data(), red[i].size(), &out));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AudioRedSplit);

}  // namespace
