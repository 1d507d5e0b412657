// Registration of the rarely used CPU operators: coordinates of true
// elements, sequences, scatter, set operations, band masks, one-hot, segment
// means, index unravelling, text conversion and joining, and plugin
// operators. Each execution lives in its own cpu_<op>.cc; the creators enter
// the map at their rows of cpuOpRegistrationOrder().
#ifndef ULMO_BACKEND_CPU_CPU_MISC_OPS_H_
#define ULMO_BACKEND_CPU_CPU_MISC_OPS_H_

namespace Ulmo {

bool registerUnravelIndex();
bool registerSegmentMean();
bool registerWhere();
bool registerScatterNd();
bool registerPlugin();
bool registerUnique();
bool registerOneHot();
bool registerMatrixBandPart();
bool registerLinSpace();
bool registerRange();
bool registerAsString();
bool registerSetDiff1D();
bool registerReduceJoin();

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_CPU_MISC_OPS_H_
