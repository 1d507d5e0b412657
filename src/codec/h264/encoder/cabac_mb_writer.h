// The macroblock layer in CABAC: the end-of-slice bins between
// macroblocks, mb_skip_flag, mb_type, sub_mb_type, transform_size_8x8_flag,
// intra prediction modes, ref_idx_l0, mvd_l0, coded_block_pattern,
// mb_qp_delta and the residual blocks (categories 0 to 5). The picture
// coder decides a macroblock and hands its syntax over as one record; the
// writer keeps the per-macroblock neighbour data the context choices read
// (skips, types, patterns, coded-block flags, vector differences,
// references, chroma modes and transform flags).
#ifndef CODEC_H264_ENCODER_CABAC_MB_WRITER_H_
#define CODEC_H264_ENCODER_CABAC_MB_WRITER_H_

#include <cstdint>
#include <vector>

#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/encoder/cabac_engine.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

enum CabacMbType : uint8_t {
  kCabacMbI4x4 = 0,  // I_NxN
  kCabacMbI16x16,
  kCabacMbP16x16,
  kCabacMbP16x8,
  kCabacMbP8x16,
  kCabacMbP8x8,
  kCabacMbPSkip,
};

// One macroblock as the picture coder decided it. Coefficients are
// quantised and in scan order; blocks are numbered in coding order (the
// four 4x4 blocks of each 8x8 quadrant in turn).
// Everything of a macroblock but its levels.
struct CabacMbHeader {
  CabacMbType eType = kCabacMbPSkip;
  // transform_size_8x8_flag. I_NxN writes it whenever the PPS allows the
  // 8x8 transform; inter macroblocks when bT8Allowed and luma is coded.
  bool bTransform8x8 = false;
  bool bT8Allowed = false;
  // I_NxN: prev_intra4x4_pred_mode_flag and rem_intra4x4_pred_mode.
  uint8_t uiPrevModeFlag[16] = {};
  uint8_t uiRemMode[16] = {};
  int32_t iI16Mode = 0;     // 0 vertical, 1 horizontal, 2 DC, 3 plane
  int32_t iChromaMode = 0;  // intra_chroma_pred_mode, 0..3
  int32_t iCbp = 0;         // luma in bits 0-3, chroma (0..2) in bits 4-5
  int32_t iQp = 0;          // luma QP of a macroblock that codes a delta
  int32_t iSub[4] = {};     // sub_mb_type: 0 8x8, 1 8x4, 2 4x8, 3 4x4
  int32_t iRef[4] = {};     // ref_idx_l0 per 8x8 quadrant
  // Motion pieces in coding order, in 4x4 block units.
  struct Piece {
    int32_t iX4 = 0, iY4 = 0, iW4 = 4, iH4 = 4;
    int32_t iMvd[2] = {};
  };
  int32_t iPieces = 0;
  Piece sPiece[16];
  // Block copy, beyond H.264 (slices begun with `block_copy` only): the
  // macroblock may predict from the picture being coded, which is one
  // more reference with the highest index (the only one in I slices). The
  // decoder must know the flag before the macroblock, so the picture coder
  // sets it for every macroblock of such a slice but the slice's first.
  // Set, it takes the skip context 11.. and the P-style mb_type in I
  // slices (clear: 24.. and the I-style type), codes the differences of
  // parts naming the current picture in whole samples (iMvd stays in
  // quarter samples, a multiple of 4), and gives each coded luma 4x4 block
  // of an inter or I_NxN macroblock a transform-skip flag.
  bool bBlockCopy = false;
  // Per 4x4 block in coding order, with bBlockCopy: iLuma[k] holds the
  // quantised residual in the transform-skip order (TransformSkipOrder)
  // instead of coefficients.
  uint8_t uiTransformSkip[16] = {};
};

