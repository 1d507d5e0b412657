#include "codec/h264/encoder/encoder_frame.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "base/rtc_base/uninitialised_allocator.h"
#include "codec/h264/encoder/adaptive_quant.h"
#include "codec/h264/encoder/cpu_features.h"
#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/encode_kernels_simd.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/inter_pred.h"
#include "codec/h264/encoder/intra_coder.h"
#include "codec/h264/encoder/long_term_refs.h"
#include "codec/h264/encoder/nal_unit.h"
#include "codec/h264/encoder/parameter_sets.h"
#include "codec/h264/encoder/paraset_strategy.h"
#include "codec/h264/encoder/prefix_nal.h"
#include "codec/h264/encoder/preprocess.h"
#include "codec/h264/encoder/rate_control_driver.h"
#include "codec/h264/encoder/reference_strategy.h"
#include "codec/h264/encoder/relabel_t0.h"
#include "codec/h264/encoder/screen_mode.h"
#include "codec/h264/encoder/slice_balance.h"
#include "codec/h264/encoder/slice_segment.h"
#include "codec/h264/encoder/slice_tasks.h"
#include "codec/h264/encoder/slice_threads.h"
#include "codec/h264/encoder/thread_pool.h"
#include "codec/h264/encoder/video_processing.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

// Bytes left uninitialised when a vector grows: the frame buffers below
// are sized for the worst case, and filling them would touch every page of
// megabytes that a picture mostly never writes.
using ByteBuffer = webrtc::UninitialisedBytes;

struct SFrameCoderState {
  IntraPlanes src;
  IntraPlanes rec;
  IntraPictureCoder coder;
  std::vector<int16_t> slice_of_mb;
  ByteBuffer raw;  // RBSP of every NAL unit of the frame (written first)
  ByteBuffer out;  // their Annex B form, handed out
  std::vector<NalUnitRecord> nals;
  std::vector<int32_t> nal_len;
  bool dumped = false;  // later frames append to the dump
  // Short-term references, newest first, each with its half-sample
  // planes; `spares` recycles dropped ones' buffers (with temporal layers
  // a layer-0 picture drops several at once, and new planes of a large
  // picture cost their page faults again).
  std::vector<RefPicture> refs;
  std::vector<RefPicture> longs;  // long-term references, newest first
  std::vector<RefPicture> spares;
  HalfSampleScratch half_sample_scratch;
  // The reference the picture being coded becomes, when the slice tasks
  // write its half-sample rows as they filter; `next_ready` once they
  // wrote them all.
  RefPicture next;
  bool next_ready = false;
  int32_t next_ref_id = 1;
  IntraPlanes prev_src;  // the source of the frame before, for the analyses
  // Adaptive quantisation's figures for each macroblock, when measured
  // with the source's rows.
  std::vector<double> aq_energies;
  // The statistics and background pass made with the source's rows,
  // against the newest reference.
  std::vector<int32_t> early_sad8x8;
  std::vector<uint8_t> early_background;
  // The last scene-change result: its global vector is the next one's
  // first guess.
  SSceneChangeResult last_scene{};
  // The slice threads' buffers and tasks (a reference on the process-wide
  // pool among them), made for the base layer's state and shared by all.
  SSliceThreading* mt = nullptr;
  // Fixed slices one a thread: what each cost in the last picture.
  std::vector<SSliceLoad> slice_loads;
  // The next spatial layer's buffers: simulcast layers keep their own
  // references, numbering and dump.
  std::unique_ptr<SFrameCoderState> upper;
  // Screen content: the analysis and the references' records.
  std::unique_ptr<ScreenMode> screen;
  // How the layer keeps its references; made again when the usage or the
  // link changes.
  std::unique_ptr<IWelsReferenceStrategy> ref_strategy;
  // Per slice of the picture, where its header put the reference marking
  // and where it ended; the payloads of a picture moved to temporal layer 0.
  std::vector<SSliceBitMarks> marks;
  std::vector<uint8_t> relabelled;
  // The base layer's state only: a frame of several layers, gathered
  // (each layer codes into its own `out`).
  ByteBuffer frame;
  ~SFrameCoderState() { ReleaseMtResource(&mt); }
};

