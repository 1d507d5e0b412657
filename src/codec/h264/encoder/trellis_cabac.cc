/*
 * Chooses the levels of a 4x4 or 8x8 luma block that cost least in distortion plus lambda-weighted
 * CABAC bits, as a shortest-path search over scan positions. QuantTrellisCabac keeps a copy of the
 * coefficients, quantizes them and converts the context states. A block whose only level is at
 * position 0 then goes to TrellisDcShortcut, any other to a kernel from the function table. The
 * kernels here unpack the states and call TrellisCabacSearch, whose coarse pass yields a cost
 * limit for its exact pass. The bit tables are built once per process and must exist before any
 * cost is computed, while the search's working memory belongs to each thread.
 */
#include "codec/h264/encoder/trellis_cabac.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "codec/h264/encoder/function_table.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

// Indexed by scan position. The 64th position needs no entry because it has no flags: reaching it
// already implies a nonzero level. The largest increment is 14, so the 16 states QuantTrellisCabac
// converts are enough.
const uint8_t kSig8x8CtxInc[63] = {
    0,  1,  2,  3,  4,  5,  5,  4, 4,  3,  3,  4,  4,  4,  5, 5,
    4,  4,  4,  4,  3,  3,  6,  7, 7,  7,  8,  9,  10, 9,  8, 7,
    7,  6,  11, 12, 13, 11, 6,  7, 8,  9,  14, 10, 9,  8,  6, 11,
    12, 13, 11, 6,  9,  14, 10, 9, 11, 12, 13, 11, 14, 10, 12};
const uint8_t kLast8x8CtxInc[63] = {
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4,
    4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8};

