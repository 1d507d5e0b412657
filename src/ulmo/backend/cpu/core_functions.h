// The CPU backend's table of float kernels and packing constants: element
// size 4, channel pack 4 (NC4HW4 keeps channel c in block c / 4, lane c % 4),
// the packed matrix-multiply tile (eP 16, lP 1, hP 4) and the planner's split
// penalty 1.5. Built once per process by initCoreFunctionTable, before any
// CPU backend; read-only afterwards. Kernel fields whose kernels are not
// built yet are null.
//
// Each dispatched kernel field holds its scalar, 128-bit (SSE2) or 256-bit
// (AVX2) form, the highest the CPU has; ULMO_SIMD=scalar|sse|avx2 caps the
// level (tests run every kernel at every level the machine has).
#ifndef ULMO_BACKEND_CPU_CORE_FUNCTIONS_H_
#define ULMO_BACKEND_CPU_CORE_FUNCTIONS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ulmo/backend/cpu/compute/int8_kernels.h"
#include "ulmo/backend/cpu/compute/winograd_transforms.h"

namespace Ulmo {

// The values rise with the width of the registers, so levels are capped by plain comparison, as
// the tests do with `l < cpu ? l : cpu`. A new level has to be inserted in that order.
enum class SimdLevel : int { kScalar = 0, kSse = 1, kAvx2 = 2 };

// The highest level this CPU runs (__builtin_cpu_supports).
SimdLevel cpuSimdLevel();
// Whether the CPU has fused multiply-add. Only the packed matrix-product
// tiles use it, at the AVX2 level: their bits then differ from the scalar
// form's within the usual rounding bound, where every other kernel's match.
bool cpuHasFma();
// cpuSimdLevel() capped by ULMO_SIMD when it is set.
SimdLevel configuredSimdLevel();
// These names are also the variant strings that coreFunctionVariants reports for packC4 and
// unpackC4, and a test compares the two, so they change together.
const char* simdLevelName(SimdLevel level);

// The sizes and thread count handed to matVecMul and vecMatMul. The calling thread's index travels
// as a separate argument, so one const instance can be shared by the threads of a product.
struct MatMulParam {
  int32_t e = 0;
  int32_t l = 0;
  int32_t h = 0;
  int32_t numberThread = 0;
  bool ATranspose = false;
  bool BTranspose = false;
};

// A kernel slot whose signature its own kernel family fixes.
using KernelSlot = void (*)();

struct CoreInt8FunctionTable;

// Plain data: in a default-constructed table the function pointers are null and only the constants
// are set. A caller can therefore declare one locally and pass it to fillCoreFunctionTable to get
// the kernels of a chosen level without touching the process table.
struct CoreFunctionTable {
  using PackC4Float = void (*)(float* dst,
                               const float* src,
                               size_t area,
                               size_t depth,
                               const int32_t* areaOffset);
  using PackC4Int16Fn = void (*)(int16_t* dst,
                                 const int16_t* src,
                                 size_t area,
                                 size_t depth,
                                 const int32_t* areaOffset);
  using PackC4Int8Fn = void (*)(int8_t* dst,
                                const int8_t* src,
                                size_t area,
                                size_t depth,
                                const int32_t* areaOffset);
  using StrideC4Fn = void (*)(const float* src,
                              float* dst,
                              size_t srcStride,
                              size_t dstStride,
                              size_t count);
  using PackMode = void (*)(int* eP, int* lP, int* hP);
  // The depthwise kernels (compute/depthwise_kernels.h); steps in floats.
  using DepthwiseConvUnitFn = void (*)(float* dst,
                                       const float* src,
                                       const float* weight,
                                       size_t tapsX,
                                       size_t tapsY,
                                       size_t weightRowStep,
                                       size_t dilateXStep,
                                       size_t dilateYStep);
  using DepthwiseConvLineFn = void (*)(float* dst,
                                       const float* src,
                                       const float* weight,
                                       size_t width,
                                       size_t srcPixelStep,
                                       size_t kernelX,
                                       size_t kernelY,
                                       size_t dilateXStep,
                                       size_t dilateYStep,
                                       size_t height,
                                       size_t srcRowStep,
                                       size_t dstRowStep);
  using DepthwiseDeconvUnitFn = void (*)(const float* src,
                                         float* dst,
                                         const float* weight,
                                         size_t kernelX,
                                         size_t kernelY,
                                         size_t weightRowStep,
                                         size_t dilateXStep,
                                         size_t dilateYStep);
  using DepthwiseDeconvLineFn = void (*)(const float* src,
                                         float* dst,
                                         const float* weight,
                                         size_t width,
                                         size_t dstPixelStep,
                                         size_t kernelX,
                                         size_t kernelY,
                                         size_t dilateXStep,
                                         size_t dilateYStep);
  using WinogradRowSourceFn = void (*)(const float* source,
                                       float* dest,
                                       size_t unitCount,
                                       size_t sourceWidth,
                                       size_t padX,
                                       size_t unitStart,
                                       size_t unitEnd);
  using WinogradRowMultiplyFn = void (*)(const float* const* rows,
                                         const float* weights,
                                         float* dest,
                                         size_t rowCount,
                                         size_t outputWidth,
                                         const float* bias,
                                         const float* postParameters);
  using WinogradRowMultiply3Fn = void (*)(const float* const* rows,
                                          const float* weights,
                                          float* dest,
                                          size_t outputWidth,
                                          const float* bias,
                                          const float* postParameters);
  // Pooling of one packed plane (compute/pool_kernels.h); the max kernel
  // ignores the last two arguments.
  using PoolC4Fn = void (*)(const float* src,
                            int inW,
                            int inH,
                            float* dst,
                            int outW,
                            int outH,
                            int kW,
                            int kH,
                            int strideW,
                            int strideH,
                            int padW,
                            int padH,
                            int padMode,
                            int countType);

