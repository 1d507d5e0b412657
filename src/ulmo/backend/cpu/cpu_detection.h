// Registration of the detection and region operators on the CPU: top-k,
// box suppression, region pooling, crop-and-resize, detection decoding
// (post-processing and detection output), arg-max/arg-min, grid sampling and
// proposals. Each execution lives in its own cpu_<op>.cc; the creators enter
// the map at their rows of cpuOpRegistrationOrder().
#ifndef ULMO_BACKEND_CPU_CPU_DETECTION_H_
#define ULMO_BACKEND_CPU_CPU_DETECTION_H_

#include <vector>

namespace Ulmo {

bool registerTopKV2();
bool registerNonMaxSuppressionV2();
bool registerROIPooling();
bool registerCropAndResize();
bool registerDetectionPostProcess();
bool registerArgMax();
bool registerArgMin();
bool registerGridSample();
bool registerProposal();
bool registerDetectionOutput();

struct ProposalParams;
// The proposal anchors (x1, y1, x2, y2) of every positive ratio and every
// scale, ratio-major; the parameters must carry both lists.
std::vector<float> proposalAnchors(const ProposalParams* params);

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_CPU_DETECTION_H_