namespace {

// A state s packs a context as ((63 - sigma) << 1) | mps, so s = 5 is sigma 61 with most probable
// symbol 1. The low bit of s ^ bin is therefore 0 for the more probable symbol and 1 for the
// other, which is why kTrellisBinCost[s] prices a 0 and kTrellisBinCost[s ^ 1] a 1.
uint8_t g_transition[128][2];
uint16_t g_prefix_bits[15][128];
uint8_t g_prefix_state[15][128];
uint8_t g_ue_length[256];
// Guards the four tables above. A thread that arrives during the build waits for it to finish.
std::once_flag g_tables_once;

void BuildTables() {
  for (int s = 0; s < 128; ++s) {
    const int sigma = 63 - (s >> 1), mps = s & 1;
    for (int bin = 0; bin < 2; ++bin) {
      int next, next_mps = mps;
      if (bin == mps) {
        next = kCabacTransition[sigma][1];
      } else {
        next = kCabacTransition[sigma][0];
        // At sigma 0 the less probable symbol swaps the roles of the two symbols.
        if (sigma == 0)
          next_mps = 1 - mps;
      }
      g_transition[s][bin] =
          static_cast<uint8_t>(((63 - next) << 1) | next_mps);
    }
  }
  // Needs g_transition complete. k is the level minus 1, capped at 14. The first bin is left to
  // LevelBits, since its context depends on the node, so k - 1 ones and a closing 0 remain: level
  // 4 has k = 3, which is two ones, a 0 and the sign.
  for (int k = 0; k <= 14; ++k) {
    for (int s = 0; s < 128; ++s) {
      int bits = 256;  // the sign
      int st = s;
      if (k > 0) {
        for (int i = 0; i < k - 1; ++i) {
          bits += kTrellisBinCost[st ^ 1];
          st = g_transition[st][1];
        }
        // At k = 14 the unary prefix has its full length and ends without a 0, so that entry holds
        // 13 ones and the sign.
        if (k < 14) {
          bits += kTrellisBinCost[st];
          st = g_transition[st][0];
        }
      }
      g_prefix_bits[k][s] = static_cast<uint16_t>(bits);
      g_prefix_state[k][s] = static_cast<uint8_t>(st);
    }
  }
  // Entry x is the length of the Exp-Golomb code for x - 1, or 2 * floor(log2(x)) + 1: x = 5 gives
  // 5 bits.
  g_ue_length[0] = 1;
  for (int x = 1; x < 256; ++x) {
    int log = 0;
    while ((x >> (log + 1)) != 0)
      ++log;
    g_ue_length[x] = static_cast<uint8_t>(2 * log + 1);
  }
}

// Bits of the Exp-Golomb escape of a level a >= 15, in 1/256 bit.
uint32_t EscapeBits(uint32_t a) {
  // Values of v + 1 above 255 are looked up by their upper bits; the 8 bits shifted out add 16 to
  // the length. For a = 270, v + 1 is 256, entry 1 gives 1 bit, and the total is 17. A level below
  // 15 would wrap here, so callers test first.
  const uint32_t v = a - 15;
  return 256u *
         (v < 255 ? g_ue_length[v + 1] : g_ue_length[(v + 1) >> 8] + 16u);
}

uint64_t Distortion(int32_t c, int32_t a, int32_t u, int32_t weight) {
  // Works on magnitudes, since a level takes the sign of its coefficient. The scaled value is
  // rounded to the nearest multiple of 16, so r = 100 becomes 96. The product and the square are
  // computed in 64 bits.
  const int64_t r = (static_cast<int64_t>(u) * a + 128) >> 8;
  const int64_t d = std::abs(c) - ((r + 8) & ~int64_t{15});
  return static_cast<uint64_t>(d * d) * static_cast<uint64_t>(weight);
}

// A partial choice, from the last coded level down: its level-context node
// (0..3: no level above 1 and that many levels of 1, capped; 4..7: one,
// two, three, four or more levels above 1) and the states of the contexts
// it may still move: the first-bin context 0 (used from node 4 on), 4
// (node 3) and the prefix context 9 (node 7). Others are still initial.
struct Node {
  uint64_t cost;
  uint8_t nc;
  // Contexts 1 to 3 and 5 to 8 need no field: coding with one of them moves the path to a later
  // node, so a path uses each at most once and finds it in its initial state.
  uint8_t s0, s4, s9;
  int32_t parent;  // index in the previous step's nodes, -1 for none
  int16_t level;
  bool Same(const Node& o) const {
    return nc == o.nc && s0 == o.s0 && s4 == o.s4 && s9 == o.s9;
  }
};

// Bits of level a >= 1 coded at node n; n moves to the next node.
uint32_t LevelBits(Node* n, uint32_t a, const uint8_t* init) {
  const bool gt1 = a > 1;
  uint32_t bits;
  if (n->nc < 4) {
    // For a = 3 at node 1, the first bin is a 1 in context 2; then k = 2 in prefix context 5 adds
    // one more 1, a 0 and the sign, and the node becomes 4.
    const int ctx = 1 + n->nc;  // 1..4
    const uint8_t s = ctx == 4 ? n->s4 : init[ctx];
    bits = kTrellisBinCost[s ^ gt1];
    if (ctx == 4)
      n->s4 = g_transition[s][gt1];
  } else {
    bits = kTrellisBinCost[n->s0 ^ gt1];
    n->s0 = g_transition[n->s0][gt1];
  }
  if (!gt1) {
    // For k = 0 the entry is the sign alone, the same for every state, so any state index would
    // do.
    bits += g_prefix_bits[0][0];
    if (n->nc < 3)
      ++n->nc;
    return bits;
  }
  const int k = a - 1 < 14 ? a - 1 : 14;
  const int pctx = n->nc < 4 ? 5 : 5 + (n->nc - 3 < 4 ? n->nc - 3 : 4);
  const uint8_t sp = pctx == 9 ? n->s9 : init[pctx];
  bits += g_prefix_bits[k][sp];
  if (pctx == 9)
    n->s9 = g_prefix_state[k][sp];
  // The escape adds bits but moves no context.
  if (a >= 15)
    bits += EscapeBits(a);
  // A level above 1 leaves nodes 0 to 3 for good. Giving s4 a fixed value lets paths that differ
  // only there share a key and merge.
  if (n->nc < 4) {
    n->nc = 4;
    n->s4 = 0;  // no longer used
  } else if (n->nc < 7) {
    ++n->nc;
  }
  return bits;
}

uint32_t Key(const Node& n) {
  // The fields take 3, 7, 7 and 7 bits, so different nodes never share a key as long as states
  // stay below 128. Cost, parent and level are left out because they do not change what later
  // levels cost.
  return n.nc | (n.s0 << 3) | (n.s4 << 10) | (n.s9 << 17);
}

// Open-addressed index from a node key to its place in a step's nodes.
// Kept per thread and reused: the search runs per block, and a node map
// allocated per position cost more than the search itself.
class NodeIndex {
 public:
  // Raising the generation empties the index without touching the slots, since a slot counts as
  // used only while its stamp matches. Stamp 0 marks slots never filled, so a wrapped counter
  // restarts at 1.
  void Clear() {
    if (++generation_ == 0) {  // wrapped: forget every stamp
      std::fill(slots_.begin(), slots_.end(), Slot{});
      generation_ = 1;
    }
    count_ = 0;
  }
  // The place stored for `key`, or -1 after storing `index` for it.
  int32_t FindOrInsert(uint32_t key, int32_t index) {
    // Staying at most half full leaves a free slot, without which the probe loop might not end.
    // The very first insert also comes through here, as there are no slots yet.
    if (2 * (count_ + 1) > slots_.size())
      Grow();
    const size_t mask = slots_.size() - 1;
    for (size_t h = Hash(key) & mask;; h = (h + 1) & mask) {
      Slot& slot = slots_[h];
      if (slot.generation != generation_) {
        slot = Slot{generation_, key, index};
        ++count_;
        return -1;
      }
      if (slot.key == key)
        return slot.index;
    }
  }

