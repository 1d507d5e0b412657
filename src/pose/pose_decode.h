// Keypoint decoding for the bottom-up body pose network: heat-map peaks,
// limb assembly through the part-affinity fields, mapping into frame pixels
// and the crop window kept around the people for the next frame.
//
// Network output: one W x H float plane per channel, channels 0-17 the part
// heat maps, 18-55 the affinity fields (x and y plane per limb). Keypoint
// lists hold 18 (x, y, score) triples per person, people back to back; a
// part that is not found is (0, 0, 0).
#ifndef POSE_POSE_DECODE_H_
#define POSE_POSE_DECODE_H_

#include <cstdint>
#include <vector>

// A crop window; {0, 0, 10000, 10000} stands for the whole frame.
struct myRect {
  int32_t x;
  int32_t y;
  int32_t w;
  int32_t h;
};

// Per part a block of maxPeaks + 1 triples: the block's first float is the
// peak count, peak p (1-based) is triple p (x, y, value). `peaks` holds
// numParts * (maxPeaks + 1) * 3 floats.
void findHeatmapPeaks(const float* maps,
                      float* peaks,
                      int W,
                      int H,
                      int numParts,
                      float threshold,
                      int maxPeaks);
// Assembles people from the 18 parts' peaks and the 19 limbs' affinity
// fields; keypoints in heat-map pixels, at most maxPeaks people.
void connectBodyParts(std::vector<float>& keypoints,
                      const float* maps,
                      const float* peaks,
                      int W,
                      int H,
                      int minAboveCount,
                      float interThreshold,
                      int minSubsetCount,
                      float minSubsetScore,
                      int maxPeaks);
// Peaks and assembly, then every triple normalised to ((x + 0.5) / W,
// (y + 0.5) / H). numParts must be 18 (the limb table's); anything else, or
// a non-positive size, gives an empty list.
std::vector<float> decodePafHeat(const float* maps,
                                 int W,
                                 int H,
                                 int maxPeaks,
                                 int numParts,
                                 float threshold);
// Per part the first maximum: (column / W, row / H, maximum) above the
// threshold, else (0, 0, maximum).
std::vector<float> decodeArgmax(const float* maps,
                                int numParts,
                                int W,
                                int H,
                                float threshold);
// decodePafHeat; a single person's missing parts are filled from the
// arg-max above the threshold, else (0, 0, 0).
void mergeDecode(const float* maps,
                 std::vector<float>& keypoints,
                 int W,
                 int H,
                 int maxPeaks,
                 int numParts,
                 float threshold);
// Index of the person with the largest box. The box minimums start at 100,
// so it suits normalised coordinates only.
int getMaxAreaIdx(std::vector<float> keypoints, int numParts);
// Normalised crop coordinates -> frame pixels (visible parts only); an
// empty list resets `crop` to the whole frame.
void mappingPoints(std::vector<float>& keypoints,
                   int frameWidth,
                   int frameHeight,
                   int numParts,
                   myRect& crop);
// The next frame's crop around the people of `keypoints` (frame pixels);
// after emptyLimit frames without anyone, the centre half of the frame.
void uopdateMaxArea(std::vector<float>& keypoints,
                    int frameWidth,
                    int frameHeight,
                    int numParts,
                    myRect& crop,
                    int& emptyCount,
                    int& emptyLimit);
myRect getCropRect_V(myRect box, int frameWidth, int frameHeight, int visible);
myRect getCropRect_H(myRect box, int frameWidth, int frameHeight, int visible);
// Copies columns left..right-1 of rows top..bottom-1 of a packed RGB image
// into `dst`, row after row.
void cropImage(unsigned char* src,
               unsigned char* dst,
               int srcWidth,
               int left,
               int top,
               int right,
               int bottom);
float calDistance(float x1, float y1, float x2, float y2);
bool find(std::vector<int> values, int value);

#endif  // POSE_POSE_DECODE_H_