namespace {

// 720p: up to here the picture analyses run on the calling thread.
constexpr int32_t kAnalysesOnCallerMaxMbs = 80 * 45;

// Room for a worst-case macroblock of CAVLC levels with the retry margin,
// plus the headers of every slice.
size_t RawCapacity(int32_t mbs, int32_t slices) {
  return static_cast<size_t>(mbs) * 1600 + static_cast<size_t>(slices) * 64 +
         4096;
}

SFrameCoderState* StateFor(EncoderContext* ctx,
                           int32_t did,
                           int32_t mb_w,
                           int32_t mb_h,
                           int32_t slices) {
  if (ctx->bFailFrameAllocForTesting) {
    ctx->bFailFrameAllocForTesting = false;
    return nullptr;
  }
  auto* s = reinterpret_cast<SFrameCoderState*>(ctx->pFrameCoder);
  if (!s) {
    s = new (std::nothrow) SFrameCoderState;
    if (!s)
      return nullptr;
    ctx->pFrameCoder = s;
  }
  for (int32_t i = 0; i < did; ++i) {
    if (!s->upper)
      s->upper.reset(new (std::nothrow) SFrameCoderState);
    if (!s->upper)
      return nullptr;
    s = s->upper.get();
  }
  try {
    // Each is checked alone: the reconstruction swaps planes with the
    // references, which may hold none yet, and `src` with the source before.
    // Neither is filled: the source rows are copied in whole (edge
    // repeated) before the first analysis reads them, and every
    // macroblock's reconstruction is written before a neighbour, the loop
    // filter or a later picture reads it, as the recycled planes of
    // dropped references already rely on.
    for (IntraPlanes* planes : {&s->src, &s->rec}) {
      if (planes->iMbWidth == mb_w && planes->iMbHeight == mb_h)
        continue;
      planes->ResizeUnfilled(mb_w, mb_h);
      if (ctx->bJunkUnfilledPlanesForTesting) {
        std::fill(planes->y.begin(), planes->y.end(), 0x5A);
        std::fill(planes->u.begin(), planes->u.end(), 0xA5);
        std::fill(planes->v.begin(), planes->v.end(), 0x3C);
      }
    }
    // Room for every spare up front: dropping a reference never allocates.
    s->spares.reserve(static_cast<size_t>(kMaxShortTermRefs));
    const size_t cap = RawCapacity(mb_w * mb_h, slices);
    if (s->raw.size() < cap) {
      s->raw.resize(cap);
      s->out.resize(cap + cap / 2 + 64);
    }
    // The parameter sets (an SPS and a PPS a layer, or a listing
    // strategy's whole list), the slices with their prefixes and a filler
    // unit.
    // Each subset SPS may bring a plain twin (WriteParameterSets).
    const int32_t sets =
        std::max({2 * ctx->pSvcParam->iSpatialLayerNum,
                  ctx->iSpsNum + 2 * ctx->iSubsetSpsNum + ctx->iPpsNum, 2});
    const size_t nals =
        2 * static_cast<size_t>(slices) + 1 + static_cast<size_t>(sets);
    s->nals.resize(nals);
    s->nal_len.resize(nals);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return s;
}

// Layer `did`'s buffers when an earlier frame made them, else null.
SFrameCoderState* ExistingState(EncoderContext* ctx, int32_t did) {
  auto* s = reinterpret_cast<SFrameCoderState*>(ctx->pFrameCoder);
  for (int32_t i = 0; i < did && s; ++i)
    s = s->upper.get();
  return s;
}

// The visible picture into whole macroblocks, the edge repeated past it:
// macroblock rows r0..r1-1.
void CopySourceRows(const PictureRecord* pic,
                    int32_t w,
                    int32_t h,
                    IntraPlanes* dst,
                    int32_t r0,
                    int32_t r1) {
  const int32_t cw = w / 2, ch = h / 2;
  const int32_t ls = dst->LumaStride(), cs = dst->ChromaStride();
  const int32_t fw = dst->iMbWidth * 16;
  for (int32_t y = r0 * 16; y < r1 * 16; ++y) {
    const uint8_t* s =
        pic->pPlane[0] + std::min(y, h - 1) * pic->iPlaneStride[0];
    uint8_t* d = dst->y.data() + y * ls;
    std::memcpy(d, s, static_cast<size_t>(w));
    std::memset(d + w, s[w - 1], static_cast<size_t>(fw - w));
  }
  for (int32_t p = 1; p < 3; ++p) {
    IntraPlanes::Plane& plane = p == 1 ? dst->u : dst->v;
    for (int32_t y = r0 * 8; y < r1 * 8; ++y) {
      const uint8_t* s =
          pic->pPlane[p] + std::min(y, ch - 1) * pic->iPlaneStride[p];
      uint8_t* d = plane.data() + y * cs;
      std::memcpy(d, s, static_cast<size_t>(cw));
      std::memset(d + cw, s[cw - 1], static_cast<size_t>(fw / 2 - cw));
    }
  }
}

// The visible part of a picture as the analyses see it.
SPixMap PixMapOf(IntraPlanes* pic, int32_t w, int32_t h) {
  SPixMap m{};
  m.pPixel[0] = pic->y.data();
  m.pPixel[1] = pic->u.data();
  m.pPixel[2] = pic->v.data();
  m.iStride[0] = pic->LumaStride();
  m.iStride[1] = m.iStride[2] = pic->ChromaStride();
  m.iRectWidth = w;
  m.iRectHeight = h;
  m.eFormat = kVpFormatI420;
  return m;
}

// Simulcast layers are separate streams, each with its own SPS and PPS
// records. Scalable layers share one stream: the base layer's SPS, a
// subset SPS for each layer above it, and a PPS per layer. Which records
// those are the id strategy decided: after a re-initialisation a listing
// strategy keeps the sets already sent first and places changed ones
// after them.
bool Simulcast(const EncoderContext* ctx) {
  return ctx->pSvcParam->bSimulcastAVC && ctx->pSvcParam->iSpatialLayerNum > 1;
}

// How many references a P picture searches: what the application asked,
// where the lists are plain sliding windows, within what the SPS tells the
// decoder to hold; else one.
int32_t SearchRefCount(const SWelsSvcCodingParam* p, const SpsRecord& sps) {
  if (!SearchesSeveralRefs(*p) || p->iRefSearchNum <= 1)
    return 1;
  return std::clamp<int32_t>(
      std::min<int32_t>(p->iRefSearchNum, sps.iNumRefFrames), 1,
      IntraPictureCoder::kMaxListRefs);
}

bool Scalable(const EncoderContext* ctx) {
  return !ctx->pSvcParam->bSimulcastAVC && ctx->pSvcParam->iSpatialLayerNum > 1;
}
int32_t LayerPpsIndex(const EncoderContext* ctx, int32_t did) {
  return ctx->pDqIdcMap[did].iPpsId;
}
// The SPS part of layer `did`'s set: an enhancement layer's is in its
// subset SPS.
const SpsRecord& LayerSps(const EncoderContext* ctx, int32_t did) {
  const int32_t index = ctx->pDqIdcMap[did].iSpsId;
  return Scalable(ctx) && did > 0 ? ctx->pSubsetArray[index].sSps
                                  : ctx->pSpsArray[index];
}

// A listing strategy keeps every set it has sent under an id of its own,
// so that a receiver can hold them all; each IDR sends the whole list.
bool ListingIds(const EncoderContext* ctx) {
  return (ctx->pSvcParam->eSpsPpsIdStrategy & SPS_LISTING) != 0 &&
         !Scalable(ctx);
}

// Every SPS, then every PPS, in the list of a listing strategy.
int32_t WriteListedParameterSets(EncoderContext* ctx, SWelsNalOwner* owner) {
  IWelsParametersetStrategy* strategy = ctx->pParametersetStrategy;
  const int32_t* sps_offsets =
      strategy ? strategy->SpsIdOffsetArray(PARASET_TYPE_AVCSPS) : nullptr;
  for (int32_t i = 0; i < ctx->iSpsNum; ++i) {
    WelsLoadNal(owner, NAL_UNIT_SPS, 3);
    const int32_t rc =
        WriteSpsRbsp(&ctx->pSpsArray[i], owner->pBs, sps_offsets);
    WelsUnloadNal(owner);
    if (rc)
      return rc;
  }
  for (int32_t i = 0; i < ctx->iPpsNum; ++i) {
    WelsLoadNal(owner, NAL_UNIT_PPS, 3);
    const int32_t rc = WritePpsRbsp(&ctx->pPPSArray[i], owner->pBs, strategy);
    WelsUnloadNal(owner);
    if (rc)
      return rc;
  }
  return ENC_RESULT_OK;
}

// The parameter sets a stream starting at this picture needs: simulcast
// layer `did`'s SPS and PPS; for scalable layers, all of them at once
// (the SPS, every subset SPS, then every PPS); with a listing strategy
// the whole list. `new_ids`: an IDR's sets take the strategy's next
// stream ids (the increasing strategy gives each IDR fresh ones, so a
// receiver never mixes a set with an older one of the same id); the sets
// asked for alone show those in force.
int32_t WriteParameterSets(EncoderContext* ctx,
                           SWelsNalOwner* owner,
                           int32_t did,
                           bool new_ids) {
  if (ctx->bFailParasetWriteForTesting) {
    ctx->bFailParasetWriteForTesting = false;
    return ENC_RESULT_BUFFER_OVERFLOW;
  }
  if (ListingIds(ctx))
    return WriteListedParameterSets(ctx, owner);
  IWelsParametersetStrategy* strategy = ctx->pParametersetStrategy;
  const int32_t first = Scalable(ctx) ? 0 : did;
  const int32_t end =
      Scalable(ctx) ? ctx->pSvcParam->iSpatialLayerNum : did + 1;
  for (int32_t d = first; d < end; ++d) {
    const bool subset = Scalable(ctx) && d > 0;
    const int32_t* sps_offsets =
        strategy ? strategy->SpsIdOffsetArray(subset ? PARASET_TYPE_SUBSETSPS
                                                     : PARASET_TYPE_AVCSPS)
                 : nullptr;
    const int32_t index = ctx->pDqIdcMap[d].iSpsId;
    if (strategy && new_ids)
      strategy->AssignStreamId(
          static_cast<uint32_t>(index),
          subset ? PARASET_TYPE_SUBSETSPS : PARASET_TYPE_AVCSPS);
    WelsLoadNal(owner, subset ? NAL_UNIT_SUBSET_SPS : NAL_UNIT_SPS, 3);
    int32_t rc =
        subset ? WriteSubsetSpsRbsp(&ctx->pSubsetArray[index], owner->pBs,
                                    sps_offsets)
               : WriteSpsRbsp(&ctx->pSpsArray[index], owner->pBs, sps_offsets);
    WelsUnloadNal(owner);
    if (rc)
      return rc;
    // A decoder of the base layer alone skips subset SPSs but reads every
    // PPS, and refuses one whose SPS id it has not seen. An enhancement
    // layer's subset SPS whose id no plain SPS has goes out a second time
    // as a plain SPS of that id. The base layer never refers to it, and a
    // scalable decoder keeps plain and subset SPSs apart.
    if (subset) {
      const SpsRecord& twin = ctx->pSubsetArray[index].sSps;
      const int32_t* avc_offsets =
          strategy ? strategy->SpsIdOffsetArray(PARASET_TYPE_AVCSPS) : nullptr;
      const SpsRecord& base = ctx->pSpsArray[ctx->pDqIdcMap[0].iSpsId];
      const auto written = [](const SpsRecord& r, const int32_t* offsets) {
        return r.uiSpsId + (offsets && r.uiSpsId < kMaxSpatialLayerNum
                                ? offsets[r.uiSpsId]
                                : 0);
      };
      if (written(twin, sps_offsets) != written(base, avc_offsets)) {
        WelsLoadNal(owner, NAL_UNIT_SPS, 3);
        rc = WriteSpsRbsp(&twin, owner->pBs, sps_offsets);
        WelsUnloadNal(owner);
        if (rc)
          return rc;
      }
    }
  }
  for (int32_t d = first; d < end; ++d) {
    const int32_t index = LayerPpsIndex(ctx, d);
    if (strategy && new_ids)
      strategy->AssignStreamId(static_cast<uint32_t>(index), PARASET_TYPE_PPS);
    WelsLoadNal(owner, NAL_UNIT_PPS, 3);
    const int32_t rc =
        WritePpsRbsp(&ctx->pPPSArray[index], owner->pBs, strategy);
    WelsUnloadNal(owner);
    if (rc)
      return rc;
  }
  return ENC_RESULT_OK;
}

// Annex B bytes of nals [first, last) appended at `*pos`, prefix units with
// the layer fields `ext`; 0 or ENC_RESULT_BUFFER_OVERFLOW.
int32_t EmitNals(SFrameCoderState* s,
                 int32_t first,
                 int32_t last,
                 int32_t* pos,
                 const SNalHeaderExt* ext = nullptr) {
  for (int32_t i = first; i < last; ++i) {
    int32_t len = 0;
    const int32_t room = static_cast<int32_t>(s->out.size()) - *pos;
    const bool extended = s->nals[i].iNalType == NAL_UNIT_PREFIX ||
                          s->nals[i].iNalType == NAL_UNIT_CODED_SLICE_EXT;
    if (WelsEncodeNal(&s->nals[i], extended ? ext : nullptr, room,
                      s->out.data() + *pos, &len) != 0)
      return ENC_RESULT_BUFFER_OVERFLOW;
    s->nal_len[i] = len;
    *pos += len;
  }
  return ENC_RESULT_OK;
}

}  // namespace

float PlanePsnr(const uint8_t* a,
                const uint8_t* b,
                int32_t stride,
                int32_t w,
                int32_t h) {
  uint64_t sse = 0;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const int32_t d = a[y * stride + x] - b[y * stride + x];
      sse += static_cast<uint64_t>(d * d);
    }
  }
  if (sse == 0 || w <= 0 || h <= 0)
    return kPsnrOfIdenticalPlanes;
  const double mse = static_cast<double>(sse) / (static_cast<double>(w) * h);
  return static_cast<float>(10.0 * std::log10(255.0 * 255.0 / mse));
}

// The dump shows what was streamed: it is the user's alone (0600), and a
// link or anything but a regular file at its name is refused, not followed.
static FILE* OpenReconstructionDump(const char* name, bool append) {
  const int fd = open(name,
                      (append ? O_RDWR : O_WRONLY | O_CREAT | O_TRUNC) |
                          O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                      0600);
  if (fd < 0)
    return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  if (st.st_mode & 077)
    fchmod(fd, 0600);
  FILE* f = fdopen(fd, append ? "r+b" : "wb");
  if (!f)
    close(fd);
  return f;
}

void DumpReconstruction(const SLogContext* log,
                        const IntraPlanes& rec,
                        const SpsRecord& sps,
                        const char* name,
                        bool append) {
  // A file removed since the last frame is made again rather than lost.
  FILE* f = append ? OpenReconstructionDump(name, /*append=*/true) : nullptr;
  if (f)
    std::fseek(f, 0, SEEK_END);
  else
    f = OpenReconstructionDump(name, /*append=*/false);
  if (!f) {
    WelsLog(log, WELS_LOG_WARNING, "DumpReconstructedPicture(), cannot open %s",
            name);
    return;
  }
  const int32_t crop_l = sps.bFrameCropping ? sps.iCropLeft : 0;
  const int32_t crop_r = sps.bFrameCropping ? sps.iCropRight : 0;
  const int32_t crop_t = sps.bFrameCropping ? sps.iCropTop : 0;
  const int32_t crop_b = sps.bFrameCropping ? sps.iCropBottom : 0;
  const int32_t w = rec.iMbWidth * 16 - 2 * (crop_l + crop_r);
  const int32_t h = rec.iMbHeight * 16 - 2 * (crop_t + crop_b);
  bool ok = true;
  for (int32_t y = 0; y < h && ok; ++y) {
    ok = std::fwrite(
             rec.y.data() + (y + 2 * crop_t) * rec.LumaStride() + 2 * crop_l, 1,
             static_cast<size_t>(w), f) == static_cast<size_t>(w);
  }
  for (const IntraPlanes::Plane* plane : {&rec.u, &rec.v}) {
    for (int32_t y = 0; y < h / 2 && ok; ++y) {
      ok = std::fwrite(
               plane->data() + (y + crop_t) * rec.ChromaStride() + crop_l, 1,
               static_cast<size_t>(w / 2), f) == static_cast<size_t>(w / 2);
    }
  }
  std::fclose(f);
}

IntraPictureCoder* FrameCoderForTesting(EncoderContext* ctx) {
  auto* s = reinterpret_cast<SFrameCoderState*>(ctx->pFrameCoder);
  return s ? &s->coder : nullptr;
}