 private:
  struct Slot {
    uint32_t generation = 0;
    uint32_t key = 0;
    int32_t index = 0;
  };
  static size_t Hash(uint32_t key) {
    // The low bits of the product depend only on the low bits of the key; the shift puts better
    // mixed bits under the mask.
    return static_cast<size_t>((key * 0x9E3779B1u) >> 7);
  }
  void Grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    // The size stays a power of two, as the mask in FindOrInsert requires, and doubling leaves
    // enough room that the inserts below cannot grow the table again.
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    // Read before the reset: it separates the current step's entries from stale ones, which are
    // dropped.
    const uint32_t live = generation_;
    generation_ = 1;
    count_ = 0;
    for (const Slot& slot : old) {
      if (slot.generation == live)
        FindOrInsert(slot.key, slot.index);
    }
  }
  std::vector<Slot> slots_;
  uint32_t generation_ = 1;
  size_t count_ = 0;
};

// The nodes of one position, merged by key: of two partial choices with
// the same future only the cheaper can be part of the best path.
class NodeSet {
 public:
  // Coarse: merge by the level-context node alone, which keeps a handful
  // of nodes and gives a good (not always the best) complete choice.
  NodeSet(std::vector<Node>* nodes, NodeIndex* index, bool coarse)
      : nodes_(nodes), index_(index), coarse_(coarse) {
    // Both are borrowed and emptied here, so an index can serve only one live NodeSet at a time.
    nodes_->clear();
    index_->Clear();
  }
  void Add(const Node& n, uint64_t bound) {
    // A cost equal to the bound is kept. The exact pass relies on this when the coarse pass has
    // already found the best cost.
    if (n.cost > bound)
      return;  // cannot beat a choice already complete
    // The size is the place push_back will use if the key is new. A cheaper node replaces the old
    // one in place, so stored indices stay valid.
    const int32_t at = index_->FindOrInsert(
        coarse_ ? n.nc : Key(n), static_cast<int32_t>(nodes_->size()));
    if (at < 0) {
      nodes_->push_back(n);
    } else if (n.cost < (*nodes_)[at].cost) {
      (*nodes_)[at] = n;
    }
  }

 private:
  std::vector<Node>* nodes_;
  NodeIndex* index_;
  bool coarse_;
};

// What one search keeps between positions, reused from block to block.
struct SearchScratch {
  std::vector<uint64_t> lower, zeros, sig_zero;
  // One node list per scan position. They are all needed until the end of a pass, because the walk
  // back follows parent indices through them.
  std::vector<std::vector<Node>> steps;
  NodeIndex index;
};

}  // namespace

void InitTrellisCabacTables() {
  std::call_once(g_tables_once, BuildTables);
}

// k must be 0 to 14 and s 0 to 127; neither is checked.
uint16_t TrellisPrefixBits(int32_t k, int32_t s) {
  InitTrellisCabacTables();
  return g_prefix_bits[k][s];
}

