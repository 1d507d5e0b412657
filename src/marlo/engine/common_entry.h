// How any engine object reaches the file utility and the render device of
// its engine context (marlo::Engine implements it).
#ifndef MARLO_ENGINE_COMMON_ENTRY_H_
#define MARLO_ENGINE_COMMON_ENTRY_H_

#include "marlo/engine/ref.h"

namespace marlo {

class FileUtil;
class RHIDevice;

class CommonEntry {
 public:
  virtual ~CommonEntry() = default;
  virtual SharedRef<FileUtil>& GetFileUtil() = 0;
  virtual SharedRef<RHIDevice>& GetDevice() = 0;
};

}  // namespace marlo

#endif  // MARLO_ENGINE_COMMON_ENTRY_H_
