// Random (context, bin, bypass, terminate, Exp-Golomb) sequences through the
// CABAC engine into a buffer of exactly the room the input asks for
// (AddressSanitizer watches its end): a run that fits must report success
// and stay inside; one that does not must report the overflow. With room
// to spare, a snapshot taken part-way and restored reproduces the bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/h264/encoder/cabac_engine.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/testing/fuzz_input.h"

using namespace WelsEnc;

namespace {

struct Op {
  uint8_t kind, ctx;
  uint32_t value;
};

void Code(CabacEngine* c, const std::vector<Op>& ops) {
  for (const Op& op : ops) {
    switch (op.kind) {
      case 0:
        CabacEncodeDecision(c, op.ctx, op.value & 1);
        break;
      case 1:
        CabacEncodeBypass(c, op.value & 1);
        break;
      case 2:
        CabacEncodeTerminate(c, 0);
        break;
      case 3:
        CabacEncodeExpGolombBypass(c, op.ctx & 3, op.value & 0xfffff);
        break;
      default:
        CabacFlushLowBytes(c);
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  h264_testing::FuzzInput in(data, size);
  const int32_t room = in.Range(0, 512);
  uint8_t states[kCabacContextCount];
  for (int i = 0; i < 8; ++i)
    states[i] = static_cast<uint8_t>(in.Range(0, 125));
  std::vector<Op> ops;
  while (in.remaining() > 0) {
    const uint8_t k = in.U8();
    ops.push_back({static_cast<uint8_t>(k % 5), static_cast<uint8_t>(k >> 5),
                   in.U8() < 128 ? in.U8() : in.U32()});
  }
  const bool no_carry = room & 1;

  std::vector<uint8_t> buf(room);
  CabacEngine c;
  InitCabacEngine(&c, buf.data(), buf.data() + room);
  std::memcpy(c.sStateCtx, states, 8);
  c.bNoCarry = no_carry;
  Code(&c, ops);
  const int32_t r = CabacFinish(&c);
  if (CabacWritePointer(&c) < buf.data() ||
      CabacWritePointer(&c) > buf.data() + room)
    std::abort();
  if ((r == ENC_RESULT_OK) == CabacOverflowed(&c))
    std::abort();

  // The same with plenty of room, through a snapshot and a thrown-away
  // trial, must give what a straight run gives.
  const size_t big = 16 + ops.size() * 8;
  std::vector<uint8_t> a(big), b(big);
  CabacEngine x, y;
  InitCabacEngine(&x, a.data(), a.data() + big);
  InitCabacEngine(&y, b.data(), b.data() + big);
  std::memcpy(x.sStateCtx, states, 8);
  std::memcpy(y.sStateCtx, states, 8);
  x.bNoCarry = y.bNoCarry = no_carry;
  const size_t half = ops.size() / 2;
  const std::vector<Op> head(ops.begin(), ops.begin() + half);
  const std::vector<Op> tail(ops.begin() + half, ops.end());
  Code(&x, head);
  CabacSaveSnapshot(&x);
  Code(&x, ops);  // discarded
  CabacRestoreSnapshot(&x);
  Code(&x, tail);
  Code(&y, ops);
  if (CabacFinish(&x) != ENC_RESULT_OK || CabacFinish(&y) != ENC_RESULT_OK)
    std::abort();
  const size_t n = CabacWritePointer(&y) - b.data();
  if (static_cast<size_t>(CabacWritePointer(&x) - a.data()) != n ||
      std::memcmp(a.data(), b.data(), n) != 0)
    std::abort();
  // What fitted in the small buffer is the start of the full output
  // (carries never reach bytes that were not written).
  if (r == ENC_RESULT_OK &&
      (static_cast<size_t>(CabacWritePointer(&c) - buf.data()) != n ||
       std::memcmp(buf.data(), b.data(), n) != 0))
    std::abort();
  return 0;
}