uint8_t TrellisPrefixState(int32_t k, int32_t s) {
  InitTrellisCabacTables();
  return g_prefix_state[k][s];
}

uint8_t TrellisNextState(int32_t s, int32_t bin) {
  InitTrellisCabacTables();
  return g_transition[s][bin];
}

namespace {

// One pass of the search; returns the cost of the choice it writes to
// `out` (all zero when the empty block is cheapest).
uint64_t SearchPass(bool coarse,
                    uint64_t outer_bound,
                    int32_t n,
                    const int32_t* dequant,
                    const uint8_t* zigzag,
                    int32_t lambda2,
                    int32_t last,
                    const int16_t* orig,
                    const int16_t* scanned,
                    int16_t* out,
                    const uint8_t* sig_states,
                    const uint8_t* last_states,
                    const uint8_t* init) {
  const int32_t weight = n == 64 ? 256 : 800;
  // A negative lambda counts as 0; converted to unsigned it would become a huge weight.
  const uint64_t lambda = static_cast<uint64_t>(lambda2 < 0 ? 0 : lambda2);
  // Cleared before orig and scanned are read, so out must not overlap either of them.
  for (int32_t i = 0; i < n; ++i)
    out[zigzag[i]] = 0;
  if (last >= n)
    last = n - 1;
  uint64_t zero_cost = 0;  // the path with no level coded yet
  for (int32_t i = n - 1; i > last; --i)
    zero_cost +=
        16 * Distortion(orig[zigzag[i]], 0, dequant[zigzag[i]], weight);
  // Bounds for pruning: below position i every completion costs at least
  // lower[i] more, and zeroing everything below costs exactly zeros[i]
  // (plus the zero significance flags of a started path, sig_zero[i]).
  thread_local SearchScratch scratch;
  // Both passes use the same scratch, so only the returned cost and out survive a pass.
  std::vector<uint64_t>& lower = scratch.lower;
  std::vector<uint64_t>& zeros = scratch.zeros;
  std::vector<uint64_t>& sig_zero = scratch.sig_zero;
  lower.assign(last + 2, 0);
  zeros.assign(last + 2, 0);
  sig_zero.assign(last + 2, 0);
  for (int32_t i = 0; i <= last; ++i) {
    const int32_t pos = zigzag[i];
    const uint32_t q = static_cast<uint32_t>(std::abs(scanned[i]));
    // The least distortion among the levels the search may pick here: 0, q - 1 and q. Bits are
    // left out, which keeps the sum a true lower bound.
    uint64_t m = Distortion(orig[pos], 0, dequant[pos], weight);
    for (uint32_t a = q > 1 ? q - 1 : 1; q && a <= q; ++a)
      m = std::min(m, Distortion(orig[pos], a, dequant[pos], weight));
    const int sctx = n == 64 ? (i < 63 ? kSig8x8CtxInc[i] : 0) : i;
    lower[i + 1] = lower[i] + 16 * m;
    zeros[i + 1] =
        zeros[i] + 16 * Distortion(orig[pos], 0, dequant[pos], weight);
    // Flags are priced at the states the block starts with and no path moves them, so this sum
    // holds for every node.
    sig_zero[i + 1] = sig_zero[i] + lambda * kTrellisBinCost[sig_states[sctx]];
  }
  std::vector<std::vector<Node>>& steps = scratch.steps;
  // Done before any reference is taken, since a resize inside the loop would invalidate cur and
  // prev.
  if (steps.size() < static_cast<size_t>(last + 1))
    steps.resize(last + 1);
  std::vector<Node>* prev = nullptr;
  // Runs downward because CABAC codes the levels from the last one back, so a node's contexts
  // depend only on choices already made.
  for (int32_t i = last; i >= 0; --i) {
    const int32_t pos = zigzag[i];
    const int32_t c = orig[pos], u = dequant[pos];
    const uint32_t q = static_cast<uint32_t>(std::abs(scanned[i]));
    const int sctx = n == 64 ? (i < 63 ? kSig8x8CtxInc[i] : 0) : i;
    const int lctx = n == 64 ? (i < 63 ? kLast8x8CtxInc[i] : 0) : i;
    const uint8_t ss = sig_states[sctx], ls = last_states[lctx];
    // The last position of the block codes no flags. Only a starting path can have a level there,
    // so the branch for started paths needs no such test.
    const bool coded_flags = i < n - 1;
    std::vector<Node>& cur = steps[i];
    NodeSet set(&cur, &scratch.index, coarse);
    const uint64_t d0 = 16 * Distortion(c, 0, u, weight);
    // The cheapest complete choice known so far: the empty block, or any
    // node with everything below it zeroed.
    uint64_t bound = std::min(outer_bound, zero_cost + zeros[i + 1]);
    if (prev) {
      for (const Node& from : *prev)
        bound = std::min(bound, from.cost + zeros[i + 1] + sig_zero[i + 1]);
    }
    const uint64_t below = lower[i];  // what positions below i add at least
    // A node must still pay at least `below`, so with a bound of 1000 and 300 still to come it is
    // dropped above 700. The test keeps the unsigned subtraction from wrapping.
    const uint64_t limit = bound >= below ? bound - below : 0;
    uint32_t cand[2];
    int ncand = 0;
    // Zero is not listed: zero_cost covers it before a path starts and node z afterwards. So q = 1
    // offers only 1, and q = 0 offers nothing.
    if (q >= 2)
      cand[ncand++] = q - 1;
    if (q >= 1)
      cand[ncand++] = q;
    // Starting here: this is the last level.
    for (int j = 0; j < ncand; ++j) {
      Node nd{zero_cost, 0, init[0], init[4], init[9], -1, 0};
      // Both flags are 1: the level is significant and it is the last.
      uint32_t bits =
          coded_flags ? kTrellisBinCost[ss ^ 1] + kTrellisBinCost[ls ^ 1] : 0;
      bits += LevelBits(&nd, cand[j], init);
      nd.cost += 16 * Distortion(c, cand[j], u, weight) + lambda * bits;
      nd.level = static_cast<int16_t>(c < 0 ? -static_cast<int32_t>(cand[j])
                                            : static_cast<int32_t>(cand[j]));
      set.Add(nd, limit);
    }
    // Added only after the starts above, which must pay for the zeros above position i but not for
    // one at i itself.
    zero_cost += d0;
    if (prev) {
      for (size_t p = 0; p < prev->size(); ++p) {
        const Node& from = (*prev)[p];
        // A zero codes just a significance flag of 0, so the node and its context states carry
        // over unchanged.
        Node z = from;
        z.cost += d0 + lambda * kTrellisBinCost[ss];
        z.parent = static_cast<int32_t>(p);
        z.level = 0;
        set.Add(z, limit);
        for (int j = 0; j < ncand; ++j) {
          Node nd = from;
          // The last flag is 0 here, because the path already has a level at a higher position.
          uint32_t bits = kTrellisBinCost[ss ^ 1] + kTrellisBinCost[ls];
          bits += LevelBits(&nd, cand[j], init);
          nd.cost += 16 * Distortion(c, cand[j], u, weight) + lambda * bits;
          nd.parent = static_cast<int32_t>(p);
          nd.level =
              static_cast<int16_t>(c < 0 ? -static_cast<int32_t>(cand[j])
                                         : static_cast<int32_t>(cand[j]));
          set.Add(nd, limit);
        }
      }
    }
    prev = &cur;
  }
  // By now zero_cost is the full cost of the empty block. The strict comparison below gives a tie
  // to the empty block, and out then stays cleared.
  uint64_t best = zero_cost;
  int32_t best_index = -1;
  if (prev) {
    for (size_t p = 0; p < prev->size(); ++p) {
      if ((*prev)[p].cost < best) {
        best = (*prev)[p].cost;
        best_index = static_cast<int32_t>(p);
      }
    }
  }
  int32_t index = best_index;
  // Parents lead to higher scan positions. The walk ends at the path's last level, whose parent is
  // -1, and everything above it keeps the zeros written at the start.
  for (int32_t i = 0; i <= last && index >= 0; ++i) {
    const Node& nd = steps[i][index];
    out[zigzag[i]] = nd.level;
    index = nd.parent;
  }
  return best;
}

}  // namespace