  // Both flags are expected to be false after initCoreFunctionTable; ContractualConstants checks
  // them.
  bool flag0 = false;
  bool flag1 = false;
  // Stores the tile sizes through its three pointers. hP and `pack` are both 4 at present but are
  // separate values, so code that sizes matrix tiles should ask here instead of using `pack`.
  PackMode getMatMulPackMode = nullptr;
  // Asked separately from the dense tile, although both answer 16, 1, 4 today; sparse callers
  // should not assume that they stay equal.
  PackMode getSparseMatMulPackMode = nullptr;
  // Takes an array of source pointers, so one packed operand can be gathered from several separate
  // pieces of memory, where packMatMulB reads a single source.
  void (*packMatMulA)(float* dest,
                      const float* const* sources,
                      const int32_t* info,
                      const int32_t* el) = nullptr;
  // An h that is no multiple of hP still occupies whole tiles: with hP 4, h = 6 needs two, so the
  // destination has to be sized from the rounded-up count.
  void (*packMatMulB)(float* dest,
                      const float* source,
                      size_t h,
                      size_t l,
                      bool transpose) = nullptr;
  // There is no argument for the e extent, because this kernel computes a full tile of eP. The
  // rest goes to packedMatMulRemain: with eP 16, e = 37 means two calls here and one remainder of
  // 5.
  void (*packedMatMul)(float* C,
                       const float* A,
                       const float* B,
                       const size_t* parameter,
                       const float* postParameters,
                       const float* bias) = nullptr;
  // Handles the tail that packedMatMul cannot, its length given by eSize. The extra argument sits
  // before `parameter`, so the two kernels are not interchangeable through one pointer.
  void (*packedMatMulRemain)(float* C,
                             const float* A,
                             const float* B,
                             size_t eSize,
                             const size_t* parameter,
                             const float* postParameters,
                             const float* bias) = nullptr;
  // The output C comes third here, after both operands, whereas the packed kernels take it first.
  // The pointers to floats differ only in const, so check the order when moving a call from one
  // family to the other.
  void (*matVecMul)(const float* A,
                    const float* B,
                    float* C,
                    const float* bias,
                    const MatMulParam* param,
                    size_t threadIndex) = nullptr;
  // Has exactly the type of matVecMul. Assigning one kernel to the other's field compiles without
  // complaint and shows up only in the results.
  void (*vecMatMul)(const float* A,
                    const float* B,
                    float* C,
                    const float* bias,
                    const MatMulParam* param,
                    size_t threadIndex) = nullptr;
  // KernelSlot erases the real signature. Whoever calls through such a field must first cast it
  // back to the exact type of the stored function, since a call through any other function type is
  // undefined behaviour.
  KernelSlot selectBinaryFunctionForFloat = nullptr;
  KernelSlot selectUnaryFunctionForFloat = nullptr;
  // Writes the three arrays that a SparseMatMul kernel later reads: values, nnz and offsets. The
  // blockSize given here has to be that of the kernel that will consume them.
  void (*packSparseWeights)(float* values,
                            int32_t* nnz,
                            int32_t* offsets,
                            int blockSize,
                            const float* weights,
                            size_t h,
                            size_t l,
                            int eP,
                            bool mode) = nullptr;
  using SparseMatMul = void (*)(float* C,
                                const float* A,
                                const float* values,
                                size_t eSize,
                                const size_t* parameter,
                                const float* postParameters,
                                const float* bias,
                                const int32_t* nnz,
                                const int32_t* offsets);
  // Both block sizes share one type, so the compiler cannot notice weights that were packed for
  // the other one.
  SparseMatMul sparseMatMulBlock1 = nullptr;
  SparseMatMul sparseMatMulBlock4 = nullptr;
  // The table's test expects both conversions to be null after initialisation, so a caller has to
  // test the pointer before using it.
  void (*convertFromFloat)(const float* src, void* dst, size_t count) = nullptr;
  void (*convertToFloat)(const void* src, float* dst, size_t count) = nullptr;
  // Multiplies with `pack` to give byte sizes: one packed block of 10 pixels takes 10 * 4 * 4 =
  // 160 bytes.
  int32_t bytes = 4;
  int32_t pack = 4;
  KernelSlot slot19 = nullptr;
  // The four functions of one element width share a type whichever way they convert, so a pack
  // kernel put into an unpack field is not caught at compile time.
  PackC4Int16Fn packC4Int16 = nullptr;
  PackC4Int16Fn unpackC4Int16 = nullptr;
  PackC4Int16Fn packC4FromNHWCInt16 = nullptr;
  PackC4Int16Fn unpackC4ToNHWCInt16 = nullptr;
  PackC4Int8Fn packC4Int8 = nullptr;
  PackC4Int8Fn unpackC4Int8 = nullptr;
  PackC4Int8Fn packC4FromNHWCInt8 = nullptr;
  PackC4Int8Fn unpackC4ToNHWCInt8 = nullptr;
  // Worked example with blocks lying `area` pixels apart: for area 2, channel 5 of pixel 1 goes to
  // block 1, lane 1, which is float (1 * 2 + 1) * 4 + 1 = 13. With depth 6 the destination spans
  // 16 floats for 12 values.
  PackC4Float packC4 = nullptr;
  PackC4Float unpackC4 = nullptr;
  PackC4Float packC4FromNHWC = nullptr;
  PackC4Float unpackC4ToNHWC = nullptr;
  // Computes one output pixel. The weight row step is separate from the tap count so that part of
  // a kernel can be applied, as at a border: with 2 of 3 columns in range, tapsX is 2 while the
  // weights still advance by 3 packs, or 12 floats, per row.
  DepthwiseConvUnitFn depthwiseConvUnit = nullptr;
  // Takes no weight row step, so the full kernelX by kernelY window has to lie inside the source
  // for each pixel of the run. Pixels whose window overhangs belong to depthwiseConvUnit.
  DepthwiseConvLineFn depthwiseConvLine = nullptr;
  // postParameters is four floats in the form AffineKernelTest passes: [1] scales the bias, [2] is
  // the lower bound and [3] the upper one. Bounds of minus and plus infinity would leave ordinary
  // values unclamped.
  void (*addBiasAndClamp)(float* dst,
                          const float* src,
                          const float* bias,
                          size_t planeCount,
                          size_t dstBlockStride,
                          size_t srcBlockStride,
                          size_t blockCount,
                          const float* postParameters) = nullptr;
  WinogradRowMultiplyFn depthwiseWinogradMultiplyTransform = nullptr;
  WinogradRowSourceFn depthwiseWinogradSourceTransform = nullptr;
  // Has no rowCount: the number of row pointers read from `rows` is fixed by the kernel, so it
  // cannot stand in for depthwiseWinogradMultiplyTransform with other counts.
  WinogradRowMultiply3Fn depthwiseWinogradMultiplyTransform3 = nullptr;
  KernelSlot matrixAdd = nullptr;
  KernelSlot matrixSub = nullptr;
  KernelSlot strassenMerge = nullptr;
  // Bias comes before scale although the name says the reverse. Both are const float*, so swapping
  // them compiles and gives wrong values.
  void (*scaleAndBiasC4)(float* dst,
                         const float* src,
                         const float* bias,
                         const float* scale,
                         size_t planeCount,
                         size_t blockCount) = nullptr;
  // compute/grid_sample_kernels.h.
  void (*gridSampleComputeCoordinates)(float* dst,
                                       const float* grid,
                                       int inH,
                                       int inW,
                                       int outH,
                                       int outW,
                                       int gridStride,
                                       bool alignCorners) = nullptr;
  // Reads the coordinates written by gridSampleComputeCoordinates, which therefore runs first and
  // with the same inH and inW. Keeping the steps apart lets one set of coordinates serve several
  // channel blocks.
  void (*gridSampleInterpolate)(float* dst,
                                const float* src,
                                const float* coordinates,
                                int inH,
                                int inW,
                                int count,
                                bool nearest,
                                bool zeroPadding) = nullptr;
  float splitPenalty = 1.5f;
  // The source comes first and the destination second, the reverse of packC4 and its relatives.
  StrideC4Fn copyC4WithStride = nullptr;
  // Accumulates into dst, so the destination must hold meaningful values before the first call.
  StrideC4Fn addC4WithStride = nullptr;
  // compute/winograd_transforms.h: (alpha, alpha), (alpha, alpha, eP, lP,
  // pack) and (alpha, unit) to a transform or null.
  WinogradTransformFn (*selectWinogradSourceTransform)(int, int) = nullptr;
  // The result is laid out for the matrix tile as well as the channel pack, so the arguments
  // should be the table's own values, at present eP 16, lP 1 and pack 4.
  WinogradPackTransformFn (
      *selectWinogradSourceTransformPack)(int, int, int, int, int) = nullptr;
  // alpha is the transformed size and unit the output size: a unit of 4 with a 3-wide kernel gives
  // alpha 4 + 3 - 1 = 6. A null result means that the pair has no transform, and the caller needs
  // another unit or another method.
  WinogradTransformFn (*selectWinogradDestTransform)(int, int) = nullptr;
  // Spreads one source pixel over a kernelX by kernelY window of dst. Neighbouring pixels add to
  // the same places, so dst must be initialised beforehand and overlapping windows must not be
  // written by two threads at once.
  DepthwiseDeconvUnitFn depthwiseDeconvUnit = nullptr;
  DepthwiseDeconvLineFn depthwiseDeconvLine = nullptr;
  // slope holds one value per lane, four per block, padding lanes included: 6 channels make 2
  // blocks and need 8 slopes, not 6.
  void (*preluC4)(float* dst,
                  const float* src,
                  const float* slope,
                  size_t planeCount,
                  size_t blockCount) = nullptr;
  // Shares its type with maxPoolC4, so an execution can choose the pointer once and run the same
  // loop over the packed planes for either kind.
  PoolC4Fn avgPoolC4 = nullptr;
  PoolC4Fn maxPoolC4 = nullptr;
};

// Builds the process table (once; later calls do nothing) and then the
// int8 table.
void initCoreFunctionTable();
// Null before initCoreFunctionTable.
CoreFunctionTable* getCoreFunctionTable();

// The int8 kernels of the quantised executions (int8_kernels.h,
// int8_conversion.h), in a fixed slot order; slots 9 and 10 are not
// provided.
struct CoreInt8FunctionTable {
  // The trailing numbers are positions in the fixed order, so new kernels must not be inserted
  // between existing slots.
  Int8GemmUnitFn int8GemmUnit = nullptr;      // 0
  Int8GemmUnitFn int8GemmUnitFast = nullptr;  // 1: the same computation
  // Reports the int8 tile through its pointers. It is independent of the float tile from
  // getMatMulPackMode, so buffers for int8GemmUnit are sized from this call.
  void (*int8GemmUnitSizes)(int* unit, int* srcUnit, int* dstXUnit) = nullptr;
  // Returns a function instead of doing the work, so the choice by config and channel count is
  // made once and the result can be kept for the run.
  Int8Im2ColFn (*chooseInt8Im2Col)(const Int8Im2ColConfig* config,
                                   int inputChannels) = nullptr;
  void (*int8SparsePackMode)(int* eP, int* lP, int* hP) = nullptr;
  void (*packInt8SparseWeights)(int8_t* values,
                                int32_t* nnzMap,
                                int32_t* offsetMap,
                                int blockSize,
                                const int8_t* weights,
                                size_t h,
                                size_t area,
                                size_t channels,
                                size_t rowStep) = nullptr;
  Int8SparseMatMulFn int8SparseMatMulBlock1 = nullptr;
  Int8SparseMatMulFn int8SparseMatMulBlock4 = nullptr;
  // zeroPoint is the quantised value that represents real zero, so positions outside the image
  // have to be filled with it and not with a plain 0 byte.
  void (*int8SparseIm2Col)(int8_t* colAddr,
                           const int8_t* inputOrigin,
                           int32_t zeroPoint,
                           const Int8Im2ColConfig* config,
                           const int32_t* info,
                           size_t xIndexStart) = nullptr;
  // Keeps position 9 occupied. Removing either placeholder would shift int8DepthwiseLine away from
  // slot 11.
  void* unused9 = nullptr;
  void* unused10 = nullptr;
  Int8DepthwiseLineFn int8DepthwiseLine = nullptr;  // 11
  // sizeQuad counts groups of four values, not single ones: 10 floats need 3 quads, so both
  // buffers must have room for 12.
  void (*floatToInt8)(const float* src,
                      int8_t* dst,
                      size_t sizeQuad,
                      const float* scale,
                      ptrdiff_t minValue,
                      ptrdiff_t maxValue,
                      ptrdiff_t zeroPoint) = nullptr;
  // The argument order differs from floatToInt8: the destination comes first, and scale stands
  // before sizeQuad.
  void (*int8ToFloat)(float* dst,
                      const int8_t* src,
                      const float* scale,
                      size_t sizeQuad,
                      ptrdiff_t zeroPoint) = nullptr;
};
// Not needed after initCoreFunctionTable, which builds this table as its second step.
void initInt8FunctionTable();
CoreInt8FunctionTable* getInt8FunctionTable();
// Fills every slot with the kernels of at most `level`.
void fillInt8FunctionTable(CoreInt8FunctionTable* table, SimdLevel level);

// Fills `table` as initCoreFunctionTable does, with kernels of at most
// `level` (capped at what the CPU runs).
void fillCoreFunctionTable(CoreFunctionTable* table, SimdLevel level);
// (field, variant) of every dispatched field at `level`.
std::vector<std::pair<std::string, std::string>> coreFunctionVariants(
    SimdLevel level);

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_CORE_FUNCTIONS_H_
