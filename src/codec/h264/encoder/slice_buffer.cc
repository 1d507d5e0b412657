/*
 * Allocates, grows and frees a layer's slice records together with three parallel arrays: record
 * pointers, first macroblocks and macroblock counts. InitSliceInLayer decides whether records own
 * their bitstream buffers and how many record buffers there are, runs InitSliceThreadInfo, then
 * sizes the arrays from the result and fills them. DynSliceRealloc grows buffer 0 through
 * ReallocateSliceList, then the arrays through ExtendLayerBuffer. The pointer list aims into the
 * record arrays, so FillLayerList has to run after one of them moves. iLayerSliceCapacity is the
 * length of the three arrays, iMaxSliceNum that of one record array.
 */
#include "codec/h264/encoder/slice_buffer.h"

#include <algorithm>
#include <cstring>

#include "codec/h264/encoder/slice_segment.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

using WelsCommon::CMemoryAlign;
using WelsCommon::WelsLog;

namespace {

// Counts the leading buffers that are set. InitSliceThreadInfo fills them from index 0 without
// gaps, so the first null ends the list.
int32_t SliceThreadCount(const DqLayer* layer) {
  int32_t n = 0;
  while (n < kMaxThreadsNum && layer->sSliceBufferInfo[n].pSliceBuffer)
    ++n;
  return n;
}

// Fresh record j of a buffer: idle ranges, its writer and buffers.
bool InitRecord(SliceRecord* s,
                int32_t index,
                BitStreamWriter* frame_writer,
                int32_t bs_size,
                bool own_bitstream,
                CMemoryAlign* ma) {
  s->iSliceIdx = index;
  s->iThreadIdx = 0;
  s->iMbCountInSlice = 0;
  s->iFirstMbInSlice = 0;
  // Set even when the record gets no buffers of its own; ReallocateSliceList reads the size for
  // new records from record 0.
  s->sSliceBs.uiSize = bs_size;
  s->sSliceBs.uiBsPos = 0;
  if (own_bitstream) {
    // Points into the record itself, so a record that is copied elsewhere needs this pointer set
    // again.
    s->pSliceBsa = &s->sBsWrite;
    // Not cleared: nothing is read from them before it is written, and
    // clearing touched every page of them (megabytes per thread at 720p)
    // before the first picture.
    s->sSliceBs.pBs = static_cast<uint8_t*>(
        ma->WelsMalloc(static_cast<size_t>(bs_size), "sSliceBs.pBs"));
    s->sSliceBs.pBsRawNal = static_cast<uint8_t*>(
        ma->WelsMalloc(static_cast<size_t>(bs_size), "sSliceBs.pBsRawNal"));
    // One of the two may have been allocated when this fails; it stays in the record for the
    // caller to release.
    return s->sSliceBs.pBs && s->sSliceBs.pBsRawNal;
  }
  s->pSliceBsa = frame_writer;
  s->sSliceBs.pBs = nullptr;
  s->sSliceBs.pBsRawNal = nullptr;
  return true;
}

void FreeRecordBuffers(SliceRecord* s, CMemoryAlign* ma) {
  ma->WelsFree(s->sSliceBs.pBs, "sSliceBs.pBs");
  s->sSliceBs.pBs = nullptr;
  ma->WelsFree(s->sSliceBs.pBsRawNal, "sSliceBs.pBsRawNal");
  s->sSliceBs.pBsRawNal = nullptr;
}

// The layer list in buffer order, at most `capacity` entries.
void FillLayerList(DqLayer* layer, int32_t capacity) {
  int32_t k = 0;
  for (int32_t t = 0; t < kMaxThreadsNum; ++t) {
    SSliceBufferInfo& info = layer->sSliceBufferInfo[t];
    for (int32_t j = 0; info.pSliceBuffer && j < info.iMaxSliceNum; ++j) {
      // The list can be shorter than the buffers together: when ExtendLayerBuffer fails, the
      // records have grown but the list has not.
      if (k == capacity)
        return;
      layer->ppSliceInLayer[k++] = &info.pSliceBuffer[j];
    }
  }
}

}  // namespace

int32_t InitSliceBufferRecords(SSliceBufferInfo* info,
                               BitStreamWriter* frame_writer,
                               int32_t count,
                               int32_t bs_size,
                               bool own_bitstream,
                               CMemoryAlign* ma) {
  // A bad size is reported as 4 and a failed allocation as 1. After a failure the records already
  // set up keep their buffers.
  if (bs_size <= 0)
    return 4;
  for (int32_t j = 0; j < count; ++j) {
    if (!InitRecord(&info->pSliceBuffer[j], j, frame_writer, bs_size,
                    own_bitstream, ma))
      return 1;
  }
  return 0;
}