int32_t TrellisCabacSearch(int32_t n,
                           const int32_t* dequant,
                           const uint8_t* zigzag,
                           int32_t lambda2,
                           int32_t last,
                           const int16_t* orig,
                           const int16_t* scanned,
                           int16_t* out,
                           const uint8_t* sig_states,
                           const uint8_t* last_states,
                           const uint8_t* init,
                           uint64_t* best_cost) {
  InitTrellisCabacTables();
  // A coarse pass finds a good complete choice; its cost bounds the exact
  // pass, which then drops every partial choice that cannot beat it.
  int16_t rough[64];
  // Merging coarsely may lose the best path, but the cost returned still belongs to a real choice,
  // so it is a valid upper limit. The levels in rough are not used.
  const uint64_t bound = SearchPass(
      true, std::numeric_limits<uint64_t>::max(), n, dequant, zigzag, lambda2,
      last, orig, scanned, rough, sig_states, last_states, init);
  const uint64_t best =
      SearchPass(false, bound, n, dequant, zigzag, lambda2, last, orig, scanned,
                 out, sig_states, last_states, init);
  if (best_cost)
    *best_cost = best;
  int32_t any = 0;
  for (int32_t i = 0; i < n; ++i)
    any |= out[i];
  return any != 0;
}

namespace {

int32_t Kernel(int32_t n,
               const int32_t* dequant,
               const uint8_t* zigzag,
               int32_t lambda2,
               int32_t last,
               const int16_t* orig,
               const int16_t* scanned,
               int16_t* out,
               const uint8_t* sig,
               const uint8_t* lst,
               uint64_t level_states,
               uint16_t level_states89) {
  uint8_t init[10];
  // Byte i holds the state of level context i, with contexts 8 and 9 in the second word;
  // QuantTrellisCabac packs them in this order.
  for (int i = 0; i < 8; ++i)
    init[i] = static_cast<uint8_t>(level_states >> (8 * i));
  init[8] = static_cast<uint8_t>(level_states89);
  init[9] = static_cast<uint8_t>(level_states89 >> 8);
  return TrellisCabacSearch(n, dequant, zigzag, lambda2, last, orig, scanned,
                            out, sig, lst, init, nullptr);
}

}  // namespace