SSliceThreading* SliceThreadingForTesting(EncoderContext* ctx) {
  auto* s = reinterpret_cast<SFrameCoderState*>(ctx->pFrameCoder);
  return s ? s->mt : nullptr;
}

std::vector<SSliceLoad>* SliceLoadsForTesting(EncoderContext* ctx,
                                              int32_t did) {
  SFrameCoderState* s = ExistingState(ctx, did);
  return s ? &s->slice_loads : nullptr;
}

int32_t LongTermRefCount(EncoderContext* ctx, int32_t did) {
  const SFrameCoderState* s = ExistingState(ctx, did);
  return s ? static_cast<int32_t>(s->longs.size()) : 0;
}

std::vector<LongTermRefInfo> LongTermRefsForTesting(EncoderContext* ctx,
                                                    int32_t did) {
  std::vector<LongTermRefInfo> out;
  if (const SFrameCoderState* s = ExistingState(ctx, did)) {
    for (const RefPicture& r : s->longs)
      out.push_back({r.iFrameNum, r.iLongTermPicNum, r.uiRecieveConfirmed});
  }
  return out;
}

const ScreenMode* ScreenModeForTesting(EncoderContext* ctx, int32_t did) {
  const SFrameCoderState* s = ExistingState(ctx, did);
  return s ? s->screen.get() : nullptr;
}

int32_t ReferenceCountForTesting(EncoderContext* ctx) {
  auto* s = reinterpret_cast<SFrameCoderState*>(ctx->pFrameCoder);
  return s ? static_cast<int32_t>(s->refs.size()) : 0;
}

std::vector<uint8_t> ReferenceSkipsForTesting(EncoderContext* ctx) {
  auto* s = reinterpret_cast<SFrameCoderState*>(ctx->pFrameCoder);
  return s && !s->refs.empty() ? s->refs.front().mb_skipped
                               : std::vector<uint8_t>{};
}

std::vector<uint8_t> ReferencePlanesForTesting(EncoderContext* ctx) {
  auto* s = reinterpret_cast<SFrameCoderState*>(ctx->pFrameCoder);
  std::vector<uint8_t> out;
  if (!s || s->refs.empty())
    return out;
  const RefPicture& r = s->refs.front();
  for (const RefPicture::Plane* p : {&r.full, &r.half_h, &r.half_v, &r.half_hv})
    out.insert(out.end(), p->begin(), p->end());
  return out;
}

void FreeFrameCoderState(EncoderContext* ctx) {
  delete reinterpret_cast<SFrameCoderState*>(ctx->pFrameCoder);
  ctx->pFrameCoder = nullptr;
}

void AdvanceFrameNumbering(SDependencyLayerState* st) {
  st->iFrameNum = (st->iFrameNum + 1) & 0x7fff;
  st->iPoc = (st->iPoc + 2) & 0xffff;
}

int32_t PictureNalRefIdc(bool idr, int32_t tid, int32_t stages) {
  if (idr || tid == 0)
    return 3;
  if (tid == stages)
    return 0;
  return tid + 1 == stages ? 1 : 3;
}

int32_t AbsDiffPicNumMinus1(int32_t cur, int32_t ref, int32_t log2_max) {
  const int32_t v = cur - ref - 1;
  return v < 0 ? v + (1 << log2_max) : v;
}

void ResetFrameNumbering(SDependencyLayerState* st) {
  st->iFrameNum = 0;
  st->iPoc = 0;
}

int32_t WelsEncoderEncodeParameterSets(EncoderContext* ctx,
                                       SFrameBSInfo* info) {
  DqLayer* layer = ctx->ppDqLayerList[0];
  // Simulcast: every layer's sets, so that any of the streams can start
  // (a listing strategy's list holds them all).
  const int32_t layers =
      Simulcast(ctx) && !ListingIds(ctx) ? ctx->pSvcParam->iSpatialLayerNum : 1;
  SFrameCoderState* s =
      StateFor(ctx, 0, layer->iMbWidth, layer->iMbHeight, layers);
  if (!s)
    return ENC_RESULT_MEMORY;
  BitStreamWriter bs;
  InitBits(&bs, s->raw.data(), static_cast<int32_t>(s->raw.size()));
  SWelsNalOwner owner{s->raw.data(), &bs, s->nals.data(), 0};
  int32_t rc = ENC_RESULT_OK;
  for (int32_t d = 0; d < layers && rc == 0; ++d)
    rc = WriteParameterSets(ctx, &owner, d, false);
  // Every SPS, then every PPS.
  std::stable_partition(
      s->nals.data(), s->nals.data() + owner.iNalIndex,
      [](const NalUnitRecord& n) { return n.iNalType == NAL_UNIT_SPS; });
  int32_t pos = 0;
  if (rc == 0)
    rc = EmitNals(s, 0, owner.iNalIndex, &pos);
  if (rc)
    return rc;
  std::memset(info, 0, sizeof(*info));
  info->iLayerNum = 1;
  SLayerBSInfo& l = info->sLayerInfo[0];
  l.uiLayerType = 0;
  l.eFrameType = videoFrameTypeNone;
  l.iNalCount = owner.iNalIndex;
  l.pNalLengthInByte = s->nal_len.data();
  l.pBsBuf = s->out.data();
  info->iFrameSizeInBytes = pos;
  return ENC_RESULT_OK;
}