int32_t InitSliceThreadInfo(EncoderContext* ctx,
                            DqLayer* layer,
                            int32_t did,
                            CMemoryAlign* ma) {
  const int32_t n = layer->iLayerSliceCapacity;
  int32_t buffers = 1;
  int32_t per_buffer = n;
  if (layer->bSliceBufferPerThread) {
    buffers = std::clamp<int32_t>(ctx->iMultipleThreadIdc, 1, kMaxThreadsNum);
    // Rounds up so the buffers together hold at least n records: 35 slices on 4 threads give 9
    // each, 36 in all.
    per_buffer = n / buffers + 1;
  }
  for (int32_t t = 0; t < kMaxThreadsNum; ++t) {
    SSliceBufferInfo& info = layer->sSliceBufferInfo[t];
    if (t >= buffers) {
      // Clears the unused entries: the null pSliceBuffer is what stops SliceThreadCount and makes
      // FreeSliceBufferList skip them.
      std::memset(&info, 0, sizeof info);
      continue;
    }
    info.iMaxSliceNum = per_buffer;
    info.iCodedSliceNum = 0;
    // Must start zeroed: FreeLayerSlices reads the buffer pointers of every record in the array,
    // including those InitRecord did not reach after a failure.
    info.pSliceBuffer = static_cast<SliceRecord*>(ma->WelsMallocz(
        sizeof(SliceRecord) * static_cast<size_t>(per_buffer), "pSliceBuffer"));
    if (!info.pSliceBuffer) {
      WelsLog(&ctx->sLogCtx, WELS_LOG_ERROR,
              "CWelsH264SVCEncoder::InitSliceThreadInfo: "
              "pSliceThreadInfo->pSliceBuffer[iIdx] is NULL");
      return 1;
    }
    const int32_t rc = InitSliceBufferRecords(
        &info, &ctx->pOut->sBsWrite, per_buffer, ctx->iSliceBufferSize[did],
        layer->bSliceOwnsBitstream, ma);
    // Nothing is released here. The buffers made so far stay attached to the layer, where
    // FreeLayerSlices finds them.
    if (rc != 0)
      return rc;
  }
  return 0;
}

int32_t FillSliceMbRanges(DqLayer* layer,
                          const SSliceArgument* arg,
                          int32_t count) {
  const int32_t w = layer->iMbWidth;
  const int32_t total = layer->iMbWidth * layer->iMbHeight;
  // In raster mode a first count of 0 means no counts are given, and each slice is then one
  // macroblock row.
  const bool explicit_counts =
      arg->uiSliceMode == SM_FIXEDSLCNUM_SLICE ||
      (arg->uiSliceMode == SM_RASTER_SLICE && arg->uiSliceMbNum[0] != 0);
  int64_t first = 0;
  // The capacity is the length of both arrays, so a larger count must not write past it.
  for (int32_t i = 0; i < count && i < layer->iLayerSliceCapacity; ++i) {
    int32_t start = 0;
    int32_t n = 0;
    switch (arg->uiSliceMode) {
      case SM_SINGLE_SLICE:
      case SM_SIZELIMITED_SLICE:
        // Every slice gets the whole picture as its range, starting at 0; these modes have no
        // fixed boundaries to set here.
        n = total;
        break;
      case SM_FIXEDSLCNUM_SLICE:
      case SM_RASTER_SLICE:
        if (explicit_counts) {
          // Only the start is checked. With 99 macroblocks and counts of 59 and 40 the slices
          // start at 0 and 59, and a third would start at 99 and fail. Entries written before the
          // failure remain.
          if (first >= total)
            return 4;
          start = static_cast<int32_t>(first);
          // uiSliceMbNum is not read from index kMaxSlicesNum on; a slice there gets a count of 0.
          n = i < kMaxSlicesNum ? static_cast<int32_t>(arg->uiSliceMbNum[i])
                                : 0;
          first += n;
        } else {
          // Row i of the picture: 11 macroblocks wide, slice 3 starts at 33 and holds 11.
          start = w * i;
          n = w;
        }
        break;
      default:
        break;
    }
    layer->pFirstMbIdxOfSlice[i] = start;
    layer->pCountMbNumInSlice[i] = n;
  }
  return 0;
}