int32_t TrellisCabac4x4(const int32_t* dequant,
                        const uint8_t* zigzag,
                        int32_t lambda2,
                        int32_t last,
                        const int16_t* orig,
                        const int16_t* scanned,
                        int16_t* out,
                        const uint8_t* sig_states,
                        const uint8_t* last_states,
                        uint64_t level_states,
                        uint16_t level_states89,
                        int32_t flag) {
  return Kernel(16, dequant, zigzag, lambda2, last, orig, scanned, out,
                sig_states, last_states, level_states, level_states89);
}

int32_t TrellisCabac8x8(const int32_t* dequant,
                        const uint8_t* zigzag,
                        int32_t lambda2,
                        int32_t last,
                        const int16_t* orig,
                        const int16_t* scanned,
                        int16_t* out,
                        const uint8_t* sig_states,
                        const uint8_t* last_states,
                        uint64_t level_states,
                        uint16_t level_states89,
                        int32_t flag) {
  return Kernel(64, dequant, zigzag, lambda2, last, orig, scanned, out,
                sig_states, last_states, level_states, level_states89);
}

int32_t TrellisDcShortcut(int32_t coef,
                          int32_t level,
                          int32_t dequant,
                          int32_t weight,
                          int32_t lambda2,
                          const uint8_t* l,
                          int32_t sig_cost) {
  InitTrellisCabacTables();
  const int32_t q = std::abs(level);
  constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
  uint64_t best = kNone;
  int32_t chosen = 0;
  bool have = false;
  // Weighs q - 1 against q: 2 and 3 for q = 3, 0 and 1 for q = 1. Going upward with a strict
  // comparison gives a tie to the smaller level.
  for (int32_t a = q - 1; a <= q; ++a) {
    if (a < 0)
      continue;
    uint64_t score = Distortion(coef, a, dequant, weight);
    if (a != 0) {
      // The block's only level is coded at node 0, hence first-bin context 1 and prefix context 5.
      // sig_cost already holds both flags.
      uint64_t bits = static_cast<uint64_t>(sig_cost) +
                      kTrellisBinCost[l[1] ^ (a > 1)] +
                      g_prefix_bits[a - 1 < 14 ? a - 1 : 14][l[5]];
      if (a >= 15)
        bits += EscapeBits(a);
      // SearchPass multiplies the distortion by 16; dividing the rate by 16 here strikes the same
      // balance.
      score += (bits * static_cast<uint64_t>(lambda2 < 0 ? 0 : lambda2)) >> 4;
    }
    if (!have) {
      if (score != kNone) {
        best = score;
        chosen = a;
        have = true;
      }
    } else if (score < best) {
      best = score;
      chosen = a;
    }
  }
  if (!have)
    return 0;
  return coef < 0 ? -chosen : chosen;
}