namespace {

// Macroblock rows r0..r1-1 of a picture.
SPixMap RowBand(SPixMap b, int32_t r0, int32_t r1) {
  for (int32_t p = 0; p < 3; ++p)
    b.pPixel[p] += static_cast<ptrdiff_t>(r0) * (p ? 8 : 16) * b.iStride[p];
  b.iRectHeight = std::min(b.iRectHeight, r1 * 16) - r0 * 16;
  return b;
}

// The statistics pass's 8x8 SADs (into `sad8x8`) and still macroblocks
// (into `background`), either null when not wanted, on the band of
// macroblock rows at `r0`; an analysis that refuses clears its flag.
void StatisticsBand(const SPictureAnalyses& an,
                    const SPixMap& cur,
                    const SPixMap& ref,
                    int32_t r0,
                    int32_t* sad8x8,
                    uint8_t* background,
                    std::atomic<bool>* sad_ok,
                    std::atomic<bool>* background_ok) {
  const int32_t at = r0 * ((cur.iRectWidth + 15) / 16);
  if (sad8x8) {
    SVaaStatistics band{sad8x8 + at * 4, nullptr, nullptr, nullptr};
    if (an.pfVaaStatistics(&cur, &ref, &band) != kVpOk)
      *sad_ok = false;
  }
  if (background && an.pfBackgroundDetect(&cur, &ref, background + at) != kVpOk)
    *background_ok = false;
}

// Runs a per-macroblock pass, fn(cur band, ref band, first row), over bands
// of macroblock rows of the two pictures, on the pool and the caller (one
// band without a pool). Each macroblock sees the same samples as in one
// pass over the whole picture. Bands are small, so that a helper that wakes
// late still finds some left.
template <typename Fn>
void ByRowBands(WelsCommon::CWelsThreadPool* pool,
                int32_t threads,
                const SPixMap& cur,
                const SPixMap& ref,
                const Fn& fn) {
  const int32_t rows = (cur.iRectHeight + 15) / 16;
  WelsCommon::RunRangesOnPool(
      pool, rows, pool ? 8 * threads : 1, [&](int32_t r0, int32_t r1) {
        fn(RowBand(cur, r0, r1), RowBand(ref, r0, r1), r0);
      });
}

// Fixed slices with no more slices than threads: each slice has a thread,
// so the picture is as quick as its slowest slice.
bool SlicesBalanced(const SWelsSvcCodingParam* p, const SSliceSegment& seg) {
  return seg.uiSliceMode == SM_FIXEDSLCNUM_SLICE && p->bUseLoadBalancing &&
         p->iMultipleThreadIdc > 1 && seg.iSliceCount > 1 &&
         seg.iSliceCount <= p->iMultipleThreadIdc;
}

// Moves the layer's slice boundaries when the last picture's slices took
// uneven times.
void BalanceSlices(EncoderContext* ctx,
                   int32_t did,
                   DqLayer* layer,
                   SFrameCoderState* s) {
  const SSliceSegment& seg = layer->sSliceSeg;
  const int32_t n = seg.iSliceCount;
  if (static_cast<int32_t>(s->slice_loads.size()) != n || n > kMaxThreadsNum)
    return;
  if (!(SliceTimeSpread(s->slice_loads.data(), n) > SliceBalanceThreshold(n)))
    return;
  // Rate control budgets whole groups: the slices keep to them.
  int32_t group = 0;
  if (ctx->pSvcParam->iRCMode != RC_OFF_MODE) {
    group = RcMbsPerGom(ctx, did);
    if (group <= 0) {
      WelsLog(&ctx->sLogCtx, WELS_LOG_ERROR,
              "[MT] DynamicAdjustSlicing(), invalid iNumMbInEachGom= %d from "
              "RC, iDid= %d, iCountNumMb= %d",
              group, did, seg.iCountNumMb);
      return;
    }
  }
  int32_t runs[kMaxThreadsNum];
  if (DynamicSliceRuns(s->slice_loads.data(), n, seg.iCountNumMb,
                       layer->iMbWidth, group, runs))
    ReassignSliceMbMap(layer, runs);
}

// The slice units [first, last) of a non-reference or lower-priority
// picture made reference units of priority 3; a non-reference slice's
// header takes the marking flag a reference picture's carries (sliding
// window). The new payloads go to `s->relabelled`, so that nothing changes
// unless every slice can be rewritten.
bool RelabelSlicesAsReference(SFrameCoderState* s,
                              int32_t first,
                              int32_t last,
                              int32_t old_ref_idc,
                              bool cabac) {
  if (last - first != static_cast<int32_t>(s->marks.size()))
    return false;
  size_t total = 0;
  for (int32_t i = first; i < last; ++i)
    total += static_cast<size_t>(s->nals[i].iPayloadSize) + 1;
  std::vector<int32_t> sizes;
  try {
    s->relabelled.resize(total);
    sizes.resize(static_cast<size_t>(last - first));
  } catch (const std::bad_alloc&) {
    return false;
  }
  size_t at = 0;
  for (int32_t i = first; i < last; ++i) {
    const NalUnitRecord& n = s->nals[i];
    uint8_t* dst = s->relabelled.data() + at;
    std::memcpy(dst, n.pRawData, static_cast<size_t>(n.iPayloadSize));
    int32_t len = n.iPayloadSize;
    const SSliceBitMarks& mk = s->marks[static_cast<size_t>(i - first)];
    if (old_ref_idc == 0 &&
        !InsertRefMarkingBit(dst, &len, n.iPayloadSize + 1, mk.iMarkingBit,
                             mk.iHeaderEndBit, cabac))
      return false;
    sizes[i - first] = len;
    at += static_cast<size_t>(n.iPayloadSize) + 1;
  }
  at = 0;
  for (int32_t i = first; i < last; ++i) {
    NalUnitRecord& n = s->nals[i];
    const size_t room = static_cast<size_t>(n.iPayloadSize) + 1;
    n.pRawData = s->relabelled.data() + at;
    n.iPayloadSize = sizes[i - first];
    n.uiNalRefIdc = 3;
    at += room;
  }
  return true;
}

// IDR or P for a picture that leads its frame: IDR without a usable
// reference, at the IDR period, at a scene change more than 15 P pictures
// after the last IDR (a cut within the first 16 stays P), or on request;
// an IDR taken over an existing reference is logged with its causes.
EVideoFrameType ChooseFrameType(EncoderContext* ctx,
                                const SDependencyLayerState& st,
                                bool have_ref,
                                bool idr_period,
                                bool scene_change) {
  const bool idr = !have_ref || idr_period ||
                   (scene_change && st.iPFramesSinceIdr > 15) ||
                   st.bEncCurFrmAsIdrFlag;
  if (idr && have_ref) {
    WelsLog(&ctx->sLogCtx, WELS_LOG_WARNING,
            "encoding videoFrameTypeIDR due to ( bIdrPeriodFlag %d, "
            "bSceneChangeFlag %d, bEncCurFrmAsIdrFlag %d )",
            idr_period ? 1 : 0, scene_change ? 1 : 0,
            st.bEncCurFrmAsIdrFlag ? 1 : 0);
  }
  return idr ? videoFrameTypeIDR : videoFrameTypeP;
}

// What the first coded layer of a scalable frame decided for the layers
// above it: one access unit, so an IDR is an IDR in every layer.
struct SScalableFrame {
  bool bCoded = false;  // a layer of this frame has been coded
  bool bIdr = false;
  // The frame's highest layer and its picture, on which the cut is judged.
  int32_t iTopDid = -1;
  const PictureRecord* pTopPic = nullptr;
};

// One spatial layer's picture into records appended to `info`; `last` is
// the frame's last layer, which moves the frame's coding position on.
// `*skipped` tells that rate control dropped the picture.
int32_t EncodeSpatialLayer(EncoderContext* ctx,
                           SFrameBSInfo* info,
                           const SSourcePicture* src,
                           int32_t did,
                           const PictureRecord* pic,
                           bool last,
                           SScalableFrame* scalable,
                           bool* skipped) {
  SWelsSvcCodingParam* p = ctx->pSvcParam;
  SDependencyLayerState* st = &p->sLayerStates[did];
  SFrameCoderState* prior = ExistingState(ctx, did);
  // References of another picture size (never expected within one
  // initialisation) are not used: the frame becomes an IDR.
  const DqLayer* coded = ctx->ppDqLayerList[did];
  const bool have_ref = prior && !prior->refs.empty() &&
                        prior->refs[0].planes.iMbWidth == coded->iMbWidth &&
                        prior->refs[0].planes.iMbHeight == coded->iMbHeight;
  const uint32_t gop = std::max<uint32_t>(1, p->uiGopSize);
  const int32_t gop_pos =
      static_cast<int32_t>(static_cast<uint32_t>(st->iFrameIndex) % gop);
  const bool idr_period =
      p->uiIntraPeriod == 1 ||
      (p->uiIntraPeriod > 0 &&
       static_cast<uint32_t>(st->iFrameIndex) % p->uiIntraPeriod == 0) ||
      (ctx->pVaa && ctx->pVaa->bIdrPeriodFlag);
  DqLayer* layer = ctx->ppDqLayerList[did];
  const int32_t mb_w = layer->iMbWidth, mb_h = layer->iMbHeight;
  const int32_t mbs = mb_w * mb_h;
  const SSliceSegment& seg = layer->sSliceSeg;
  // Size-limited slicing opens slices while coding: up to one a macroblock.
  const bool size_limited = seg.uiSliceMode == SM_SIZELIMITED_SLICE;
  const int32_t slices = size_limited ? mbs : std::max(seg.iSliceCount, 1);
  SFrameCoderState* s = StateFor(ctx, did, mb_w, mb_h, slices);
  if (!s || !pic)
    return ENC_RESULT_MEMORY;
  const bool balanced = SlicesBalanced(p, seg);
  if (balanced)
    BalanceSlices(ctx, did, layer, s);
  else
    s->slice_loads.clear();
  if (size_limited)
    s->slice_of_mb.assign(static_cast<size_t>(mbs), 0);
  else
    s->slice_of_mb.assign(seg.pOverallMbMap, seg.pOverallMbMap + mbs);
  const bool prev_ok =
      s->prev_src.iMbWidth == mb_w && s->prev_src.iMbHeight == mb_h && have_ref;
  SPixMap cur_map = PixMapOf(&s->src, st->iActualWidth, st->iActualHeight);
  SPixMap prev_map =
      PixMapOf(&s->prev_src, st->iActualWidth, st->iActualHeight);

  // Several slices and threads: the slices are tasks on the shared pool,
  // whose thread count the first encoder to use it sets.
  const int32_t threads = p->iMultipleThreadIdc;
  auto* base = reinterpret_cast<SFrameCoderState*>(ctx->pFrameCoder);
  if (threads > 1 && slices > 1 && !base->mt) {
    if (RequestMtResource(&base->mt, &ctx->sLogCtx, threads,
                          p->iSpatialLayerNum) != 0) {
      WelsLog(&ctx->sLogCtx, WELS_LOG_WARNING,
              "RequestMemorySvc(), RequestMtResource failed!");
      // The slices are coded on this thread instead.
      ReleaseMtResource(&base->mt);
    }
  }
  CWelsTaskManage* tasks = base->mt ? base->mt->pTaskManage : nullptr;
  const bool threaded = tasks && threads > 1 && slices > 1;
  // The passes over the whole picture share their rows out over the
  // slices' threads.
  WelsCommon::CWelsThreadPool* const pool =
      threaded && !ctx->bPicturePassesOnCallerForTesting ? tasks->Pool()
                                                         : nullptr;
  const int32_t pool_threads = pool ? tasks->GetThreadPoolThreadNum() : 1;
  // The analyses before the slices (scene change, statistics and
  // background, complexity, adaptive quantisation) take a few tenths of a
  // millisecond each up to 720p; shared with a helper that has to be woken
  // for each they took longer than on this thread alone, so there they
  // stay here.
  WelsCommon::CWelsThreadPool* const analysis_pool =
      mbs <= kAnalysesOnCallerMaxMbs && !ctx->bAnalysesOnPoolForTesting
          ? nullptr
          : pool;
  const int32_t analysis_threads = analysis_pool ? pool_threads : 1;
  // Adaptive quantisation's macroblocks need only the source and the one
  // before it: on threads they are measured with the rows just copied,
  // while those are in the cache, and rate control is left the means.
  SAdaptiveQuantAnalysis aq_pre{};
  bool aq_pre_on = false;
  if (pool && RcAqSettings(ctx, mbs, &aq_pre)) {
    try {
      s->aq_energies.resize(static_cast<size_t>(mbs) * 3);
      aq_pre_on = true;
    } catch (const std::bad_alloc&) {
      // measured by rate control instead
    }
  }
  std::atomic<bool> aq_pre_ok{true};
  // The statistics and background pass (below, once the reference is
  // known) against the newest reference, made here with the rows too: it
  // is kept when that is the reference the picture searches.
  const SPictureAnalyses& an = ctx->pAnalysesForTesting
                                   ? *ctx->pAnalysesForTesting
                                   : kOwnPictureAnalyses;
  // The per-macroblock statistics serve adaptive quantisation and the
  // background decision; with both off nothing asks for them and the
  // pass is not made (the partition hint then measures for itself).
  const bool vaa = (p->bEnableBackgroundDetection || p->bEnableAdaptiveQuant) &&
                   ctx->pVaa && ctx->pVaa->pSad8x8;
  // Still macroblocks: those the reference already shows as the source
  // is now. Compared with the reference itself, not the previous source,
  // so that slow change never piles up behind skipped macroblocks.
  const bool background = p->bEnableBackgroundDetection && ctx->pVaa &&
                          ctx->pVaa->pVaaBackgroundMbFlag;
  const IntraPlanes* early_ref =
      pool && (vaa || background) && have_ref && s == prior ? &s->refs[0].planes
                                                            : nullptr;
  if (early_ref) {
    try {
      s->early_sad8x8.resize(vaa ? static_cast<size_t>(mbs) * 4 : 0);
      s->early_background.resize(background ? static_cast<size_t>(mbs) : 0);
    } catch (const std::bad_alloc&) {
      early_ref = nullptr;  // made below instead
    }
  }
  const SPixMap early_map = early_ref
                                ? PixMapOf(const_cast<IntraPlanes*>(early_ref),
                                           st->iActualWidth, st->iActualHeight)
                                : SPixMap{};
  std::atomic<bool> early_ok{true};
  // The source is read for the first time here: its rows are shared out
  // too.
  WelsCommon::RunRangesOnPool(
      pool, mb_h, pool ? 4 * pool_threads : 1, [&](int32_t r0, int32_t r1) {
        CopySourceRows(pic, st->iActualWidth, st->iActualHeight, &s->src, r0,
                       r1);
        if (aq_pre_on && AdaptiveQuantMeasureRows(
                             &cur_map, prev_ok ? &prev_map : nullptr, &aq_pre,
                             r0, r1, s->aq_energies.data()) != kVpOk)
          aq_pre_ok = false;
        if (early_ref)
          StatisticsBand(an, RowBand(cur_map, r0, r1),
                         RowBand(early_map, r0, r1), r0,
                         vaa ? s->early_sad8x8.data() : nullptr,
                         background ? s->early_background.data() : nullptr,
                         &early_ok, &early_ok);
      });

  // A scalable frame's upper layers follow its first layer's decision.
  const bool follower = scalable && scalable->bCoded;
  // Scene change, at the start of a GOP only, against the previous picture.
  // A scalable frame judges it on its top layer's picture, as simulcast's
  // top layer would: a small base picture can read fine motion as a cut,
  // and the IDR it starts costs every layer.
  SPixMap sc_cur = cur_map, sc_prev = prev_map;
  bool sc_ok = prev_ok;
  if (scalable && !follower && scalable->pTopPic && scalable->iTopDid > did) {
    const SDependencyLayerState& ts = p->sLayerStates[scalable->iTopDid];
    SFrameCoderState* top = ExistingState(ctx, scalable->iTopDid);
    const DqLayer* tl = ctx->ppDqLayerList[scalable->iTopDid];
    sc_ok = top && !top->refs.empty() &&
            top->prev_src.iMbWidth == tl->iMbWidth &&
            top->prev_src.iMbHeight == tl->iMbHeight;
    if (sc_ok) {
      sc_prev = PixMapOf(&top->prev_src, ts.iActualWidth, ts.iActualHeight);
      for (int32_t i = 0; i < 3; ++i) {
        sc_cur.pPixel[i] = scalable->pTopPic->pPlane[i];
        sc_cur.iStride[i] = scalable->pTopPic->iPlaneStride[i];
      }
      sc_cur.iRectWidth = ts.iActualWidth;
      sc_cur.iRectHeight = ts.iActualHeight;
    }
  }
  bool scene_change = false;
  int32_t scene_change_idc = 0;
  if (!follower && p->bEnableSceneChangeDetect && !idr_period &&
      !st->bEncCurFrmAsIdrFlag && gop_pos == 0 && sc_ok) {
    SSceneChangeResult sc{};
    if (SceneChangeDetectI420(&sc_cur, &sc_prev, &sc,
                              ctx->pFuncList->pfSampleSad[BLOCK_8x8],
                              analysis_pool, &s->last_scene) == kVpOk)
      scene_change = sc.eSceneChangeIdc == 2;
    s->last_scene = sc;
    scene_change_idc = sc.eSceneChangeIdc;
    if (ctx->pVaa) {
      ctx->pVaa->eSceneChangeIdc = sc.eSceneChangeIdc;
      ctx->pVaa->bSceneChangeFlag = scene_change;
    }
  }
  bool idr = follower ? scalable->bIdr || !have_ref
                      : ChooseFrameType(ctx, *st, have_ref, idr_period,
                                        scene_change) == videoFrameTypeIDR;
  const int64_t ts = static_cast<int64_t>(src->uiTimeStamp);
  if (RcFrameSkipped(ctx, ts, idr, did)) {
    // Nothing coded: the references, numbering and a pending IDR stay.
    info->uiTimeStamp = src->uiTimeStamp;
    *skipped = true;
    return ENC_RESULT_OK;
  }
  int32_t tid =
      idr ? 0
          : std::min<int32_t>(st->uiTemporalIdTable[gop_pos],
                              std::max<int32_t>(0, st->iDecompositionStages));
  const PpsRecord& pps = ctx->pPPSArray[LayerPpsIndex(ctx, did)];
  const SpsRecord& sps = LayerSps(ctx, did);
  // The long-term marking of a P picture, then its reference: a recovery
  // that finds no confirmed long-term picture makes the picture an IDR.
  SLTRState* ltr = &ctx->sLtr[did];
  LtrLayer lt;
  lt.log = &ctx->sLogCtx;
  lt.param = p;
  lt.state = st;
  lt.ltr = ltr;
  lt.shorts = &s->refs;
  lt.longs = &s->longs;
  lt.log2_max_frame_num = static_cast<int32_t>(sps.uiLog2MaxFrameNum);
  lt.frame_num = idr ? 0 : st->iFrameNum;
  lt.poc = idr ? 0 : st->iPoc;
  SRefPicMarking marking{};
  const RefPicture* ref = nullptr;
  if (!s->ref_strategy ||
      s->ref_strategy->Kind() !=
          IWelsReferenceStrategy::KindFor(p->iUsageType, p->bIsLosslessLink)) {
    s->ref_strategy =
        IWelsReferenceStrategy::Create(p->iUsageType, p->bIsLosslessLink);
    if (!s->ref_strategy)
      return ENC_RESULT_MEMORY;
  }
  IWelsReferenceStrategy* refs = s->ref_strategy.get();
  if (!idr) {
    refs->MarkPic(&lt, tid, &marking);
    ref = refs->BuildRefList(&lt, tid, s->screen.get(), s->src);
    if (!ref && p->bEnableLongTermReference) {
      WelsLog(&ctx->sLogCtx, WELS_LOG_WARNING,
              "WelsEncoderEncodeExt(), WelsBuildRefList failed for P frames, "
              "pCtx->iNumRef0= %d. ForceCodingIDR!",
              0);
      idr = true;
      tid = 0;
      lt.frame_num = 0;
      lt.poc = 0;
    }
  }
  if (idr) {
    // Both lists and the marking cycle start again; the measured feedback
    // delay stays.
    ResetLtrState(ltr);
    s->longs.clear();
    std::memset(&marking, 0, sizeof(marking));
  }
  int32_t nal_ref_idc = PictureNalRefIdc(idr, tid, st->iDecompositionStages);
  // The chroma offset the decoder reads is the PPS's: a parameter changed
  // after the PPS was made must not part the two.
  s->coder.SetKernels(ctx->pFuncList);
  s->coder.Begin(&s->src, &s->rec, &s->slice_of_mb, pps.iChromaQpIndexOffset);
  s->coder.SetTransform8x8(pps.bTransform8x8Mode != 0);
  s->coder.SetCabac(pps.bEntropyCodingMode);
  s->coder.SetFastIntra4x4(p->iComplexityMode == LOW_COMPLEXITY &&
                           (p->iUsageType == CAMERA_VIDEO_REAL_TIME ||
                            p->iUsageType == CAMERA_VIDEO_NON_REAL_TIME));
  s->coder.SetIntraSatd(p->iComplexityMode != LOW_COMPLEXITY);
  // Block copy changes the macroblock syntax of every slice, so it follows
  // the encoder's setting (validation keeps it to CABAC screen content).
  s->coder.SetBlockCopy(p->bEnableIBC && pps.bEntropyCodingMode);
  s->coder.SetSizeLimitedSlicing(&s->slice_of_mb,
                                 size_limited ? seg.uiSliceSizeConstraint : 0);

  IntraSliceHeader h;
  IWelsParametersetStrategy* strategy = ctx->pParametersetStrategy;
  h.iLog2MaxFrameNum = static_cast<int32_t>(sps.uiLog2MaxFrameNum);
  h.iLog2MaxPocLsb = static_cast<int32_t>(sps.uiLog2MaxPocLsb);
  h.bIdr = idr;
  h.iFrameNum = idr ? 0 : st->iFrameNum;
  h.iPoc = idr ? 0 : st->iPoc;
  h.iIdrPicId = st->uiIdrPicId;
  h.iNalRefIdc = nal_ref_idc;
  h.bLongTermReferenceFlag = idr && p->bEnableLongTermReference;
  h.pMarking = nal_ref_idc != 0 && marking.iCount > 0 ? &marking : nullptr;
  // The statistics pass's 8x8 SADs against the reference, when it ran.
  const int32_t* ref_sad8x8 = nullptr;
  if (!idr) {
    if (!ref) {
      WelsLog(&ctx->sLogCtx, WELS_LOG_ERROR,
              "WelsEncoderEncodeExt(), no reference for temporal id %d", tid);
      return ENC_RESULT_UNEXPECTED;
    }
    SPixMap ref_map = PixMapOf(const_cast<IntraPlanes*>(&ref->planes),
                               st->iActualWidth, st->iActualHeight);
    s->coder.SetVaaSad8x8(nullptr);
    std::atomic<bool> vaa_ok{true}, background_ok{true};
    int32_t* const sad8x8 = vaa ? ctx->pVaa->pSad8x8 : nullptr;
    uint8_t* const flags =
        background ? ctx->pVaa->pVaaBackgroundMbFlag : nullptr;
    // The same samples the early pass read: its figures stand (where an
    // analysis refused there, both are made again here).
    if (early_ref && early_ok.load() &&
        ref->planes.y.data() == early_ref->y.data() &&
        ref->planes.u.data() == early_ref->u.data() &&
        ref->planes.v.data() == early_ref->v.data()) {
      if (vaa)
        std::copy(s->early_sad8x8.begin(), s->early_sad8x8.end(), sad8x8);
      if (background)
        std::copy(s->early_background.begin(), s->early_background.end(),
                  flags);
    } else if (vaa || background) {
      // Both passes in one share-out of the rows: each band's samples are
      // read by both while they are in the cache. Only the 8x8 SADs are
      // read (by the partition hint); adaptive quantisation measures its
      // own.
      ByRowBands(analysis_pool, analysis_threads, cur_map, ref_map,
                 [&](const SPixMap& cur, const SPixMap& ref, int32_t r0) {
                   StatisticsBand(an, cur, ref, r0, sad8x8, flags, &vaa_ok,
                                  &background_ok);
                 });
    }
    if (vaa && vaa_ok.load()) {
      s->coder.SetVaaSad8x8(ctx->pVaa->pSad8x8);
      ref_sad8x8 = ctx->pVaa->pSad8x8;
    }
    if (background && background_ok.load())
      s->coder.SetBackground(ctx->pVaa->pVaaBackgroundMbFlag);
    h.bP = true;
    h.iAbsDiffPicNumMinus1 =
        AbsDiffPicNumMinus1(h.iFrameNum, ref->iFrameNum, h.iLog2MaxFrameNum);
    h.bLongTermRef = p->bEnableLongTermReference && ref->bIsLongRef;
    h.iLongTermPicNum = ref->iLongTermPicNum;
    // List 0 as the decoder builds it by default: the newest pictures
    // first, as many as asked and as the SPS lets it hold.
    const RefPicture* list[IntraPictureCoder::kMaxListRefs] = {ref};
    int32_t list_len = 1;
    const int32_t want = SearchRefCount(p, sps);
    // Long-term pictures would share the decoder's window with them.
    if (want > 1 && s->longs.empty() && !s->refs.empty() &&
        ref == &s->refs.front()) {
      for (size_t i = 1; i < s->refs.size() && list_len < want; ++i)
        list[list_len++] = &s->refs[i];
    }
    s->coder.SetReferences(list, list_len);
    s->coder.SetSearchPattern(p->iMeMethod, p->bMdFastPath);
    s->coder.SetSubPelRefine(p->iSubPelRefine);
    // Beyond the low-complexity mode the decisions weigh SATD, whatever
    // the depth of the sub-sample refinement.
    s->coder.SetSatdDecisions(p->iComplexityMode != LOW_COMPLEXITY);
    // On the fast path a co-located skip is trusted more across one or two
    // temporal layers and not at all across three.
    static constexpr float kSkipFactor[4] = {1.0f, 1.3f, 1.3f, 0.0f};
    s->coder.SetSkipThresholdFactor(
        p->bMdFastPath ? kSkipFactor[std::clamp(tid - ref->iTemporalId, 0, 3)]
                       : 1.0f);
    s->coder.SetSearchRange(ctx->iMvRange);
    s->coder.SetTemporalShift(tid != 0 ? std::max(tid - ref->iTemporalId, 0)
                                       : 0);
    s->coder.SetPartitions(true, p->iComplexityMode == LOW_COMPLEXITY,
                           p->bSubMbPartitions);
    s->coder.SetPruning(!p->bNoCoefPruning);
    s->coder.SetTrellis(
        p->bTrellis && p->iEntropyCodingModeFlag ? ctx->pFuncList : nullptr);
    s->coder.SetIntraFirst(p->iIntraModeOrder != 0);
    s->coder.SetHighQpSkip(p->bRCFastConverge && p->iMaxQp >= 51);
    s->coder.SetSadTable(ctx->pFuncList ? ctx->pFuncList->pfSampleSad
                                        : nullptr);
    s->coder.SetSatdTable(ctx->pFuncList ? ctx->pFuncList->pfSampleSatd
                                         : nullptr);
    s->coder.SetSadCrossTable(ctx->pFuncList ? ctx->pFuncList->pfSampleSadCross4
                                             : nullptr);
    s->coder.SetStepSadReuse(!ctx->bNoStepSadReuseForTesting);
    s->coder.SetIntraBound(!ctx->bNoIntraBoundForTesting);
  }
  h.iPicInitQp = pps.uiPicInitQp;
  h.bDeblockingControl = pps.bDeblockingFilterControlPresent;
  h.iDeblockIdc = layer->iLoopFilterDisableIdc;
  h.iAlphaOffsetDiv2 = layer->iLoopFilterAlphaC0Offset / 2;
  h.iBetaOffsetDiv2 = layer->iLoopFilterBetaOffset / 2;
  int32_t qp = std::clamp(p->sSpatialLayers[did].iDLayerQp, 0, 51);
  // Screen content: the scroll and the static blocks against the
  // reference's source, before rate control weighs the picture.
  ScreenMode* screen = ScreenModeFor(&s->screen, p);
  const InterMbAdvisor* screen_advisor = nullptr;
  if (screen) {
    ScreenPictureArgs sa;
    sa.pSrc = &s->src;
    sa.pRef = ref;
    sa.iMvRange = ctx->iMvRange;
    sa.bSccOpt = p->bSccOpt;
    screen_advisor = screen->BeginPicture(sa);
  }
  RcPictureSetup rc_setup;
  rc_setup.idr = idr;
  rc_setup.tid = tid;
  rc_setup.slice_of_mb = &s->slice_of_mb;
  // Size-limited slices on threads: each partition's task cuts and codes
  // its own run of macroblocks, so each keeps a budget of its own. One
  // budget for the picture would be spent by the tasks at once, in an
  // order that follows their timing.
  std::vector<int16_t> rc_partitions;
  if (threaded && size_limited) {
    rc_partitions.resize(s->slice_of_mb.size());
    FillSizeLimitedPartitions(&rc_partitions, threads);
    rc_setup.slice_of_mb = &rc_partitions;
  }
  rc_setup.scene_change_idc = scene_change_idc;
  rc_setup.did = did;
  rc_setup.aq_cur = &cur_map;
  rc_setup.aq_prev = prev_ok ? &prev_map : nullptr;
  rc_setup.pool = analysis_pool;
  if (aq_pre_on && aq_pre_ok.load()) {
    rc_setup.aq_measured = &aq_pre;
    rc_setup.aq_energies = s->aq_energies.data();
  }
  {
    SPixMap rc_ref =
        PixMapOf(ref ? const_cast<IntraPlanes*>(&ref->planes) : &s->src,
                 st->iActualWidth, st->iActualHeight);
    rc_setup.has_complexity = RcAnalyzeComplexity(
        ctx, idr, &cur_map, ref ? &rc_ref : nullptr, &rc_setup.complexity,
        analysis_pool, ref ? ref_sad8x8 : nullptr);
    // Static and scrolled blocks cost next to nothing to code.
    if (screen_advisor && rc_setup.has_complexity)
      rc_setup.complexity = screen->FrameComplexity();
  }
  s->coder.SetMbQpSource(RcPictureBegin(ctx, rc_setup, ts, &qp));
  if (screen_advisor) {
    screen->PrepareSearch(qp);
    s->coder.SetInterMbAdvisor(screen_advisor);
  }

  BitStreamWriter bs;
  InitBits(&bs, s->raw.data(), static_cast<int32_t>(s->raw.size()));
  SWelsNalOwner owner{s->raw.data(), &bs, s->nals.data(), 0};
  // A scalable frame's sets go out once, before its first layer.
  int32_t rc = idr && !follower ? WriteParameterSets(ctx, &owner, did, true)
                                : ENC_RESULT_OK;
  // A receiver that lost the PPS asked for it again.
  if (rc == 0 && !idr && ctx->iResolutionChangeState == 2) {
    WelsLoadNal(&owner, NAL_UNIT_PPS, 3);
    rc = WritePpsRbsp(&ctx->pPPSArray[LayerPpsIndex(ctx, did)], owner.pBs,
                      strategy);
    WelsUnloadNal(&owner);
  }
  if (rc) {
    WelsLog(&ctx->sLogCtx, WELS_LOG_ERROR,
            "WelsEncoderEncodeExt(), parameter sets not written (%d)", rc);
    return rc;
  }
  const int32_t param_nals = owner.iNalIndex;
  // The slices name the PPS by the id it went out under.
  h.iPpsId = static_cast<int32_t>(pps.uiPpsId) +
             (strategy ? strategy->PpsIdOffset(pps.uiPpsId) : 0);
  ctx->iCurPpsId = h.iPpsId;
  s->marks.clear();
  // An enhancement layer's slices carry the layer fields in their header
  // (the IDR flag among them); a plain decoder skips them.
  const int32_t nal_type = Scalable(ctx) && did > 0 ? NAL_UNIT_CODED_SLICE_EXT
                           : idr                    ? NAL_UNIT_CODED_SLICE_IDR
                                                    : NAL_UNIT_CODED_SLICE;
  // Fixed slices on threads run the loop filter in their tasks.
  bool filtered = false;
  s->next_ready = false;
  // A reference picture filtered in the tasks gets its half-sample rows
  // there too, each run as soon as no later slice's filter can change it.
  const bool rows_in_tasks = threaded && !size_limited &&
                             !ctx->bPicturePassesOnCallerForTesting &&
                             nal_ref_idc != 0;
  if (threaded) {
    SHalfSampleJob& half = tasks->Job(did).half;
    half = SHalfSampleJob{};
    if (rows_in_tasks) {
      if (s->next.full.empty() && !s->spares.empty()) {
        s->next = std::move(s->spares.back());
        s->spares.pop_back();
      }
      SizeHalfSamplePlanes(s->rec, &s->next);
      half.ref = &s->next;
      half.rec = &s->rec;
      half.rows = HalfSampleRowsFor(ctx->uiCpuFlags);
      half.scratch = &s->half_sample_scratch;
    }
    int32_t coded = 0;
    std::vector<uint32_t> slice_us;
    const int32_t at = BsGetBytePos(&bs);
    const int32_t room = static_cast<int32_t>(s->raw.size()) - at;
    rc = size_limited
             ? CodeSizeLimitedOnPool(
                   tasks, did, &s->coder, h, qp, &s->slice_of_mb, threads,
                   seg.uiSliceSizeConstraint, s->raw.data() + at, room,
                   &s->nals[owner.iNalIndex], nal_type, nal_ref_idc, &coded)
             : CodeSlicesOnPool(
                   tasks, did, &s->coder, h, qp, s->slice_of_mb,
                   s->raw.data() + at, room, &s->nals[owner.iNalIndex],
                   nal_type, nal_ref_idc, &coded,
                   balanced ? &slice_us : nullptr, &s->marks,
                   ctx->bPicturePassesOnCallerForTesting ? nullptr : &filtered);
    if (balanced && rc == 0 && coded == seg.iSliceCount) {
      s->slice_loads.assign(static_cast<size_t>(coded), SSliceLoad{});
      for (int32_t mb = 0; mb < mbs; ++mb) {
        const int32_t k = s->slice_of_mb[mb];
        if (k >= 0 && k < coded)
          ++s->slice_loads[k].iMbCount;
      }
      for (int32_t i = 0; i < coded; ++i)
        s->slice_loads[i].uiConsumeTimeUs = slice_us[i];
      ComputeSliceComplexity(s->slice_loads.data(), coded);
    }
    s->next_ready = filtered && half.ref &&
                    half.built == static_cast<int32_t>(s->next.full.size()) /
                                      std::max(s->next.iStride, 1);
    half = SHalfSampleJob{};
    owner.iNalIndex += coded;
    if (coded > 0) {
      // Later writes go after the last slice.
      const NalUnitRecord& last = s->nals[owner.iNalIndex - 1];
      bs.pCurBuf = last.pRawData + last.iPayloadSize;
    }
  }
  for (int32_t mb = 0; !threaded && mb < mbs && rc == 0; ++mb) {
    if (mb > 0 && s->slice_of_mb[mb] == s->slice_of_mb[mb - 1])
      continue;
    h.iFirstMb = mb;
    WelsLoadNal(&owner, nal_type, nal_ref_idc);
    rc = s->coder.WelsCodeOneSlice(h, qp, &bs);
    WelsUnloadNal(&owner);
    s->marks.push_back(
        {s->coder.MarkingBitPosition(), s->coder.HeaderEndBitPosition()});
  }
  if (rc == 0 && BaseLayerNeedsPrefixNal(p, did))
    rc = InsertPrefixNals(&owner, param_nals, nal_ref_idc, idr);
  if (rc) {
    WelsLog(&ctx->sLogCtx, WELS_LOG_ERROR,
            "WelsEncoderEncodeExt(), slice coding failed (%d)", rc);
    return rc;
  }
  if (!filtered)
    s->coder.DeblockPicture(h, pool);
  if (p->bEnableReconDump) {
    char name[256];
    if (st->szReconFileName[0])
      std::snprintf(name, sizeof(name), "%s", st->szReconFileName);
    else
      std::snprintf(name, sizeof(name), "rec%d.yuv", did);
    DumpReconstruction(&ctx->sLogCtx, s->rec, sps, name, s->dumped);
    s->dumped = true;
  }

  s->coder.SetMbQpSource(nullptr);

  // A prefix carries the base layer's fields; a non-reference picture's
  // may be dropped with it. An enhancement layer's slices are never marked
  // discardable.
  SNalHeaderExt ext{idr, static_cast<uint8_t>(did), static_cast<uint8_t>(tid),
                    nal_ref_idc == 0 && BaseLayerNeedsPrefixNal(p, did)};
  int32_t pos = 0;
  rc = EmitNals(s, 0, owner.iNalIndex, &pos, &ext);
  if (rc)
    return rc;
  int32_t param_bytes = 0;
  for (int32_t i = 0; i < param_nals; ++i)
    param_bytes += s->nal_len[i];

  // An upper temporal layer's picture that cost far more than its budget
  // and than the last picture below the top layer (a cut, which the
  // scene-change check at GOP starts cannot see) is worth keeping: it moves
  // to temporal layer 0 as coded and becomes a reference. One slice, or
  // fixed or raster slices on threads (slice sizes are free there); never
  // a scalable layer, whose temporal id its access unit shares, nor a
  // picture that would have carried marking operations.
  const bool relabel_mode =
      seg.uiSliceMode == SM_SINGLE_SLICE || (threaded && !size_limited);
  if (p->bSceneChangeT0 && tid != 0 && !idr && ref && ref->iTemporalId == 0 &&
      p->iRCMode == RC_BITRATE_MODE && relabel_mode && !Scalable(ctx) &&
      marking.iCount == 0) {
    const int32_t target = RcLayerTargetBits(ctx, did);
    const int32_t bytes = pos - param_bytes;
    if (BaseLayerNeedsPrefixNal(p, did)) {
      // A prefix unit goes with every slice; it would keep the old fields.
      if (threaded)
        WelsLog(&ctx->sLogCtx, WELS_LOG_ERROR,
                "pSliceBs->iNalIndex = %d, >1, cannot be changed to t0", 2);
    } else if (target < ctx->iRefTargetBits[did] &&
               bytes > ctx->iRefActualBytes[did] &&
               static_cast<int64_t>(target) * 3 / 16 < bytes &&
               RelabelSlicesAsReference(s, param_nals, owner.iNalIndex,
                                        nal_ref_idc, pps.bEntropyCodingMode)) {
      WelsLog(&ctx->sLogCtx, WELS_LOG_WARNING,
              "targetBits %d < RefTargetBits %d, && actBits %d > refActBits "
              "%d, && actBits>1.5 targetBits changed t%d to t0",
              target, ctx->iRefTargetBits[did], bytes * 8,
              ctx->iRefActualBytes[did] * 8, tid);
      tid = 0;
      nal_ref_idc = 3;
      st->iFrameIndex = 0;  // the temporal pattern starts again after it
      ext.uiTemporalId = 0;
      ext.bDiscardableFlag = false;
      pos = 0;
      rc = EmitNals(s, 0, owner.iNalIndex, &pos, &ext);
      if (rc)
        return rc;
      RcRestartLayerVGop(ctx, did);
    }
  }
  // What a picture below the top temporal layer was allowed and took.
  if (tid != st->iHighestTemporalId) {
    ctx->iRefTargetBits[did] = RcLayerTargetBits(ctx, did);
    ctx->iRefActualBytes[did] = pos - param_bytes;
  }
  // Rate control learns what the picture cost; below its budget it may ask
  // for filler, written as far as the output has room (the rest stays
  // owed, never a failed frame).
  const int32_t padding = RcPictureEnd(ctx, &s->coder, pos - param_bytes, ts);
  if (padding > 0) {
    const int32_t raw_room =
        static_cast<int32_t>(s->raw.size()) - BsGetBytePos(&bs);
    const int32_t out_room =
        (static_cast<int32_t>(s->out.size()) - pos) * 3 / 4 - 16;
    const int32_t n =
        RcPaddingWritable(ctx, padding, std::min(raw_room, out_room));
    if (n > 0) {
      WelsLoadNal(&owner, NAL_UNIT_FILLER_DATA, 0);
      for (int32_t i = 0; i < n; ++i)
        BsWriteBits(&bs, 8, 0xff);
      BsRbspTrailingBits(&bs);
      WelsUnloadNal(&owner);
      rc = EmitNals(s, owner.iNalIndex - 1, owner.iNalIndex, &pos);
      if (rc)
        return rc;
    }
  }
  const EVideoFrameType type = idr ? videoFrameTypeIDR : videoFrameTypeP;

  // Simulcast gives each parameter set a record of its own, as the streams
  // are split by layer and then by record; a listing strategy's SPSs and
  // PPSs make a record each.
  const int32_t first_record = info->iLayerNum;
  int32_t layer_at = first_record;
  int32_t groups[kMaxSpatialLayerNum * 2 + 2];  // NAL units a record
  int32_t group_count = 0;
  if (ListingIds(ctx)) {
    int32_t sps_nals = 0;
    while (sps_nals < param_nals && s->nals[sps_nals].iNalType == NAL_UNIT_SPS)
      ++sps_nals;
    for (const int32_t n : {sps_nals, param_nals - sps_nals})
      if (n > 0)
        groups[group_count++] = n;
  } else if (Simulcast(ctx)) {
    for (int32_t r = 0; r < param_nals && group_count < 2 * kMaxSpatialLayerNum;
         ++r)
      groups[group_count++] = 1;
  } else if (param_nals > 0) {
    groups[group_count++] = param_nals;
  }
  for (int32_t g = 0, first = 0, at = 0; g < group_count; ++g) {
    SLayerBSInfo& ps = info->sLayerInfo[layer_at++];
    const int32_t n = groups[g];
    ps.uiSpatialId = static_cast<uint8_t>(did);
    ps.uiLayerType = 0;
    ps.eFrameType = type;
    ps.iNalCount = n;
    ps.pNalLengthInByte = s->nal_len.data() + first;
    ps.pBsBuf = s->out.data() + at;
    for (int32_t k = 0; k < n; ++k)
      at += s->nal_len[first + k];
    first += n;
  }
  SLayerBSInfo& vl = info->sLayerInfo[layer_at++];
  vl.uiSpatialId = static_cast<uint8_t>(did);
  vl.uiTemporalId = static_cast<uint8_t>(tid);
  vl.uiLayerType = 1;
  vl.eFrameType = type;
  vl.iNalCount = owner.iNalIndex - param_nals;
  vl.pNalLengthInByte = s->nal_len.data() + param_nals;
  vl.pBsBuf = s->out.data() + param_bytes;
  info->iLayerNum = layer_at;
  // Layers of one input coded as different types make a mixed frame.
  info->eFrameType = first_record > 0 && info->eFrameType != type
                         ? videoFrameTypeIPMixed
                         : type;
  info->iFrameSizeInBytes += pos;
  info->uiTimeStamp = src->uiTimeStamp;
  info->iFrameNumber = h.iFrameNum;
  info->iPicOrderCnt = h.iPoc;
  // The id of the IDR the picture belongs to, as a receiver reads it and
  // names it in its feedback (the layer's own id has moved on past it).
  info->iIdrPicId =
      idr ? h.iIdrPicId : static_cast<uint16_t>(st->uiIdrPicId - 1);
  info->bReferenced = nal_ref_idc != 0;
  bool ltr_marked = h.bLongTermReferenceFlag;
  for (int32_t i = 0; h.pMarking && i < h.pMarking->iCount && i < 4; ++i)
    ltr_marked |=
        h.pMarking->sOps[i].iType == 3 || h.pMarking->sOps[i].iType == 6;
  ctx->bLtrMarkedThisFrame[did] = ltr_marked;
  if (p->bCalcPSNR) {
    info->fPsnrY =
        PlanePsnr(s->src.y.data(), s->rec.y.data(), s->src.LumaStride(),
                  st->iActualWidth, st->iActualHeight);
    info->fPsnrU =
        PlanePsnr(s->src.u.data(), s->rec.u.data(), s->src.ChromaStride(),
                  st->iActualWidth / 2, st->iActualHeight / 2);
    info->fPsnrV =
        PlanePsnr(s->src.v.data(), s->rec.v.data(), s->src.ChromaStride(),
                  st->iActualWidth / 2, st->iActualHeight / 2);
  }

  // The reconstruction joins the references.
  if (idr)
    s->refs.clear();
  if (nal_ref_idc != 0) {
    RefPicture pic;
    if (s->next_ready) {
      pic = std::move(s->next);
      s->next = RefPicture{};
    } else if (!s->spares.empty()) {
      pic = std::move(s->spares.back());
      s->spares.pop_back();
    }
    // The reconstruction's planes move into the reference and the spare's
    // take their place: the next picture writes every sample of them
    // before reading it. Small row runs: a helper that wakes late still
    // finds some left.
    std::swap(pic.planes, s->rec);
    if (!s->next_ready)
      BuildHalfSamplePlanesInPlace(&pic, HalfSampleRowsFor(ctx->uiCpuFlags),
                                   &s->half_sample_scratch, pool,
                                   pool_threads * 8);
    pic.mc = McKernelsFor(ctx->uiCpuFlags);
    pic.iFrameNum = h.iFrameNum;
    pic.iPoc = h.iPoc;
    pic.iTemporalId = tid;
    pic.iId = s->next_ref_id++;
    pic.bP = h.bP;
    pic.bIsLongRef = false;
    pic.iLongTermPicNum = -1;
    pic.iMarkFrameNum = -1;
    pic.uiRecieveConfirmed = 0;
    const int32_t mbs = pic.planes.iMbWidth * pic.planes.iMbHeight;
    pic.mb_skipped.assign(static_cast<size_t>(mbs), 0);
    pic.mb_skip_cost.assign(static_cast<size_t>(mbs), 0);
    pic.mb_ref_qp.assign(static_cast<size_t>(mbs), 0);
    pic.mb_intra.assign(static_cast<size_t>(mbs), 0);
    const bool ref_qps =
        h.bP && ref && ref->mb_ref_qp.size() == static_cast<size_t>(mbs);
    for (int32_t mb = 0; mb < mbs; ++mb) {
      const bool in_place = s->coder.Kind(mb) == kMbSkip &&
                            s->coder.MvX(mb) == 0 && s->coder.MvY(mb) == 0;
      pic.mb_ref_qp[mb] = static_cast<int8_t>(
          in_place && ref_qps ? ref->mb_ref_qp[mb] : s->coder.MbQp(mb));
      pic.mb_intra[mb] = s->coder.Kind(mb) == kMbIntra;
    }
    if (h.bP) {
      for (int32_t mb = 0; mb < mbs; ++mb) {
        pic.mb_skipped[mb] = s->coder.Kind(mb) != kMbSkip    ? 0
                             : s->coder.IsBackgroundSkip(mb) ? 2
                                                             : 1;
        pic.mb_skip_cost[mb] = s->coder.SkipCost(mb);
      }
      pic.mb_search_mv = s->coder.SearchMvs();
    } else {
      pic.mb_search_mv.clear();
    }
    s->refs.insert(s->refs.begin(), std::move(pic));
    // Marking, feedback and stale long-term pictures, before the sliding
    // window can drop a picture marked long-term.
    refs->UpdateRefList(&lt, tid, idr);
    // A temporal-layer-0 picture is all later pictures need; the decoder's
    // sliding window over max_num_ref_frames still holds what we keep.
    // Several searched references keep as many of the newest pictures.
    const size_t keep = static_cast<size_t>(
        tid == 0 ? SearchRefCount(p, sps)
                 : std::max(kMaxShortTermRefs, SearchRefCount(p, sps)));
    while (s->refs.size() > keep) {
      if (s->spares.size() < static_cast<size_t>(kMaxShortTermRefs))
        s->spares.push_back(std::move(s->refs.back()));
      s->refs.pop_back();
    }
  }

  if (screen) {
    std::vector<int32_t> live;
    for (const RefPicture& r : s->refs)
      live.push_back(r.iId);
    for (const RefPicture& r : s->longs)
      live.push_back(r.iId);
    // The picture just coded, if it joined the references.
    const RefPicture* added = nullptr;
    for (const auto* list : {&s->refs, &s->longs})
      for (const RefPicture& r : *list)
        if (nal_ref_idc != 0 && r.iId == s->next_ref_id - 1)
          added = &r;
    refs->FinishRefListUpdate(screen, s->coder, s->src, added, live);
  }

  // The preprocessor's pictures move on: this source is now the previous
  // one, and stays in its temporal layer's slot.
  if (ctx->pVpp)
    ctx->pVpp->UpdateSpatialPictures(p, tid, did);
  // Swapped, not copied: the next frame's source overwrites every sample
  // (and is resized first if the swap left it another size).
  std::swap(s->prev_src, s->src);

  ctx->iResolutionChangeState = 0;  // any PPS asked for went out
  // Numbering for the next frame.
  if (idr) {
    ResetFrameNumbering(st);
    AdvanceFrameNumbering(st);
    st->uiIdrPicId = static_cast<uint16_t>(st->uiIdrPicId + 1);
    st->bEncCurFrmAsIdrFlag = false;
    st->iFrameIndex = 1;
    st->iPFramesSinceIdr = 0;
  } else {
    if (nal_ref_idc != 0)
      AdvanceFrameNumbering(st);
    else
      st->iPoc = (st->iPoc + 2) & 0xffff;
    ++st->iFrameIndex;
    ++st->iPFramesSinceIdr;
  }
  if (last)
    ++ctx->iCodingIndex;
  if (scalable) {
    scalable->bCoded = true;
    scalable->bIdr = idr;
  }
  return ENC_RESULT_OK;
}

}  // namespace

