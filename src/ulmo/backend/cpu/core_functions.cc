/*
 * Builds the process-wide tables of function pointers through which CPU kernels are called,
 * picking an AVX2, SSE or scalar form for each entry that has several. The level comes from the
 * processor and may be lowered by ULMO_SIMD; the fill functions turn it into pointers, and the
 * init functions publish the finished tables in two globals. The getters just return those
 * globals, so initCoreFunctionTable has to run first or they return null. coreFunctionVariants
 * names the same choices from a list of its own, which has to change together with
 * fillCoreFunctionTable.
 */
#include "ulmo/backend/cpu/core_functions.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ulmo/backend/cpu/compute/affine_kernels.h"
#include "ulmo/backend/cpu/compute/channel_pack.h"
#include "ulmo/backend/cpu/compute/depthwise_kernels.h"
#include "ulmo/backend/cpu/compute/grid_sample_kernels.h"
#include "ulmo/backend/cpu/compute/int8_conversion.h"
#include "ulmo/backend/cpu/compute/int8_kernels.h"
#include "ulmo/backend/cpu/compute/matmul_kernels.h"
#include "ulmo/backend/cpu/compute/matrix_kernels.h"
#include "ulmo/backend/cpu/compute/pool_kernels.h"
#include "ulmo/backend/cpu/compute/winograd_transforms.h"
#include "ulmo/backend/cpu/cpu_elementwise.h"

namespace Ulmo {
namespace {

CoreFunctionTable* g_core = nullptr;
CoreInt8FunctionTable* g_int8 = nullptr;

// Serves both the dense and the sparse pack mode entries, so a change here reaches both.
void MatMulPackMode(int* eP, int* lP, int* hP) {
  *eP = 16;
  *lP = 1;
  *hP = 4;
}

// Returns the lower of the requested level and the processor's: kAvx2 on an SSE-only machine
// becomes kSse. The comparison needs the enumerators to rise from scalar to AVX2.
SimdLevel Cap(SimdLevel level) {
  const SimdLevel cpu = cpuSimdLevel();
  return static_cast<int>(level) < static_cast<int>(cpu) ? level : cpu;
}

}  // namespace

// Tests the highest level first, since a processor with AVX2 also has SSE2. The init call is
// needed when this runs before static constructors, and repeating it does no harm.
SimdLevel cpuSimdLevel() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2"))
    return SimdLevel::kAvx2;
  if (__builtin_cpu_supports("sse2"))
    return SimdLevel::kSse;
  return SimdLevel::kScalar;
}

// Kept apart from the SIMD level: kAvx2 does not imply FMA, and ULMO_SIMD has no effect on this
// answer.
bool cpuHasFma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("fma");
}

// ULMO_SIMD can lower the level but not raise it past the processor: "avx2" on an SSE-only machine
// still gives kSse. The match is exact and case-sensitive, and an unknown value leaves the
// detected level. Scalar needs no cap, being the lowest.
SimdLevel configuredSimdLevel() {
  SimdLevel level = cpuSimdLevel();
  if (const char* forced = std::getenv("ULMO_SIMD")) {
    if (std::strcmp(forced, "scalar") == 0)
      level = SimdLevel::kScalar;
    else if (std::strcmp(forced, "sse") == 0)
      level = Cap(SimdLevel::kSse);
    else if (std::strcmp(forced, "avx2") == 0)
      level = Cap(SimdLevel::kAvx2);
  }
  return level;
}

const char* simdLevelName(SimdLevel level) {
  switch (level) {
    case SimdLevel::kScalar:
      return "scalar";
    case SimdLevel::kSse:
      return "sse";
    case SimdLevel::kAvx2:
      return "avx2";
  }
  // Reached just for a value outside the enumerators.
  return "scalar";
}

std::vector<std::pair<std::string, std::string>> coreFunctionVariants(
    SimdLevel level) {
  // Capped as in fillCoreFunctionTable, so a level above the processor's reports the forms that
  // would really be installed.
  level = Cap(level);
  // For entries whose best form is SSE: they report "sse" at the AVX2 level too.
  const char* sse = level >= SimdLevel::kSse ? "sse" : "scalar";
  // Holds the name of the capped level, so despite the variable's name it can be "sse" or
  // "scalar".
  const char* avx2 = simdLevelName(level);
  return {
      {"packC4", avx2},
      {"unpackC4", avx2},
      {"packC4FromNHWC", sse},
      {"unpackC4ToNHWC", sse},
      {"copyC4WithStride", sse},
      {"addC4WithStride", sse},
      {"packC4Int16", sse},
      {"unpackC4Int16", sse},
      {"packC4Int8", sse},
      {"unpackC4Int8", sse},
      {"addBiasAndClamp", avx2},
      {"preluC4", avx2},
      {"scaleAndBiasC4", avx2},
      {"matrixAdd", avx2},
      {"matrixSub", avx2},
      {"strassenMerge", avx2},
      {"packedMatMul", packedMatMulKernelsFor(level).variant},
      {"packedMatMulRemain", packedMatMulKernelsFor(level).variant},
      {"packMatMulA", level >= SimdLevel::kAvx2 ? "avx2" : "scalar"},
      {"packMatMulB", "scalar"},
      {"vecMatMul", "scalar"},
      {"matVecMul", "scalar"},
      {"packSparseWeights", "scalar"},
      {"sparseMatMulBlock1", "scalar"},
      {"sparseMatMulBlock4", "scalar"},
      {"depthwiseConvUnit", sse},
      {"depthwiseConvLine", avx2},
      {"depthwiseDeconvUnit", sse},
      {"depthwiseDeconvLine", sse},
      {"depthwiseWinogradSourceTransform", avx2},
      {"depthwiseWinogradMultiplyTransform", avx2},
      {"depthwiseWinogradMultiplyTransform3", avx2},
      {"selectWinogradSourceTransform", "scalar"},
      {"selectWinogradSourceTransformPack", "scalar"},
      {"selectWinogradDestTransform", "scalar"},
      {"avgPoolC4", sse},
      {"maxPoolC4", sse},
  };
}