// The writer reads only the blocks the coded block pattern (and type)
// codes, so a caller that writes each of those whole may reset just the
// header between macroblocks (ClearCabacMbHeader).
struct CabacMbSyntax : CabacMbHeader {
  int32_t iLuma[16][16] = {};  // 4x4 blocks; I_16x16 AC in the first 15
  int32_t iLuma8[4][64] = {};  // 8x8 blocks when bTransform8x8
  int32_t iLumaDc[16] = {};
  int32_t iChromaDc[2][4] = {};
  int32_t iChromaAc[2][4][15] = {};
};

inline void ClearCabacMbHeader(CabacMbSyntax* s) {
  static_cast<CabacMbHeader&>(*s) = CabacMbHeader{};
}

// A bin as the test-build tracer records it.
enum CabacBinKind : uint8_t {
  kCabacBinDecision = 0,
  kCabacBinBypass = 1,
  kCabacBinTerminate = 2,
};
struct CabacTracedBin {
  int32_t iCtx;  // -1 for bypass and terminate bins
  uint8_t uiBin;
  CabacBinKind eKind;
};

class CabacMbWriter {
 public:
  // Neighbour data for a picture of `mb_count` macroblocks, rows of
  // `mb_width`.
  void BeginPicture(int32_t mb_width, int32_t mb_count);
  // `num_ref_active` above 1 makes ref_idx_l0 appear. `transform8x8`: the
  // PPS's transform_8x8_mode_flag. `block_copy`: the slice codes with
  // block copy (see CabacMbSyntax::bBlockCopy); the current picture then
  // counts as one more reference, so P slices always carry ref_idx_l0.
  void BeginSlice(CabacEngine* engine,
                  bool p_slice,
                  int32_t num_ref_active,
                  bool transform8x8,
                  bool block_copy = false);
  // Writes macroblock `mb` (end_of_slice_flag 0 first unless it is the
  // slice's first). `left` and `top`: whether those neighbours are in the
  // slice. `last_qp` is the slice's running QP: a macroblock that codes no
  // delta keeps it, one that does takes s.iQp, its delta wrapped into
  // -26..25. Returns 0; ENC_RESULT_VLC_OVERFLOW when 800 bytes of room or
  // less are left after it (the caller codes it again, coarser);
  // ENC_RESULT_BUFFER_OVERFLOW when the engine ran out of room.
  int32_t WelsSpatialWriteMbSynCabac(int32_t mb,
                                     bool left,
                                     bool top,
                                     const CabacMbSyntax& s,
                                     int32_t* last_qp);
  // For the re-coding of a macroblock: the running state of the slice that
  // WelsSpatialWriteMbSynCabac moves on (the previous macroblock's delta and
  // type).
  struct SliceState {
    int32_t iPrevMb;
    bool bPrevDeltaNonZero;
  };
  SliceState SaveSliceState() const { return {prev_mb_, prev_delta_nz_}; }
  void RestoreSliceState(const SliceState& st) {
    prev_mb_ = st.iPrevMb;
    prev_delta_nz_ = st.bPrevDeltaNonZero;
  }
  // The bits a luma 4x4 block of a block-copy macroblock takes, written
  // with or without transform from the context states of `from` on an
  // engine of its own (`coded` in the order of the chosen coding), which
  // is how the coder weighs the two.
  static int32_t TrialLumaBlockBits(const CabacEngine& from,
                                    const int32_t coded[16],
                                    bool transform_skip);
  // Test builds: every bin written from now on is appended (null: none).
  void SetTrace(std::vector<CabacTracedBin>* trace) { trace_ = trace; }