int32_t InitSliceInLayer(EncoderContext* ctx,
                         DqLayer* layer,
                         int32_t did,
                         CMemoryAlign* ma) {
  // The initial slice count, kept because the capacity is overwritten below and only this many
  // slices get a range.
  const int32_t n = layer->iLayerSliceCapacity;
  const SSliceArgument& arg =
      ctx->pSvcParam->sSpatialLayers[did].sSliceArgument;
  const bool threads = ctx->iMultipleThreadIdc >= 2;
  // Both flags must be set before InitSliceThreadInfo, which reads them to choose the number of
  // buffers and who owns the bitstreams. A single slice writes straight to the frame writer even
  // with several threads.
  layer->bSliceOwnsBitstream = threads && arg.uiSliceMode != SM_SINGLE_SLICE;
  layer->bSliceBufferPerThread =
      threads && arg.uiSliceMode == SM_SIZELIMITED_SLICE;
  // Any failure in there comes out as 1, a bad bitstream size (4) included.
  if (InitSliceThreadInfo(ctx, layer, did, ma) != 0)
    return 1;
  int32_t capacity = 0;
  for (const SSliceBufferInfo& info : layer->sSliceBufferInfo)
    capacity += info.pSliceBuffer ? info.iMaxSliceNum : 0;
  // From here the capacity counts the records really allocated, which can exceed the initial count
  // because of the rounding per buffer, and it sizes the three arrays.
  layer->iLayerSliceCapacity = capacity;
  const size_t c = static_cast<size_t>(capacity);
  layer->ppSliceInLayer = static_cast<SliceRecord**>(
      ma->WelsMallocz(c * sizeof(SliceRecord*), "ppSliceInLayer"));
  if (!layer->ppSliceInLayer) {
    WelsLog(&ctx->sLogCtx, WELS_LOG_ERROR,
            "CWelsH264SVCEncoder::InitSliceInLayer() pDqLayer->ppSliceInLayer "
            "is NULL");
    return 1;
  }
  layer->pFirstMbIdxOfSlice = static_cast<int32_t*>(
      ma->WelsMallocz(c * sizeof(int32_t), "pFirstMbIdxOfSlice"));
  if (!layer->pFirstMbIdxOfSlice) {
    WelsLog(&ctx->sLogCtx, WELS_LOG_ERROR,
            "CWelsH264SVCEncoder::InitSliceInLayer() "
            "pDqLayer->pFirstMbIdxOfSlice is NULL");
    return 1;
  }
  layer->pCountMbNumInSlice = static_cast<int32_t*>(
      ma->WelsMallocz(c * sizeof(int32_t), "pCountMbNumInSlice"));
  if (!layer->pCountMbNumInSlice) {
    WelsLog(&ctx->sLogCtx, WELS_LOG_ERROR,
            "CWelsH264SVCEncoder::InitSliceInLayer() "
            "pDqLayer->pCountMbNumInSlice is NULL");
    return 1;
  }
  const int32_t rc = FillSliceMbRanges(layer, &arg, n);
  if (rc != 0)
    return rc;
  FillLayerList(layer, capacity);
  return 0;
}

void FreeSliceBufferList(SliceRecord** list,
                         int32_t count,
                         CMemoryAlign* ma,
                         const char* tag) {
  // Clearing *list at the end makes a second call do nothing.
  if (!list || !*list)
    return;
  // The bitstream buffers go first, since their only pointers are in the records. `count` must be
  // the real array length: a smaller one leaks, a larger one reads past the end.
  for (int32_t j = 0; j < count; ++j)
    FreeRecordBuffers(&(*list)[j], ma);
  ma->WelsFree(*list, tag);
  *list = nullptr;
}

void FreeLayerSlices(DqLayer* layer, CMemoryAlign* ma) {
  for (SSliceBufferInfo& info : layer->sSliceBufferInfo) {
    FreeSliceBufferList(&info.pSliceBuffer, info.iMaxSliceNum, ma,
                        "pSliceBuffer");
    info.iMaxSliceNum = 0;
  }
  ma->WelsFree(layer->ppSliceInLayer, "ppSliceInLayer");
  layer->ppSliceInLayer = nullptr;
  ma->WelsFree(layer->pFirstMbIdxOfSlice, "pFirstMbIdxOfSlice");
  layer->pFirstMbIdxOfSlice = nullptr;
  ma->WelsFree(layer->pCountMbNumInSlice, "pCountMbNumInSlice");
  layer->pCountMbNumInSlice = nullptr;
  // InitSliceInLayer takes its initial slice count from this field, so it has to be set again
  // before the layer is reused.
  layer->iLayerSliceCapacity = 0;
}

