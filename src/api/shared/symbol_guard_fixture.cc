// A library that exports one encoder name, as a build that forgot to hide
// the encoder would: the symbol guard must refuse it.
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {
__attribute__((visibility("default"))) int SymbolGuardProbe() {
  return 1;
}
}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