 private:
  struct MbInfo {
    CabacMbType eType;
    uint8_t uiCbp;
    uint8_t uiChromaModeNz;
    uint8_t uiT8;
    uint8_t uiDcBits;       // bit 0 luma DC, 1 Cb DC, 2 Cr DC
    uint8_t uiLumaCbf[16];  // raster 4x4 positions
    uint8_t uiChromaCbf[2][4];
    uint8_t uiAbsMvd[16][2];  // raster 4x4 positions, clipped to 255
    int8_t iRef[4];
  };
  // Inline: a macroblock codes hundreds of bins.
  [[gnu::always_inline]] void Decision(int32_t ctx, uint32_t bin) {
    if (trace_) [[unlikely]]
      TraceBin(ctx, bin, kCabacBinDecision);
    CabacEncodeDecision(engine_, ctx, bin);
  }
  [[gnu::always_inline]] void Bypass(uint32_t bin) {
    if (trace_) [[unlikely]]
      TraceBin(-1, bin, kCabacBinBypass);
    CabacEncodeBypass(engine_, bin);
  }
  void TraceBin(int32_t ctx, uint32_t bin, CabacBinKind kind);
  void Terminate(uint32_t bin);
  void ExpGolombBypass(int32_t k, uint32_t value);
  const MbInfo* Left() const { return left_ < 0 ? nullptr : &info_[left_]; }
  const MbInfo* Top() const { return top_ < 0 ? nullptr : &info_[top_]; }
  bool Intra(const MbInfo& m) const {
    return m.eType == kCabacMbI4x4 || m.eType == kCabacMbI16x16;
  }
  void WriteMbType(const CabacMbSyntax& s);
  void WriteIntraModes(const CabacMbSyntax& s);
  void WriteRefs(const CabacMbSyntax& s);
  void WriteMvds(const CabacMbSyntax& s);
  void WriteMvdComponent(int32_t base, int32_t sum, int32_t d);
  void WriteCbp(const CabacMbSyntax& s);
  // mb_qp_delta against the slice's running QP `last_qp` (which takes the
  // macroblock's QP), then every residual block of the macroblock.
  void WelsWriteMbResidualCabac(const CabacMbSyntax& s, int32_t* last_qp);
  void WriteQpDelta(int32_t delta);
  void WriteResidual(const CabacMbSyntax& s);
  // One residual block: `cbf_inc` the coded_block_flag's increment (-1
  // for 8x8 blocks, which carry none). Returns whether anything was coded.
  // `ts`: -1 no transform-skip flag; 0 or 1 the flag written after a
  // coded_block_flag of 1, 1 coding the block's values without transform.
  bool WriteBlock(int32_t cat,
                  const int32_t* coef,
                  int32_t n,
                  int32_t cbf_inc,
                  int32_t ts = -1);
  // Coded-block flag increments of a luma or chroma 4x4 block and of the
  // DC blocks.
  int32_t LumaCbfInc(int32_t bx, int32_t by, bool intra) const;
  int32_t ChromaAcCbfInc(int32_t c, int32_t bx, int32_t by, bool intra) const;
  int32_t DcCbfInc(int32_t bit, bool intra) const;

  CabacEngine* engine_ = nullptr;
  std::vector<CabacTracedBin>* trace_ = nullptr;
  std::vector<MbInfo> info_;
  int32_t mb_width_ = 0;
  bool p_slice_ = false;
  int32_t num_ref_active_ = 1;
  bool transform8x8_ = false;
  bool block_copy_ = false;
  int32_t max_ref_ = 0;   // the highest ref_idx_l0 a slice may name
  bool p_style_ = false;  // the macroblock's mb_type in the P-slice code
  int32_t prev_mb_ = -1;  // previous macroblock of the slice
  bool prev_delta_nz_ = false;
  int32_t cur_ = 0, left_ = -1, top_ = -1;
};

// The context states of every slice type and QP, built on first use.
const CabacContextTable* SharedCabacContextTable();

// After the slice header: cabac_alignment_one_bit up to the byte boundary,
// the header's bytes stored, the contexts loaded and the engine started
// right behind them. 0 or ENC_RESULT_BUFFER_OVERFLOW.
int32_t StartCabacSlice(BitStreamWriter* bs,
                        CabacEngine* engine,
                        bool i_slice,
                        int32_t cabac_init_idc,
                        int32_t slice_qp);
// The end of the slice: the engine finished and the bit writer moved on
// to its end. 0 or ENC_RESULT_BUFFER_OVERFLOW.
int32_t FinishCabacSlice(BitStreamWriter* bs, CabacEngine* engine);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_CABAC_MB_WRITER_H_