int32_t GrownSliceCount(int32_t c,
                        int32_t threads,
                        int32_t first,
                        int32_t end,
                        int32_t last) {
  if (c <= 0)
    return 0;
  if (threads <= 1)
    return 2 * c;
  // The partition's size with both ends included. Below, the part still to code is a percentage of
  // it, scaled by c. For c = 10, first 0, end 99 and last 19, that is 81 percent, g = 810, and
  // then 8 more records: 18 in all.
  const int64_t span = static_cast<int64_t>(end) - first + 1;
  int64_t g =
      span > 0 ? c * (((static_cast<int64_t>(end) - last) * 100 + 100) / span)
               : 0;
  // Anything under one whole record counts as 1. That matters for c = 1, where c / 2 is 0 and the
  // buffer would otherwise not grow.
  g = (g >= -99 && g <= 99) ? 1 : g / 100;
  return static_cast<int32_t>(c + std::max<int64_t>(g, c / 2));
}

int32_t ReallocateSliceList(EncoderContext* ctx,
                            const SSliceArgument* arg,
                            SliceRecord** list,
                            int32_t old_count,
                            int32_t new_count) {
  if (!ctx || !arg || !list || !*list || new_count <= old_count ||
      old_count <= 0)
    return 16;
  CMemoryAlign* ma = ctx->pMemAlign;
  // The same rule as bSliceOwnsBitstream in InitSliceInLayer; the two must agree, or old and new
  // records of one array would differ in who owns their buffers.
  const bool own =
      ctx->iMultipleThreadIdc >= 2 && arg->uiSliceMode != SM_SINGLE_SLICE;
  // The global QP becomes the slice QP of the new records, so it is checked before anything is
  // allocated.
  if (ctx->iGlobalQp < 0)
    return 16;
  auto* fresh = static_cast<SliceRecord*>(ma->WelsMallocz(
      sizeof(SliceRecord) * static_cast<size_t>(new_count), "pSliceBuffer"));
  if (!fresh) {
    WelsLog(&ctx->sLogCtx, WELS_LOG_ERROR,
            "CWelsH264SVCEncoder::ReallocateSliceList: pNewSliceList is NULL");
    return 1;
  }
  // A shallow copy: both arrays now point at the same bitstream buffers, and the new one takes
  // them over only when *list is replaced.
  std::memcpy(fresh, *list,
              sizeof(SliceRecord) * static_cast<size_t>(old_count));
  // Refers into the old array, so it must not be used once that is freed.
  const SliceRecord& model = (*list)[0];
  const int32_t bs_size = model.sSliceBs.uiSize;
  for (int32_t j = old_count; j < new_count; ++j) {
    SliceRecord* s = &fresh[j];
    // New records carry index -1, unlike those of InitSliceBufferRecords, which are numbered by
    // position.
    if (!InitRecord(s, -1, &ctx->pOut->sBsWrite, bs_size, own, ma)) {
      // Starts at old_count because the records before it share their buffers with the old array,
      // which stays in use. It includes j, which may hold one of its two buffers.
      for (int32_t k = old_count; k <= j; ++k)
        FreeRecordBuffers(&fresh[k], ma);
      ma->WelsFree(fresh, "pSliceBuffer");
      return 1;
    }
    s->pSps = model.pSps;
    s->pPps = model.pPps;
    s->uiSpsId = model.uiSpsId;
    s->uiPpsId = model.uiPpsId;
    s->bSliceHeaderExtFlag = model.bSliceHeaderExtFlag;
    s->uiRefCount = model.uiRefCount;
    s->iSliceQp = ctx->iGlobalQp;
  }
  // Copied records must write through their own embedded writer, not the
  // one of the array they came from.
  for (int32_t j = 0; j < old_count && own; ++j)
    fresh[j].pSliceBsa = &fresh[j].sBsWrite;
  // Frees the array alone. FreeSliceBufferList would also free the bitstream buffers that the
  // copied records now own.
  ma->WelsFree(*list, "pSliceBuffer");
  *list = fresh;
  return 0;
}