namespace {

// Puts a frame's records back to back, so that the first record's buffer
// holds iFrameSizeInBytes bytes of the frame. Without it the bytes after
// the base layer are whatever its buffer held before (never written), and
// a reader of the whole frame gets stale memory in place of the layers
// above.
int32_t GatherFrame(EncoderContext* ctx, SFrameBSInfo* info) {
  size_t total = 0;
  bool contiguous = true;
  for (int32_t r = 0; r < info->iLayerNum; ++r) {
    const SLayerBSInfo& l = info->sLayerInfo[r];
    if (r > 0 && l.pBsBuf != info->sLayerInfo[0].pBsBuf + total)
      contiguous = false;
    for (int32_t k = 0; k < l.iNalCount; ++k)
      total += static_cast<size_t>(l.pNalLengthInByte[k]);
  }
  if (contiguous)
    return ENC_RESULT_OK;
  auto* s = reinterpret_cast<SFrameCoderState*>(ctx->pFrameCoder);
  try {
    if (s->frame.size() < total)
      s->frame.resize(total);
  } catch (const std::bad_alloc&) {
    std::memset(info, 0, sizeof(*info));
    info->eFrameType = videoFrameTypeSkip;
    return ENC_RESULT_MEMORY;
  }
  size_t at = 0;
  for (int32_t r = 0; r < info->iLayerNum; ++r) {
    SLayerBSInfo& l = info->sLayerInfo[r];
    size_t bytes = 0;
    for (int32_t k = 0; k < l.iNalCount; ++k)
      bytes += static_cast<size_t>(l.pNalLengthInByte[k]);
    if (bytes > 0)
      std::memcpy(s->frame.data() + at, l.pBsBuf, bytes);
    l.pBsBuf = s->frame.data() + at;
    at += bytes;
  }
  return ENC_RESULT_OK;
}

}  // namespace