void fillCoreFunctionTable(CoreFunctionTable* table, SimdLevel level) {
  // Capping lets a caller ask for any level without installing instructions the processor lacks.
  level = Cap(level);
  *table = CoreFunctionTable();
  table->flag0 = false;
  table->flag1 = false;
  table->getMatMulPackMode = MatMulPackMode;
  table->getSparseMatMulPackMode = MatMulPackMode;
  table->bytes = 4;
  table->pack = 4;
  table->splitPenalty = 1.5f;
  // KernelSlot is a generic pointer type: a caller has to cast the slot back to the function's
  // real signature before calling it.
  table->selectBinaryFunctionForFloat =
      reinterpret_cast<KernelSlot>(selectBinaryFunctionForFloat);
  table->selectUnaryFunctionForFloat =
      reinterpret_cast<KernelSlot>(selectUnaryFunctionForFloat);

  const PackedMatMulKernels packed = packedMatMulKernelsFor(level);
  // There is no SSE form to choose here, so the SSE level takes the scalar one.
  table->packMatMulA =
      level >= SimdLevel::kAvx2 ? packMatMulAAvx2 : packMatMulA;
  table->packMatMulB = packMatMulB;
  table->packedMatMul = packed.full;
  table->packedMatMulRemain = packed.remain;
  table->vecMatMul = vecMatMul;
  table->matVecMul = matVecMul;
  table->packSparseWeights = packSparseWeights;
  table->sparseMatMulBlock1 = sparseMatMulBlock1;
  table->sparseMatMulBlock4 = sparseMatMulBlock4;

  const MatrixC4Kernels matrix = matrixC4KernelsFor(level);
  table->matrixAdd = reinterpret_cast<KernelSlot>(matrix.add);
  table->matrixSub = reinterpret_cast<KernelSlot>(matrix.sub);
  table->strassenMerge = reinterpret_cast<KernelSlot>(matrix.merge);
  // Both flags are true at the AVX2 level, so the choices below have to test avx2 before sse.
  const bool sse = level >= SimdLevel::kSse;
  const bool avx2 = level >= SimdLevel::kAvx2;
  table->addBiasAndClamp = avx2  ? addBiasAndClampAvx2
                           : sse ? addBiasAndClampSse
                                 : addBiasAndClamp;
  table->preluC4 = avx2 ? preluC4Avx2 : sse ? preluC4Sse : preluC4;
  table->scaleAndBiasC4 = avx2  ? scaleAndBiasC4Avx2
                          : sse ? scaleAndBiasC4Sse
                                : scaleAndBiasC4;
  table->depthwiseConvUnit = sse ? depthwiseConvUnitC4Sse : depthwiseConvUnitC4;
  table->depthwiseConvLine = avx2  ? depthwiseConvLineC4Avx2
                             : sse ? depthwiseConvLineC4Sse
                                   : depthwiseConvLineC4;
  table->depthwiseDeconvUnit =
      sse ? depthwiseDeconvUnitC4Sse : depthwiseDeconvUnitC4;
  table->depthwiseDeconvLine =
      sse ? depthwiseDeconvLineC4Sse : depthwiseDeconvLineC4;
  table->depthwiseWinogradSourceTransform =
      avx2  ? depthwiseWinogradSourceTransformAvx2
      : sse ? depthwiseWinogradSourceTransformSse
            : depthwiseWinogradSourceTransform;
  table->depthwiseWinogradMultiplyTransform =
      avx2  ? depthwiseWinogradMultiplyTransformAvx2
      : sse ? depthwiseWinogradMultiplyTransformSse
            : depthwiseWinogradMultiplyTransform;
  table->depthwiseWinogradMultiplyTransform3 =
      avx2  ? depthwiseWinogradMultiplyTransform3Avx2
      : sse ? depthwiseWinogradMultiplyTransform3Sse
            : depthwiseWinogradMultiplyTransform3;
  // Straight-line transforms of a few vectors: one form at every level, so
  // a tile transforms to the same bits everywhere.
  table->selectWinogradSourceTransform = selectWinogradSourceTransform;
  table->selectWinogradSourceTransformPack = selectWinogradSourceTransformPack;
  table->selectWinogradDestTransform = selectWinogradDestTransform;
  table->gridSampleComputeCoordinates = gridSampleComputeCoordinates;
  table->gridSampleInterpolate = gridSampleInterpolate;
  table->avgPoolC4 = sse ? avgPoolC4Sse : avgPoolC4;
  table->maxPoolC4 = sse ? maxPoolC4Sse : maxPoolC4;
  table->packC4Int16 = sse ? packC4Int16Sse : packC4Int16;
  table->unpackC4Int16 = sse ? unpackC4Int16Sse : unpackC4Int16;
  table->packC4FromNHWCInt16 = packC4FromNHWCInt16;
  table->unpackC4ToNHWCInt16 = unpackC4ToNHWCInt16;
  table->packC4Int8 = sse ? packC4Int8Sse : packC4Int8;
  table->unpackC4Int8 = sse ? unpackC4Int8Sse : unpackC4Int8;
  table->packC4FromNHWCInt8 = packC4FromNHWCInt8;
  table->unpackC4ToNHWCInt8 = unpackC4ToNHWCInt8;
  // Each case sets the same six entries. Only packC4 and unpackC4 have an AVX2 form here; the
  // other four reuse SSE at that level.
  switch (level) {
    case SimdLevel::kAvx2:
      table->packC4 = packC4Avx2;
      table->unpackC4 = unpackC4Avx2;
      table->packC4FromNHWC = packC4FromNHWCSse;
      table->unpackC4ToNHWC = unpackC4ToNHWCSse;
      table->copyC4WithStride = copyC4WithStrideSse;
      table->addC4WithStride = addC4WithStrideSse;
      break;
    case SimdLevel::kSse:
      table->packC4 = packC4Sse;
      table->unpackC4 = unpackC4Sse;
      table->packC4FromNHWC = packC4FromNHWCSse;
      table->unpackC4ToNHWC = unpackC4ToNHWCSse;
      table->copyC4WithStride = copyC4WithStrideSse;
      table->addC4WithStride = addC4WithStrideSse;
      break;
    case SimdLevel::kScalar:
      table->packC4 = packC4Scalar;
      table->unpackC4 = unpackC4Scalar;
      table->packC4FromNHWC = packC4FromNHWCScalar;
      table->unpackC4ToNHWC = unpackC4ToNHWCScalar;
      table->copyC4WithStride = copyC4WithStrideScalar;
      table->addC4WithStride = addC4WithStrideScalar;
      break;
  }
}