int32_t ExtendLayerBuffer(EncoderContext* ctx,
                          DqLayer* layer,
                          int32_t old_capacity,
                          int32_t new_capacity) {
  CMemoryAlign* ma = ctx->pMemAlign;
  const size_t n = static_cast<size_t>(new_capacity);
  const size_t keep = static_cast<size_t>(std::min(old_capacity, new_capacity));
  // The old pointers are not copied into it, since the records may have moved; the caller refills
  // it with FillLayerList. The layer is left untouched until all three allocations have succeeded,
  // so a failure keeps the old arrays usable.
  auto* list = static_cast<SliceRecord**>(
      ma->WelsMallocz(n * sizeof(SliceRecord*), "ppSliceInLayer"));
  if (!list) {
    WelsLog(&ctx->sLogCtx, WELS_LOG_ERROR,
            "CWelsH264SVCEncoder::ExtendLayerBuffer: ppSlice is NULL");
    return 1;
  }
  auto* first = static_cast<int32_t*>(
      ma->WelsMallocz(n * sizeof(int32_t), "pFirstMbIdxOfSlice"));
  if (!first) {
    ma->WelsFree(list, "ppSliceInLayer");
    WelsLog(&ctx->sLogCtx, WELS_LOG_ERROR,
            "CWelsH264SVCEncoder::ExtendLayerBuffer: pFirstMbIdxOfSlice is "
            "NULL");
    return 1;
  }
  auto* counts = static_cast<int32_t*>(
      ma->WelsMallocz(n * sizeof(int32_t), "pCountMbNumInSlice"));
  if (!counts) {
    ma->WelsFree(list, "ppSliceInLayer");
    ma->WelsFree(first, "pFirstMbIdxOfSlice");
    WelsLog(&ctx->sLogCtx, WELS_LOG_ERROR,
            "CWelsH264SVCEncoder::ExtendLayerBuffer: pCountMbNumInSlice is "
            "NULL");
    return 1;
  }
  if (layer->pFirstMbIdxOfSlice)
    std::memcpy(first, layer->pFirstMbIdxOfSlice, keep * sizeof(int32_t));
  if (layer->pCountMbNumInSlice)
    std::memcpy(counts, layer->pCountMbNumInSlice, keep * sizeof(int32_t));
  ma->WelsFree(layer->ppSliceInLayer, "ppSliceInLayer");
  ma->WelsFree(layer->pFirstMbIdxOfSlice, "pFirstMbIdxOfSlice");
  ma->WelsFree(layer->pCountMbNumInSlice, "pCountMbNumInSlice");
  layer->ppSliceInLayer = list;
  layer->pFirstMbIdxOfSlice = first;
  layer->pCountMbNumInSlice = counts;
  // iLayerSliceCapacity still has the old value here; the caller updates it.
  return 0;
}

int32_t DynSliceRealloc(EncoderContext* ctx, DqLayer* layer) {
  if (!ctx || !layer)
    return 16;
  SSliceBufferInfo& info = layer->sSliceBufferInfo[0];
  const int32_t c = info.iMaxSliceNum;
  if (c <= 0 || !info.pSliceBuffer)
    return 16;
  // A thread count of 1 selects plain doubling, so the three macroblock arguments are not used: 35
  // records become 70.
  const int32_t grown = GrownSliceCount(c, 1, 0, 0, 0);
  const SSliceArgument* arg = nullptr;
  // The layer does not hold its slice settings, so its index is found by its place in
  // ppDqLayerList. Spatial layer 0 stands in when it is not listed.
  for (int32_t d = 0; d < ctx->pSvcParam->iSpatialLayerNum; ++d) {
    if (ctx->ppDqLayerList && ctx->ppDqLayerList[d] == layer)
      arg = &ctx->pSvcParam->sSpatialLayers[d].sSliceArgument;
  }
  if (!arg)
    arg = &ctx->pSvcParam->sSpatialLayers[0].sSliceArgument;
  int32_t rc = ReallocateSliceList(ctx, arg, &info.pSliceBuffer, c, grown);
  if (rc != 0)
    return rc;
  // Updated as soon as the array is replaced, before the next step can fail, so that the count
  // FreeLayerSlices goes by matches the array.
  info.iMaxSliceNum = grown;
  int32_t total = 0;
  for (int32_t t = 0; t < SliceThreadCount(layer); ++t)
    total += layer->sSliceBufferInfo[t].iMaxSliceNum;
  // On failure the capacity keeps its old value, which is still the length of the old arrays, and
  // so limits the refill below.
  rc = ExtendLayerBuffer(ctx, layer, layer->iLayerSliceCapacity, total);
  if (rc == 0)
    layer->iLayerSliceCapacity = total;
  // The records moved: the list must point at the new array either way.
  FillLayerList(layer, layer->iLayerSliceCapacity);
  if (rc != 0)
    return rc;
  return 0;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
