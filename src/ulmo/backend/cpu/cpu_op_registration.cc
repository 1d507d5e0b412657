// The fixed order in which the CPU executions enter the creator map. A row
// whose execution is not built yet has no function; its execution's change
// fills it in at its place, so that the first registration of a type stays
// the one in force.
#include <vector>

#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_cast.h"
#include "ulmo/backend/cpu/cpu_conv_int8.h"
#include "ulmo/backend/cpu/cpu_convolution.h"
#include "ulmo/backend/cpu/cpu_convolution_depthwise.h"
#include "ulmo/backend/cpu/cpu_deconvolution.h"
#include "ulmo/backend/cpu/cpu_detection.h"
#include "ulmo/backend/cpu/cpu_elementwise.h"
#include "ulmo/backend/cpu/cpu_gru.h"
#include "ulmo/backend/cpu/cpu_int8_convert.h"
#include "ulmo/backend/cpu/cpu_interp.h"
#include "ulmo/backend/cpu/cpu_layer_norm.h"
#include "ulmo/backend/cpu/cpu_matmul.h"
#include "ulmo/backend/cpu/cpu_misc_ops.h"
#include "ulmo/backend/cpu/cpu_moments.h"
#include "ulmo/backend/cpu/cpu_pool.h"
#include "ulmo/backend/cpu/cpu_quantized.h"
#include "ulmo/backend/cpu/cpu_raster.h"
#include "ulmo/backend/cpu/cpu_reduction.h"
#include "ulmo/backend/cpu/cpu_scale.h"

namespace Ulmo {

const std::vector<CPUOpRegistration>& cpuOpRegistrationOrder() {
  static const std::vector<CPUOpRegistration> kOrder = {
      {88, registerCropAndResize},              // CropAndResize
      {16, registerArgMax},                     // ArgMax
      {131, registerArgMin},                    // ArgMin
      {12, registerScale},                      // Scale
      {262, registerSelect},                    // Select
      {6, registerSoftmax},                     // Softmax
      {119, registerDetectionPostProcess},      // DetectionPostProcess
      {57, registerCast},                       // Cast
      {39, registerProposal},                   // Proposal
      {30, registerInterp},                     // Interp
      {604, registerGridSample},                // GridSample
      {24, registerDetectionOutput},            // DetectionOutput
      {123, registerUnravelIndex},              // UnravelIndex
      {98, registerMatMul},                     // MatMul
      {105, registerMoments},                   // Moments
      {45, registerSegmentMean},                // Segment
      {11, registerInstanceNorm},               // InstanceNorm
      {104, registerQuantizedLogistic},         // QuantizedLogistic
      {97, registerWhere},                      // Where
      {82, registerQuantizedMaxPool},           // QuantizedMaxPool
      {22, registerDeconvolution},              // Deconvolution
      {19, registerBinaryOp},                   // BinaryOp
      {100, registerQuantizedDepthwiseConv2D},  // QuantizedDepthwiseConv2D
      {101, registerQuantizedSoftmax},          // QuantizedSoftmax
      {4, registerPooling},                     // Pooling
      {120, registerScatterNd},                 // ScatterNd
      {256, registerPlugin},                    // Plugin
      {514, registerInt8ToFloat},               // Int8ToFloat
      {42, registerROIPooling},                 // ROIPooling
      {86, registerTopKV2},                     // TopKV2
      {50, registerUnaryOp},                    // UnaryOp
      {40, registerReduction},                  // Reduction
      {5, registerRelu},                        // ReLU
      {8, registerPRelu},                       // PReLU
      {65, registerRelu6},                      // ReLU6
      {26, registerUnique},                     // Unique
      {513, registerDepthwiseConvInt8},         // DepthwiseConvInt8
      {121, registerOneHot},                    // OneHot
      {516, registerPoolInt8},                  // PoolInt8
      {115, registerMatrixBandPart},            // MatrixBandPart
      {102, registerQuantizedAdd},              // QuantizedAdd
      {52, registerDeconvolutionDepthwise},     // DeconvolutionDepthwise
      {515, registerFloatToInt8},               // FloatToInt8
      {130, registerLinSpace},                  // LinSpace
      {90, registerNonMaxSuppressionV2},        // NonMaxSuppressionV2
      {75, registerDequantize},                 // Dequantize
      {128, registerRasterCreator},             // Raster
      {600, registerWhile},                     // While
      {14, registerConvolutionDepthwise},       // ConvolutionDepthwise
      {91, registerRange},                      // Range
      {73, registerTfQuantizedConv2D},          // TfQuantizedConv2D
      {87, registerQuantizedAvgPool},           // QuantizedAvgPool
      {1, registerConvolution},                 // Convolution
      {517, registerConvInt8},                  // ConvInt8
      {106, registerRNNSequenceGRU},            // RNNSequenceGRU
      {13, registerEltwise},                    // Eltwise
      {56, registerAsString},                   // AsString
      {132, registerRandomUniform},             // RandomUniform
      {265, registerSetDiff1D},                 // SetDiff1D
      {62, registerReduceJoin},                 // ReduceJoin
      {518, registerEltwiseInt8},               // EltwiseInt8
      {603, registerLayerNorm},                 // LayerNorm
  };
  return kOrder;
}

void registerCPUOps() {
  // A refused row (a type entered twice) has printed its message; the list
  // still runs to its end.
  for (const CPUOpRegistration& row : cpuOpRegistrationOrder()) {
    if (row.registerFunction)
      row.registerFunction();
  }
}

}  // namespace Ulmo
