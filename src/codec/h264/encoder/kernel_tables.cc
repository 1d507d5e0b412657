/*
 * Compiles the tables of the included .inc inside the ABI namespace, next to a quantizer step
 * table indexed by QP.
 */
#include "codec/h264/encoder/kernel_tables.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

#include "codec/h264/encoder/kernel_tables.inc"

// Doubles every six entries, apart from rounding: index 4 holds 100, index 10 holds 200.
const int32_t kQpToQStep[52] = {
    63,    71,    79,    89,    100,   112,   126,   141,  159,  178,  200,
    224,   252,   283,   317,   356,   400,   449,   504,  566,  635,  713,
    800,   898,   1008,  1131,  1270,  1425,  1600,  1796, 2016, 2263, 2540,
    2851,  3200,  3592,  4032,  4525,  5080,  5702,  6400, 7184, 8063, 9051,
    10159, 11404, 12800, 14368, 16127, 18102, 20319, 22807};

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