// Concurrent callers wait until the first has built both tables, and later calls do nothing. A
// changed ULMO_SIMD therefore has no effect after the first call.
void initCoreFunctionTable() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Never freed: executions hold the pointer for the life of the process.
    auto* table = new CoreFunctionTable();
    fillCoreFunctionTable(table, configuredSimdLevel());
    // Published after the fill, so the global does not point to a half-filled table.
    g_core = table;
    initInt8FunctionTable();
  });
}

CoreFunctionTable* getCoreFunctionTable() {
  return g_core;
}

// The null test makes a repeated call do nothing, but it is no lock: calls have to be serialised,
// as the call_once above does for its own.
void initInt8FunctionTable() {
  if (!g_int8) {
    auto* table = new CoreInt8FunctionTable();
    fillInt8FunctionTable(table, configuredSimdLevel());
    g_int8 = table;
  }
}

// Unlike the float table's fill, this passes the level on as given. initInt8FunctionTable hands it
// configuredSimdLevel, which is already limited to the processor.
void fillInt8FunctionTable(CoreInt8FunctionTable* table, SimdLevel level) {
  *table = CoreInt8FunctionTable();
  table->int8GemmUnit = int8GemmUnitFor(level);
  // Copies the entry set just above, so it has to come after it; both slots run the same kernel.
  table->int8GemmUnitFast = table->int8GemmUnit;
  table->int8GemmUnitSizes = int8GemmUnitSizes;
  table->chooseInt8Im2Col = chooseInt8Im2Col;
  table->int8SparsePackMode = int8SparsePackMode;
  table->packInt8SparseWeights = packInt8SparseWeights;
  table->int8SparseMatMulBlock1 = int8SparseMatMulBlock1;
  table->int8SparseMatMulBlock4 = int8SparseMatMulBlock4;
  table->int8SparseIm2Col = int8SparseIm2Col;
  table->int8DepthwiseLine = int8DepthwiseLineFor(level);
  table->floatToInt8 = floatToInt8For(level);
  table->int8ToFloat = int8ToFloatFor(level);
}

CoreInt8FunctionTable* getInt8FunctionTable() {
  return g_int8;
}

}  // namespace Ulmo