int32_t WelsEncoderEncodeExt(EncoderContext* ctx,
                             SFrameBSInfo* info,
                             const SSourcePicture* src) {
  if (!ctx)
    return ENC_RESULT_MEMORY;
  SWelsSvcCodingParam* p = ctx->pSvcParam;
  std::memset(info, 0, sizeof(*info));
  info->eFrameType = videoFrameTypeSkip;
  if (ctx->iFrameResultForTesting) {
    const int32_t rc = ctx->iFrameResultForTesting;
    ctx->iFrameResultForTesting = 0;
    return rc;
  }
  std::fill(std::begin(ctx->bLtrMarkedThisFrame),
            std::end(ctx->bLtrMarkedThisFrame), false);
  const int32_t pictures = ctx->pVpp->BuildSpatialPicList(ctx, src);
  if (pictures < 0)
    return ENC_RESULT_UNEXPECTED;
  SDependencyLayerState* st = &p->sLayerStates[0];
  if (Simulcast(ctx)) {
    // A simulcast layer at a lower rate has no picture at some inputs; its
    // own position still moves past them, or its later pictures would read
    // the temporal ids of the wrong positions.
    const uint32_t gop_mask = std::max<uint32_t>(1, p->uiGopSize) - 1;
    for (int32_t d = 0; d < p->iSpatialLayerNum; ++d) {
      SDependencyLayerState& ls = p->sLayerStates[d];
      const uint32_t at = static_cast<uint32_t>(ls.iFrameIndex) & gop_mask;
      if (ls.uiTemporalIdTable[at] == 255)
        ++ls.iFrameIndex;
    }
  }
  if (pictures == 0) {
    // A layer coded at a lower rate than the input codes no picture of
    // this one: a skipped frame, not a failure; the next input is the
    // next position of the temporal pattern.
    if (Scalable(ctx)) {
      for (int32_t d = 0; d < p->iSpatialLayerNum; ++d)
        ++p->sLayerStates[d].iFrameIndex;
    } else if (!Simulcast(ctx)) {
      ++st->iFrameIndex;
    }
    ++ctx->iCodingIndex;  // the preprocessor's position in the pattern
    info->uiTimeStamp = src->uiTimeStamp;
    WelsLog(&ctx->sLogCtx, WELS_LOG_DEBUG,
            "[Rc] Frame timestamp = %lld, skip one frame due to preprocessing "
            "return (temporal layer settings or else)",
            static_cast<long long>(src->uiTimeStamp));
    return ENC_RESULT_OK;
  }
  // Simulcast codes every layer the pattern has a picture for, lowest
  // first, each as a stream of its own; scalable layers likewise, as one
  // access unit; otherwise the base layer alone.
  const int32_t layers = Simulcast(ctx) || Scalable(ctx) ? pictures : 1;
  SScalableFrame scalable;
  if (Scalable(ctx) && pictures > 0) {
    scalable.iTopDid = ctx->sSpatialIndexMap[pictures - 1].iDid;
    scalable.pTopPic = ctx->sSpatialIndexMap[pictures - 1].pSrc;
  }
  bool coded[kMaxSpatialLayerNum] = {};
  for (int32_t i = 0; i < layers; ++i) {
    const SSpatialPicIndex& pic = ctx->sSpatialIndexMap[i];
    const int32_t did = Simulcast(ctx) || Scalable(ctx) ? pic.iDid : 0;
    bool skipped = false;
    const int32_t rc =
        EncodeSpatialLayer(ctx, info, src, did, pic.pSrc, i + 1 == layers,
                           Scalable(ctx) ? &scalable : nullptr, &skipped);
    // Rate control dropping a scalable frame's first layer drops the
    // frame: the layers above have no picture of it to go with.
    if (rc == 0 && skipped && Scalable(ctx) && !scalable.bCoded)
      break;
    if (rc == 0 && did >= 0 && did < kMaxSpatialLayerNum)
      coded[did] = !skipped;
    if (rc) {
      // The frame fails whole, so the application never sees the layers
      // coded before this one; their next pictures would refer to what no
      // decoder has. They start again with an IDR.
      for (int32_t j = 0; j < i; ++j)
        p->sLayerStates[ctx->sSpatialIndexMap[j].iDid].bEncCurFrmAsIdrFlag =
            true;
      std::memset(info, 0, sizeof(*info));
      info->eFrameType = videoFrameTypeSkip;
      return rc;
    }
  }
  // A scalable layer at a lower rate than the others still moves through
  // the temporal pattern with every input.
  if (Scalable(ctx) && scalable.bCoded) {
    for (int32_t d = 0; d < p->iSpatialLayerNum && d < kMaxSpatialLayerNum; ++d)
      if (!coded[d])
        ++p->sLayerStates[d].iFrameIndex;
  }
  const int32_t rc = GatherFrame(ctx, info);
  if (rc) {
    // As a failed layer above: the coded layers never reach the
    // application.
    for (int32_t j = 0; j < layers; ++j)
      p->sLayerStates[ctx->sSpatialIndexMap[j].iDid].bEncCurFrmAsIdrFlag = true;
  }
  return rc;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