namespace {

// First contexts of significant_coeff_flag, last_significant_coeff_flag
// and coeff_abs_level_minus1 for luma 4x4 (category 2) and 8x8 (5) blocks
// of frame macroblocks.
struct CategoryContexts {
  int sig, last, level;
};
constexpr CategoryContexts kContexts4x4{105 + 29, 166 + 29, 227 + 20};
constexpr CategoryContexts kContexts8x8{402, 417, 426};

}  // namespace

int32_t QuantTrellisCabac(const SWelsFuncPtrList* table,
                          const uint8_t* cabac_states,
                          int16_t* coef,
                          const int16_t* mf,
                          const int16_t* ff,
                          const int32_t* dequant,
                          const uint8_t* zigzag,
                          int32_t category,
                          int32_t lambda2,
                          int32_t n) {
  InitTrellisCabacTables();
  const bool eight = n == 64;
  int16_t orig[64], scanned[64];
  // The quantizers work in place on coef, while the search measures distortion against the
  // unquantized values.
  std::memcpy(orig, coef, n * sizeof(int16_t));
  if (eight) {
    if (!table->pfQuantization8x8(coef, mf, ff))
      return 0;
    table->pfScan8x8(scanned, coef);
  } else {
    table->pfQuantization4x4(coef, ff, mf);
    if (!table->pfGetNoneZeroCount(coef))
      return 0;
    table->pfScan4x4(scanned, coef);
  }
  const int32_t last =
      eight ? table->pfLastNonZero64(scanned) : table->pfLastNonZero16(scanned);
  const CategoryContexts& cc = eight ? kContexts8x8 : kContexts4x4;
  // Sixteen flag states serve both sizes: a 4x4 block uses its scan position as the increment, and
  // the 8x8 tables stop at 14 and 8.
  uint8_t sig[16], lst[16], lvl[10];
  for (int i = 0; i < 16; ++i) {
    sig[i] = TrellisConvertState(cabac_states[cc.sig + i]);
    lst[i] = TrellisConvertState(cabac_states[cc.last + i]);
  }
  for (int i = 0; i < 10; ++i)
    lvl[i] = TrellisConvertState(cabac_states[cc.level + i]);
  // Only scan position 0 holds a level, so there is no path to search. Index 0 is used directly in
  // orig, dequant and coef, which relies on zigzag[0] being 0. The other entries of coef keep the
  // zeros from quantization.
  if (last == 0) {
    const int32_t sig_cost =
        kTrellisBinCost[sig[0] ^ 1] + kTrellisBinCost[lst[0] ^ 1];
    const int32_t level =
        TrellisDcShortcut(orig[0], scanned[0], dequant[0], eight ? 256 : 800,
                          lambda2, lvl, sig_cost);
    coef[0] = static_cast<int16_t>(level);
    return level != 0;
  }
  // Context 0 goes in the lowest byte, the layout Kernel unpacks.
  uint64_t packed = 0;
  for (int i = 0; i < 8; ++i)
    packed |= static_cast<uint64_t>(lvl[i]) << (8 * i);
  const uint16_t packed89 = static_cast<uint16_t>(lvl[8] | (lvl[9] << 8));
  const PTrellisFunc kernel =
      eight ? table->pfTrellisCabac8x8 : table->pfTrellisCabac4x4;
  const int32_t result = kernel(dequant, zigzag, lambda2, last, orig, scanned,
                                coef, sig, lst, packed, packed89, 0);
  // Makes a result of 0 mean an all-zero block whichever kernel the table holds.
  if (result == 0)
    std::memset(coef, 0, n * sizeof(int16_t));
  return result;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
